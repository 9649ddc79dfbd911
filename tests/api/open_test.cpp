// syb_open on the network path: every failure reachable before a data mover
// answers, with its exact message and length.
#include <gtest/gtest.h>

#include <string>

#include "common/alloc.h"
#include "sandbox.h"
#include "support.h"

namespace {

using apitest::Host;

// Each row feeds one argument string to one stripe; `stripe` is used as the array index, the index
// passed to `syb_open`, and the number at the end of the expected message.
struct FailureCase {
    const char *label;
    const char *args;  // nullptr: the stripe's entry is absent
    int64_t stripe;
    const char *message;
};

// The rows follow the order of checks the messages show: host name, then port, then job id, then
// application type. Each row supplies every option checked before the failing one. For example,
// "no job id" gives `-hn`, `-s` and `-at` at stripe 3 and expects the get_jobid message ending in
// 3. A negative value fails in the same way as an absent one.
const FailureCase kFailures[] = {
    {"absent argument string", nullptr, 0, "syb_open: get_hostname failed for stripe: 0"},
    {"no host name", "-s 8400 -j 1 -at 1", 1, "syb_open: get_hostname failed for stripe: 1"},
    {"no port", "-hn db -j 1 -at 1", 2, "syb_open: get_port failed for stripe: 2"},
    {"negative port", "-hn db -s -1 -j 1 -at 1", 0, "syb_open: get_port failed for stripe: 0"},
    {"no job id", "-hn db -s 8400 -at 1", 3, "syb_open: get_jobid failed for stripe: 3"},
    {"negative job id", "-hn db -s 8400 -j -5 -at 1", 1, "syb_open: get_jobid failed for stripe: 1"},
    {"no application type", "-hn db -s 8400 -j 7", 2, "syb_open: get_apptype failed for stripe: 2"},
    {"negative application type", "-hn db -s 8400 -j 7 -at -2", 0,
     "syb_open: get_apptype failed for stripe: 0"},
};

TEST(SybOpen, FailureMessagesBeforeConnecting) {
    apitest::quiet_protocol_log();
    for (const FailureCase &c : kFailures) {
        SCOPED_TRACE(c.label);
        // A fresh four-stripe Host for each case keeps an earlier case's arguments and message out
        // of the next one.
        Host host(4);
        if (c.args != nullptr) host.set(static_cast<int>(c.stripe), c.args);
        EXPECT_EQ(syb_open(c.stripe, &host.info, 1, &host.msg), nullptr);
        EXPECT_EQ(host.message(), c.message);
        // `msglen` must be the text's length without the terminator. For "syb_open: get_port
        // failed for stripe: 2" that is 39.
        EXPECT_EQ(host.msg.msglen, static_cast<int64_t>(std::strlen(c.message)));
    }
}

TEST(SybOpen, MissingArrayFailsAtTheHostName) {
    apitest::quiet_protocol_log();
    // A zeroed record leaves `stripe_args` null while `stripe_count` 1 makes stripe 0 in range.
    // The open still fails with the host-name message rather than any other.
    syb_info_t info{};
    info.stripe_count = 1;
    syb_error_t msg{};
    EXPECT_EQ(syb_open(0, &info, 1, &msg), nullptr);
    EXPECT_STREQ(msg.msgtext, "syb_open: get_hostname failed for stripe: 0");
}

TEST(SybOpen, StripeOutsideTheArrayHasNoArguments) {
    apitest::quiet_protocol_log();
    // With `stripe_count` 1, stripe 1 is out of range even though `args[1]` holds a full string.
    // The count, not the array contents, decides which entries are read.
    Host host(1);
    host.set(0, "-hn db -s 1 -j 1 -at 1");
    host.set(1, "-hn db -s 1 -j 1 -at 1");  // beyond stripe_count: never read
    EXPECT_EQ(syb_open(1, &host.info, 1, &host.msg), nullptr);
    EXPECT_STREQ(host.msg.msgtext, "syb_open: get_hostname failed for stripe: 1");
}

TEST(SybOpen, FirstConnectionRefusedOnLoopback) {
    apitest::quiet_protocol_log();
    // Every option is valid and the loopback port refuses connections, so the first failure comes
    // from hvdb_connect.
    apitest::ClosedPort closed;
    // Port 0 means the socket could not be bound, and the case would test nothing.
    ASSERT_GT(closed.port(), 0);
    Host host(3);
    host.set(2, "-hn 127.0.0.1 -ip 127.0.0.1 -s " + std::to_string(closed.port()) + " -j 12 -at 0");
    EXPECT_EQ(syb_open(2, &host.info, 1, &host.msg), nullptr);
    const char *expected = "syb_open: hvdb_connect failed for stripe: 2";
    EXPECT_STREQ(host.msg.msgtext, expected);
    EXPECT_EQ(host.msg.msglen, static_cast<int64_t>(std::strlen(expected)));
}

TEST(SybOpen, HandleAllocationFailure) {
    apitest::quiet_protocol_log();
    Host host;
    host.set(0, "-hn db -s 1 -j 1 -at 1");
    // The first allocation made during the open fails. The fault is cleared straight after the
    // call, so only `syb_open` sees it. 35 is the length of "syb_open: unable to allocate handle".
    sq::alloc_faults().fail_at = 1;
    EXPECT_EQ(syb_open(0, &host.info, 1, &host.msg), nullptr);
    sq::alloc_faults().fail_at = 0;
    EXPECT_STREQ(host.msg.msgtext, "syb_open: unable to allocate handle");
    EXPECT_EQ(host.msg.msglen, 35);
}

TEST(SybOpen, SetsTheFileCreationMask) {
    apitest::quiet_protocol_log();
    // The mask is set to 077 first so a change is visible. `umask(022)` returns the previous mask,
    // which must be 002. The Host has no arguments, so the mask is set even though the open fails
    // at the host name.
    umask(077);
    Host host;
    syb_open(0, &host.info, 1, &host.msg);
    EXPECT_EQ(umask(022), 002u);
}

// Without an address the host name serves as one; the message written for
// the missing address stays in the record (later carried to the data
// mover), and the traces say which address was used.
TEST(SybOpen, MissingAddressUsesTheHostName) {
    SQ_REQUIRE_SANDBOX();
    // Emptying the protocol log leaves only this open's traces to search. This test does not call
    // `quiet_protocol_log`, so traces go to that file.
    sqtest::write_file(SQ_PROTOCOL_LOG_DEFAULT, "");
    apitest::ClosedPort closed;
    Host host;
    host.set(0, "-hn 127.0.0.1 -s " + std::to_string(closed.port()) + " -j 12 -at 4");
    EXPECT_EQ(syb_open(0, &host.info, 0, &host.msg), nullptr);
    EXPECT_STREQ(host.msg.msgtext, "syb_open: hvdb_connect failed for stripe: 0");
    std::string log = sqtest::read_file(SQ_PROTOCOL_LOG_DEFAULT);
    // Each pattern starts with a blank and ends with a newline, so it matches the end of a whole
    // trace line, whatever prefix the line carries.
    EXPECT_NE(log.find(" ::main: get_ipaddr failed. Use hostname\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" syb_open: HostAddr [127.0.0.1]\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" syb_open: JobID = 12...\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" syb_open: apptype = 4...\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" syb_open: hvdb_connect failed for stripe: 0\n"), std::string::npos) << log;
}

}  // namespace
