// Risks closed without changing what a caller or peer sees: symlinks planted
// where the plug-in writes (the trace logs in /tmp or in the data mover's
// directory, the dump and metadata files in a group-writable directory), a
// hold marker made by another local user, and descriptors a program started
// by the Backup Server would inherit.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "../disk/disk_support.h"
#include "log/disk_trace.h"
#include "sybquenda/api.h"
#include "sybquenda/log.h"
#include "sybquenda/protocol.h"

using namespace disktest;

namespace {

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Hardening, TraceLogsDoNotFollowSymlinks) {
    SQ_REQUIRE_SANDBOX();
    const std::string victim = "/tmp/victim";
    sqtest::write_file(victim, "precious\n");
    chmod(victim.c_str(), 0666);
    fs::create_directories("/tmp/moverlogs");
    struct Case {
        const char *what;
        std::string link;
        void (*trace)();
    } cases[] = {
        {"default protocol log", "/tmp/zududav.log", [] { Debug("hardening", "line %d", 1); }},
        {"protocol log moved by the data mover", "/tmp/moverlogs/zududav.log",
         [] {
             std::snprintf(gLogPath, sizeof gLogPath, "/tmp/moverlogs/zududav.log");
             Debug("hardening", "line %d", 2);
             std::snprintf(gLogPath, sizeof gLogPath, SQ_PROTOCOL_LOG_DEFAULT);
         }},
        {"disk log", "/tmp/libSybQuenda.log", [] { fDebug("hardening", "line %d", 3); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(symlink(victim.c_str(), c.link.c_str()), 0);
        c.trace();
        EXPECT_EQ(sqtest::read_file(victim), "precious\n");
        unlink(c.link.c_str());
        // The same log as a plain file still gets its line.
        sqtest::write_file(c.link, "");
        c.trace();
        EXPECT_NE(sqtest::read_file(c.link).find("hardening: line "), std::string::npos);
        unlink(c.link.c_str());
    }
}

TEST(Hardening, DumpFilesDoNotFollowSymlinks) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    const std::string victim = area.root + "/victim";
    sqtest::write_file(victim, "precious\n");
    const std::string dir = area.backups + "/SYB1/pubs2";
    fs::create_directories(dir);
    // The names follow from the dump's date, so they can be guessed.
    const std::string dump = dir + "/pubs2-2.DB.1765462224.00";
    const std::string temp = dir + "/1765462224_s0-2_DB.tmp";
    struct Case {
        std::string link, message;
    } cases[] = {
        {temp, "Error opening metadatafile [" + temp + "] errno =[40]"},
        {dump, "Error opening dumpFile [" + dump + "] errno =[40]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(symlink(victim.c_str(), c.link.c_str()), 0);
        syb_info_t info = make_info();
        syb_error_t msg = fresh_message();
        EXPECT_EQ(syb_open_dumpFile(&info, 0, &msg), nullptr);
        EXPECT_EQ(message(msg), c.message);
        EXPECT_EQ(sqtest::read_file(victim), "precious\n");
        unlink(c.link.c_str());
        unlink(temp.c_str());
    }
    // Without the links the same open works, and its files keep 0664 and
    // stay out of programs the host starts.
    syb_info_t info = make_info();
    syb_error_t msg = fresh_message();
    FILE *h = syb_open_dumpFile(&info, 0, &msg);
    ASSERT_NE(h, nullptr) << msg.msgtext;
    EXPECT_TRUE(cloexec(fileno(h)));
    struct stat st;
    ASSERT_EQ(stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    EXPECT_EQ(syb_close_disk(h, 0, &msg, nullptr), 0);
    ASSERT_NE(syb_open_disk(dump.c_str()), nullptr);
    EXPECT_TRUE(cloexec(fileno(fp)));
    syb_close_disk(nullptr, 0, &msg, nullptr);
}

TEST(Hardening, HoldMarkerOfAnotherUserIsIgnored) {
    SQ_REQUIRE_SANDBOX();
    sqtest::write_file("/tmp/params", "-hn h -s 1\n");
    sqtest::write_file(SQ_HOLD_MARKER, "");
    ASSERT_EQ(chown(SQ_HOLD_MARKER, 65534, 65534), 0);
    std::string arg = "-file /tmp/params";
    char *args[1] = {arg.data()};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(readSybParamFile(args, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "held by a stranger's marker";
    EXPECT_STREQ(args[0], "-hn h -s 1");
    std::free(args[0]);
}

TEST(Hardening, StripeConnectionIsNotInherited) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    std::strcpy(gLogPath, "/proc/self/no-such-dir/zududav.log");
    int32_t port = ntohs(a.sin_port);
    int fd = hvdb_dbmover_connect(&port, "127.0.0.1");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(cloexec(fd));
    int first = hvdb_connect(0, 0, "127.0.0.1", port);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(cloexec(first));
    close(fd);
    close(first);
    close(lfd);
}

}  // namespace
