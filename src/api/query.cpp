// The two calls the host makes before any stripe: what the plug-in is, and
// the I/O sizes it will be given.
#include <cstdio>
#include <cstring>

#include "sybquenda/api.h"
#include "log/trace.h"

namespace sq {
namespace {

constexpr const char *kRelease = "4.2.0";
constexpr const char *kBuild = "b1207";
constexpr int64_t kApiVersion = 0x20001;
constexpr int32_t kBlockSize = 0x100000;

void describe(appl_info_t &info) {
    info.api_version = kApiVersion;
    info.size = kBlockSize;
    std::snprintf(info.name, sizeof info.name, "Quenda %s(%s)", kRelease, kBuild);
    sq::trace("syb_queryapi", "name: %s, size: %d", info.name, info.size);
    info.one = 1;
    info.zero = 0;
}

}  // namespace
}  // namespace sq

extern "C" {

SQ_EXPORT void syb_queryapi(struct Appl_info *info) {
    if (info != nullptr) sq::describe(*info);
}

SQ_EXPORT int syb_defineapi(int32_t, int32_t, void *, const void *props) {
    sq::trace("syb_defineapi", "Entering..");
    if (props != nullptr) std::memcpy(&g_syb_props, props, sizeof g_syb_props);
    return 0;
}

}  // extern "C"
