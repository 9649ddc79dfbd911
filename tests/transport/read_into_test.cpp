// The zero-copy read exchange must agree with the ordinary one on every
// answer, while putting the data straight into the host's buffer.
#include "peer.h"
#include "protocol/stripe_exchanges.h"
#include "sybquenda/protocol.h"

using namespace sqtest;

TEST(ReadInto, AgreesWithTheOrdinaryExchange) {
    Bytes ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Bytes bad_end = read_response(1, ten, "x");
    // Zeroing the last byte spoils the 235 end byte that frame() writes.
    bad_end.back() = 0;
    Bytes trailing = read_response(4, ten, "t");
    // Two extra 235 bytes go before the real end byte, then the length field is rewritten: the
    // body is 4 + 4 + 10 + 4 + 1024 = 1046 bytes, the frame 1054, now 1056, stored as 0x00000420
    // in bytes 1 to 4.
    trailing.insert(trailing.end() - 1, {235, 235});  // longer frame, still ends in 235
    for (int i = 1; i <= 4; ++i) trailing[i] = 0;
    trailing[3] = static_cast<unsigned char>(trailing.size() >> 8);
    trailing[4] = static_cast<unsigned char>(trailing.size());
    struct Case {
        const char *name;
        Bytes answer;
        uint32_t asked;
    } cases[] = {
        {"exact", read_response(7, ten, "ten bytes"), 10},
        {"more than asked", read_response(7, ten, ""), 4},
        {"fewer than asked", read_response(7, Bytes{9, 9}, ""), 10},
        {"empty", read_response(0, {}, "end"), 10},
        {"write response instead", simple_response(205, 0, ""), 10},
        {"bad end signature", bad_end, 10},
        {"frame longer than its body", trailing, 10},
        {"size beyond the frame", [] {
             Bytes b = read_response(1, Bytes(8, 1), "");
             // Index 14 is the low byte of the data size field: 7 header bytes, retval at 7..10,
             // size at 11..14.
             b[14] = 200;  // claims 200 data bytes in a frame that has 8
             return b;
         }(), 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        syb_read_req req{};
        req.size = c.asked;

        // Each exchange gets its own pair fed the same answer, so both see identical input and
        // their request bytes can be compared.
        SocketPair a;
        ASSERT_TRUE(send_bytes(a.peer, c.answer));
        shutdown(a.peer, SHUT_WR);
        syb_read_resp plain{};
        int plain_rc = hvdb_syb_read(a.plugin, 0, &req, &plain);
        Bytes plain_data;
        // The ordinary exchange reports the size the data mover sent, which can exceed the
        // request: in "more than asked" ten bytes arrive for four asked, and only four are kept.
        if (plain_rc == 0) plain_data.assign(plain.data, plain.data + std::min(plain.size, c.asked));

        SocketPair b;
        ASSERT_TRUE(send_bytes(b.peer, c.answer));
        shutdown(b.peer, SHUT_WR);
        syb_read_resp direct{};
        // dest is filled with 0xEE and delivered starts at 12345, so a call that writes nothing is
        // caught; only the first delivered bytes of dest are compared.
        Bytes dest(c.asked, 0xEE);
        uint32_t delivered = 12345;
        int direct_rc = sq::syb_read_into(b.plugin, 0, req, direct, dest, delivered);

        ASSERT_EQ(direct_rc, plain_rc);
        EXPECT_EQ(drain(a.peer), drain(b.peer)) << "the same request bytes";
        // On failure only the return code and the request bytes have to agree.
        if (plain_rc != 0) continue;
        EXPECT_EQ(direct.retval, plain.retval);
        EXPECT_EQ(direct.size, plain.size);
        EXPECT_EQ(std::memcmp(&direct.err, &plain.err, sizeof direct.err), 0);
        ASSERT_EQ(delivered, plain_data.size());
        EXPECT_EQ(Bytes(dest.begin(), dest.begin() + delivered), plain_data);
    }
}
