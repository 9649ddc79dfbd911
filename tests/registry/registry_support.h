// Building registry trees under the sandbox's private /etc.
#pragma once

#include <filesystem>
#include <string>

#include "sandbox.h"
#include "sybquenda/registry.h"

namespace regtest {

namespace fs = std::filesystem;

inline std::string instance_dir(const std::string &instance) { return std::string(HV_REGISTRY_BASE) + "/" + instance; }

// Creates <base>/<instance>/<component>/.properties with `content`.
inline void write_properties(const std::string &instance, const std::string &component, const std::string &content) {
    fs::path dir = fs::path(instance_dir(instance)) / component;
    fs::create_directories(dir);
    sqtest::write_file((dir / ".properties").string(), content);
}

inline void reset_registry() {
    std::error_code ec;
    fs::remove_all("/etc/HalvernRegistry", ec);
    fs::create_directories(HV_REGISTRY_BASE);
}

// Turns the disk trace log on; returns its path.
inline std::string enable_disk_trace() {
    sqtest::write_file("/tmp/libSybQuenda.log", "");
    return "/tmp/libSybQuenda.log";
}

inline std::string disk_trace() { return sqtest::read_file("/tmp/libSybQuenda.log"); }

}  // namespace regtest
