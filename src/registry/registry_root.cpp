// Resolving the registry root once per process: from "-vm <instance>" in the
// stripe's argument string, or else the first instance with a SybaseAgent.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "log/trace.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"
#include "sybquenda/registry.h"

extern "C" {
SQ_EXPORT constinit char hvRegistryPath[HV_REGISTRY_PATH_MAX] = {};
}

namespace sq {
namespace {

constexpr std::string_view kDefaultInstance = "Instance001";
// The root holds at most this many characters; the rest of the buffer is the NUL.
constexpr std::size_t kRootLimit = HV_REGISTRY_PATH_MAX - 1;

// Appends "/" and `tail` to the root. A tail that does not fit is cut at the
// buffer's end: such a root names no property file that fits the lookup's own
// path limit, so every lookup under it finds nothing rather than something else.
void append_to_root(std::string_view tail) {
    std::size_t len = std::strlen(hvRegistryPath);
    std::string_view parts[2] = {"/", tail};
    for (std::string_view part : parts) {
        std::size_t room = kRootLimit - len;
        std::size_t n = part.size() < room ? part.size() : room;
        std::memcpy(hvRegistryPath + len, part.data(), n);
        len += n;
        if (n < part.size()) sq::disk_trace("setRegistryPath", "registry root cut to %zu characters", kRootLimit);
    }
    hvRegistryPath[len] = '\0';
}

void resolve_from_vm_option(const char *value) {
    if (*value == '\0') {
        sq::disk_trace("setRegistryPath", "Empty -vm argument 2, assuming HV instance is Instance001");
        append_to_root(kDefaultInstance);
        return;
    }
    while (*value != '\0' && is_registry_space(*value)) ++value;
    if (*value == '\0') {
        sq::disk_trace("setRegistryPath", "Empty -vm argument 1, assuming HV instance is Instance001");
        append_to_root(kDefaultInstance);
        return;
    }
    // Everything up to the end of the argument string belongs to the value,
    // which is why "-vm" has to be the last option.
    append_to_root(value);
}

void resolve(const char *args) {
    std::size_t base_len = std::strlen(HV_REGISTRY_BASE);
    std::memcpy(hvRegistryPath, HV_REGISTRY_BASE, base_len + 1);
    sq::disk_trace("setRegistryPath", "Setting  to default value: hvRegistryPath=[%s] %x", hvRegistryPath,
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hvRegistryPath)));

    const char *vm = args != nullptr ? std::strstr(args, "-vm ") : nullptr;
    if (vm != nullptr) {
        resolve_from_vm_option(vm + 4);
        return;
    }
    char name[kInstanceNameSize] = {};
    if (first_instance_name(name) != 0) {
        sq::disk_trace("setRegistryPath", "Unable to get Quenda instanceName defaulting to Instance001");
        append_to_root(kDefaultInstance);
        return;
    }
    append_to_root(name);
}

}  // namespace

void set_registry_root(const char *args) {
    if (hvRegistryPath[0] == '\0') resolve(args);
    disk_trace("setRegistryPath", "hvRegistryPath  set [%s] %p", hvRegistryPath, static_cast<void *>(hvRegistryPath));
}

}  // namespace sq

extern "C" void setRegistryPath(const char *args) { sq::set_registry_root(args); }
