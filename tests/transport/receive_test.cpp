// Receiving frames: limits, early closes and the transfer buffer's life.
#include <csignal>
#include <thread>

#include "common/alloc.h"
#include "peer.h"
#include "protocol/transfer_buffer.h"
#include "protocol/transport.h"
#include "sybquenda/protocol.h"

using namespace sqtest;

namespace {

struct ReceiveCase {
    const char *name;
    Bytes bytes;             // what the peer sends before closing
    int32_t expected_type;
    std::vector<std::string> traces;  // expected in the protocol log
};

// The end byte is a parameter so the corrupt-end case can replace it.
Bytes hello(unsigned char last = 235) { return {234, 0, 0, 0, 9, 0, 1, 0, last}; }

}  // namespace

TEST(Receive, FramesAndTheirFailures) {
    Bytes mid_body = hello();
    // Cut after the 7 header bytes (start, length, type), so the peer closes before the body byte
    // and end byte arrive.
    mid_body.resize(7);
    // 1052673 is one more than the 1052672-byte frame the buffer-growth test accepts, and length 3
    // is below the 8 bytes of the smallest frame frame() can build.
    const std::vector<ReceiveCase> cases = {
        {"hello", hello(), HVDB_CMD_HELLO, {"decode_cmd: <= HELLO(0)"}},
        {"bad first byte", {0, 0, 0, 0, 9}, 0, {"Beginning of the packet is not HVDB_CMD_BEGIN_SIG"}},
        {"close inside length", {234, 0, 0, 9}, 0,
         {"EOF in socket: Closed by the other side. Length [4] , received length [3]",
          "hvdb_readl_all failed when reading the size of the command, size="}},
        {"length 0", {234, 0, 0, 0, 0}, 0, {"Invalid packet size received from ZIZirAdore"}},
        {"length 1052673", {234, 0, 0x10, 0x10, 0x01}, 0, {"Invalid packet size received from ZIZirAdore"}},
        {"length 2^31", {234, 0x80, 0, 0, 0}, 0, {"Invalid packet size received from ZIZirAdore"}},
        {"length 2^32-1", {234, 0xFF, 0xFF, 0xFF, 0xFF}, 0, {"Invalid packet size received from ZIZirAdore"}},
        {"close mid body", mid_body, 0,
         {"EOF in socket: Closed by the other side. Length [4] , received length [2]",
          "failed when reading the command body"}},
        {"corrupt end", hello(0), 0, {"Packet received is corrupt."}},
        {"length below any frame", {234, 0, 0, 0, 3}, 0, {"Packet received is corrupt."}},
        {"nothing at all", {}, 0, {"hvdb_read_all failed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        enable_protocol_log();
        SocketPair s;
        ASSERT_TRUE(send_bytes(s.peer, c.bytes));
        // Closing the peer after the script makes each short case end in end of stream instead of
        // a 10 s timeout.
        s.close_peer();
        hvdb_cmd cmd = hvdb_recvCommand(s.plugin, 0);
        EXPECT_EQ(cmd.type, c.expected_type);
        // A failed receive must zero the whole record, not only its type.
        if (c.expected_type == 0) {
            hvdb_cmd zero{};
            EXPECT_EQ(std::memcmp(&cmd, &zero, sizeof cmd), 0) << "a failed receive is an all-zero record";
        }
        std::string log = protocol_log();
        for (const auto &t : c.traces) EXPECT_NE(log.find(t), std::string::npos) << t << "\n" << log;
    }
}

TEST(Receive, BadFirstByteConsumesExactlyOneByte) {
    SocketPair s;
    // A stray byte 7 precedes a complete type 5 frame of length 8 with no body; the first receive
    // fails having read only that byte, so the second finds the frame intact.
    ASSERT_TRUE(send_bytes(s.peer, {7, 234, 0, 0, 0, 8, 0, 5, 235}));
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, 0);
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, HVDB_CMD_AUTH_CONFIRM);
}

TEST(Receive, BufferGrowsForLargeFramesAndNeverShrinksUntilReleased) {
    // A KEEP_ALIVE whose length field says 1052672: the bytes between the
    // type and the last byte are never looked at.
    Bytes big(HVDB_MAX_FRAME, 0);
    // 0x00101000 is 1052672, the length of this vector; type 100 follows, and the vector's last
    // byte is the end byte.
    big[0] = 234;
    big[1] = 0x00; big[2] = 0x10; big[3] = 0x10; big[4] = 0x00;
    big[5] = 0; big[6] = 100;
    big[7] = 235;
    big.back() = 235;
    SocketPair s;
    // The frame is far larger than a socket buffer, so a second thread writes while this thread
    // receives; writing it here first would block.
    std::thread writer([&] { send_bytes(s.peer, big); send_bytes(s.peer, hello()); });
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, HVDB_CMD_KEEP_ALIVE);
    // The buffer grows to the frame size plus 4096 and keeps that size through the small HELLO
    // that follows.
    EXPECT_EQ(sybQuendaBufferSize, HVDB_MAX_FRAME + 4096);
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, HVDB_CMD_HELLO);
    EXPECT_EQ(sybQuendaBufferSize, HVDB_MAX_FRAME + 4096);
    writer.join();

    // After release the pointer and size are reset, and the next receive allocates the initial
    // size, not the grown one.
    sq::release_transfer_buffer();
    EXPECT_EQ(sybQuendaBuffer, nullptr);
    EXPECT_EQ(sybQuendaBufferSize, 0u);
    ASSERT_TRUE(send_bytes(s.peer, hello()));
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, HVDB_CMD_HELLO);
    EXPECT_EQ(sybQuendaBufferSize, HVDB_INITIAL_BUFFER);
}

TEST(Receive, AllocationFailuresGiveCleanFailures) {
    enable_protocol_log();
    SocketPair s;
    // Creation fails: nothing is read, the next receive allocates again.
    ASSERT_TRUE(send_bytes(s.peer, hello()));
    // The fault is armed just before the receive, so the buffer's creation fails, the HELLO stays
    // unread, and the following receive gets it.
    sq::alloc_faults().fail_at = 1;
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, 0);
    EXPECT_EQ(sybQuendaBuffer, nullptr);
    EXPECT_NE(protocol_log().find(" failed to allocate memory"), std::string::npos);
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, HVDB_CMD_HELLO);

    // Growth fails: the old buffer and its recorded size stay.
    unsigned char *before = sybQuendaBuffer;
    Bytes body(100000, 0);
    // Only the header of a 100008-byte frame is sent (0x000186A8, a 100000-byte body plus 8); that
    // size needs a larger buffer, and the injected growth failure must leave the old one in place.
    ASSERT_TRUE(send_bytes(s.peer, Bytes{234, 0, 0x01, 0x86, 0xA8}));  // 100008
    sq::alloc_faults().fail_at = 1;
    EXPECT_EQ(hvdb_recvCommand(s.plugin, 0).type, 0);
    EXPECT_EQ(sybQuendaBuffer, before);
    EXPECT_EQ(sybQuendaBufferSize, HVDB_INITIAL_BUFFER);
}

TEST(Send, PartialSendsDeliverEveryByteInOrder) {
    SocketPair s;
    int small = 4096;
    // A 4096-byte send buffer forces the gathered write into many partial sends, while a reader
    // thread drains the other end.
    setsockopt(s.plugin, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Bytes a(70000), b(300000), c(1029);
    // Three blocks with different byte patterns, so a lost, repeated or reordered piece changes
    // the received bytes.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 7);
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<unsigned char>(i * 13);
    Bytes received;
    std::thread reader([&] {
        unsigned char buf[1000];
        while (received.size() < a.size() + b.size() + c.size()) {
            ssize_t n = recv(s.peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.insert(received.end(), buf, buf + n);
        }
    });
    const iovec parts[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
    EXPECT_EQ(sq::write_all(s.plugin, parts, sq::Deadline::none()), 0);
    reader.join();
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(received, expected);
}

TEST(Send, APeerThatWentAwayFailsTheSendInsteadOfKillingTheHost) {
    // The default SIGPIPE action ends the process on a write to a closed socket, so this test
    // survives only if both write paths return an error instead.
    std::signal(SIGPIPE, SIG_DFL);  // as in a host that never ignored it
    SocketPair s;
    s.close_peer();
    unsigned char frame[9] = {234, 0, 0, 0, 9, 0, 1, 0, 235};
    EXPECT_EQ(hvdb_write_all(s.plugin, frame, sizeof frame), -1);
    const iovec parts[] = {{frame, sizeof frame}};
    EXPECT_EQ(sq::write_all(s.plugin, parts, sq::Deadline::none()), -1);
}
