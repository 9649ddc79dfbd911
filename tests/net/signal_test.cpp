// Signals: a SIGALRM handler installed without SA_RESTART fires 100 ms into a
// blocking operation and every 50 ms after, and a forked peer unblocks it
// 300 ms in. The retrying operations must not let the interruptions through;
// the one-attempt ones report EINTR. Repeated alarms matter for send: the
// first may only cut a call short after it moved bytes, a later one then
// hits a call that has moved none.
#include <vector>

#include "net_support.h"

namespace {

using nettest::Fd;
using nettest::Pair;
using nettest::Peer;
using nettest::tcp_pair;

constexpr int kAlarmMs = 100;
constexpr int kRepeatMs = 50;
constexpr int kPeerMs = 300;

struct Outcome {
    int rc = -1;
    bool outputs_ok = false;
    int alarms_during = 0;  // handler runs counted when the call returned
    int peer_status = -1;
};

// Runs `call` with the alarm armed, then reaps the peer.
template <typename F>
Outcome interrupted(Peer &peer, F call) {
    Outcome o;
    if (!peer.started()) return o;
    nettest::arm_alarm_without_restart(kAlarmMs, kRepeatMs);
    o.outputs_ok = call(o.rc);
    nettest::disarm_alarm();
    o.alarms_during = nettest::g_alarms;
    o.peer_status = peer.wait();
    return o;
}

Outcome during_recv() {
    Pair p = tcp_pair();
    Peer peer(kPeerMs, [&] { return write(p.server.get(), "0123456789", 10) == 10 ? 0 : 1; });
    return interrupted(peer, [&](int &rc) {
        char buf[10];
        int got = -1;
        rc = ZONET_recv(p.client.get(), buf, sizeof buf, &got, 0);
        return got == 10 && std::string(buf, 10) == "0123456789";
    });
}

Outcome during_send() {
    Pair p = tcp_pair(AF_INET, 16384, 16384);
    const int count = 1024 * 1024;
    Peer peer(kPeerMs, [&] {
        std::vector<char> buf(65536);
        long total = 0;
        while (total < count) {
            ssize_t n = read(p.server.get(), buf.data(), buf.size());
            if (n <= 0) return 1;
            total += n;
        }
        return 0;
    });
    return interrupted(peer, [&](int &rc) {
        std::vector<char> data(count, 'q');
        int sent = -1;
        rc = ZONET_send(p.client.get(), data.data(), count, &sent, 0);
        return sent == count;
    });
}

Outcome during_connect() {
    // A listener whose accept queue is full drops new handshakes, so the
    // second connect blocks until the peer empties the queue and the
    // client's handshake is sent again.
    nettest::Listener l(AF_INET, 0);
    Fd first(socket(AF_INET, SOCK_STREAM, 0));
    if (connect(first.get(), &l.addr.sa, sizeof(sockaddr_in)) != 0) return {};
    nettest::sleep_ms(50);
    Fd second(socket(AF_INET, SOCK_STREAM, 0));
    Peer peer(kPeerMs, [&] {
        Fd a(accept(l.fd.get(), nullptr, nullptr));
        Fd b(accept(l.fd.get(), nullptr, nullptr));
        return a.get() >= 0 && b.get() >= 0 ? 0 : 1;
    });
    return interrupted(peer, [&](int &rc) {
        rc = ZONET_connect(second.get(), &l.addr);
        ZONET_sockaddr peer_addr;
        return ZONET_getpeername(second.get(), &peer_addr) == 0 && ZONET_addrequal(&peer_addr, &l.addr, 0, 1) == 1;
    });
}

Outcome during_select() {
    Pair p = tcp_pair();
    Peer peer(kPeerMs, [&] { return write(p.server.get(), "x", 1) == 1 ? 0 : 1; });
    return interrupted(peer, [&](int &rc) {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(p.client.get(), &r);
        timeval tv{5, 0};
        int ready = -1;
        rc = ZONET_select(p.client.get() + 1, &r, nullptr, nullptr, &tv, &ready);
        return ready == 1 && FD_ISSET(p.client.get(), &r);
    });
}

Outcome during_accept() {
    nettest::Listener l(AF_INET);
    Peer peer(kPeerMs, [&] {
        Fd c(socket(AF_INET, SOCK_STREAM, 0));
        return connect(c.get(), &l.addr.sa, sizeof(sockaddr_in)) == 0 ? 0 : 1;
    });
    return interrupted(peer, [&](int &rc) {
        int nfd = -1;
        ZONET_sockaddr from;
        rc = ZONET_accept(l.fd.get(), &nfd, &from);
        Fd accepted(nfd);
        return nfd >= 0 && from.family == AF_INET;
    });
}

Outcome during_timed_recv() {
    Pair p = tcp_pair();
    Peer peer(kPeerMs, [&] { return write(p.server.get(), "abcd", 4) == 4 ? 0 : 1; });
    return interrupted(peer, [&](int &rc) {
        char buf[4];
        int got = -1, flag = -1;
        rc = ZONET_recvwithtimeout(p.client.get(), buf, 4, &got, 5, &flag, 0);
        return got == 4 && flag == 0;
    });
}

// A datagram pair: `a` sends to `b` after the peer delay.
struct UdpPair {
    Fd a{socket(AF_INET, SOCK_DGRAM, 0)};
    Fd b{socket(AF_INET, SOCK_DGRAM, 0)};
    ZONET_sockaddr b_addr = nettest::loopback(AF_INET);
    UdpPair() {
        bind(b.get(), &b_addr.sa, sizeof(sockaddr_in));
        socklen_t len = sizeof b_addr;
        getsockname(b.get(), &b_addr.sa, &len);
    }
};

Outcome during_datagram_recv(int timeout) {
    UdpPair u;
    Peer peer(kPeerMs, [&] { return sendto(u.a.get(), "dg", 2, 0, &u.b_addr.sa, sizeof(sockaddr_in)) == 2 ? 0 : 1; });
    return interrupted(peer, [&](int &rc) {
        ZONET_sockaddr from = nettest::loopback(AF_INET);
        char buf[8];
        int got = -1, flag = -1;
        rc = ZONET_recvfromicmpsocket(u.b.get(), &from, buf, sizeof buf, &got, 0, timeout, &flag);
        return rc == EINTR ? got == 0 && flag == 0 : got == 2 && flag == 0;
    });
}

struct SignalCase {
    const char *name;
    Outcome (*run)();
    int expect_rc;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class Interrupted : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Interrupted, RetryingCallsHideTheSignalOneAttemptCallsReportIt) {
    const SignalCase &c = GetParam();
    Outcome o = c.run();
    EXPECT_GE(o.alarms_during, 1) << "the signal must fire while the call blocks";
    EXPECT_EQ(o.rc, c.expect_rc);
    EXPECT_TRUE(o.outputs_ok);
    if (c.expect_rc == 0) {
        EXPECT_EQ(o.peer_status, 0);
    }
}

const SignalCase kSignals[] = {
    {"RecvRetries", during_recv, 0},
    {"SendRetries", during_send, 0},
    {"ConnectRetries", during_connect, 0},
    {"SelectRetries", during_select, 0},
    {"AcceptRetries", during_accept, 0},
    {"TimedStreamReceiveRetries", during_timed_recv, 0},
    {"TimedDatagramWaitRetries", [] { return during_datagram_recv(5); }, 0},
    {"UntimedDatagramReceiveReportsEintr", [] { return during_datagram_recv(0); }, EINTR},
};

INSTANTIATE_TEST_SUITE_P(Net, Interrupted, ::testing::ValuesIn(kSignals),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
