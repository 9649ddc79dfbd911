// The largest blocks through the host's write and read, against the scripted
// mover on loopback: the largest block a frame can carry passes both ways
// and one byte more is refused before anything is sent; and a 1 MiB block
// crosses intact while a fast interval timer keeps interrupting the sends
// and receives that carry it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>

#include "mover.h"
#include "sandbox.h"
#include "sybquenda/api.h"

namespace {

using namespace nettest;
using sqtest::Bytes;

const syb_props kProps{512, 1u << 21};
// A frame may be 1,052,672 bytes; a write request or read answer spends
// 1044 of them on head, handle, size, message record and end signature.
constexpr std::size_t kLargestBlock = 1052672 - 1044;
static_assert(kLargestBlock == 1051628);

// Bytes of the connection's frames, in order, against all it received: a
// refused call must have put nothing on the wire.
std::size_t framed_bytes(const ConnectionRecord &c) {
    std::size_t n = 0;
    for (const Bytes &f : c.frames) n += f.size();
    return n;
}

TEST(LargeBlocks, TheLargestBlockPassesAndOneByteMoreIsRefusedUnsent) {
    SQ_REQUIRE_SANDBOX();
    alarm(100);  // a hung call ends the process
    sqtest::enable_protocol_log();
    Mover mover;
    ASSERT_TRUE(mover.ok());
    syb_defineapi(0, 0, nullptr, &kProps);
    HostJob job(1, stripe_args_for(mover));
    auto *h = static_cast<syb_stripe_handle *>(syb_open(0, &job.info, 1, &job.msg));
    ASSERT_NE(h, nullptr) << job.text();

    Bytes block = block_data(kLargestBlock + 1, 7);
    job.preset_message("before the largest write");
    const syb_error_t sent_msg = job.msg;
    ASSERT_EQ(syb_write(h, block.data(), static_cast<int64_t>(kLargestBlock), &job.msg), Mover::write_result(0))
        << job.text();
    Bytes wanted = expected_request(HVDB_CMD_SYBASE_WRITE, Mover::kOpenHandle, static_cast<uint32_t>(kLargestBlock),
                                    sent_msg, Bytes(block.begin(), block.begin() + kLargestBlock));
    ASSERT_EQ(wanted.size(), 1052672u);

    Bytes back(kLargestBlock + 16, 0xFF);
    ASSERT_EQ(syb_read(h, back.data(), static_cast<int64_t>(kLargestBlock), &job.msg), Mover::read_result(0))
        << job.text();
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + kLargestBlock, block_data(kLargestBlock).begin()));
    EXPECT_TRUE(std::all_of(back.begin() + kLargestBlock, back.end(), [](unsigned char b) { return b == 0xFF; }));

    ASSERT_TRUE(mover.wait_for([](const auto &rs) { return rs.size() >= 2 && rs[1].frames.size() >= 5; }));
    std::vector<ConnectionRecord> rs = mover.connections();
    EXPECT_EQ(rs[1].frames[3], wanted) << "the largest write request, byte for byte";
    const std::size_t on_wire = rs[1].received.size();

    // One byte more: both calls fail with their message and send nothing.
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "write" : "read");
        job.preset_message("untouched");
        int64_t rc = write ? syb_write(h, block.data(), static_cast<int64_t>(kLargestBlock + 1), &job.msg)
                           : syb_read(h, back.data(), static_cast<int64_t>(kLargestBlock + 1), &job.msg);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(job.text(), write ? "syb_write: hvdb_syb_write failed " : "syb_read: hvdb_syb_read failed ");
    }
    EXPECT_NE(sqtest::protocol_log().find("block of 1051629 bytes exceeds the frame limit of 1052672 bytes"),
              std::string::npos);
    // A small write after the refusals is the next frame the mover sees.
    ASSERT_EQ(syb_write(h, block.data(), 10, &job.msg), Mover::write_result(1)) << job.text();
    ASSERT_TRUE(mover.wait_for([](const auto &rs) { return rs[1].frames.size() >= 6; }));
    rs = mover.connections();
    EXPECT_EQ(rs[1].received.size(), on_wire + rs[1].frames[5].size()) << "a refused call sent bytes";
    EXPECT_EQ(framed_bytes(rs[1]), rs[1].received.size());
    EXPECT_EQ(be32_at(rs[1].frames[5], 11), 10u);

    EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), Mover::kCloseResult);
    std::free(h);
    alarm(0);
}

volatile sig_atomic_t g_ticks = 0;
void tick(int) { g_ticks = g_ticks + 1; }

// SIGALRM every 300 microseconds, its handler installed without SA_RESTART,
// so that every blocking send or receive of the stripe can be cut short.
struct FastTimer {
    struct sigaction old{};
    FastTimer() {
        struct sigaction sa{};
        sa.sa_handler = tick;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, &old);
        itimerval t{{0, 300}, {0, 300}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~FastTimer() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
};

// The mover's thread must not take the signals: they are meant for the
// plug-in's calls on the test's thread.
struct AlarmBlockedForNewThreads {
    sigset_t set;
    AlarmBlockedForNewThreads() {
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
    }
    void release() { pthread_sigmask(SIG_UNBLOCK, &set, nullptr); }
};

TEST(LargeBlocks, OneMebibyteBothWaysUnderAFastIntervalTimer) {
    SQ_REQUIRE_SANDBOX();
    AlarmBlockedForNewThreads blocked;
    // The mover gives up (and so ends any call still waiting) well inside
    // the test's time limit; no alarm() here, the timer owns SIGALRM.
    Mover mover("127.0.0.1", std::chrono::seconds(60));
    blocked.release();
    ASSERT_TRUE(mover.ok());
    syb_defineapi(0, 0, nullptr, &kProps);
    HostJob job(1, stripe_args_for(mover));
    constexpr std::size_t kBlock = 1 << 20;
    Bytes block = block_data(kBlock, 3);
    Bytes back(kBlock, 0xFF);
    syb_error_t sent_msg;
    int64_t wrote = -2, read = -2;
    sig_atomic_t ticks_in_write = 0, ticks_in_read = 0;
    syb_stripe_handle *h;
    {
        FastTimer timer;
        h = static_cast<syb_stripe_handle *>(syb_open(0, &job.info, 1, &job.msg));
        ASSERT_NE(h, nullptr) << job.text();
        // A small send buffer: the block needs many rounds of sending, each
        // one a chance for the timer to cut a send short.
        int small = 8192;
        setsockopt(h->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sent_msg = job.msg;
        sig_atomic_t before = g_ticks;
        wrote = syb_write(h, block.data(), kBlock, &job.msg);
        ticks_in_write = g_ticks - before;
        before = g_ticks;
        read = syb_read(h, back.data(), kBlock, &job.msg);
        ticks_in_read = g_ticks - before;
    }
    EXPECT_EQ(wrote, Mover::write_result(0)) << job.text();
    EXPECT_EQ(read, Mover::read_result(0)) << job.text();
    EXPECT_GT(ticks_in_write, 0) << "the timer never fired during the write";
    EXPECT_GT(ticks_in_read, 0) << "the timer never fired during the read";
    EXPECT_TRUE(back == block_data(kBlock)) << "the host's buffer differs from what the mover sent";

    ASSERT_TRUE(mover.wait_for([](const auto &rs) { return rs.size() >= 2 && rs[1].frames.size() >= 5; }));
    std::vector<ConnectionRecord> rs = mover.connections();
    Bytes wanted = expected_request(HVDB_CMD_SYBASE_WRITE, Mover::kOpenHandle, kBlock, sent_msg, block);
    const Bytes &got = rs[1].frames[3];
    ASSERT_EQ(got.size(), wanted.size());
    auto diff = std::mismatch(got.begin(), got.end(), wanted.begin());
    EXPECT_TRUE(diff.first == got.end()) << "the mover received a different write frame, first difference at byte "
                                         << (diff.first - got.begin());
    EXPECT_EQ(framed_bytes(rs[1]), rs[1].received.size());

    EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), Mover::kCloseResult);
    std::free(h);
}

}  // namespace
