// Test support: the private mount namespace and a few small fixtures.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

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

// Bounded waits, so that a test whose child or peer is stuck fails with a
// clear message instead of running into the test runner's time limit.
//
// Waits at most `limit_ms` for the child `pid` to end and returns its wait
// status. A child still running then is killed and reaped, the test fails
// naming `what`, and -1 is returned.
int wait_child(pid_t pid, int limit_ms, const std::string &what);
// Reads one byte from `fd` within `limit_ms`: the byte, or -1 at end of file
// or on timeout (the timeout also fails the test, naming `what`).
int read_byte(int fd, int limit_ms, const std::string &what);
// Reads from `fd` until end of file, taking at most `limit_ms` in all; on
// timeout the test fails naming `what` and what came so far is returned.
std::string read_to_eof(int fd, int limit_ms, const std::string &what);

}  // namespace sqtest

// Tests that use the fixed paths (/tmp, /etc/HalvernRegistry) run only inside
// the sandbox that tests/support/sandbox-run makes.
#define SQ_REQUIRE_SANDBOX()                                                            \
    do {                                                                                \
        if (!::sqtest::in_sandbox())                                                    \
            GTEST_SKIP() << "needs the private mount namespace (run as root through " \
                            "ctest, which uses tests/support/sandbox-run)";             \
    } while (0)
