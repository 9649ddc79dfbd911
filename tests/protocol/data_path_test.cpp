// The zero-copy pieces of the data commands give the same bytes and the same
// records as the whole-frame codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "protocol/wire.h"
#include "wire_test_util.h"

using namespace wt;

// Checks that the split write encoder (head, then the caller's data, then tail) yields exactly the
// bytes of encode_cmd. The sizes run from empty and one byte up to HVDB_MAX_FRAME - 1044, the
// largest data size this test expects to be accepted.
TEST(DataPath, WriteHeadDataTailEqualsTheEncodedFrame) {
    for (uint32_t size : {0u, 1u, 65536u, HVDB_MAX_FRAME - 1044u}) {
        Bytes data(size);
        // i * 7 truncated to a byte gives a varying pattern, so data placed at a wrong offset
        // among the pieces would not compare equal.
        for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7);
        hvdb_cmd rec{};
        rec.type = HVDB_CMD_SYBASE_WRITE;
        rec.body.write_req.handle = 0xABCDEF01;
        rec.body.write_req.size = size;
        rec.body.write_req.data = data.data();
        rec.body.write_req.err.msglen = 3;
        std::strcpy(rec.body.write_req.err.msgtext, "abc");

        Bytes whole(sq::encoded_frame_size(rec));
        ASSERT_EQ(encode_cmd(whole.data(), &rec), static_cast<int32_t>(whole.size()));

        std::array<unsigned char, sq::kWriteHeadLen> head;
        std::array<unsigned char, sq::kWriteTailLen> tail;
        // The head encoder returns the length of the whole frame, not of the head, so the caller
        // learns how many bytes the data and tail must add.
        EXPECT_EQ(sq::encode_write_head(head, rec.body.write_req), static_cast<int32_t>(whole.size())) << size;
        sq::encode_write_tail(tail, rec.body.write_req.err);
        Bytes pieces(head.begin(), head.end());
        pieces.insert(pieces.end(), data.begin(), data.end());
        pieces.insert(pieces.end(), tail.begin(), tail.end());
        EXPECT_TRUE(pieces == whole) << size;
    }
    // One byte over the largest accepted size; the head encoder refuses it with -1.
    syb_write_req too_big{};
    too_big.size = HVDB_MAX_FRAME - 1044u + 1;
    std::array<unsigned char, sq::kWriteHeadLen> head;
    EXPECT_EQ(sq::encode_write_head(head, too_big), -1);
}

TEST(DataPath, ReadResponseFromHeadAndTailEqualsTheWholeFrame) {
    struct Case {
        const char *name;
        uint32_t size;
        bool good_end;
    } cases[] = {{"empty", 0, true}, {"64 KiB", 65536, true}, {"bad end signature", 10, false}};
    for (auto &c : cases) {
        Build b = Build::header(203).be32(42).be32(c.size).fill(c.size, 0x3C).be32(6);
        char text[1024] = "msg...";
        b.raw(text, 1024);
        // frame(0) puts a zero where the end signature belongs, so the whole-frame decode yields
        // type 0 for that case.
        Bytes f = b.frame(c.good_end ? 0xEB : 0);
        Exact e(f);
        hvdb_cmd whole = decode_cmd(e.data());

        // The transport put the data somewhere else and kept head and tail.
        std::array<unsigned char, sq::kReadRespHeadLen> head;
        std::array<unsigned char, sq::kReadRespTailLen> tail;
        std::memcpy(head.data(), f.data(), head.size());
        // The tail starts right after the head and the size data bytes.
        std::memcpy(tail.data(), f.data() + head.size() + c.size, tail.size());
        sq::ReadRespHead peek = sq::peek_read_resp_head(head);
        // Peeking succeeds even with a bad end signature, since that byte lives in the tail and
        // only the head is checked here.
        EXPECT_TRUE(peek.ok) << c.name;
        EXPECT_EQ(peek.size, c.size);
        // The head's length field gives the full frame length (head plus data plus tail), which
        // tells the transport how much to receive.
        EXPECT_EQ(peek.length, f.size());
        // Data starts at offset 15, right after the head. Copying it elsewhere shows the split
        // decoder reads data only through the pointer it is given.
        Bytes elsewhere(f.begin() + 15, f.begin() + 15 + c.size);
        hvdb_cmd split = sq::decode_read_resp(head, elsewhere.data(), tail);

        EXPECT_EQ(split.type, whole.type) << c.name;
        EXPECT_EQ(split.length, whole.length) << c.name;
        EXPECT_EQ(whole.type, c.good_end ? HVDB_CMD_SYBASE_READ_RESP : 0) << c.name;
        EXPECT_EQ(whole.body.read_resp.data, e.data() + 15);
        EXPECT_EQ(split.body.read_resp.data, elsewhere.data());
        // Everything but the data pointer is identical.
        split.body.read_resp.data = whole.body.read_resp.data;
        // Once the pointer is swapped, the whole record must match byte for byte, so a refused
        // frame gives the same record either way.
        EXPECT_EQ(std::memcmp(&split, &whole, sizeof whole), 0) << c.name;
    }
}

// Each case corrupts one head byte of a frame carrying 100 data bytes. Byte 0 is the begin
// signature and byte 6 turns type 203 into 205. Byte 14 is the size's low byte, so 101 claims more
// than the length field leaves room for.
TEST(DataPath, HeadsThatCannotCarryTheirDataAreRefused) {
    Bytes f = Build::header(203).be32(0).be32(100).fill(100, 0).be32(0).fill(1024, 0).frame();
    struct Case {
        const char *name;
        size_t at;
        unsigned char value;
    } cases[] = {{"begin signature", 0, 0}, {"type", 6, 205}, {"size beyond length", 14, 101}};
    for (auto &c : cases) {
        Bytes g = f;
        g[c.at] = c.value;
        std::array<unsigned char, sq::kReadRespHeadLen> head;
        std::array<unsigned char, sq::kReadRespTailLen> tail{};
        std::memcpy(head.data(), g.data(), head.size());
        EXPECT_FALSE(sq::peek_read_resp_head(head).ok) << c.name;
        unsigned char data[1];
        // The data buffer holds one byte while the head claims 100, so the decoder must refuse
        // from the head before reading any data.
        EXPECT_EQ(sq::decode_read_resp(head, data, tail).type, 0) << c.name;
    }
}
