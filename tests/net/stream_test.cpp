// Stream sockets on loopback: whole-count transfers, closed peers, peeking,
// the listening side, options and callbacks.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <chrono>
#include <vector>

#include "net_support.h"

namespace {

using nettest::Fd;
using nettest::Pair;
using nettest::Peer;
using nettest::tcp_pair;

// ---- counts of 0 or less: no system call, so even a bad descriptor passes

struct ZeroCountCase {
    // Each row calls one transfer function on descriptor -1 with the given count and output slot.
    const char *name;
    int (*call)(int count, int *out);
};

void PrintTo(const ZeroCountCase &c, std::ostream *os) { *os << c.name; }

// These are globals because the table's lambdas capture nothing and so can only reach globals.
char g_buf[8];
int g_flag = 7;

// Descriptor -1 would make any system call fail with EBADF. Returning 0 with errno still 0
// therefore proves that counts of 0 and -1 return before the descriptor is used.
const ZeroCountCase kZeroCounts[] = {
    {"Send", [](int n, int *out) { return ZONET_send(-1, g_buf, n, out, 0); }},
    {"Recv", [](int n, int *out) { return ZONET_recv(-1, g_buf, n, out, 0); }},
    {"RecvPeek", [](int n, int *out) { return ZONET_recv(-1, g_buf, n, out, MSG_PEEK); }},
    {"SendWithTimeout", [](int n, int *out) { return ZONET_sendwithtimeout(-1, g_buf, n, out, 5, &g_flag, 0); }},
    {"RecvWithTimeout", [](int n, int *out) { return ZONET_recvwithtimeout(-1, g_buf, n, out, 5, &g_flag, 0); }},
    {"RecvWithoutTimeout", [](int n, int *out) { return ZONET_recvwithtimeout(-1, g_buf, n, out, 0, &g_flag, 0); }},
};

class ZeroCount : public ::testing::TestWithParam<ZeroCountCase> {};

TEST_P(ZeroCount, ReturnsAtOnceWithNothingMoved) {
    for (int count : {0, -1}) {
        int out = 99;
        // g_flag is reset to 7 so the check below can tell an untouched flag from one cleared to
        // 0.
        g_flag = 7;
        errno = 0;
        EXPECT_EQ(GetParam().call(count, &out), 0) << count;
        EXPECT_EQ(out, 0) << count;
        EXPECT_EQ(errno, 0) << "no system call expected for count " << count;
        EXPECT_TRUE(g_flag == 0 || g_flag == 7);
    }
}

INSTANTIATE_TEST_SUITE_P(Net, ZeroCount, ::testing::ValuesIn(kZeroCounts),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a peer that sends fewer bytes than asked and closes

struct ShortPeerCase {
    const char *name;
    // Bytes asked for. peer_sends is the number the peer writes before closing, and expect_out is
    // the number the call must report.
    int ask;
    int peer_sends;
    int timeout;  // -1: ZONET_recv, else ZONET_recvwithtimeout with this timeout
    int flags;
    int expect_out;
};

void PrintTo(const ShortPeerCase &c, std::ostream *os) { *os << c.name; }

class ShortPeer : public ::testing::TestWithParam<ShortPeerCase> {};

TEST_P(ShortPeer, ReceiveEndsWithTheBytesThatCame) {
    const ShortPeerCase &c = GetParam();
    Pair p = tcp_pair();
    ASSERT_TRUE(p.ok());
    // A position-dependent letter pattern makes lost or reordered bytes show up in the final
    // comparison.
    std::vector<char> sent(static_cast<std::size_t>(c.peer_sends));
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    // The peer writes in two steps, the second after the receiver waits.
    int server = p.server.release();
    Peer peer(0, [&] {
        // For 40 bytes, half is 20, and the other 20 follow 100 ms later. A receive that stopped
        // after the first chunk would report 20 and fail.
        ssize_t half = c.peer_sends / 2;
        if (write(server, sent.data(), static_cast<std::size_t>(half)) != half) return 1;
        nettest::sleep_ms(100);
        ssize_t rest = c.peer_sends - half;
        if (write(server, sent.data() + half, static_cast<std::size_t>(rest)) != rest) return 1;
        close(server);
        return 0;
    });
    close(server);
    std::vector<char> buf(static_cast<std::size_t>(c.ask), 0);
    int out = -1, flag = 7;
    // A negative timeout selects ZONET_recv, otherwise ZONET_recvwithtimeout.
    int rc = c.timeout < 0 ? ZONET_recv(p.client.get(), buf.data(), c.ask, &out, c.flags)
                           : ZONET_recvwithtimeout(p.client.get(), buf.data(), c.ask, &out, c.timeout, &flag, c.flags);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, c.expect_out);
    if (c.timeout >= 0) {
        EXPECT_EQ(flag, 0);
    }
    EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(c.expect_out)),
              std::string(sent.data(), static_cast<std::size_t>(c.expect_out)));
    EXPECT_EQ(peer.wait(), 0);
}

// Asking 100 of 40 returns 40 at close, and timeout 0 behaves like ZONET_recv. In the last row the
// first chunk is only 30 of the 60, so a peek for 40 must wait for the second chunk.
const ShortPeerCase kShortPeers[] = {
    {"Recv100Gets40", 100, 40, -1, 0, 40},
    {"RecvAllOfAFullCount", 40, 40, -1, 0, 40},
    {"RecvWithoutTimeoutIsRecv", 100, 40, 0, 0, 40},
    {"RecvWithTimeoutGets4", 10, 4, 2, 0, 4},
    {"PeekWaitsForCloseThenGivesWhatIsQueued", 100, 40, -1, MSG_PEEK, 40},
    {"PeekWaitsUntilTheCountIsQueued", 40, 60, -1, MSG_PEEK, 40},
};

INSTANTIATE_TEST_SUITE_P(Net, ShortPeer, ::testing::ValuesIn(kShortPeers),
                         [](const auto &info) { return std::string(info.param.name); });

// A peek that cannot be satisfied yet must wait without burning the CPU.
TEST(Stream, PeekWaitsWithoutSpinning) {
    Pair p = tcp_pair();
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(write(p.server.get(), "0123456789", 10), 10);
    int server = p.server.release();
    // 10 bytes are queued but 64 are asked for, so the peek has to wait until the peer's close at
    // 400 ms.
    Peer peer(400, [&] { return close(server) == 0 ? 0 : 1; });
    close(server);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    char buf[64];
    int out = -1;
    EXPECT_EQ(ZONET_recv(p.client.get(), buf, sizeof buf, &out, MSG_PEEK), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(out, 10);
    auto cpu_us = [](const rusage &r) {
        // Sums user and system time in microseconds. For example, 0 s 120000 us user plus 0 s
        // 20000 us system gives 140000.
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    EXPECT_GE(waited, std::chrono::milliseconds(300)) << "the peek must wait for the peer";
    // Roughly 400 ms spent busy-polling would use far more than 150 ms of CPU, while a blocking
    // wait uses almost none.
    EXPECT_LT(cpu_us(after) - cpu_us(before), 150000L) << "a waiting peek must not poll in a loop";
    // The bytes are still there for a real receive, and the rest of the
    // low-water mark is the socket's own again.
    EXPECT_EQ(ZONET_recv(p.client.get(), buf, 10, &out, 0), 0);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    int mark = 0;
    socklen_t len = sizeof mark;
    getsockopt(p.client.get(), SOL_SOCKET, SO_RCVLOWAT, &mark, &len);
    EXPECT_EQ(mark, 1);
    EXPECT_EQ(peer.wait(), 0);
}

TEST(Stream, NonBlockingPeekGivesWhatIsQueued) {
    Pair p = tcp_pair();
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(write(p.server.get(), "abc", 3), 3);
    char buf[16];
    int out = -1;
    // At most 100 polls of 10 ms each, about one second, until the 3 bytes are readable.
    for (int attempt = 0; attempt < 100; ++attempt) {  // the bytes may still be in flight
        pollfd pf{p.client.get(), POLLIN, 0};
        if (poll(&pf, 1, 10) == 1) break;
    }
    // Both MSG_DONTWAIT and O_NONBLOCK must make a peek for 16 bytes return the 3 that are queued
    // instead of waiting.
    EXPECT_EQ(ZONET_recv(p.client.get(), buf, sizeof buf, &out, MSG_PEEK | MSG_DONTWAIT), 0);
    EXPECT_EQ(out, 3);
    fcntl(p.client.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(ZONET_recv(p.client.get(), buf, sizeof buf, &out, MSG_PEEK), 0);
    EXPECT_EQ(out, 3);
}

// A peek on a datagram socket sees one datagram; no more bytes can join it.
TEST(Stream, PeekOnADatagramEndsWithTheDatagram) {
    Fd a(socket(AF_INET, SOCK_DGRAM, 0)), b(socket(AF_INET, SOCK_DGRAM, 0));
    ZONET_sockaddr addr = nettest::loopback(AF_INET);
    ASSERT_EQ(bind(b.get(), &addr.sa, sizeof(sockaddr_in)), 0);
    socklen_t len = sizeof addr;
    getsockname(b.get(), &addr.sa, &len);
    ASSERT_EQ(sendto(a.get(), "hello", 5, 0, &addr.sa, sizeof(sockaddr_in)), 5);
    char buf[64];
    int out = -1;
    // Only the 5-byte datagram is returned, even though the buffer holds 64.
    EXPECT_EQ(ZONET_recv(b.get(), buf, sizeof buf, &out, MSG_PEEK), 0);
    EXPECT_EQ(out, 5);
}

// ---- whole-count transfers across many system calls

TEST(Stream, SendAndRecvMoveTheWholeCount) {
    // Buffers of 16 KiB against 2 MiB force many partial sends and receives on both sides.
    Pair p = tcp_pair(AF_INET, 16384, 16384);
    ASSERT_TRUE(p.ok());
    const int total = 2 * 1024 * 1024;
    std::vector<unsigned char> data(total);
    // The value varies with position, e.g. i=251 gives 1757+1 truncated to 222, so a dropped or
    // repeated block changes the comparison.
    for (int i = 0; i < total; ++i) data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i * 7 + i / 251);
    int server = p.server.release();
    Peer echo(0, [&] {
        // Reads everything with ZONET_recv, then sends it back the same way.
        std::vector<unsigned char> in(total);
        int got = 0, sent = 0;
        // The peer echoes only after it has received all 2 MiB, so the client's send must complete
        // on its own before its receive begins.
        if (ZONET_recv(server, in.data(), total, &got, 0) != 0 || got != total) return 1;
        if (ZONET_send(server, in.data(), total, &sent, 0) != 0 || sent != total) return 2;
        return 0;
    });
    close(server);
    int sent = 0, got = 0;
    EXPECT_EQ(ZONET_send(p.client.get(), data.data(), total, &sent, 0), 0);
    EXPECT_EQ(sent, total);
    std::vector<unsigned char> back(total);
    EXPECT_EQ(ZONET_recv(p.client.get(), back.data(), total, &got, 0), 0);
    EXPECT_EQ(got, total);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(echo.wait(), 0);
}

TEST(Stream, FailuresReturnErrno) {
    int fd = 99;
    // Errors come back as errno values, and the output descriptor is set to -1.
    EXPECT_EQ(ZONET_socket(12345, &fd), EAFNOSUPPORT);
    EXPECT_EQ(fd, -1);

    ASSERT_EQ(ZONET_socket(AF_INET, &fd), 0);
    Fd s(fd);
    // A port nobody listens on: take one and release it.
    ZONET_sockaddr free_port;
    {
        // The listener closes at the end of the block, which leaves a port with nobody listening,
        // so the connect is refused.
        nettest::Listener l(AF_INET);
        free_port = l.addr;
    }
    EXPECT_EQ(ZONET_connect(s.get(), &free_port), ECONNREFUSED);

    Pair p = tcp_pair();
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(ZONET_shutdown(p.client.get(), SHUT_WR), 0);
    int sent = 99;
    // MSG_NOSIGNAL turns a write after SHUT_WR into EPIPE instead of SIGPIPE; sent reports 0
    // bytes.
    EXPECT_EQ(ZONET_send(p.client.get(), "x", 1, &sent, MSG_NOSIGNAL), EPIPE);
    EXPECT_EQ(sent, 0);
    char c;
    int got = 99;
    EXPECT_EQ(ZONET_recv(p.server.get(), &c, 1, &got, 0), 0) << "a shut-down peer reads as closed";
    EXPECT_EQ(got, 0);
    EXPECT_EQ(ZONET_recv(-1, &c, 1, &got, 0), EBADF);
    EXPECT_EQ(ZONET_shutdown(-1, SHUT_RD), EBADF);
}

TEST(Stream, IoctlAndSelect) {
    Pair p = tcp_pair();
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(write(p.server.get(), "12345", 5), 5);
    fd_set r;
    FD_ZERO(&r);
    FD_SET(p.client.get(), &r);
    timeval tv{5, 0};
    int ready = -1;
    EXPECT_EQ(ZONET_select(p.client.get() + 1, &r, nullptr, nullptr, &tv, &ready), 0);
    EXPECT_EQ(ready, 1);
    int queued = 0;
    EXPECT_EQ(ZONET_ioctl(p.client.get(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 5);
    EXPECT_EQ(ZONET_ioctl(-1, FIONREAD, &queued), EBADF);
    timeval zero{0, 0};
    // A negative nfds is EINVAL. The next line shows that a zero timeout with no sets returns 0.
    EXPECT_EQ(ZONET_select(-1, nullptr, nullptr, nullptr, &zero, nullptr), EINVAL);
    EXPECT_EQ(ZONET_select(0, nullptr, nullptr, nullptr, &zero, nullptr), 0) << "ready pointer may be null";
}

// ---- callbacks run before the system call

int g_cb_fd = -1;
// Starts false and true respectively, so a callback that never runs fails the checks that follow.
bool g_cb_fd_was_open = false;
bool g_cb_was_listening = true;

TEST(Stream, CloseCallbackSeesTheDescriptorStillOpen) {
    int fd = -1;
    ASSERT_EQ(ZONET_socket(AF_INET, &fd), 0);
    ZONET_setclosecb([](int d) {
        g_cb_fd = d;
        // F_GETFD succeeds only on an open descriptor, so this records whether the callback ran
        // before the close.
        g_cb_fd_was_open = fcntl(d, F_GETFD) != -1;
    });
    EXPECT_EQ(close_cb != nullptr, true);
    ZONET_close(fd);
    EXPECT_EQ(g_cb_fd, fd);
    EXPECT_TRUE(g_cb_fd_was_open);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);

    // With the callback cleared, g_cb_fd must stay at the -1 set below while the descriptor is
    // still closed.
    ZONET_setclosecb(nullptr);
    EXPECT_EQ(close_cb, nullptr);
    g_cb_fd = -1;
    ASSERT_EQ(ZONET_socket(AF_INET, &fd), 0);
    ZONET_close(fd);
    EXPECT_EQ(g_cb_fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(Stream, ListenCallbackRunsBeforeListen) {
    int fd = -1;
    ASSERT_EQ(ZONET_socket(AF_INET, &fd), 0);
    Fd s(fd);
    ZONET_sockaddr a = nettest::loopback(AF_INET);
    ASSERT_EQ(ZONET_bind(fd, &a), 0);
    ZONET_setlistencb([](int d) {
        g_cb_fd = d;
        int on = 1;
        socklen_t len = sizeof on;
        // Inside the callback SO_ACCEPTCONN must still be 0, which proves the callback runs before
        // listen.
        getsockopt(d, SOL_SOCKET, SO_ACCEPTCONN, &on, &len);
        g_cb_was_listening = on != 0;
    });
    EXPECT_EQ(ZONET_listen(fd, 4), 0);
    EXPECT_EQ(g_cb_fd, fd);
    EXPECT_FALSE(g_cb_was_listening);
    int on = 0;
    socklen_t len = sizeof on;
    EXPECT_EQ(ZONET_getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len), 0);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(ZONET_listen(-1, 4), EBADF);
}

// ---- accept fills the peer record at the listening family's length

struct AcceptCase {
    const char *name;
    int family;
    std::size_t written;  // bytes of the record the system fills
};

void PrintTo(const AcceptCase &c, std::ostream *os) { *os << c.name; }

class Accept : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Accept, FillsThePeerAtTheFamilysLength) {
    const AcceptCase &c = GetParam();
    nettest::Listener l(c.family);
    // Skips instead of failing when the host offers no loopback for this family, for example with
    // IPv6 disabled.
    if (l.fd.get() < 0) GTEST_SKIP() << "no loopback listener for family " << c.family << ": " << strerror(errno);
    Fd client(socket(c.family, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client.get(), &l.addr.sa, nettest::len_of(l.addr)), 0);
    ZONET_sockaddr mine;
    socklen_t len = sizeof mine;
    getsockname(client.get(), &mine.sa, &len);

    ZONET_sockaddr peer;
    // The 0xAB fill shows how far accept writes: every byte past the family's address length must
    // still hold it.
    std::memset(&peer, 0xAB, sizeof peer);
    int nfd = -7;
    ASSERT_EQ(ZONET_accept(l.fd.get(), &nfd, &peer), 0);
    Fd accepted(nfd);
    EXPECT_GE(nfd, 0);
    EXPECT_EQ(peer.family, c.family);
    EXPECT_EQ(ZONET_getport(&peer), ZONET_getport(&mine));
    EXPECT_EQ(ZONET_addrequal(&peer, &mine, 0, 1), 1);
    const auto *raw = reinterpret_cast<const unsigned char *>(&peer);
    for (std::size_t i = c.written; i < sizeof peer; ++i) EXPECT_EQ(raw[i], 0xAB) << "byte " << i << " written";

    ZONET_sockaddr seen;
    EXPECT_EQ(ZONET_getpeername(nfd, &seen), 0);
    EXPECT_EQ(ZONET_addrequal(&seen, &mine, 0, 1), 1);
    EXPECT_EQ(ZONET_getsockname(nfd, &seen), 0);
    EXPECT_EQ(ZONET_getport(&seen), ZONET_getport(&l.addr));
}

// 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
const AcceptCase kAccepts[] = {{"Ipv4Offers16Bytes", AF_INET, 16}, {"Ipv6Offers28Bytes", AF_INET6, 28}};

INSTANTIATE_TEST_SUITE_P(Net, Accept, ::testing::ValuesIn(kAccepts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Stream, AcceptOnANonSocketFailsAtTheNameLookup) {
    Fd devnull(open("/dev/null", O_RDONLY));
    ZONET_sockaddr peer{};
    int nfd = 5;
    EXPECT_EQ(ZONET_accept(devnull.get(), &nfd, &peer), ENOTSOCK);
    ZONET_sockaddr seen{};
    EXPECT_EQ(ZONET_getpeername(devnull.get(), &seen), ENOTSOCK);
}

// ---- keep-alive times

struct KeepAliveCase {
    const char *name;
    int64_t idle;
    int64_t interval;
    int expect;
    int idle_after;      // -1: the socket's default
    int interval_after;  // -1: the socket's default
};

void PrintTo(const KeepAliveCase &c, std::ostream *os) { *os << c.name; }

class KeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

// Returns -1 if getsockopt does not fill the value; the EXPECT records the failure.
int tcp_option(int fd, int option) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(ZONET_getsockopt(fd, IPPROTO_TCP, option, &v, &len), 0);
    return v;
}

TEST_P(KeepAlive, SetsIdleThenInterval) {
    const KeepAliveCase &c = GetParam();
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    // The defaults are read first, so failing rows can check which options stayed unchanged.
    const int idle_default = tcp_option(s.get(), TCP_KEEPIDLE);
    const int interval_default = tcp_option(s.get(), TCP_KEEPINTVL);
    EXPECT_EQ(ZONET_settcpkeepaliveoptions(s.get(), c.idle, c.interval), c.expect);
    EXPECT_EQ(tcp_option(s.get(), TCP_KEEPIDLE), c.idle_after < 0 ? idle_default : c.idle_after);
    EXPECT_EQ(tcp_option(s.get(), TCP_KEEPINTVL), c.interval_after < 0 ? interval_default : c.interval_after);
    int on = -1;
    socklen_t len = sizeof on;
    ZONET_getsockopt(s.get(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    EXPECT_EQ(on, 0) << "keep-alive itself is not switched on";
}

// Idle 0 fails before the interval is touched, so both stay at their defaults. Interval 0 fails
// after idle 60 was already applied, so that change remains.
const KeepAliveCase kKeepAlives[] = {
    {"BothSet", 60, 10, 0, 60, 10},
    {"BadIdleStopsBeforeInterval", 0, 10, EINVAL, -1, -1},
    {"BadIntervalAfterIdle", 60, 0, EINVAL, 60, -1},
};

INSTANTIATE_TEST_SUITE_P(Net, KeepAlive, ::testing::ValuesIn(kKeepAlives),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Stream, KeepAliveOnANonSocket) {
    Fd devnull(open("/dev/null", O_RDONLY));
    EXPECT_EQ(ZONET_settcpkeepaliveoptions(devnull.get(), 60, 10), ENOTSOCK);
}

TEST(Stream, SetsockoptPassesThrough) {
    Fd s(socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    EXPECT_EQ(ZONET_setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    EXPECT_EQ(tcp_option(s.get(), TCP_NODELAY), 1);
    // An optlen of 1, smaller than an int, is rejected with EINVAL, which comes back as the return
    // value.
    EXPECT_EQ(ZONET_setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, 1), EINVAL);
}

}  // namespace
