// Transfers on a socket whose send and receive timeouts the library set (the
// stripe's connection) block in the call that moves the bytes. The deadline
// must hold there as it does with poll(): to within a second, signals
// neither shortening nor extending it; the socket's timeout changes only
// when an exchange needs it to; and a read answer's first receive, which
// takes more than the head, must still deliver exactly the answer's data to
// the host and leave the next frame where it is.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "net/io_timeouts.h"
#include "peer.h"
#include "signal_storm.h"
#include "protocol/deadline.h"
#include "protocol/stripe_exchanges.h"
#include "protocol/transfer_buffer.h"
#include "protocol/transport.h"
#include "sybquenda/net.h"
#include "sybquenda/protocol.h"

namespace {

using sqtest::Bytes;
using sqtest::SignalStorm;
using namespace std::chrono_literals;
using sq::net::IoDirection;

// A socket pair whose plug-in end's timeouts are forgotten when it closes,
// as ZONET_close does for the stripe's connection.
struct SocketPair : sqtest::SocketPair {
    ~SocketPair() { sq::net::forget_io_timeouts(plugin); }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The receive timeout the system has for `fd`, in seconds.
double system_receive_timeout(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

double known_receive_timeout(int fd) {
    return std::chrono::duration<double>(sq::net::known_io_timeout(fd, IoDirection::Receive)).count();
}

void arm(int fd, std::chrono::seconds limit) {
    ASSERT_TRUE(sq::net::set_io_timeout(fd, IoDirection::Send, limit));
    ASSERT_TRUE(sq::net::set_io_timeout(fd, IoDirection::Receive, limit));
}


struct BoundCase {
    const char *name;
    std::chrono::seconds socket_timeout;
    bool signals;
    bool sending;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class BlockingBound : public ::testing::TestWithParam<BoundCase> {};

// A silent peer (or one that stops reading): the transfer fails at the
// deadline, not at the socket's longer timeout, and a storm of signals
// neither ends it early nor keeps it going.
TEST_P(BlockingBound, TheDeadlineHoldsToWithinASecond) {
    const BoundCase &c = GetParam();
    SocketPair s;
    ASSERT_GE(s.plugin, 0);
    arm(s.plugin, c.socket_timeout);
    if (c.sending) {
        int small = 4096;
        setsockopt(s.plugin, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    int rc = 0;
    int signals = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        std::unique_ptr<SignalStorm> storm;
        if (c.signals) storm = std::make_unique<SignalStorm>(3ms);
        const sq::Deadline deadline = sq::Deadline::after(1200ms);
        if (c.sending) {
            Bytes big(1 << 20, 0x5A);
            rc = sq::write_all(s.plugin, std::span<const unsigned char>(big), deadline);
        } else {
            rc = sq::receive_frame(s.plugin, deadline) == 0 ? -1 : 0;
        }
        if (storm) signals = storm->sent();
    }
    const double took = seconds_since(start);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(took, 1.2);
    EXPECT_LT(took, 2.5) << "the socket's own timeout ran past the deadline";
    if (c.signals) {
        EXPECT_GT(signals, 50) << "the signals did not come";
    }
    sq::release_transfer_buffer();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, BlockingBound,
    ::testing::Values(BoundCase{"ReceiveLongTimeout", 1200s, false, false},
                      BoundCase{"ReceiveLongTimeoutSignals", 1200s, true, false},
                      BoundCase{"ReceiveShortTimeoutSignals", 1s, true, false},
                      BoundCase{"SendLongTimeout", 1200s, false, true},
                      BoundCase{"SendLongTimeoutSignals", 1200s, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// An answer that comes while signals keep interrupting the wait is still
// taken whole: a signal does not end the exchange. Each piece of the answer
// is sent only once more signals have gone out, however slowly a loaded
// machine runs the signalling thread.
TEST(BlockingBound, AnAnswerAfterManySignalsIsTaken) {
    SocketPair s;
    arm(s.plugin, 1200s);
    const Bytes answer = sqtest::simple_response(HVDB_CMD_SYBASE_WRITE_RESP, 3, "late");
    std::uint32_t length = 0;
    int signals = 0;
    {
        SignalStorm storm(2ms);
        auto after_signals = [&storm](int count) {
            const auto give_up = std::chrono::steady_clock::now() + 5s;
            while (storm.sent() < count && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        };
        std::thread late([&] {
            after_signals(40);
            sqtest::send_bytes(s.peer, Bytes(answer.begin(), answer.begin() + 600));
            after_signals(80);
            sqtest::send_bytes(s.peer, Bytes(answer.begin() + 600, answer.end()));
        });
        length = sq::receive_frame(s.plugin, sq::Deadline::after(30s));
        late.join();
        signals = storm.sent();
    }
    EXPECT_EQ(length, answer.size());
    EXPECT_EQ(Bytes(sybQuendaBuffer, sybQuendaBuffer + answer.size()), answer);
    EXPECT_GE(signals, 80) << "the signals did not come";
    sq::release_transfer_buffer();
}

// The socket's timeout is left alone by exchanges that fit in it, narrowed
// when an exchange has less time left than it (by more than a second), and
// widened again only when an exchange has far more time than it.
TEST(BlockingBound, TheSocketTimeoutChangesOnlyWhenAnExchangeNeedsIt) {
    SocketPair s;
    arm(s.plugin, 1200s);
    const Bytes answer = sqtest::simple_response(HVDB_CMD_SYBASE_WRITE_RESP, 0, "");
    auto exchange = [&](std::chrono::milliseconds limit) {
        EXPECT_TRUE(sqtest::send_bytes(s.peer, answer));
        EXPECT_EQ(sq::receive_frame(s.plugin, sq::Deadline::after(limit)), answer.size());
    };

    exchange(1200s);  // the normal exchange
    EXPECT_DOUBLE_EQ(known_receive_timeout(s.plugin), 1200.0);
    EXPECT_NEAR(system_receive_timeout(s.plugin), 1200.0, 0.01);
    exchange(1199500ms);  // within the margin
    EXPECT_DOUBLE_EQ(known_receive_timeout(s.plugin), 1200.0);

    exchange(30s);  // a shorter exchange narrows it to its own limit
    EXPECT_NEAR(known_receive_timeout(s.plugin), 30.0, 0.1);
    EXPECT_NEAR(system_receive_timeout(s.plugin), known_receive_timeout(s.plugin), 0.01);
    exchange(50s);  // somewhat more time: left as it is
    EXPECT_NEAR(known_receive_timeout(s.plugin), 30.0, 0.1);
    exchange(1200s);  // far more: widened again
    EXPECT_NEAR(known_receive_timeout(s.plugin), 1200.0, 0.1);
    EXPECT_NEAR(system_receive_timeout(s.plugin), 1200.0, 0.1);
    sq::release_transfer_buffer();
}

// Closing the socket through the library forgets its timeouts, so a new
// socket that gets the same number is not taken to have them.
TEST(BlockingBound, CloseForgetsTheTimeouts) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    arm(fds[0], 1200s);
    EXPECT_GT(known_receive_timeout(fds[0]), 0.0);
    ZONET_close(fds[0]);
    EXPECT_EQ(known_receive_timeout(fds[0]), 0.0);
    EXPECT_EQ(sq::net::known_io_timeout(fds[0], IoDirection::Send).count(), 0);
    close(fds[1]);
}

// Read answers of every size around the first receive's reach (the shortest
// read answer, 1040 bytes), arriving whole or cut at the places where the
// receive's pieces meet, on a socket that blocks and on one that polls. The
// host's buffer holds exactly the answer's data and nothing past it; the
// next frame on the socket is left for the next receive.
TEST(ReadIntoBlocking, EveryCutDeliversExactlyTheAnswersData) {
    const std::uint32_t sizes[] = {0, 1, 24, 25, 26, 1000, 65536, 1u << 20};
    const std::size_t cuts[] = {0, 1, 3, 5, 14, 15, 16, 40, 1039, 1040, 1041, 70000};
    const Bytes next = sqtest::simple_response(HVDB_CMD_SYBASE_CLOSE_RESP, 9, "next");
    for (bool blocking : {true, false}) {
        for (std::uint32_t size : sizes) {
            Bytes data(size);
            for (std::uint32_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>((i * 31 + size) % 251);
            const Bytes answer = sqtest::read_response(5, data, "m");
            for (std::uint32_t asked : {size, size / 2 + 1}) {
                for (std::size_t cut : cuts) {
                    if (cut >= answer.size()) continue;
                    SCOPED_TRACE(testing::Message() << (blocking ? "blocking" : "polling") << " size " << size
                                                    << " asked " << asked << " cut " << cut);
                    SocketPair s;
                    if (blocking) arm(s.plugin, 1200s);
                    std::thread peer([&] {
                        if (cut > 0) {
                            sqtest::send_bytes(s.peer, Bytes(answer.begin(), answer.begin() + cut));
                            std::this_thread::sleep_for(5ms);
                        }
                        Bytes rest(answer.begin() + cut, answer.end());
                        rest.insert(rest.end(), next.begin(), next.end());
                        sqtest::send_bytes(s.peer, rest);
                    });
                    syb_read_req req{};
                    req.size = asked;
                    syb_read_resp resp{};
                    Bytes dest(asked + 64, 0xEE);
                    std::uint32_t delivered = 0;
                    const int rc = sq::syb_read_into(s.plugin, 0, req, resp,
                                                     std::span<unsigned char>(dest.data(), asked), delivered);
                    peer.join();
                    ASSERT_EQ(rc, 0);
                    EXPECT_EQ(resp.retval, 5u);
                    EXPECT_EQ(resp.size, size);
                    const std::uint32_t expect = std::min(size, asked);
                    ASSERT_EQ(delivered, expect);
                    EXPECT_TRUE(std::equal(data.begin(), data.begin() + expect, dest.begin()));
                    EXPECT_TRUE(std::all_of(dest.begin() + expect, dest.end(), [](unsigned char b) { return b == 0xEE; }))
                        << "bytes beyond the answer's data reached the host's buffer";
                    EXPECT_EQ(sq::receive_frame(s.plugin, sq::Deadline::after(5s)), next.size())
                        << "the next frame was cut into";
                    EXPECT_EQ(Bytes(sybQuendaBuffer, sybQuendaBuffer + next.size()), next);
                }
            }
        }
    }
    sq::release_transfer_buffer();
}

// Frames that are not a good read response, at least as long as the first
// receive's reach: nothing at all lands in the host's buffer.
TEST(ReadIntoBlocking, OtherFramesNeverReachTheHostsBuffer) {
    Bytes wrong_type = sqtest::read_response(1, Bytes(3000, 0x11), "");
    wrong_type[6] = HVDB_CMD_SYBASE_WRITE_RESP;
    Bytes size_beyond = sqtest::read_response(1, Bytes(3000, 0x22), "");
    size_beyond[13] = 0x40;  // claims far more data than the frame holds
    const Bytes write_answer = sqtest::simple_response(HVDB_CMD_SYBASE_WRITE_RESP, 0, "");
    for (const Bytes &answer : {wrong_type, size_beyond, write_answer}) {
        SocketPair s;
        arm(s.plugin, 1200s);
        ASSERT_TRUE(sqtest::send_bytes(s.peer, answer));
        syb_read_req req{};
        req.size = 4096;
        syb_read_resp resp{};
        Bytes dest(4096, 0xEE);
        std::uint32_t delivered = 77;
        EXPECT_EQ(sq::syb_read_into(s.plugin, 0, req, resp, dest, delivered), -1);
        EXPECT_TRUE(std::all_of(dest.begin(), dest.end(), [](unsigned char b) { return b == 0xEE; }));
    }
    sq::release_transfer_buffer();
}

}  // namespace
