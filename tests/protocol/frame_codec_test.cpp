// Frames of the handshake and control commands, both ways, and the frame
// checks every command goes through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "protocol/wire.h"
#include "wire_test_util.h"

using namespace wt;

namespace {

// The record starts value-initialised, so every body byte that fill leaves alone is zero. The
// byte-for-byte frames below depend on that. fill runs only when one is given.
hvdb_cmd make(int32_t type, const std::function<void(hvdb_cmd &)> &fill = {}) {
    hvdb_cmd c{};
    c.type = type;
    if (fill) fill(c);
    return c;
}

// The decoder reads from an Exact copy, so the frame ends exactly where its heap block ends.
hvdb_cmd decode(const Bytes &frame) {
    Exact e(frame);
    return decode_cmd(e.data());
}

}  // namespace

TEST(FrameEncode, WorkedFramesByteForByte) {
    struct Case {
        const char *name;
        hvdb_cmd rec;
        const char *bytes;  // hex
        const char *trace;
    } cases[] = {
        {"HELLO v0", make(HVDB_CMD_HELLO), "ea0000000900010 0eb", "=> HELLO(0)"},
        {"HELLO v300", make(HVDB_CMD_HELLO, [](hvdb_cmd &c) { c.body.version = 300; }), "ea0000000900012ceb",
         "=> HELLO(300)"},
        {"WELCOME", make(HVDB_CMD_WELCOME, [](hvdb_cmd &c) { c.body.version = 7; }), "ea000000090002 07eb",
         "=> WELCOME(7)"},
        {"AUTH_CONFIRM", make(HVDB_CMD_AUTH_CONFIRM), "ea0000000800 05eb", "=> AUTH_CONFIRM"},
        {"KEEP_ALIVE", make(HVDB_CMD_KEEP_ALIVE), "ea0000000800 64eb", "=> KEEP_ALIVE"},
        {"DB_MOVER_PORT_REQ",
         make(HVDB_CMD_DB_MOVER_PORT_REQ, [](hvdb_cmd &c) { c.body.port_req = {1, 2, 0xfffffffe, 1}; }),
         "ea0000001c0065 00000001 00000002 fffffffe 0100000000000000 eb", "=> DB_MOVER_PORT_REQ (1 2 4294967294 1)"},
        {"AUTH_RESPONSE",
         make(HVDB_CMD_AUTH_RESPONSE,
              [](hvdb_cmd &c) { for (int i = 0; i < 16; ++i) c.body.response[i] = static_cast<unsigned char>(0xf0 + i); }),
         "ea0000001800 04 f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff eb",
         "=> AUTH_RESPONSE(F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF)"},
    };
    for (auto &c : cases) {
        trace_on();
        std::string want;
        // Blanks in the expected hex only group fields for the eye and are dropped before
        // comparing.
        for (const char *p = c.bytes; *p; ++p) if (*p != ' ') want += *p;
        Bytes buf(sq::encoded_frame_size(c.rec));
        // Each byte is two hex digits. A HELLO frame is 7 header bytes, one version byte and the
        // end signature: 9 bytes, 18 digits.
        ASSERT_EQ(buf.size() * 2, want.size()) << c.name;
        int32_t n = encode_cmd(buf.data(), &c.rec);
        EXPECT_EQ(n, static_cast<int32_t>(buf.size())) << c.name;
        EXPECT_EQ(hex(buf), want) << c.name;
        EXPECT_TRUE(traced(trace_log(), "encode_cmd", c.trace)) << c.name << "\n" << trace_log();
    }
}

TEST(FrameEncode, TypesNobodyEncodesAreRefused) {
    // 102 and 201 are the port response and open response, which the decoder handles but nobody
    // encodes. 0 and 7 are no command at all. 65537 lies beyond the two-byte type field of the
    // header.
    for (int32_t type : {0, 102, 201, 7, -1, 65536 + 1}) {
        trace_on();
        hvdb_cmd rec = make(type);
        unsigned char buf[16];
        // The 0x55 fill makes any byte the encoder touches visible.
        std::memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(sq::encoded_frame_size(rec), 0u) << type;
        EXPECT_EQ(encode_cmd(buf, &rec), -1) << type;
        // The unfinished header keeps its zero length; nothing follows it.
        EXPECT_EQ(hex(buf, 5), "ea00000000") << type;
        // Byte 7 is the first one after the 7-byte header, so its untouched fill shows that no
        // body was written.
        EXPECT_EQ(buf[7], 0x55) << type;
        std::string log = trace_log();
        // One line comes from the stream-body encoder that refuses the type, the other from the
        // framing encoder above it.
        EXPECT_TRUE(traced(log, "sybase_encode_cmd", "unknown command to decode")) << log;
        EXPECT_TRUE(traced(log, "encode_cmd", "=> Invalid command encountered")) << log;
    }
}

TEST(FrameDecode, HandshakeAndControlFrames) {
    Bytes challenge;
    for (int i = 0; i < 16; ++i) challenge.push_back(static_cast<unsigned char>(i));
    struct Case {
        const char *name;
        Bytes frame;
        int32_t type;
        const char *trace;
    } cases[] = {
        {"HELLO", Build::header(1).u8(0xff).frame(), 1, "<= HELLO(255)"},
        {"WELCOME", Build::header(2).u8(3).frame(), 2, "<= WELCOME(3)"},
        {"AUTH_CHALLENGE", Build::header(3).raw(challenge.data(), 16).frame(), 3,
         "<= AUTH_CHALLENGE(00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F)"},
        {"AUTH_RESPONSE", Build::header(4).raw(challenge.data(), 16).frame(), 4,
         "<= AUTH_RESPONSE(00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F)"},
        {"AUTH_CONFIRM", Build::header(5).frame(), 5, "<= AUTH_CONFIRM"},
        {"KEEP_ALIVE", Build::header(100).frame(), 100, "<= KEEP_ALIVE"},
    };
    for (auto &c : cases) {
        trace_on();
        hvdb_cmd rec = decode(c.frame);
        EXPECT_EQ(rec.type, c.type) << c.name;
        // The length covers the whole frame, header and both signatures included: 9 for HELLO with
        // its one version byte.
        EXPECT_EQ(rec.length, c.frame.size()) << c.name;
        EXPECT_TRUE(traced(trace_log(), "decode_cmd", c.trace)) << c.name << "\n" << trace_log();
        // The single version byte 0xff must come out as 255, not as a sign-extended -1.
        if (c.type == 1) {
            EXPECT_EQ(rec.body.version, 255);  // zero-extended
        }
        if (c.type == 3) {
            EXPECT_EQ(hex(rec.body.challenge, 16), hex(challenge));
        }
    }
}

TEST(FrameDecode, BrokenFramesGiveAnAllZeroRecord) {
    // bad_end is a 16-byte challenge frame with its end signature overwritten by 0. bad_begin is a
    // HELLO frame that starts with 0xEB instead of 0xEA.
    Bytes bad_end = Build::header(3).fill(16, 0x11).frame();
    bad_end.back() = 0;
    Bytes bad_begin = Build::header(1).u8(0).frame();
    bad_begin[0] = 0xEB;
    struct Case {
        const char *name;
        Bytes frame;
        const char *name_traced;
        const char *trace;
    } cases[] = {
        {"missing begin signature", bad_begin, "decode_cmd",
         "ERROR: Failed to decode incoming command: missing begin signature."},
        {"challenge without end signature", bad_end, "decode_cmd",
         "ERROR: Failed to decode incoming command: missing end signature."},
        {"port request is never received", Build::header(101).be32(1).be32(2).be32(3).le64(4).frame(),
         "sybase_decode_cmd", "Received unknown command for decoding..."},
        {"unknown type 7", Build::header(7).frame(), "sybase_decode_cmd", "Received unknown command for decoding..."},
        {"type 0", Build::header(0).frame(), "sybase_decode_cmd", "Received unknown command for decoding..."},
        // 0xFFFF is the type -1 after widening: no command of ours, so the
        // stream decoder turns it away too.
        {"type 0xFFFF", Build::header(0xFFFF).frame(), "sybase_decode_cmd", "Received unknown command for decoding..."},
    };
    // Whichever layer refuses the frame, the caller gets type, length and body all zero, and the
    // trace names the refusing function.
    for (auto &c : cases) {
        trace_on();
        hvdb_cmd rec = decode(c.frame);
        EXPECT_EQ(rec.type, 0) << c.name;
        EXPECT_EQ(rec.length, 0u) << c.name;
        EXPECT_TRUE(all_zero(&rec.body, sizeof rec.body)) << c.name;
        EXPECT_TRUE(traced(trace_log(), c.name_traced, c.trace)) << c.name << "\n" << trace_log();
    }
}

TEST(FrameDecode, TypeFieldIsSigned) {
    // Two 0xFF bytes read as a signed 16-bit value give -1, which is why the 0xFFFF frame above
    // counts as unknown. The cursor moves on by exactly two bytes.
    unsigned char ff[2] = {0xFF, 0xFF};
    unsigned char *cur = ff;
    EXPECT_EQ(static_cast<int32_t>(decode_int16(&cur)), -1);
    EXPECT_EQ(cur, ff + 2);
}

TEST(FrameDecode, KeepAliveWithInflatedLengthLooksOnlyAtItsEndSignature) {
    // 7 header bytes, 8 filler bytes and the end signature make 16. Byte 7, where an empty
    // keep-alive would end, is set to 0xEB too. The filler itself is not checked, and the header's
    // length of 16 is kept.
    Bytes f = Build::header(100).fill(8, 0x77).frame();  // 16 bytes
    f[7] = 0xEB;
    ASSERT_EQ(f.size(), 16u);
    hvdb_cmd rec = decode(f);
    EXPECT_EQ(rec.type, HVDB_CMD_KEEP_ALIVE);
    EXPECT_EQ(rec.length, 16u);
}

TEST(FrameDecode, PortResponseMovesTheTraceLog) {
    SQ_REQUIRE_SANDBOX();
    char dir[1024] = "/opt/logs";
    // 7 header bytes, 4 for the port, the whole 1024-byte directory field and the end signature
    // give 1036. Decoding the frame also points gLogPath at zududav.log inside that directory.
    Bytes f = Build::header(102).be32(8400).raw(dir, sizeof dir).frame();
    ASSERT_EQ(f.size(), 1036u);
    hvdb_cmd rec = decode(f);
    EXPECT_EQ(rec.type, HVDB_CMD_DB_MOVER_PORT_RESP);
    EXPECT_EQ(rec.body.port_resp.port, 8400u);
    EXPECT_STREQ(rec.body.port_resp.log_dir, "/opt/logs");
    EXPECT_STREQ(gLogPath, "/opt/logs/zududav.log");
}

TEST(FrameDecode, PortResponseTraceGoesToTheNewDirectory) {
    SQ_REQUIRE_SANDBOX();
    // mkdir must create the directory now, so a leftover directory fails the test instead of
    // hiding where the log went.
    ASSERT_EQ(mkdir("/tmp/moved", 0755), 0);
    char dir[1024] = "/tmp/moved";
    decode(Build::header(102).be32(9).raw(dir, sizeof dir).frame());
    // The decoder's own trace line for this response turns up in the new file, so the log has
    // moved before that line is written.
    EXPECT_TRUE(traced(sqtest::read_file("/tmp/moved/zududav.log"), "decode_cmd", "<= DB_MOVER_PORT_RESP (9 /tmp/moved)"));
}

// gLogPath holds 1023 characters and its NUL. A directory that leaves no room
// for "/zududav.log" keeps the old path rather than logging to a cut one.
TEST(FrameDecode, LogDirectoryTooLongForTheLogPathKeepsTheOldPath) {
    SQ_REQUIRE_SANDBOX();
    struct Case {
        size_t dir_len;  // 1024: the field holds no NUL at all
        bool moves;
    } cases[] = {{1011, true}, {1012, false}, {1023, false}, {1024, false}};
    for (auto c : cases) {
        // Every case starts from the default path, so the move made by the 1011 case does not
        // carry into the next one.
        std::strcpy(gLogPath, SQ_PROTOCOL_LOG_DEFAULT);
        trace_on();
        char dir[1024];
        std::memset(dir, 'd', sizeof dir);
        dir[0] = '/';
        // For 1024 no NUL is placed, so the field is a '/' followed by 1023 'd' bytes, and strnlen
        // below stops at its cap of 1024.
        if (c.dir_len < sizeof dir) dir[c.dir_len] = '\0';
        hvdb_cmd rec = decode(Build::header(102).be32(1).raw(dir, sizeof dir).frame());
        EXPECT_EQ(rec.type, HVDB_CMD_DB_MOVER_PORT_RESP) << c.dir_len;
        EXPECT_EQ(strnlen(rec.body.port_resp.log_dir, 1024), c.dir_len);
        if (c.moves) {
            EXPECT_EQ(std::strlen(gLogPath), 1023u);
            // The first 1011 characters are the directory; the rest is the file name.
            EXPECT_EQ(std::string(gLogPath).substr(1011), "/zududav.log");
        } else {
            EXPECT_STREQ(gLogPath, SQ_PROTOCOL_LOG_DEFAULT) << c.dir_len;
            EXPECT_TRUE(traced(trace_log(), "decode_cmd",
                               "log directory of " + std::to_string(c.dir_len) +
                                   " bytes is too long; the trace log stays at /tmp/zududav.log"))
                << trace_log();
        }
    }
}
