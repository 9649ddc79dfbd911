// Finding the first registry instance that has the SybaseAgent component.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "log/trace.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"
#include "sybquenda/registry.h"

namespace sq {
namespace {

// 1024 path characters plus the NUL; a candidate path that does not fit is skipped rather than
// cut, so a truncated path never names some other entry.
constexpr std::size_t kCandidatePathSize = 1025;

// Closes the listing on every way out of the search.
struct DirListing {
    // Null when opendir fails; the caller checks this before reading, and the destructor closes
    // only a non-null listing.
    DIR *dir;
    explicit DirListing(const char *path) : dir(opendir(path)) {}
    ~DirListing() {
        if (dir != nullptr) closedir(dir);
    }
    // Copying is deleted so the DIR is closed exactly once.
    DirListing(const DirListing &) = delete;
    DirListing &operator=(const DirListing &) = delete;
};

// Every directory listing contains "." and ".."; neither names an instance.
bool is_dot_entry(const char *n) { return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0; }

// Checks one listing entry; true when it is an instance with SybaseAgent.
bool has_sybase_agent(const char *entry) {
    char path[kCandidatePathSize];
    // snprintf returns the length it wanted, so n >= sizeof path means the path was truncated.
    int n = std::snprintf(path, sizeof path, "%s/%s", hvRegistryPath, entry);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
        sq::disk_trace("get_first_quenda_instname", "path too long, skipped: %s/%s\n", hvRegistryPath, entry);
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        sq::disk_trace("get_first_quenda_instname", "stat(%s) failed, errno: %d\n", path, errno);
        return false;
    }
    // Only entries whose mode has this bit set pass; the trace reports the others as not a dir.
    if ((st.st_mode & 0x4000) == 0) {
        sq::disk_trace("get_first_quenda_instname", "not a dir : %s\n", entry);
        return false;
    }
    char agent[kCandidatePathSize];
    n = std::snprintf(agent, sizeof agent, "%s/SybaseAgent", path);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof agent) {
        sq::disk_trace("get_first_quenda_instname", "path too long, skipped: %s/SybaseAgent\n", path);
        return false;
    }
    // The SybaseAgent entry only has to exist; its type is not checked.
    if (stat(agent, &st) != 0) {
        sq::disk_trace("get_first_quenda_instname",
               "stat(%s) failed,Sybase Agent is not installedunder instance = %s errno=%d\n", agent, path, errno);
        return false;
    }
    return true;
}

}  // namespace

// The result is the first match in readdir order, which is not sorted. It returns -1 for a null
// buffer, an unopenable root, or no matching instance.
int first_instance_name(char *name) {
    if (name == nullptr) {
        sq::disk_trace("get_first_quenda_instname", "Invalid arguments \n");
        return -1;
    }
    // When set_registry_root reaches this search, the root already holds the base path, so this
    // check does not call it again.
    if (hvRegistryPath[0] == '\0') set_registry_root(nullptr);

    sq::DirListing listing(hvRegistryPath);
    if (listing.dir == nullptr) {
        sq::disk_trace("get_first_quenda_instname", "open(%s) failed with errno: %d\n", hvRegistryPath, errno);
        return -1;
    }
    // A null entry, at the end of the listing or on a read error, stops the loop and the search
    // returns -1.
    while (struct dirent64 *entry = readdir64(listing.dir)) {
        if (sq::is_dot_entry(entry->d_name)) continue;
        // A cut name would name another instance: a name that does not fit
        // the caller's buffer is passed over instead.
        std::size_t len = std::strlen(entry->d_name);
        if (len >= kInstanceNameSize) {
            sq::disk_trace("get_first_quenda_instname", "instance name longer than %zu characters, skipped: %s\n",
                   kInstanceNameSize - 1, entry->d_name);
            continue;
        }
        if (!sq::has_sybase_agent(entry->d_name)) continue;
        // len is below kInstanceNameSize here, so len + 1 bytes, NUL included, fit the caller's
        // 64-byte buffer.
        std::memcpy(name, entry->d_name, len + 1);
        sq::disk_trace("get_first_quenda_instname", "Got instance name: %s\n", name);
        return 0;
    }
    return -1;
}

}  // namespace sq
