/*
 * Loads the plug-in library by path and looks up its six entry points by name, then hands the
 * filled Plugin to watch_namesakes, which keeps the real pointers and puts checking wrappers in
 * their place before the caller sees it; message_text turns a plug-in's message record into a
 * bounded string.
 */
#include "plugin.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

#include "namesake_watch.h"

namespace sybhost {

namespace {

template <typename Fn>
Fn resolve(void *library, const std::string &path, const char *name) {
    // Clears any earlier error, so the text read after a failed dlsym belongs to this lookup.
    dlerror();
    void *symbol = dlsym(library, name);
    if (symbol == nullptr) {
        const char *why = dlerror();
        throw std::runtime_error(path + ": entry point " + name + " not found" +
                                 (why != nullptr ? std::string(" (") + why + ")" : std::string()));
    }
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace

Plugin load_plugin(const std::string &path) {
    Plugin p;
    p.path = path;
    // RTLD_NOW: an unresolved reference inside the plug-in shows up here, as
    // a load error, not as a crash in the middle of a stripe.
    p.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p.library == nullptr) {
        const char *why = dlerror();
        throw std::runtime_error("cannot load plug-in: " + std::string(why != nullptr ? why : path.c_str()));
    }
    p.syb_queryapi = resolve<Plugin::QueryApi>(p.library, path, "syb_queryapi");
    p.syb_defineapi = resolve<Plugin::DefineApi>(p.library, path, "syb_defineapi");
    p.syb_open = resolve<Plugin::Open>(p.library, path, "syb_open");
    p.syb_write = resolve<Plugin::Write>(p.library, path, "syb_write");
    p.syb_read = resolve<Plugin::Read>(p.library, path, "syb_read");
    p.syb_close = resolve<Plugin::Close>(p.library, path, "syb_close");
    // From here the six pointers in p are the wrappers; the real entry points live on in the
    // watcher's process-wide copy.
    watch_namesakes(p);
    return p;
}

std::string message_text(const syb_error_t &msg) {
    size_t limit = sizeof msg.msgtext;
    // msglen narrows the limit only when it lies in 0 .. sizeof msgtext - 1; a negative or
    // oversized value leaves the whole record, and strnlen then stops at the first NUL within it.
    if (msg.msglen >= 0 && static_cast<uint64_t>(msg.msglen) < limit) {
        limit = static_cast<size_t>(msg.msglen);
    }
    return std::string(msg.msgtext, strnlen(msg.msgtext, limit));
}

}  // namespace sybhost
