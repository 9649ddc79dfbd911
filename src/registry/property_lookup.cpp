// Reading one key from a component's .properties file: "key<space>value"
// lines, first match wins, nothing cached between lookups.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/file_io.h"
#include "log/trace.h"
#include "registry/registry.h"
#include "registry/registry_internal.h"
#include "sybquenda/registry.h"

namespace sq {
namespace {

constexpr std::size_t kPropertyPathSize = 2048;
constexpr int kLineSize = 1024;

struct ReadStream {
    FILE *f;
    const char *path;
    explicit ReadStream(const char *path) : f(file_fopen(path, "re")), path(path) {}
    ~ReadStream() {
        if (f != nullptr) file_fclose(f, path);
    }
    ReadStream(const ReadStream &) = delete;
    ReadStream &operator=(const ReadStream &) = delete;
};

std::size_t line_key_length(const char *line) {
    std::size_t n = 0;
    while (line[n] != '\0' && !is_registry_space(line[n])) ++n;
    return n;
}

// Copies the value that follows the key: leading white space (newlines
// included) skipped, then up to the end of the line or `max` characters.
std::size_t copy_value(const char *rest, char *value, std::size_t max) {
    while (*rest != '\0' && is_registry_space(*rest)) ++rest;
    std::size_t n = 0;
    while (n < max && rest[n] != '\0' && rest[n] != '\n') {
        value[n] = rest[n];
        ++n;
    }
    value[n] = '\0';
    return n;
}

std::size_t lookup(const char *component, std::string_view key, char *value, std::size_t max) {
    if (hvRegistryPath[0] == '\0') set_registry_root(nullptr);

    char path[kPropertyPathSize];
    int len = std::snprintf(path, sizeof path, "%s/%s/.properties", hvRegistryPath, component);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof path) {
        // A cut path could name some other file: the lookup fails instead.
        sq::disk_trace("getRegitryItemValue", "Property file path longer than %zu characters under [%s]",
               kPropertyPathSize - 1, hvRegistryPath);
        return 0;
    }
    sq::disk_trace("getRegitryItemValue", "Before Opening File [%s]", path);
    ReadStream in(path);
    if (in.f == nullptr) {
        sq::disk_trace("getRegitryItemValue", "Unable to open the file [%s] errno=%d", path, errno);
        return 0;
    }
    sq::disk_trace("getRegitryItemValue", "Opened File [%s] successfully fd = [%d]", path, fileno(in.f));

    char line[kLineSize];
    while (std::fgets(line, kLineSize, in.f) != nullptr) {
        bool verbose = verbose_tracing();
        if (verbose) sq::disk_trace("getRegitryItemValue", "Read line [%s] from registry [%s]", line, path);
        std::size_t key_len = line_key_length(line);
        if (key_len == key.size() && std::memcmp(line, key.data(), key_len) == 0)
            return copy_value(line + key_len, value, max);
        if (verbose)
            sq::disk_trace("getRegitryItemValue", "(space-line)=[%d] keyLen=[%d]", static_cast<int>(key_len),
                   static_cast<int>(key.size()));
    }
    return 0;
}

}  // namespace

std::size_t registry_value(const char *component, const char *key, char *value, std::size_t max) {
    // An empty key would match every line that begins with white space.
    if (component == nullptr || key == nullptr || key[0] == '\0' || value == nullptr) return 0;
    return lookup(component, key, value, max);
}

}  // namespace sq

extern "C" size_t getRegitryItemValue(const char *component, const char *key, char *value, size_t max) {
    return sq::registry_value(component, key, value, max);
}
