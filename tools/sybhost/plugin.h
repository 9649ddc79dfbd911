// The plug-in as the host sees it: a library opened by path and six entry
// points looked up by name. Nothing here knows how the plug-in works inside.
#pragma once

#include <cstdint>
#include <string>

#include "sybquenda/host.h"

namespace sybhost {

struct Plugin {
    using QueryApi = void (*)(appl_info_t *);
    using DefineApi = int (*)(int32_t, int32_t, void *, const void *);
    using Open = void *(*)(int64_t, syb_info_t *, int32_t, syb_error_t *);
    using Write = int64_t (*)(void *, const void *, int64_t, syb_error_t *);
    using Read = int64_t (*)(void *, void *, int64_t, syb_error_t *);
    using Close = int64_t (*)(void *, int32_t, syb_error_t *, void *);

    std::string path;
    void *library = nullptr;
    QueryApi syb_queryapi = nullptr;
    DefineApi syb_defineapi = nullptr;
    Open syb_open = nullptr;
    Write syb_write = nullptr;
    Read syb_read = nullptr;
    Close syb_close = nullptr;
};

// Opens the library and resolves every entry point; throws std::runtime_error
// with dlerror's text when the library or one of the names is missing. The
// library stays loaded for the life of the process (and of its children).
Plugin load_plugin(const std::string &path);

// The text a plug-in left in a message record, bounded by the record even
// when msglen is out of range or the text lacks its NUL.
std::string message_text(const syb_error_t &msg);

}  // namespace sybhost
