// Timed transfers, datagram and raw sockets. The silent-socket case is the
// only one that measures time: timing is its behaviour.
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/resource.h>

#include <chrono>
#include <vector>

#include "net_support.h"

namespace {

using nettest::Fd;
using nettest::Pair;
using nettest::tcp_pair;

// Nothing is ever written to the client, so the receive can only end through its timeout. A
// timeout is reported through the flag, not the return code.
TEST(Timed, SilentSocketGivesUpBetweenTheTimeoutAndTwoSecondsLater) {
    Pair p = tcp_pair();
    ASSERT_TRUE(p.ok());
    char buf[10];
    int out = -1, flag = -1;
    auto start = std::chrono::steady_clock::now();
    // The arguments are the descriptor, buffer, length, byte count out, a timeout of 2 seconds,
    // the timed-out flag and a final 0. A return of 0 here means "no error", even though the call
    // timed out.
    EXPECT_EQ(ZONET_recvwithtimeout(p.client.get(), buf, sizeof buf, &out, 2, &flag, 0), 0);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(out, 0);
    // The lower bound shows the call does not give up early. The 2 s upper margin absorbs
    // scheduling delays on a busy machine.
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LE(took, std::chrono::seconds(4));
}

// The peer never reads, so a 16 MiB send must stall once the kernel queues are full. The call then
// reports a partial count with the flag set.
TEST(Timed, PeerThatNeverReadsLeavesTheBytesTheSystemAccepted) {
    Pair p = tcp_pair(AF_INET, 16384, 16384);
    ASSERT_TRUE(p.ok());
    // Without O_NONBLOCK the underlying send could block indefinitely on full buffers.
    // Non-blocking mode makes the send return at once, so only the 1 s timeout can end the
    // transfer.
    ASSERT_EQ(fcntl(p.client.get(), F_SETFL, O_NONBLOCK), 0);
    const int count = 16 * 1024 * 1024;  // far beyond what both buffers hold
    std::vector<char> data(count, 'z');
    int sent = -1, flag = -1;
    EXPECT_EQ(ZONET_sendwithtimeout(p.client.get(), data.data(), count, &sent, 1, &flag, 0), 0);
    EXPECT_EQ(flag, 1);
    // The count must be strictly between 0 and the total: some bytes fit in the buffers, but never
    // all 16 MiB.
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, count);
    // What the output claims is exactly what the peer can read.
    p.client.reset();
    long total = 0;
    char buf[65536];
    // Closing the client first makes the server see end-of-file once the queued bytes are drained.
    // The loop therefore stops, and `total` counts exactly what was accepted.
    for (ssize_t n; (n = read(p.server.get(), buf, sizeof buf)) > 0;) total += n;
    EXPECT_EQ(total, sent);
}

// A transfer that finishes before its 3 s timeout leaves the flag at 0 in both directions.
TEST(Timed, TransferThatCompletesClearsTheFlag) {
    Pair p = tcp_pair();
    ASSERT_TRUE(p.ok());
    int sent = -1, got = -1, flag = -1;
    EXPECT_EQ(ZONET_sendwithtimeout(p.client.get(), "0123456789", 10, &sent, 3, &flag, 0), 0);
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(flag, 0);
    char buf[10];
    EXPECT_EQ(ZONET_recvwithtimeout(p.server.get(), buf, 10, &got, 3, &flag, 0), 0);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // The `dup` followed by `close` yields a descriptor number that is no longer open. The wait on
    // it fails, and that error (EBADF) becomes the return value.
    int closed = dup(p.server.get());
    close(closed);
    EXPECT_EQ(ZONET_recvwithtimeout(closed, buf, 10, &got, 3, &flag, 0), EBADF) << "a failed wait is returned";
    // -1 counts as beyond any set maximum: nothing is waited for or moved.
    EXPECT_EQ(ZONET_recvwithtimeout(-1, buf, 10, &got, 3, &flag, 0), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(flag, 0);
}

// ---- descriptors at or beyond the set maximum

enum class TimedOp { RecvStream, SendStream, RecvDatagram, SendDatagram };

// Each case fixes one operation, the maximum in force and the byte count the call must report on
// descriptor 9000.
struct HighFdCase {
    const char *name;
    TimedOp op;
    int32_t maximum;  // process-wide set maximum for the run
    int expect_out;
};

// GoogleTest uses this overload to print a parameter, so failures show the case name instead of
// raw bytes.
void PrintTo(const HighFdCase &c, std::ostream *os) { *os << c.name; }

class HighDescriptor : public ::testing::TestWithParam<HighFdCase> {};

// The operation runs on a descriptor numbered 9000. It moves its 5 bytes only when 9000 is below
// the set maximum; otherwise it returns 0 with the flag clear and a count of 0.
TEST_P(HighDescriptor, FitsOnlyBelowTheMaximum) {
    const HighFdCase &c = GetParam();
    constexpr int kHigh = 9000;
    rlimit lim{kHigh + 16, kHigh + 16};
    // Raising the limit to 9016 lets `dup2` place a socket at 9000. A process without the right to
    // raise it skips the test instead of failing.
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) GTEST_SKIP() << "cannot raise the descriptor limit: " << strerror(errno);
    // This maximum is process-wide, so it stays in force for later tests until another case sets
    // it again.
    hvfdset_maxsock_set(c.maximum);

    const bool stream = c.op == TimedOp::RecvStream || c.op == TimedOp::SendStream;
    Pair p;
    Fd dga, dgb;
    ZONET_sockaddr to = nettest::loopback(AF_INET);
    int local = -1, remote = -1;
    if (stream) {
        p = tcp_pair();
        ASSERT_TRUE(p.ok());
        local = p.client.get();
        remote = p.server.get();
    } else {
        dga = Fd(socket(AF_INET, SOCK_DGRAM, 0));
        dgb = Fd(socket(AF_INET, SOCK_DGRAM, 0));
        ASSERT_EQ(bind(dgb.get(), &to.sa, sizeof(sockaddr_in)), 0);
        socklen_t len = sizeof to;
        // Binding to the loopback address with the port from `loopback()` lets the system choose a
        // port. `getsockname` writes it back into `to`, which the connect and the datagram send
        // then use.
        getsockname(dgb.get(), &to.sa, &len);
        ASSERT_EQ(connect(dga.get(), &to.sa, sizeof(sockaddr_in)), 0);
        // For receives, `dgb` waits for the "hello" written by the connected `dga`. For sends,
        // `dga` sends to `dgb`'s address.
        local = c.op == TimedOp::RecvDatagram ? dgb.get() : dga.get();
        remote = c.op == TimedOp::RecvDatagram ? dga.get() : dgb.get();
    }
    if (c.op == TimedOp::RecvStream || c.op == TimedOp::RecvDatagram) {
        ASSERT_EQ(write(remote, "hello", 5), 5);  // ready at once: only the set can stop it
    }
    // `dup2` makes 9000 refer to the same socket as `local`. `high` closes that copy at scope end,
    // while the original stays owned by its own `Fd`.
    ASSERT_EQ(dup2(local, kHigh), kHigh);
    Fd high(kHigh);

    char buf[5] = {'h', 'e', 'l', 'l', 'o'};
    int out = -1, flag = -1, rc = -1;
    ZONET_sockaddr from = nettest::loopback(AF_INET);
    switch (c.op) {
    case TimedOp::RecvStream: rc = ZONET_recvwithtimeout(kHigh, buf, 5, &out, 5, &flag, 0); break;
    case TimedOp::SendStream: rc = ZONET_sendwithtimeout(kHigh, buf, 5, &out, 5, &flag, 0); break;
    // The datagram calls take the address second and put the timeout after the flags argument of
    // 0, unlike the stream calls.
    case TimedOp::RecvDatagram: rc = ZONET_recvfromicmpsocket(kHigh, &from, buf, 5, &out, 0, 5, &flag); break;
    case TimedOp::SendDatagram: rc = ZONET_sendtoicmpsocket(kHigh, &to, buf, 5, &out, 0, 5, &flag); break;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(out, c.expect_out);
}

// With maximum 9000 the descriptor 9000 itself is refused, so "at the maximum" counts as beyond
// it: 9000 < 16384 moves 5 bytes, while 9000 with 8192 or 9000 moves 0.
const HighFdCase kHighFds[] = {
    {"RecvStreamBeyondDefaultMaximum", TimedOp::RecvStream, 8192, 0},
    {"SendStreamBeyondDefaultMaximum", TimedOp::SendStream, 8192, 0},
    {"RecvDatagramBeyondDefaultMaximum", TimedOp::RecvDatagram, 8192, 0},
    {"SendDatagramBeyondDefaultMaximum", TimedOp::SendDatagram, 8192, 0},
    {"RecvStreamBelowRaisedMaximum", TimedOp::RecvStream, 16384, 5},
    {"SendDatagramBelowRaisedMaximum", TimedOp::SendDatagram, 16384, 5},
    {"RecvStreamAtTheMaximum", TimedOp::RecvStream, 9000, 0},
};

INSTANTIATE_TEST_SUITE_P(Net, HighDescriptor, ::testing::ValuesIn(kHighFds),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- one datagram per call, with or without waiting

struct DatagramCase {
    const char *name;
    int family;
    int send_timeout;
    int recv_timeout;
};

void PrintTo(const DatagramCase &c, std::ostream *os) { *os << c.name; }

class Datagram : public ::testing::TestWithParam<DatagramCase> {};

// Two bound loopback sockets exchange two datagrams. A 64-byte receive still returns only the
// first one, 5 bytes, and the sender's address must match `a`'s bound address.
TEST_P(Datagram, SendsAndReceivesOneDatagramWithItsSender) {
    const DatagramCase &c = GetParam();
    int a = -1, b = -1;
    ASSERT_EQ(ZONET_dgramsocket(c.family, &a), 0);
    ASSERT_EQ(ZONET_dgramsocket(c.family, &b), 0);
    Fd fa(a), fb(b);
    ZONET_sockaddr addr_a = nettest::loopback(c.family), addr_b = nettest::loopback(c.family);
    ASSERT_EQ(ZONET_bind(a, &addr_a), 0);
    ASSERT_EQ(ZONET_bind(b, &addr_b), 0);
    ASSERT_EQ(ZONET_getsockname(a, &addr_a), 0);
    ASSERT_EQ(ZONET_getsockname(b, &addr_b), 0);

    int sent = -1, flag = -1;
    EXPECT_EQ(ZONET_sendtoicmpsocket(a, &addr_b, "first", 5, &sent, 0, c.send_timeout, &flag), 0);
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(ZONET_sendtoicmpsocket(a, &addr_b, "second", 6, &sent, 0, c.send_timeout, &flag), 0);

    ZONET_sockaddr from = nettest::loopback(c.family);  // the family sets the offered length
    char buf[64];
    int got = -1;
    EXPECT_EQ(ZONET_recvfromicmpsocket(b, &from, buf, sizeof buf, &got, 0, c.recv_timeout, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(got, 5) << "one datagram per call";
    EXPECT_EQ(std::string(buf, 5), "first");
    EXPECT_EQ(ZONET_addrequal(&from, &addr_a, 0, 1), 1);
}

// The NoTimeout cases pass 0 or -1 as the timeout and the Timed cases 1 or 2 seconds; every case
// must yield the same datagram.
const DatagramCase kDatagrams[] = {
    {"Ipv4NoTimeout", AF_INET, 0, 0},
    {"Ipv4Timed", AF_INET, 1, 1},
    {"Ipv6NoTimeout", AF_INET6, 0, -1},
    {"Ipv6Timed", AF_INET6, 2, 2},
};

INSTANTIATE_TEST_SUITE_P(Net, Datagram, ::testing::ValuesIn(kDatagrams),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Datagram, FailuresAndNegativeLengths) {
    int fd = 5;
    EXPECT_EQ(ZONET_dgramsocket(12345, &fd), EAFNOSUPPORT);
    // The output descriptor is overwritten with -1 on failure, even though it held 5 beforehand.
    EXPECT_EQ(fd, -1);
    ZONET_sockaddr to = nettest::loopback(AF_INET, 9);
    int out = 99, flag = 99;
    char buf[4];
    // Unlike `ZONET_recvwithtimeout`, which returned 0 for descriptor -1, the datagram send
    // reports EBADF. It still zeroes both outputs.
    EXPECT_EQ(ZONET_sendtoicmpsocket(-1, &to, buf, 4, &out, 0, 0, &flag), EBADF);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(flag, 0);
    // Descriptor -1 here yields EINVAL rather than EBADF, which shows the negative length is
    // checked before the descriptor.
    EXPECT_EQ(ZONET_sendtoicmpsocket(-1, &to, buf, -1, &out, 0, 0, &flag), EINVAL);
    EXPECT_EQ(ZONET_recvfromicmpsocket(-1, &to, buf, -1, &out, 0, 0, &flag), EINVAL);
    EXPECT_EQ(ZONET_bind(-1, &to), EBADF);
}

// ---- raw ICMP (needs root or CAP_NET_RAW)

uint16_t checksum(const unsigned char *p, std::size_t n) {
    // The sum is built from big-endian 16-bit words, with a trailing odd byte taken as the high
    // byte. Carries are folded back into 16 bits and the result is inverted.
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // `htons` puts the result in network order, so copying its two bytes into the packet stores
    // them correctly on either byte order.
    return htons(static_cast<uint16_t>(~sum));
}

TEST(Raw, IcmpEchoOnLoopback) {
    int fd = -1;
    int rc = ZONET_icmpsocket(AF_INET, &fd);
    // These errors mean the platform or the missing privilege refuses raw ICMP, so the test is
    // skipped rather than failed.
    if (rc == EPERM || rc == EACCES || rc == EPROTONOSUPPORT || rc == ESOCKTNOSUPPORT) {
        GTEST_SKIP() << "raw ICMP socket refused here: " << strerror(rc);
    }
    ASSERT_EQ(rc, 0);
    ASSERT_GE(fd, 0);
    Fd s(fd);
    int type = 0;
    socklen_t len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_RAW);

    // The packet holds the echo type, code 0, a zero checksum placeholder, identifier 0x5151,
    // sequence 1 and 8 payload bytes. The checksum is computed over it and then written at offset
    // 2.
    unsigned char packet[16] = {ICMP_ECHO, 0, 0, 0, 0x51, 0x51, 0, 1, 's', 'y', 'b', 'q', 'u', 'e', 'n', 'd'};
    uint16_t sum = checksum(packet, sizeof packet);
    std::memcpy(packet + 2, &sum, 2);
    ZONET_sockaddr dest = nettest::loopback(AF_INET);
    int sent = -1, flag = -1;
    EXPECT_EQ(ZONET_sendtoicmpsocket(fd, &dest, packet, sizeof packet, &sent, 0, 0, &flag), 0);
    EXPECT_EQ(sent, static_cast<int>(sizeof packet));

    // The raw socket sees the request coming in on loopback and the reply:
    // both carry our identifier and payload after the IP header.
    ZONET_sockaddr from = nettest::loopback(AF_INET);
    unsigned char buf[256];
    int got = -1;
    ASSERT_EQ(ZONET_recvfromicmpsocket(fd, &from, buf, sizeof buf, &got, 0, 2, &flag), 0);
    ASSERT_EQ(flag, 0) << "no ICMP packet within the timeout";
    // 20 bytes is the smallest IPv4 header, so at least 36 bytes must arrive.
    ASSERT_GE(got, 20 + static_cast<int>(sizeof packet));
    // The header length is the low nibble counted in 4-byte words; for example 5 gives 20 bytes.
    const int ihl = (buf[0] & 0x0F) * 4;
    ASSERT_GE(got, ihl + static_cast<int>(sizeof packet));
    EXPECT_TRUE(buf[ihl] == ICMP_ECHO || buf[ihl] == ICMP_ECHOREPLY);
    // The comparison starts at offset 4, skipping type, code and checksum, which differ between
    // request and reply.
    EXPECT_EQ(std::memcmp(buf + ihl + 4, packet + 4, sizeof packet - 4), 0);
    char text[INET_ADDRSTRLEN];
    ASSERT_EQ(ZONET_ip2str(&from, text, sizeof text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
}

}  // namespace
