// A data mover that stops answering, at every point of a stripe: during the
// handshake, mid-write (it stops reading), mid-read (no answer, or half of
// one) and at the failure close. The exchange limit is shortened to 2 s
// through the link limits; each failing call must end within it, neither
// sooner nor much later, while a signal arrives every few milliseconds, and
// leave no descriptor behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "api/connection_check.h"
#include "mover.h"
#include "protocol/link.h"
#include "sandbox.h"
#include "signal_storm.h"
#include "sybquenda/api.h"

namespace {

using namespace nettest;
using sqtest::Bytes;
using sqtest::SignalStorm;
using Seconds = std::chrono::duration<double>;

constexpr int kLimit = 2;
// How late a failing call may return on a busy machine.
constexpr double kSlack = 2.5;


struct Timed {
    double took = 0;  // seconds
    int signals = 0;  // delivered meanwhile
};

// Runs `call` under the signal storm.
template <typename F>
Timed timed(F &&call) {
    SignalStorm storm;
    auto start = std::chrono::steady_clock::now();
    call();
    return {Seconds(std::chrono::steady_clock::now() - start).count(), storm.sent()};
}

void expect_within_limit(const Timed &t, const char *what) {
    EXPECT_GE(t.took, kLimit - 0.05) << what << " gave up before the limit";
    EXPECT_LE(t.took, kLimit + kSlack) << what << " outlived the limit";
    EXPECT_GT(t.signals, 20) << "the signals did not come";
}

// "<what> timed out after N s" in the protocol trace, with N the limit.
void expect_timeout_trace(const std::string &log, const std::string &what) {
    std::smatch m;
    std::regex re(what + " timed out after ([0-9]+) s");
    ASSERT_TRUE(std::regex_search(log, m, re)) << "no '" << what << " timed out' line in:\n" << log;
    int n = std::stoi(m[1]);
    EXPECT_TRUE(n >= kLimit && n <= kLimit + 1) << m[0];
}

enum class Call { Open, Write, Read, Close };
enum class How {
    Silent,      // the answer never comes
    Half,        // half of it comes, then nothing
    WelcomeOnly, // the first handshake answer only
    StopReading, // the mover answers the open, then reads nothing more
};

struct Stall {
    const char *name;
    uint16_t request;  // the request whose answer is held back
    How how;
    Call call;          // the entry point that must fail
    const char *message;
    const char *trace;  // "send" or "receive"
};

void PrintTo(const Stall &s, std::ostream *os) { *os << s.name; }

const Stall kStalls[] = {
    {"NoWelcome", HVDB_CMD_HELLO, How::Silent, Call::Open, "syb_open: hvdb_handshake failed for stripe: 0", "receive"},
    {"NoChallenge", HVDB_CMD_HELLO, How::WelcomeOnly, Call::Open, "syb_open: hvdb_handshake failed for stripe: 0",
     "receive"},
    {"NoConfirm", HVDB_CMD_AUTH_RESPONSE, How::Silent, Call::Open, "syb_open: hvdb_handshake failed for stripe: 0",
     "receive"},
    {"HalfOpenAnswer", HVDB_CMD_SYBASE_OPEN, How::Half, Call::Open, "syb_open: hvdb_syb_open failed for stripe: 0",
     "receive"},
    {"NoWriteAnswer", HVDB_CMD_SYBASE_WRITE, How::Silent, Call::Write, "syb_write: hvdb_syb_write failed ", "receive"},
    {"StopsReadingMidWrite", HVDB_CMD_SYBASE_OPEN, How::StopReading, Call::Write, "syb_write: hvdb_syb_write failed ",
     "send"},
    {"NoReadAnswer", HVDB_CMD_SYBASE_READ, How::Silent, Call::Read, "syb_read: hvdb_syb_read failed ", "receive"},
    {"HalfReadAnswer", HVDB_CMD_SYBASE_READ, How::Half, Call::Read, "syb_read: hvdb_syb_read failed ", "receive"},
    {"NoFailureCloseAnswer", HVDB_CMD_SYBASE_CLOSE, How::Silent, Call::Close, "syb_close: hvdb_syb_close failed ",
     "receive"},
};

class SilentMover : public ::testing::TestWithParam<Stall> {};

TEST_P(SilentMover, TheCallFailsAtTheLimitAndSoDoesTheFailureClose) {
    SQ_REQUIRE_SANDBOX();
    alarm(100);  // last resort, far beyond every limit below
    const Stall &s = GetParam();
    sq::link_limits().exchange_seconds = kLimit;
    sqtest::enable_protocol_log();
    const int fds_before = open_fd_count();
    {
        Mover mover;
        ASSERT_TRUE(mover.ok());
        if (s.how == How::StopReading) mover.small_receive_buffer();
        // From the held-back answer on, the mover answers nothing more.
        mover.script([&s, stopped = false](const Request &r, Answer &a) mutable {
            if (stopped) {
                a.bytes.clear();
                return;
            }
            if (r.type != s.request) return;
            stopped = true;
            switch (s.how) {
            case How::Silent: a.bytes.clear(); break;
            case How::Half: a.bytes.resize(a.bytes.size() / 2); break;
            case How::WelcomeOnly: a.bytes = welcome_frame(); break;
            case How::StopReading: a.stall = true; break;
            }
        });
        HostJob job(1, stripe_args_for(mover));
        const int32_t mode = s.call == Call::Read ? 0 : 1;
        syb_stripe_handle *h = nullptr;
        Timed took = timed([&] { h = static_cast<syb_stripe_handle *>(syb_open(0, &job.info, mode, &job.msg)); });
        if (s.call == Call::Open) {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(job.text(), s.message);
            expect_within_limit(took, "syb_open");
        } else {
            ASSERT_NE(h, nullptr) << job.text();
            if (s.how == How::StopReading) {
                // A host with a small send buffer: the block cannot all be
                // queued, so the send itself has to wait.
                int small = 4096;
                setsockopt(h->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            }
            Bytes block = block_data(1 << 20);
            if (s.call == Call::Write) {
                took = timed([&] { EXPECT_EQ(syb_write(h, block.data(), 1 << 20, &job.msg), -1); });
                EXPECT_EQ(job.text(), s.message);
                expect_within_limit(took, "syb_write");
            } else if (s.call == Call::Read) {
                took = timed([&] { EXPECT_EQ(syb_read(h, block.data(), 4096, &job.msg), -1); });
                EXPECT_EQ(job.text(), s.message);
                expect_within_limit(took, "syb_read");
            } else {
                EXPECT_GE(syb_write(h, block.data(), 4096, &job.msg), 0) << job.text();
            }
            if (s.call != Call::Close) expect_timeout_trace(sqtest::protocol_log(), s.trace);

            // The host aborts the stripe: the failure close is bounded too,
            // whether its request can still be sent or not.
            sqtest::enable_protocol_log();
            took = timed([&] { EXPECT_EQ(syb_close(h, 1, &job.msg, nullptr), -1); });
            EXPECT_EQ(job.text(), "syb_close: hvdb_syb_close failed ");
            expect_within_limit(took, "the failure close");
            // Its request still goes out unless the mover stopped reading.
            expect_timeout_trace(sqtest::protocol_log(), s.how == How::StopReading ? "send" : "receive");
            EXPECT_EQ(sybQuendaBuffer, nullptr);
            // A failed close leaves the socket to the host, which closes it.
            close(h->fd);
            std::free(h);
        }
        if (s.call == Call::Open) expect_timeout_trace(sqtest::protocol_log(), s.trace);
        // A mover that reads nothing more never sees the plug-in go.
        if (s.how != How::StopReading) {
            EXPECT_TRUE(mover.wait_all_closed()) << "a connection stayed open";
        }
    }
    EXPECT_EQ(open_fd_count(), fds_before) << "descriptor leaked";
}

INSTANTIATE_TEST_SUITE_P(Stalls, SilentMover, ::testing::ValuesIn(kStalls),
                         [](const auto &info) { return std::string(info.param.name); });

// The close of an aborting stripe has a shorter limit of its own than the
// other exchanges: the DBA is waiting for the abort, and the data mover only
// has to mark the stripe. A successful close keeps the full limit.
TEST(AbortClose, HasItsOwnShorterLimit) {
    SQ_REQUIRE_SANDBOX();
    alarm(100);
    sq::link_limits().exchange_seconds = 4 * kLimit;
    sq::link_limits().abort_close_seconds = kLimit;
    sqtest::enable_protocol_log();
    const int fds_before = open_fd_count();
    {
        Mover mover;
        ASSERT_TRUE(mover.ok());
        mover.script([](const Request &r, Answer &a) {
            if (r.type == HVDB_CMD_SYBASE_CLOSE) a.bytes.clear();
        });
        HostJob job(1, stripe_args_for(mover));
        auto *h = static_cast<syb_stripe_handle *>(syb_open(0, &job.info, 1, &job.msg));
        ASSERT_NE(h, nullptr) << job.text();
        Timed took = timed([&] { EXPECT_EQ(syb_close(h, 1, &job.msg, nullptr), -1); });
        EXPECT_EQ(job.text(), "syb_close: hvdb_syb_close failed ");
        expect_within_limit(took, "the failure close");
        expect_timeout_trace(sqtest::protocol_log(), "receive");
        close(h->fd);
        std::free(h);
        EXPECT_TRUE(mover.wait_all_closed());
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

// The connection check gives up at its limit too, and says why in the trace.
TEST(ConnectionCheck, ASilentMoverFailsTheCheckAtTheLimit) {
    SQ_REQUIRE_SANDBOX();
    alarm(100);
    sq::link_limits().exchange_seconds = kLimit;
    sqtest::enable_protocol_log();
    const int fds_before = open_fd_count();
    {
        Mover mover;
        ASSERT_TRUE(mover.ok());
        mover.script([](const Request &r, Answer &a) {
            if (r.type == HVDB_CMD_AUTH_RESPONSE) a.bytes.clear();
        });
        std::string target = std::to_string(mover.port()) + " -hn 127.0.0.1";
        char prog[] = "conncheck";
        char *argv[] = {prog, target.data(), nullptr};
        int rc = 0;
        Timed took = timed([&] { rc = sq::check_connection(2, argv); });
        EXPECT_EQ(rc, 1);
        expect_within_limit(took, "the connection check");
        expect_timeout_trace(sqtest::protocol_log(), "receive");
        EXPECT_TRUE(mover.wait_all_closed());
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

}  // namespace
