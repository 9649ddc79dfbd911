// The connection check behind the shared library's main, reached in the tree as sq::check_connection.
#include <gtest/gtest.h>

#include "api/connection_check.h"

#include <string>

#include "support.h"

namespace {

// Each failure case, including a missing argument, must give exit status 1.
TEST(ConnectionTest, FailuresReturnOne) {
    apitest::quiet_protocol_log();
    apitest::ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    // The port comes from ClosedPort, so the connect is refused and nothing accepts it.
    std::string refused = std::to_string(closed.port()) + " -hn 127.0.0.1";
    struct Case {
        const char *label;
        const char *arg;  // nullptr: argv[1] missing
    } cases[] = {
        {"port only: no host name", "8400"},
        {"missing argument", nullptr},
        {"negative port", "-1 -hn 127.0.0.1"},
        {"nothing listening", refused.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // For the missing case argc is 1, so the empty argv[1] lies past argc and should not be
        // read.
        std::string arg = c.arg != nullptr ? c.arg : "";
        char prog[] = "conncheck";
        char *argv[] = {prog, arg.data(), nullptr};
        EXPECT_EQ(sq::check_connection(c.arg != nullptr ? 2 : 1, argv), 1);
    }
}

}  // namespace
