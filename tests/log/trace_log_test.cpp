/*
 * Tests the two trace writers through the files they append to. Debug writes "Sybase-<pid>:" lines
 * to the protocol log at gLogPath, and fDebug writes "LIBSYB-<pid>:" lines to SQ_DISK_LOG_PATH,
 * each with a month/day/year local-time stamp. Each test switches a log on by creating its file,
 * makes calls, and matches the file's text exactly or by regex. Several tests fork so they can
 * observe behaviour across processes: an unprivileged writer, a holder of an fcntl lock, and eight
 * concurrent writers. Some tests change process-wide state, such as gLogPath, TZ and the fixed
 * clock.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "common/clock.h"
#include "log/disk_trace.h"
#include "sandbox.h"
#include "sybquenda/log.h"

using sqtest::file_exists;
using sqtest::read_file;
using sqtest::write_file;

TEST(ProtocolLog, OffUntilTheFileExistsThenOneLinePerCall) {
    SQ_REQUIRE_SANDBOX();
    Debug("syb_open", "first %d", 1);
    EXPECT_FALSE(file_exists(SQ_PROTOCOL_LOG_DEFAULT)) << "a switched-off log must not create its file";

    write_file(SQ_PROTOCOL_LOG_DEFAULT, "");
    Debug("syb_open", "port = %d...", 8400);
    Debug("hvdb_read_all", "two");
    std::string log = read_file(SQ_PROTOCOL_LOG_DEFAULT);
    std::regex line(R"(Sybase-(\d+): \d\d/\d\d/\d\d \d\d:\d\d:\d\d syb_open: port = 8400\.\.\.\n)"
                    R"(Sybase-\d+: \d\d/\d\d/\d\d \d\d:\d\d:\d\d hvdb_read_all: two\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, line)) << log;
    // The first capture is the pid from the first line's prefix, and it must be this process's own
    // because Debug ran here, not in a child.
    EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST(ProtocolLog, UnwritableDefaultFileWritesNothing) {
    SQ_REQUIRE_SANDBOX();
    write_file(SQ_PROTOCOL_LOG_DEFAULT, "");
    // The file exists, so tracing is on, but it is read-only; the child drops to uid 65534 so that
    // the permission is actually enforced.
    chmod(SQ_PROTOCOL_LOG_DEFAULT, 0444);
    pid_t pid = fork();
    if (pid == 0) {
        // Root may write anything; drop to an unprivileged user to see the check.
        if (setuid(65534) != 0) _exit(2);
        Debug("x", "y");
        _exit(0);
    }
    int status = sqtest::wait_child(pid, 10000, "unprivileged tracer");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // An existing but unwritable file must stay empty, and the child must still exit 0 rather than
    // fail inside Debug.
    EXPECT_EQ(read_file(SQ_PROTOCOL_LOG_DEFAULT), "");
}

// Month first, then day, then a two-digit year, in local time, in both logs.
// Days above 12 tell month/day from day/month.
TEST(TraceLogs, DateIsMonthDayTwoDigitYearInLocalTime) {
    SQ_REQUIRE_SANDBOX();
    struct Case {
        const char *tz;
        std::time_t when;
        const char *stamp;
    } cases[] = {
        {"UTC0", 1796591304, "12/06/26 21:08:24"},         // 6 Dec 2026
        {"UTC0", 1238483109, "03/31/09 07:05:09"},         // 31 Mar 2009
        {"UTC0", 946728000, "01/01/00 12:00:00"},          // 1 Jan 2000
        {"<+0530>-5:30", 1796591304, "12/07/26 02:38:24"},  // the same moment, past local midnight
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.stamp);
        // POSIX TZ syntax inverts the sign, so "<+0530>-5:30" is five and a half hours ahead of
        // UTC; tzset makes the new zone take effect for the local-time conversion.
        setenv("TZ", c.tz, 1);
        tzset();
        write_file(SQ_PROTOCOL_LOG_DEFAULT, "");
        write_file(SQ_DISK_LOG_PATH, "");
        // Both writers take their stamp from this fixed clock, so one moment must format
        // identically in both logs. Setting it back to 0 afterwards lets later tests see the real
        // clock.
        sq::set_fixed_clock_for_testing(c.when);
        Debug("syb_open", "m");
        fDebug("get_timestamp", "m");
        sq::set_fixed_clock_for_testing(0);
        const std::string pid = std::to_string(getpid());
        EXPECT_EQ(read_file(SQ_PROTOCOL_LOG_DEFAULT), "Sybase-" + pid + ": " + c.stamp + " syb_open: m\n");
        EXPECT_EQ(read_file(SQ_DISK_LOG_PATH), "LIBSYB-" + pid + ": " + c.stamp + " get_timestamp: m\n");
    }
}

TEST(ProtocolLog, LongMessagesAreCutNeverOverflow) {
    SQ_REQUIRE_SANDBOX();
    write_file(SQ_PROTOCOL_LOG_DEFAULT, "");
    std::string big(5000, 'x');
    Debug("op", "%s", big.c_str());
    std::string log = read_file(SQ_PROTOCOL_LOG_DEFAULT);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    // The message part (name, colon, blank, text) holds at most 1023 bytes.
    auto start = log.find("op: ");
    ASSERT_NE(start, std::string::npos);
    // The count runs from "op: " up to the newline: 4 bytes of prefix plus 1019 of the 5000 x's
    // gives 1023.
    EXPECT_EQ(log.size() - 1 - start, 1023u);
}

TEST(ProtocolLog, ExactlyFullMessageIsWrittenWhole) {
    SQ_REQUIRE_SANDBOX();
    write_file(SQ_PROTOCOL_LOG_DEFAULT, "");
    // This is the boundary case: exactly 1023 bytes must fit, so a cut one byte early would drop
    // the last y.
    std::string text(1023 - 4, 'y');  // "op: " + text = 1023 bytes
    Debug("op", "%s", text.c_str());
    std::string log = read_file(SQ_PROTOCOL_LOG_DEFAULT);
    EXPECT_NE(log.find("op: " + text + "\n"), std::string::npos);
}

TEST(ProtocolLog, MovedPathIsCreatedWithoutExistenceCheck) {
    SQ_REQUIRE_SANDBOX();
    mkdir("/tmp/movedlogs", 0777);
    // No file is created first: a moved path is written even though it does not exist yet. With
    // umask 022 the new file's mode must come out as 0755.
    std::snprintf(gLogPath, sizeof gLogPath, "%s/zududav.log", "/tmp/movedlogs");
    umask(022);
    Debug("a", "b");
    struct stat st {};
    ASSERT_EQ(stat("/tmp/movedlogs/zududav.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(file_exists(SQ_PROTOCOL_LOG_DEFAULT));
}

TEST(ProtocolLog, WaitsForAnotherProcessesLock) {
    SQ_REQUIRE_SANDBOX();
    write_file(SQ_PROTOCOL_LOG_DEFAULT, "");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(SQ_PROTOCOL_LOG_DEFAULT, O_WRONLY);
        struct flock lk {};
        lk.l_type = F_WRLCK;
        // A zeroed flock with F_WRLCK locks the whole file. F_SETLK does not block, and the pipe
        // byte then tells the parent the lock is held.
        fcntl(fd, F_SETLK, &lk);
        char c = 'L';
        if (write(fds[1], &c, 1) != 1) _exit(1);
        usleep(300 * 1000);
        // The holder still holds the lock while writing this line, and only _exit releases it. So
        // if Debug waited, its line follows "holder\n".
        write_file(SQ_PROTOCOL_LOG_DEFAULT, "holder\n");  // appended while locked
        _exit(0);
    }
    // Closing the parent's write end lets read_byte see end-of-file if the child dies before
    // writing, instead of waiting forever.
    close(fds[1]);  // a holder that dies early ends the read below
    ASSERT_EQ(sqtest::read_byte(fds[0], 10000, "lock holder"), 'L');
    close(fds[0]);
    Debug("w", "after");  // must wait for the holder's lock
    EXPECT_EQ(sqtest::wait_child(holder, 10000, "lock holder"), 0);
    std::string log = read_file(SQ_PROTOCOL_LOG_DEFAULT);
    EXPECT_EQ(log.rfind("holder\n", 0), 0u) << log;
    EXPECT_NE(log.find("w: after\n"), std::string::npos);
}

TEST(DiskLog, ExistenceRuleAndOneLinePerCall) {
    SQ_REQUIRE_SANDBOX();
    // Before the file exists, fDebug writes nothing. Once it exists, a message already ending in a
    // newline still gets the writer's own newline, hence the blank line in the regex below.
    fDebug("get_timestamp", "Enter\n");
    EXPECT_FALSE(file_exists(SQ_DISK_LOG_PATH));
    write_file(SQ_DISK_LOG_PATH, "");
    fDebug("get_timestamp", "Enter\n");
    fDebug("setRegistryPath", "root [%s]", "/etc/x");
    std::string log = read_file(SQ_DISK_LOG_PATH);
    std::regex lines(R"(LIBSYB-\d+: \d\d/\d\d/\d\d \d\d:\d\d:\d\d get_timestamp: Enter\n\n)"
                     R"(LIBSYB-\d+: \d\d/\d\d/\d\d \d\d:\d\d:\d\d setRegistryPath: root \[/etc/x\]\n)");
    EXPECT_TRUE(std::regex_match(log, lines)) << log;
}

TEST(TraceLogs, LeaveErrnoAsTheCallerHadIt) {
    SQ_REQUIRE_SANDBOX();
    errno = EPIPE;
    // With the log off, Debug's existence check fails with ENOENT, yet the caller's EPIPE must
    // survive.
    Debug("a", "b");   // log off: access() fails with ENOENT inside
    fDebug("a", "b");
    EXPECT_EQ(errno, EPIPE);
}

// Stripe processes of one dump share the protocol log: their lines must
// come out whole and unmixed, each process's lines in its own order.
TEST(ProtocolLog, ConcurrentProcessesNeverInterleaveLines) {
    SQ_REQUIRE_SANDBOX();
    write_file(SQ_PROTOCOL_LOG_DEFAULT, "");
    constexpr int kProcs = 8;
    constexpr int kLines = 500;
    const std::string pad(700, 'p');  // long lines make a torn write likelier to show

    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[kProcs];
    for (int k = 0; k < kProcs; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            close(go[1]);
            char c;
            // The read returns 0 only when every write end is closed. The child closes its own
            // copy first, and the parent closes its copies below, so all children start together.
            if (read(go[0], &c, 1) != 0) _exit(3);  // start together when the pipe closes
            for (int i = 0; i < kLines; ++i) Debug("writer", "proc=%d seq=%d %s end", k, i, pad.c_str());
            _exit(0);
        }
    }
    close(go[0]);
    close(go[1]);
    for (pid_t kid : kids) {
        int status = sqtest::wait_child(kid, 30000, "tracing process");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string log = read_file(SQ_PROTOCOL_LOG_DEFAULT);
    std::regex line(R"(Sybase-\d+: \d\d/\d\d/\d\d \d\d:\d\d:\d\d writer: proc=(\d) seq=(\d+) (p+) end)");
    int next[kProcs] = {};
    int total = 0;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t nl = log.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "last line not terminated";
        std::string text = log.substr(pos, nl - pos);
        pos = nl + 1;
        std::smatch m;
        // A line that interleaves with another process's write fails here, because the pad and "
        // end" must come out in one piece.
        ASSERT_TRUE(std::regex_match(text, m, line)) << "torn or mixed line " << total << ": " << text.substr(0, 120);
        int k = std::stoi(m[1]);
        ASSERT_LT(k, kProcs);
        // Each process's seq values must appear in the file as 0, 1, 2 and so on, in the order
        // that process wrote them.
        ASSERT_EQ(std::stoi(m[2]), next[k]) << "process " << k << " lost or reordered a line";
        ASSERT_EQ(m[3].length(), pad.size());
        ++next[k];
        ++total;
    }
    EXPECT_EQ(total, kProcs * kLines);
}
