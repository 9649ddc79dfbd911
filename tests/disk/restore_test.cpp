// Loading back from a dump file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "disk_support.h"

using namespace disktest;

namespace {

// Every call overwrites the same fixed path, so each test gets only its own content.
std::string file_in_tmp(const std::string &content) {
    sqtest::write_file("/tmp/stripe.dmp", content);
    return "/tmp/stripe.dmp";
}

// The read takes no handle and uses the stream syb_open_disk stored in fp. A short read still
// returns 0 and fills only the front of the buffer. At end of file it returns -1 with
// strerror(errno). After a close, it reports the null handle.
TEST(Restore, TenBytesReadInFours) {
    SQ_REQUIRE_SANDBOX();
    std::string path = file_in_tmp("0123456789");
    ASSERT_NE(syb_open_disk(path.c_str()), nullptr);
    char buf[4];
    syb_error_t msg = fresh_message();
    struct Step {
        int result;
        std::string bytes;
    } steps[] = {{0, "0123"}, {0, "4567"}, {0, "8967"}};  // the third read delivers two bytes
    for (const auto &s : steps) {
        EXPECT_EQ(syb_read_disk(nullptr, buf, 4, &msg), s.result);
        EXPECT_EQ(std::string(buf, 4), s.bytes);
    }
    EXPECT_EQ(message(msg), "untouched");
    // errno is cleared so that the end-of-file message shows strerror(0) and not a value left over
    // from earlier calls.
    errno = 0;
    EXPECT_EQ(syb_read_disk(nullptr, buf, 4, &msg), -1);
    EXPECT_EQ(message(msg), " syb_read failed with error [" + std::string(strerror(0)) + "]");
    // Closing a restore only closes the stream; unlike a dump close it neither renames nor removes
    // the file.
    EXPECT_EQ(syb_close_disk(nullptr, 0, &msg, nullptr), 0);
    EXPECT_TRUE(exists(path)) << "a restore leaves its file";
    EXPECT_EQ(syb_read_disk(nullptr, buf, 4, &msg), -1);
    EXPECT_EQ(message(msg), " syb_read failed as file handle is NULL");
}

TEST(Restore, EmptyFileFailsTheFirstRead) {
    SQ_REQUIRE_SANDBOX();
    ASSERT_NE(syb_open_disk(file_in_tmp("").c_str()), nullptr);
    char buf[8];
    syb_error_t msg = fresh_message();
    EXPECT_EQ(syb_read_disk(nullptr, buf, sizeof buf, &msg), -1);
    EXPECT_EQ(message(msg).rfind(" syb_read failed with error [", 0), 0u);
    EXPECT_EQ(syb_close_disk(nullptr, 1, &msg, nullptr), 0);
}

TEST(Restore, NoFileGiven) {
    SQ_REQUIRE_SANDBOX();
    enable_disk_trace();
    // "/tmp" and null both count as "no file given" and return null while no stream is open.
    EXPECT_EQ(syb_open_disk("/tmp"), nullptr);
    EXPECT_EQ(syb_open_disk(nullptr), nullptr);
    EXPECT_NE(disk_trace().find("Unable to Opening file  as dump file is not passed\n"), std::string::npos);
    // With a stream already open, "/tmp" hands that stream back.
    FILE *open = syb_open_disk(file_in_tmp("x").c_str());
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(syb_open_disk("/tmp"), open);
    syb_error_t msg = fresh_message();
    EXPECT_EQ(syb_close_disk(nullptr, 0, &msg, nullptr), 0);
    // A restore close without a stream says so but does not fail.
    EXPECT_EQ(syb_close_disk(nullptr, 0, &msg, nullptr), 0);
    EXPECT_EQ(message(msg), "syb_close_disk: File Pointer is not open to close ");
}

// A missing file fails with ENOENT. The unreadable file is opened in a child that drops to user
// 65534, because root would read it anyway; there the open must fail with EACCES and leave fp
// null.
TEST(Restore, UnreadableOrMissingFile) {
    SQ_REQUIRE_SANDBOX();
    enable_disk_trace();
    EXPECT_EQ(syb_open_disk("/tmp/no-such.dmp"), nullptr);
    EXPECT_NE(disk_trace().find("Failed to open dump file [/tmp/no-such.dmp] errno=[2]"), std::string::npos);

    std::string path = file_in_tmp("secret");
    chmod(path.c_str(), 0);
    // The log is made writable for everyone so that the unprivileged child can still append its
    // trace line.
    chmod("/tmp/libSybQuenda.log", 0666);
    pid_t pid = fork();
    if (pid == 0) {
        // Root reads anything; an unprivileged user sees the permission check.
        if (setuid(65534) != 0) _exit(2);
        _exit(syb_open_disk(path.c_str()) == nullptr && fp == nullptr ? 0 : 1);
    }
    // The wait is limited to 10 seconds, so a hanging child fails the test and does not stall it.
    int status = sqtest::wait_child(pid, 10000, "unprivileged restore");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(disk_trace().find("Failed to open dump file [/tmp/stripe.dmp] errno=[13]"), std::string::npos)
        << disk_trace();
}

// Dumps 40 blocks of seeded random data, 1 to 70000 bytes each, commits them, then loads the file
// back in 64 KiB reads and compares the result byte for byte.
TEST(Restore, CommittedDumpLoadsBackByteIdentical) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    std::mt19937 rng(7);
    std::vector<std::string> blocks;
    std::string all;
    for (int i = 0; i < 40; ++i) {
        std::string b(1 + rng() % 70000, '\0');
        for (auto &ch : b) ch = static_cast<char>(rng());
        all += b;
        blocks.push_back(std::move(b));
    }
    syb_info_t info = make_info();
    syb_error_t msg = fresh_message();
    FILE *h = syb_open_dumpFile(&info, 1, &msg);
    ASSERT_NE(h, nullptr) << msg.msgtext;
    for (const auto &b : blocks) ASSERT_EQ(syb_write_disk(h, b.data(), static_cast<int64_t>(b.size()), &msg), 0);
    ASSERT_EQ(syb_close_disk(h, 0, &msg, nullptr), 0) << msg.msgtext;

    ASSERT_NE(syb_open_disk(dumpFile), nullptr);
    std::string back;
    std::vector<char> buf(65536);
    for (;;) {
        // The read reports no byte count, so the bytes gained are measured by how far the stream
        // position moves. The loop ends on the first nonzero result, which is end of file.
        long before = std::ftell(fp);
        if (syb_read_disk(nullptr, buf.data(), static_cast<int64_t>(buf.size()), &msg) != 0) break;
        back.append(buf.data(), static_cast<size_t>(std::ftell(fp) - before));
    }
    EXPECT_EQ(back.size(), all.size());
    EXPECT_TRUE(back == all);
    EXPECT_EQ(syb_close_disk(nullptr, 0, &msg, nullptr), 0);
}

}  // namespace
