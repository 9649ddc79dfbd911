// Sends and receives within a deadline, over a socket pair: a peer that
// stays silent or stops reading ends the transfer at the deadline, signals
// neither shorten nor extend it, and a send that signals and a slow reader
// cut into pieces still delivers every byte exactly once, in order.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "peer.h"
#include "signal_storm.h"
#include "protocol/connection.h"
#include "protocol/deadline.h"
#include "protocol/transfer_buffer.h"
#include "protocol/transport.h"
#include "sybquenda/protocol.h"

namespace {

using sqtest::Bytes;
using sqtest::SignalStorm;
using sqtest::SocketPair;
using namespace std::chrono_literals;


double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

enum class Stall { Silent, HalfHeader, HalfBody, NotReading };

struct WaitCase {
    const char *name;
    Stall stall;
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class DeadlineWait : public ::testing::TestWithParam<WaitCase> {};

// Each transfer gives up 400 ms after it began, however many signals came.
TEST_P(DeadlineWait, EndsAtTheDeadlineDespiteSignals) {
    SocketPair s;
    ASSERT_GE(s.plugin, 0);
    const Bytes answer = sqtest::simple_response(HVDB_CMD_SYBASE_WRITE_RESP, 1, "ok");
    int rc = 0;
    std::chrono::steady_clock::time_point start;
    int signals = 0;
    {
        switch (GetParam().stall) {
        case Stall::Silent: break;
        case Stall::HalfHeader: ASSERT_EQ(send(s.peer, answer.data(), 3, 0), 3); break;
        case Stall::HalfBody: ASSERT_EQ(send(s.peer, answer.data(), 500, 0), 500); break;
        case Stall::NotReading: {
            int small = 4096;
            setsockopt(s.plugin, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            break;
        }
        }
        SignalStorm storm(2ms);
        start = std::chrono::steady_clock::now();
        const sq::Deadline deadline = sq::Deadline::after(400ms);
        if (GetParam().stall == Stall::NotReading) {
            Bytes big(1 << 20, 0x5A);
            rc = sq::write_all(s.plugin, std::span<const unsigned char>(big), deadline);
        } else {
            rc = sq::receive_frame(s.plugin, deadline) == 0 ? -1 : 0;
        }
        signals = storm.sent();
    }
    const double took = seconds_since(start);
    EXPECT_EQ(rc, -1);
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 1.9);
    EXPECT_GT(signals, 10) << "the signals did not come";
    sq::release_transfer_buffer();
}

INSTANTIATE_TEST_SUITE_P(Stalls, DeadlineWait,
                         ::testing::Values(WaitCase{"Silent", Stall::Silent}, WaitCase{"HalfHeader", Stall::HalfHeader},
                                           WaitCase{"HalfBody", Stall::HalfBody},
                                           WaitCase{"NotReading", Stall::NotReading}),
                         [](const auto &info) { return std::string(info.param.name); });

// The exported receive honours the deadline it is given; 0 sets none, so a
// frame that comes late is still taken.
TEST(DeadlineWait, ExportedReceiveHonoursItsDeadline) {
    SocketPair s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hvdb_recvCommand(s.plugin, static_cast<int64_t>(std::time(nullptr)) + 1).type, 0);
    EXPECT_LT(seconds_since(start), 2.5);
    unsigned char buf[4];
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(hvdb_read_all(s.plugin, buf, 4, static_cast<int64_t>(std::time(nullptr)) + 1), -1);
    EXPECT_LT(seconds_since(start), 2.5);

    const Bytes confirm = sqtest::frame(HVDB_CMD_AUTH_CONFIRM, {});
    std::thread late([&] {
        std::this_thread::sleep_for(1500ms);
        send(s.peer, confirm.data(), confirm.size(), 0);
    });
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, HVDB_CMD_AUTH_CONFIRM);
    late.join();
    sq::release_transfer_buffer();
}

// A small send buffer and a reader that takes a few hundred bytes at a time
// and signals the sending thread after every receive: the frame goes out in
// many pieces, most waits are interrupted, and the bytes that arrive are
// exactly the frame's, none repeated, none skipped.
TEST(DeadlineSend, PiecesUnderSignalsArriveExactlyOnceInOrder) {
    SocketPair s;
    int small = 4096;
    setsockopt(s.plugin, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bytes a(70001), b(300007), c(1029);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i % 253);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((i * 7) % 251);
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<unsigned char>((i * 13) % 241);
    const size_t total = a.size() + b.size() + c.size();

    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);  // no SA_RESTART
    const pthread_t writer = pthread_self();
    std::atomic<int> signals{0};
    Bytes received;
    std::thread reader([&] {
        unsigned char buf[777];
        size_t reads = 0;
        while (received.size() < total) {
            ssize_t n = recv(s.peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.insert(received.end(), buf, buf + n);
            pthread_kill(writer, SIGUSR1);
            ++signals;
            if (++reads % 64 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    const iovec parts[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    const int rc = sq::write_all(s.plugin, parts, sq::Deadline::after(60s));
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_EQ(rc, 0);
    EXPECT_GT(signals, 100);
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "the bytes arrived altered, repeated or out of order";
}

// A loopback TCP connection: `ours` for the plug-in's side, `theirs` for the
// data mover's.
struct TcpPair {
    int ours = -1;
    int theirs = -1;
    int port = 0;
    TcpPair() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            close(l);
            return;
        }
        port = ntohs(a.sin_port);
        ours = sq::connect_host("test", "127.0.0.1", port, sq::Deadline::after(5s));
        theirs = accept(l, nullptr, nullptr);
        close(l);
    }
    ~TcpPair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
};

// The trace tells a reset from a refusal from a timeout.
TEST(DeadlineTrace, SaysWhatHappenedToTheLink) {
    {
        sqtest::enable_protocol_log();
        TcpPair p;
        ASSERT_GE(p.ours, 0);
        ASSERT_GE(p.theirs, 0);
        linger hard{1, 0};  // close with a reset
        setsockopt(p.theirs, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(p.theirs);
        p.theirs = -1;
        EXPECT_EQ(sq::receive_frame(p.ours, sq::Deadline::after(5s)), 0u);
        EXPECT_NE(sqtest::protocol_log().find("receive failed: connection reset by the data mover (errno 104)"),
                  std::string::npos)
            << sqtest::protocol_log();
    }
    {
        sqtest::enable_protocol_log();
        int port;
        {
            TcpPair p;  // a port that was just in use and now has no listener
            port = p.port;
        }
        EXPECT_EQ(sq::connect_host("hvdb_connect", "127.0.0.1", port, sq::Deadline::after(5s)), -1);
        EXPECT_NE(sqtest::protocol_log().find("connect failed: connection refused"), std::string::npos)
            << sqtest::protocol_log();
    }
    {
        sqtest::enable_protocol_log();
        TcpPair p;
        ASSERT_GE(p.ours, 0);
        EXPECT_EQ(sq::receive_frame(p.ours, sq::Deadline::after(1s)), 0u);
        EXPECT_NE(sqtest::protocol_log().find("receive timed out after 1 s"), std::string::npos)
            << sqtest::protocol_log();
    }
    sq::release_transfer_buffer();
}

}  // namespace
