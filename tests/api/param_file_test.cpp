// The parameter file: its first line becomes the stripe's argument string.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/alloc.h"
#include "sandbox.h"
#include "support.h"

namespace {

using apitest::Host;

// The library never frees the line it stores (the host keeps using it);
// the test does, so the leak checker sees a clean process.
struct FreeReplacement {
    Host &host;
    int stripe;
    ~FreeReplacement() {
        if (host.args[stripe] != nullptr && host.args[stripe] != host.storage[stripe].data())
            sq::mem_free(host.args[stripe]);
    }
};

TEST(ParamFile, FirstLineReplacesTheStripesArguments) {
    SQ_REQUIRE_SANDBOX();
    mkdir("/tmp/opts", 0755);
    sqtest::write_file("/tmp/opts/stripe0", "-hn h -s 1\n-hn other -s 2 -j 3 -at 4\n");
    Host host;
    host.set(0, "-file /tmp/opts/stripe0");
    FreeReplacement cleanup{host, 0};
    EXPECT_EQ(readSybParamFile(host.args, 0), 0);
    ASSERT_NE(host.args[0], host.storage[0].data());
    EXPECT_STREQ(host.args[0], "-hn h -s 1");
    EXPECT_EQ(host.storage[0], "-file /tmp/opts/stripe0") << "the host's own string is left alone";
}

// The path runs to the end of the argument string, blanks and all. A file
// named by the path's first word holds another line, so a path cut at the
// first blank would be read, not just fail.
TEST(ParamFile, APathWithBlanksIsReadWhole) {
    SQ_REQUIRE_SANDBOX();
    mkdir("/tmp/stripe options", 0755);
    sqtest::write_file("/tmp/stripe options/for stripe 0", "-hn whole -s 7 -j 8 -at 9\n-hn second\n");
    sqtest::write_file("/tmp/stripe", "-hn cut -s 1\n");
    Host host;
    host.set(0, "-hn ignored -file /tmp/stripe options/for stripe 0");
    FreeReplacement cleanup{host, 0};
    EXPECT_EQ(readSybParamFile(host.args, 0), 0);
    EXPECT_STREQ(host.args[0], "-hn whole -s 7 -j 8 -at 9");
}

TEST(ParamFile, TheStripeThenBehavesAsThatLine) {
    SQ_REQUIRE_SANDBOX();
    // Without the file the stripe would fail at the host name; with it, it
    // gets as far as the job id, which the first line lacks (the second
    // line has one, and must not count).
    mkdir("/tmp/opts", 0755);
    sqtest::write_file("/tmp/opts/stripe1", "-hn h -s 1\n-j 3 -at 4\n");
    Host host(2);
    host.set(1, "-file /tmp/opts/stripe1");
    FreeReplacement cleanup{host, 1};
    EXPECT_EQ(syb_open(1, &host.info, 1, &host.msg), nullptr);
    EXPECT_STREQ(host.msg.msgtext, "syb_open: get_jobid failed for stripe: 1");
    EXPECT_STREQ(host.args[1], "-hn h -s 1");
}

TEST(ParamFile, ALineWithDiskSelectsDiskMode) {
    SQ_REQUIRE_SANDBOX();
    sqtest::write_file("/tmp/stripe.opts", "-disk");
    Host host;
    host.set(0, "-hn ignored -file /tmp/stripe.opts");
    FreeReplacement cleanup{host, 0};
    EXPECT_EQ(syb_open(0, &host.info, 0, &host.msg), nullptr);
    EXPECT_EQ(diskBasedBackupRestore, 1);
    EXPECT_STREQ(host.msg.msgtext, "syb_open: Dump file not passed in parameter for restoring from disk");
}

TEST(ParamFile, UnreadableFileFailsTheOpenWithoutAMessage) {
    SQ_REQUIRE_SANDBOX();
    sqtest::write_file("/tmp/empty.opts", "");
    struct Case {
        const char *label;
        const char *args;
    } cases[] = {
        {"empty file", "-hn h -s 1 -j 1 -at 1 -file /tmp/empty.opts"},
        {"missing file", "-hn h -s 1 -j 1 -at 1 -file /tmp/none.opts"},
        {"blanks belong to the path", "-file /tmp/empty.opts -hn h"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Host host;
        host.set(0, c.args);
        host.msg.msglen = 5;
        std::strcpy(host.msg.msgtext, "keep!");
        EXPECT_EQ(readSybParamFile(host.args, 0), 1);
        EXPECT_EQ(syb_open(0, &host.info, 1, &host.msg), nullptr);
        EXPECT_STREQ(host.msg.msgtext, "keep!");
        EXPECT_EQ(host.msg.msglen, 5);
        EXPECT_EQ(host.args[0], host.storage[0].data());
    }
}

TEST(ParamFile, NothingToDoWithoutTheOption) {
    apitest::quiet_protocol_log();
    Host host;
    host.set(0, "-hn h -file");  // no blank after -file: not the option
    EXPECT_EQ(readSybParamFile(host.args, 0), 0);
    EXPECT_EQ(host.args[0], host.storage[0].data());
    char *none[1] = {nullptr};
    EXPECT_EQ(readSybParamFile(none, 0), 0);
    EXPECT_EQ(readSybParamFile(nullptr, 0), 0);
}

TEST(ParamFile, FailedCopyAllocationFails) {
    SQ_REQUIRE_SANDBOX();
    sqtest::write_file("/tmp/a.opts", "-hn h\n");
    Host host;
    host.set(0, "-file /tmp/a.opts");
    sq::alloc_faults().fail_at = 1;
    EXPECT_EQ(readSybParamFile(host.args, 0), 1);
    sq::alloc_faults().fail_at = 0;
    EXPECT_EQ(host.args[0], host.storage[0].data());
}

// While /tmp/debug_syb_quenda exists the open waits (2-second steps);
// removing the marker lets it go on.
TEST(ParamFile, HoldMarkerHoldsTheOpenUntilRemoved) {
    SQ_REQUIRE_SANDBOX();
    sqtest::write_file("/tmp/b.opts", "-hn h -s 1\n");
    sqtest::write_file(SQ_HOLD_MARKER, "");
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Host host;
        host.set(0, "-file /tmp/b.opts");
        char result = static_cast<char>('0' + readSybParamFile(host.args, 0));
        if (write(done[1], &result, 1) != 1) _exit(2);
        _exit(0);
    }
    close(done[1]);
    pollfd p{done[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2500), 0) << "the open went on while the marker existed";
    ASSERT_EQ(unlink(SQ_HOLD_MARKER), 0);
    ASSERT_EQ(poll(&p, 1, 6000), 1) << "the open did not go on after the marker was removed";
    char result = 0;
    EXPECT_EQ(read(done[0], &result, 1), 1);
    EXPECT_EQ(result, '0');
    int status = sqtest::wait_child(child, 10000, "parameter file reader");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
