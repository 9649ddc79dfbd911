// How syb_open picks disk mode and, for a load, finds the dump file's path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "sandbox.h"
#include "support.h"

namespace {

using apitest::Host;

struct LoadCase {
    const char *label;
    const char *args;
    const char *message;
};

// "-disk" is followed by one skipped character; the path runs to the first
// ':' or the end of the string, blanks included.
const LoadCase kLoads[] = {
    {"nothing after -disk", "-hn h -disk", "syb_open: Dump file not passed in parameter for restoring from disk"},
    {"equals sign, colon ends the path", "-disk=/dumps/db1.dmp:more", "syb_open: Unable to access dump file [/dumps/db1.dmp]"},
    {"blank: the rest of the string is the path", "-disk /x y", "syb_open: Unable to access dump file [/x y]"},
    {"separator alone", "-disk:", "syb_open: Unable to access dump file []"},
    {"substring inside a host name", "-hn backup-disk01 -s 8400", "syb_open: Unable to access dump file [1 -s 8400]"},
};

TEST(DiskMode, LoadPathParsing) {
    SQ_REQUIRE_SANDBOX();
    for (const LoadCase &c : kLoads) {
        SCOPED_TRACE(c.label);
        Host host;
        host.set(0, c.args);
        EXPECT_EQ(syb_open(0, &host.info, 0, &host.msg), nullptr);
        EXPECT_STREQ(host.msg.msgtext, c.message);
        EXPECT_EQ(host.msg.msglen, static_cast<int64_t>(std::strlen(c.message)));
        EXPECT_EQ(diskBasedBackupRestore, 1);
    }
}

TEST(DiskMode, ExistingDumpFileIsHandedToTheDiskOpen) {
    SQ_REQUIRE_SANDBOX();
    mkdir("/tmp/dumps", 0755);
    sqtest::write_file("/tmp/dumps/db1.dmp", "dump");
    Host host;
    host.set(0, "-disk=/tmp/dumps/db1.dmp:more");
    syb_open(0, &host.info, 0, &host.msg);
    EXPECT_EQ(std::string(host.msg.msgtext).find("Unable to access"), std::string::npos) << host.msg.msgtext;
    EXPECT_EQ(diskBasedBackupRestore, 1);
}

TEST(DiskMode, HostNameContainingDiskSelectsDiskDump) {
    SQ_REQUIRE_SANDBOX();
    sqtest::write_file(SQ_DISK_LOG_PATH, "");
    ASSERT_EQ(diskBasedBackupRestore, 0);
    Host host;
    host.set(0, "-hn backup-disk01 -s 8400");
    std::strcpy(host.info.database_name, "salesdb");
    syb_open(0, &host.info, 1, &host.msg);
    EXPECT_EQ(diskBasedBackupRestore, 1);
    // The network path never ran: its failures would name a step.
    EXPECT_EQ(std::string(host.msg.msgtext).find("get_"), std::string::npos) << host.msg.msgtext;
    std::string log = sqtest::read_file(SQ_DISK_LOG_PATH);
    EXPECT_NE(log.find(" syb_open: Entering .. Mode = [1] Database Name salesdb , Stripe Num 0 \n"),
              std::string::npos)
        << log;
}

// Once a stripe used "-disk", every later data call of the process goes to
// the disk paths, even for a stripe without it.
TEST(DiskMode, FlagSticksForTheProcess) {
    SQ_REQUIRE_SANDBOX();
    Host host(2);
    host.set(0, "-disk");
    host.set(1, "-hn db -s 1");
    syb_open(0, &host.info, 0, &host.msg);
    ASSERT_EQ(diskBasedBackupRestore, 1);

    syb_open(1, &host.info, 1, &host.msg);
    EXPECT_EQ(diskBasedBackupRestore, 1);

    unsigned char buf[8] = {};
    syb_error_t msg{};
    syb_write(nullptr, buf, sizeof buf, &msg);
    EXPECT_STRNE(msg.msgtext, "syb_write: NULL handle specified");
    syb_read(nullptr, buf, sizeof buf, &msg);
    EXPECT_STRNE(msg.msgtext, "syb_read: NULL handle specified");
    syb_close(nullptr, 0, &msg, nullptr);
    EXPECT_STRNE(msg.msgtext, "syb_close: NULL handle specified");
}

TEST(DiskMode, OverLongMessageIsCutToTheRecord) {
    SQ_REQUIRE_SANDBOX();
    Host host;
    host.set(0, "-disk " + std::string(3000, 'p'));
    EXPECT_EQ(syb_open(0, &host.info, 0, &host.msg), nullptr);
    EXPECT_EQ(host.msg.msglen, 1023);
    EXPECT_EQ(std::strlen(host.msg.msgtext), 1023u);
    EXPECT_EQ(std::string(host.msg.msgtext).rfind("syb_open: Unable to access dump file [ppp", 0), 0u);
}

}  // namespace
