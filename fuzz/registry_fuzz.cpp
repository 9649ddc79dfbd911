// The registry's property parser on an arbitrary .properties file. The
// registry root points at a private scratch directory (set directly, so the
// instance search never lists the machine's /etc). The input's first byte
// sets the caller's limit, its first line (when short) is a key of the
// fuzzer's choosing, and the whole input is the property file.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "scratch.h"
#include "sybquenda/registry.h"

namespace {

const std::string &property_file() {
    static const std::string path = [] {
        std::string root = sqfuzz::scratch_dir() + "/Instance001";
        std::filesystem::create_directories(root + "/SybaseAgent");
        std::snprintf(hvRegistryPath, sizeof hvRegistryPath, "%s", root.c_str());
        return root + "/SybaseAgent/.properties";
    }();
    return path;
}

void look_up(const char *key, size_t max) {
    // Exactly max + 1 bytes, the most the lookup may write.
    std::unique_ptr<char[]> value(new char[max + 1]);
    size_t n = getRegitryItemValue("SybaseAgent", key, value.get(), max);
    if (n > max) __builtin_trap();
    if (n > 0 && (value[n] != '\0' || std::strlen(value.get()) != n)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string &path = property_file();
    size_t max = data[0];
    sqfuzz::write_whole_file(path, data + 1, size - 1);

    look_up("sDiskDumpDir", max);
    look_up("SYB1_sDiskDumpDir", 2048);
    const char *text = reinterpret_cast<const char *>(data + 1);
    const void *eol = std::memchr(text, '\n', size - 1 < 64 ? size - 1 : 64);
    if (eol != nullptr) {
        std::string key(text, static_cast<const char *>(eol));
        key = key.substr(0, std::strlen(key.c_str()));  // up to an inner NUL
        look_up(key.c_str(), max);
    }
    return 0;
}
