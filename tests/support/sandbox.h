// Test support: the private mount namespace and a few small fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace sqtest {

inline bool in_sandbox() {
    const char *v = std::getenv("SQ_SANDBOX");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);

}  // namespace sqtest

// Tests that use the fixed paths (/tmp, /etc/HalvernRegistry) run only inside
// the sandbox that tests/support/sandbox-run makes.
#define SQ_REQUIRE_SANDBOX()                                                            \
    do {                                                                                \
        if (!::sqtest::in_sandbox())                                                    \
            GTEST_SKIP() << "needs the private mount namespace (run as root through " \
                            "ctest, which uses tests/support/sandbox-run)";             \
    } while (0)
