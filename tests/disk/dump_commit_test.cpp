// The close's commit path when something fails on the way, and stripes of
// one dump running in several processes.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disk_support.h"

using namespace disktest;

namespace {

// Drives single stripes through open, write and close while the commit is sabotaged from outside:
// a directory where the metadata file goes, a removed temporary file, a full file system, a close
// with no stream, and more closes after a commit. open_stripe opens one stripe of an eight-stripe
// dump and copies the temporary, metadata and dump paths the library publishes in tempFile,
// metadataFile and dumpFile; expect_nothing_left then checks that a failed stripe leaves none of
// them. The last test forks one process per stripe to check that concurrent stripes share the
// directories and each commit their own files.
struct OpenStripe {
    std::string tmp, meta, dump;
    FILE *h = nullptr;
};

OpenStripe open_stripe(int stripe = 0, const std::string &db = "pubs2") {
    syb_info_t info = make_info("SYB1", db, 8);
    syb_error_t msg = fresh_message();
    OpenStripe s;
    s.h = syb_open_dumpFile(&info, stripe, &msg);
    // EXPECT_NE rather than ASSERT_NE, because a gtest assertion can only return from a void
    // function; callers that need the handle assert on it again.
    EXPECT_NE(s.h, nullptr) << msg.msgtext;
    s.tmp = tempFile;
    s.meta = metadataFile;
    s.dump = dumpFile;
    return s;
}

void expect_nothing_left(const OpenStripe &s) {
    EXPECT_FALSE(exists(s.tmp));
    // A metadata path that is a directory is allowed: the first failure case creates one on
    // purpose and removes it itself afterwards.
    EXPECT_FALSE(exists(s.meta) && !fs::is_directory(s.meta));
    EXPECT_FALSE(exists(s.dump));
}

TEST(DumpCommit, FailuresOnTheWayRollBack) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    struct Case {
        const char *what;
        void (*sabotage)(const OpenStripe &);
        std::string (*want)(const OpenStripe &);
    } cases[] = {
        {"directory in place of the metadata file",
         [](const OpenStripe &s) { fs::create_directory(s.meta); },
         [](const OpenStripe &s) {
             // errno 21 is EISDIR: rename will not put a regular file over a directory.
             return "Unable to rename the temp file [" + s.tmp + "] -->[" + s.meta + "] errno=[21]";
         }},
        // Appending must not create a metadata file that holds only the
        // close time.
        {"temporary file gone", [](const OpenStripe &s) { fs::remove(s.tmp); },
         [](const OpenStripe &s) { return "Unable to append the metadata file [" + s.tmp + "] errno=[2]"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        OpenStripe s = open_stripe();
        ASSERT_EQ(syb_write_disk(s.h, "block", 5, nullptr), 0);
        c.sabotage(s);
        syb_error_t msg = fresh_message();
        // The close must return -1, report the failing step, reset the global fp and roll the
        // whole stripe back.
        EXPECT_EQ(syb_close_disk(s.h, 0, &msg, nullptr), -1);
        EXPECT_EQ(message(msg), c.want(s));
        EXPECT_EQ(fp, nullptr);
        expect_nothing_left(s);
        std::error_code ec;
        // Removes the directory the first case made, because the next case opens the same stripe
        // with the same fixed clock and so the same paths.
        fs::remove(s.meta, ec);
    }
}

// Fills the file system at `dir` completely.
void fill(const std::string &dir) {
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(4096, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // Confirms the loop stopped because the tmpfs ran out of space and not for some other error.
    ASSERT_EQ(errno, ENOSPC);
    close(fd);
}

// A small tmpfs of its own, so that the file system can be filled.
struct FullDisk {
    std::string dir = "/tmp/small-fs";
    FullDisk() {
        fs::create_directories(dir);
        // 256 KiB is small enough to fill quickly and smaller than the 512 KiB block written in
        // FullDiskDuringWritesAndAtOpen, so that write cannot succeed.
        EXPECT_EQ(mount("sqsmall", dir.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);
        fs::create_directories(dir + "/backups");
        // Overrides the registry entry DumpArea wrote, so DumpArea must be constructed first;
        // later opens then place stripes on the small file system.
        set_properties("sDiskDumpDir " + dir + "/backups\n");
    }
    // MNT_DETACH unmounts even while a file there is still open.
    ~FullDisk() { umount2(dir.c_str(), MNT_DETACH); }
};

// The dump stream keeps nothing back: even a block of a few bytes meets a
// full file system at its own write, not later at the close.
TEST(DumpCommit, FullDiskFoundAtTheSmallestWrite) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    FullDisk disk;
    OpenStripe s = open_stripe();
    ASSERT_NE(s.h, nullptr);
    fill(disk.dir);
    syb_error_t msg = fresh_message();
    EXPECT_EQ(syb_write_disk(s.h, "tiny", 4, &msg), -1);
    // actual_bytes_written=[0] with errno 28 shows the four bytes met the full file system at this
    // very write.
    EXPECT_EQ(message(msg), "Error writing to dumpFile [" + s.dump +
                                "] actual_bytes_written=[0] bufferSize=[4], errno=[28]");
    // Closing with mode 1 aborts the stripe; after a failed write that still returns 0 and removes
    // the stripe's files.
    EXPECT_EQ(syb_close_disk(s.h, 1, &msg, nullptr), 0);
    expect_nothing_left(s);
}

TEST(DumpCommit, FullDiskDuringWritesAndAtOpen) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    FullDisk disk;
    OpenStripe s = open_stripe();
    ASSERT_NE(s.h, nullptr);
    std::vector<char> big(512 * 1024, 'b');
    syb_error_t msg = fresh_message();
    EXPECT_EQ(syb_write_disk(s.h, big.data(), static_cast<int64_t>(big.size()), &msg), -1);
    std::string text = message(msg);
    // How much fits before the tmpfs fills varies, so only the message's start and end are
    // checked; 524288 is the 512 KiB buffer.
    EXPECT_EQ(text.rfind("Error writing to dumpFile [" + s.dump + "] actual_bytes_written=[", 0), 0u) << text;
    EXPECT_NE(text.find("] bufferSize=[524288], errno=[28]"), std::string::npos) << text;
    syb_close_disk(s.h, 1, &msg, nullptr);
    expect_nothing_left(s);

    // No room for the temporary metadata: the open fails and leaves no
    // partial metadata file behind.
    fill(disk.dir);
    syb_info_t info = make_info("SYB1", "pubs2", 8);
    msg = fresh_message();
    // With the file system full, stripe 1 cannot create its temporary metadata file, so the open
    // fails with errno 28.
    EXPECT_EQ(syb_open_dumpFile(&info, 1, &msg), nullptr);
    EXPECT_EQ(message(msg), "Error opening metadatafile [" + std::string(tempFile) + "] errno =[28]");
    EXPECT_FALSE(exists(tempFile));
}

TEST(DumpCommit, CloseWithoutStreamInADump) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    // A directory where stripe 0's dump file would go, named as in the multi-process test, makes
    // the open fail.
    fs::create_directories(area.backups + "/SYB1/pubs2/pubs2-8.DB.1765462224.00");
    syb_info_t info = make_info("SYB1", "pubs2", 8);
    syb_error_t msg = fresh_message();
    ASSERT_EQ(syb_open_dumpFile(&info, 0, &msg), nullptr);
    std::string tmp = tempFile;
    EXPECT_FALSE(exists(tmp)) << "the host never closes a failed open: nothing else would remove it";
    // A close with a null handle and no open stream returns -1 and must remove nothing.
    EXPECT_EQ(syb_close_disk(nullptr, 0, &msg, nullptr), -1);
    EXPECT_EQ(message(msg), "syb_close_disk: File Pointer is not open to close ");
    EXPECT_FALSE(exists(tmp));
    EXPECT_FALSE(exists(metadataFile));
}

// Once committed, a stripe's files belong to the DBA: neither a second close
// nor the close of a later restore in the same process may touch them.
TEST(DumpCommit, CommittedFilesSurviveLaterCloses) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    OpenStripe s = open_stripe();
    ASSERT_EQ(syb_write_disk(s.h, "payload", 7, nullptr), 0);
    syb_error_t msg = fresh_message();
    ASSERT_EQ(syb_close_disk(s.h, 0, &msg, nullptr), 0);
    const std::string meta = sqtest::read_file(s.meta);

    // A second close of the committed handle is refused, so no rollback can reach the committed
    // files.
    EXPECT_EQ(syb_close_disk(s.h, 1, &msg, nullptr), -1);
    EXPECT_EQ(message(msg), "syb_close_disk: File Pointer is not open to close ");

    // Opens the committed dump as a restore would; the read and both closes below return 0 and
    // must leave the metadata and dump as they were.
    ASSERT_NE(syb_open_disk(s.dump.c_str()), nullptr);
    char buf[16];
    EXPECT_EQ(syb_read_disk(nullptr, buf, sizeof buf, &msg), 0);
    EXPECT_EQ(syb_close_disk(nullptr, 1, &msg, nullptr), 0);
    ASSERT_NE(syb_open_disk(s.dump.c_str()), nullptr);
    EXPECT_EQ(syb_close_disk(nullptr, 0, &msg, nullptr), 0);

    EXPECT_EQ(sqtest::read_file(s.meta), meta);
    EXPECT_EQ(sqtest::read_file(s.dump), "payload");
    EXPECT_FALSE(exists(s.tmp));
}

TEST(DumpCommit, StripesInSeveralProcessesShareTheDirectories) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    constexpr int kStripes = 8;
    // Each round uses a new database name, so eight processes race again to create its
    // directories.
    for (int round = 0; round < 4; ++round) {
        const std::string db = "db" + std::to_string(round);
        int gate[2];
        // The pipe is a start gate: each child blocks in read until every write end is closed,
        // then read returns end of file and all start together.
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int k = 0; k < kStripes; ++k) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Each child drops its inherited write end; otherwise read would never see end of
                // file.
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);  // all start together when the gate closes
                syb_info_t info = make_info("SYB1", db, kStripes);
                syb_error_t msg = fresh_message();
                FILE *h = syb_open_dumpFile(&info, k, &msg);
                // Exit codes 1, 2 and 3 name the step that failed; _exit skips the exit handlers
                // inherited from the parent through fork.
                if (h == nullptr) _exit(1);
                std::string block(4096, static_cast<char>('0' + k));
                if (syb_write_disk(h, block.data(), 4096, &msg) != 0) _exit(2);
                _exit(syb_close_disk(h, 0, &msg, nullptr) == 0 ? 0 : 3);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);
        for (pid_t pid : children) {
            int status = sqtest::wait_child(pid, 30000, "stripe process");
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " status " << status;
        }
        const std::string dir = area.backups + "/SYB1/" + db;
        for (int k = 0; k < kStripes; ++k) {
            char name[64];
            // E.g. round 0, stripe 3 gives /db0-8.DB.1765462224.03, which must hold 4096 bytes of
            // '3'.
            std::snprintf(name, sizeof name, "/%s-%d.DB.1765462224.%02d", db.c_str(), kStripes, k);
            EXPECT_EQ(sqtest::read_file(dir + name), std::string(4096, static_cast<char>('0' + k)));
            EXPECT_TRUE(exists(dir + "/1765462224_s" + std::to_string(k) + "-8_DB.metadata"));
        }
    }
}

}  // namespace
