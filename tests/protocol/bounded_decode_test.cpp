// What a hostile or broken peer can send: every read stays inside the frame
// (the frames below sit in exactly sized heap blocks, so the sanitizer build
// would report any read past them), and a body that does not fit its frame
// gives a type-0 record with a trace.
#include <gtest/gtest.h>

#include "protocol/wire.h"
#include "wire_test_util.h"

using namespace wt;

namespace {

constexpr const char *kExceeds = "ERROR: Failed to decode incoming command: body exceeds frame length.";

Bytes read_resp(uint32_t size_field, size_t data_bytes) {
    Build b = Build::header(203).be32(0).be32(size_field).fill(data_bytes, 0xD7);
    b.be32(0).fill(1024, 0);
    return b.frame();
}

// Cuts a frame to `n` bytes and makes its length field say so; the last byte
// is an end signature, as the receive path insists.
Bytes cut(Bytes f, size_t n) {
    f.resize(n < 5 ? 5 : n);  // the receive path holds the header bytes whatever the length
    f[1] = static_cast<unsigned char>(n >> 24);
    f[2] = static_cast<unsigned char>(n >> 16);
    f[3] = static_cast<unsigned char>(n >> 8);
    f[4] = static_cast<unsigned char>(n);
    if (n > 5) f.back() = 0xEB;
    return f;
}

}  // namespace

TEST(BoundedDecode, BodiesThatDoNotFitTheirFrame) {
    SQ_REQUIRE_SANDBOX();
    char dir[1024] = "/opt/evil";
    Bytes port_resp = Build::header(102).be32(1).raw(dir, 1024).frame();
    struct Case {
        const char *name;
        Bytes frame;
        const char *op;
    } cases[] = {
        {"read response size beyond the frame", read_resp(100, 10), "sybase_decode_cmd"},
        {"read response size near 4 GiB", read_resp(0xFFFFFFFFu, 10), "sybase_decode_cmd"},
        {"read response message cut short", cut(read_resp(10, 10), 15 + 10 + 4 + 500), "sybase_decode_cmd"},
        {"read response without its size", cut(read_resp(0, 0), 12), "sybase_decode_cmd"},
        {"open response cut short", cut(Build::header(201).be32(0).be32(0).fill(1024, 0).frame(), 20),
         "sybase_decode_cmd"},
        {"challenge cut short", cut(Build::header(3).fill(16, 1).frame(), 15), "decode_cmd"},
        {"HELLO without room for its end signature", cut(Build::header(1).u8(1).frame(), 8), "decode_cmd"},
        {"port response cut short", cut(port_resp, 500), "decode_cmd"},
        {"length shorter than the header", cut(Build::header(5).frame(), 6), "decode_cmd"},
        {"length of 1", cut(Build::header(5).frame(), 1), "decode_cmd"},
        {"unknown type with no room for an end signature", cut(Build::header(250).frame(), 7),
         "sybase_decode_cmd"},
    };
    for (auto &c : cases) {
        trace_on();
        std::strcpy(gLogPath, SQ_PROTOCOL_LOG_DEFAULT);
        Exact e(c.frame);
        hvdb_cmd rec = decode_cmd(e.data());
        EXPECT_EQ(rec.type, 0) << c.name;
        EXPECT_TRUE(all_zero(&rec, sizeof rec)) << c.name;
        EXPECT_STREQ(gLogPath, SQ_PROTOCOL_LOG_DEFAULT) << c.name;
        EXPECT_TRUE(traced(trace_log(), c.op, kExceeds)) << c.name << "\n" << trace_log();
    }
}

TEST(BoundedDecode, TheSpanBoundsEvenWhenTheLengthFieldClaimsMore) {
    Bytes f = read_resp(64, 64);
    for (size_t n : {0ul, 1ul, 4ul, 7ul, 14ul, 15ul, 100ul, f.size() - 1}) {
        Exact e(Bytes(f.begin(), f.begin() + static_cast<long>(n)));
        hvdb_cmd rec = sq::decode_frame({e.data(), n});
        EXPECT_EQ(rec.type, 0) << n;
    }
    Exact whole(f);
    EXPECT_EQ(sq::decode_frame({whole.data(), f.size()}).type, HVDB_CMD_SYBASE_READ_RESP);
}

TEST(BoundedDecode, TrailingBytesInsideTheFrameAreIgnored) {
    // The frame announces more than the body uses; the end signature sits
    // right after the body, so it decodes, and no byte past it is read.
    Bytes f = read_resp(4, 4);
    f.insert(f.end(), {0, 0, 0xEB});
    f = cut(f, f.size());
    Exact e(f);
    hvdb_cmd rec = decode_cmd(e.data());
    EXPECT_EQ(rec.type, HVDB_CMD_SYBASE_READ_RESP);
    EXPECT_EQ(rec.length, f.size());
}
