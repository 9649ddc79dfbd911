// A plug-in with the defect sybhost's namesakes exist to catch: it exports a
// function `Debug` and a variable `fp`, as the real plug-in does, and reaches
// them from inside through the dynamic linker (default visibility, built
// without symbolic binding), so a host that exports the same names gets the
// calls and the writes.
//
// Otherwise it is a plug-in that accepts every dump block and throws it away.
// $SQ_PLANT says when the defect shows: "CALL:NAME" or "CALL:NAME:STRIPE",
// where CALL is one of syb_queryapi, syb_defineapi, syb_open, syb_write,
// syb_read, syb_close and NAME is Debug (called) or fp (written); with STRIPE
// only that stripe's process does it. Unset: the plug-in never touches them.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sybquenda/host.h"

#define PLANT_EXPORT __attribute__((visibility("default")))

extern "C" {
PLANT_EXPORT FILE *fp = nullptr;
PLANT_EXPORT void Debug(const char *op, const char *fmt, ...) {
    (void)op;
    (void)fmt;
}
}

namespace {

int64_t g_stripe = -1;
char g_handle = 0;

void plant(const char *call) {
    const char *spec = std::getenv("SQ_PLANT");
    if (spec == nullptr) return;
    const std::string s = spec;
    const std::string prefix = std::string(call) + ":";
    if (s.rfind(prefix, 0) != 0) return;
    std::string name = s.substr(prefix.size());
    if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
        if (std::atoll(name.c_str() + colon + 1) != g_stripe) return;
        name.resize(colon);
    }
    // Through the GOT and the PLT: whoever the dynamic linker chose.
    if (name == "fp") fp = stderr;
    if (name == "Debug") Debug(call, "planted");
}

void say(syb_error_t *msg, const char *text) {
    if (msg == nullptr) return;
    std::snprintf(msg->msgtext, sizeof msg->msgtext, "%s", text);
    msg->msglen = static_cast<int64_t>(std::strlen(msg->msgtext));
}

}  // namespace

extern "C" {

PLANT_EXPORT void syb_queryapi(appl_info_t *info) {
    std::memset(info, 0, sizeof *info);
    info->api_version = 0x20001;
    info->one = 1;
    std::snprintf(info->name, sizeof info->name, "Interposing test plug-in");
    info->size = 0x100000;
    plant("syb_queryapi");
}

PLANT_EXPORT int syb_defineapi(int32_t, int32_t, void *, const void *) {
    plant("syb_defineapi");
    return 0;
}

PLANT_EXPORT void *syb_open(int64_t stripe, syb_info_t *, int32_t mode, syb_error_t *msg) {
    g_stripe = stripe;
    plant("syb_open");
    say(msg, mode != 0 ? "interposing: open for dump" : "interposing: open for load");
    return &g_handle;
}

PLANT_EXPORT int64_t syb_write(void *, const void *, int64_t, syb_error_t *) {
    plant("syb_write");
    return 0;
}

PLANT_EXPORT int64_t syb_read(void *, void *buf, int64_t len, syb_error_t *msg) {
    plant("syb_read");
    std::memset(buf, 0, static_cast<std::size_t>(len));
    say(msg, "interposing: nothing stored");
    return -1;
}

PLANT_EXPORT int64_t syb_close(void *, int32_t, syb_error_t *, void *) {
    plant("syb_close");
    return 0;
}

}  // extern "C"
