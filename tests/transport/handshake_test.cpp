// The handshake against scripted data movers, good and bad.
#include <sys/stat.h>

#include "peer.h"
#include "sybquenda/log.h"
#include "sybquenda/protocol.h"

using namespace sqtest;

namespace {

// Each helper wraps its body with frame() from peer.h, which writes start byte 234, a big-endian
// u32 holding the whole frame's length (body + 8), a u16 type, the body and end byte 235; these
// three build type 2, 3 and 5 frames.
Bytes welcome(unsigned char version) { return frame(2, {version}); }
Bytes challenge(const unsigned char (&c)[16]) { return frame(3, Bytes(c, c + 16)); }
Bytes confirm() { return frame(5, {}); }

}  // namespace

// Challenges and the responses a data mover expects, from the independent
// model in tests/protocol/digest_model.py (not from the library's digest).
// A challenge equal to the key makes the digest's input 16 zero bytes,
// whose digest is one of the published worked examples.
TEST(Handshake, AnswersKnownChallengesWithKnownResponses) {
    struct Vector {
        const char *name;
        unsigned char challenge[16];
        unsigned char response[16];
    } vectors[] = {
        {"zeros",
         {0},
         {0x2f, 0xa4, 0x5f, 0xa1, 0x1b, 0xc9, 0x2e, 0x8c, 0x45, 0xe9, 0x0d, 0xb5, 0xae, 0xc4, 0xf9, 0x03}},
        {"all ones",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         {0xfd, 0x3c, 0xdb, 0xee, 0x0c, 0xe0, 0xb9, 0x27, 0x7c, 0x43, 0x49, 0x9c, 0xe1, 0xb6, 0xad, 0xb0}},
        {"00 01 .. 0F",
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f},
         {0x93, 0x87, 0x29, 0x91, 0x30, 0xea, 0x70, 0xbe, 0x5c, 0x63, 0x57, 0x71, 0x28, 0x42, 0x65, 0xcc}},
        {"the key itself",
         {0x3d, 0x9a, 0x0f, 0x62, 0xc4, 0xe1, 0x57, 0x8b, 0xa2, 0xd0, 0x6e, 0x39, 0xf1, 0xc4, 0xb7, 0x5e},
         {0x28, 0xe0, 0x17, 0x05, 0xca, 0xbe, 0xa1, 0x37, 0x27, 0x9a, 0x5a, 0x3a, 0x59, 0x78, 0xf8, 0x61}},
        {"05 16 27 ..",
         {0x05, 0x16, 0x27, 0x38, 0x49, 0x5a, 0x6b, 0x7c, 0x8d, 0x9e, 0xaf, 0xc0, 0xd1, 0xe2, 0xf3, 0x04},
         {0x4b, 0x37, 0xbd, 0x40, 0xe6, 0xef, 0xac, 0xd6, 0x11, 0x9d, 0xc8, 0xea, 0xf9, 0x69, 0xa5, 0x87}},
    };
    // Each vector gets its own socket pair, so bytes left over from one vector cannot reach the
    // next.
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.name);
        SocketPair s;
        // The whole script is queued before the call, because hvdb_handshake runs on this thread
        // and reads each answer only when it needs it; the socket buffer easily holds these three
        // small frames.
        Bytes script = welcome(77);  // any WELCOME version is accepted
        for (const Bytes &f : {challenge(v.challenge), confirm()}) script.insert(script.end(), f.begin(), f.end());
        ASSERT_TRUE(send_bytes(s.peer, script));

        ASSERT_EQ(hvdb_handshake(s.plugin, 0), 0);

        // A 9-byte frame: length 9, type 1, one body byte 0. What the plug-in sent is read only
        // after the handshake has returned.
        Bytes want{234, 0, 0, 0, 9, 0, 1, 0, 235};  // HELLO, version 0
        // The reply is a type 4 frame around the 16 expected response bytes, 24 bytes in all,
        // which must follow HELLO directly.
        Bytes response = frame(4, Bytes(v.response, v.response + 16));
        want.insert(want.end(), response.begin(), response.end());
        EXPECT_EQ(drain(s.peer), want) << "exactly two frames: HELLO and AUTH_RESPONSE";
    }
}

TEST(Handshake, FailsAtTheStepWhereTheDataMoverMisbehaves) {
    // The challenge's content does not matter here; only the step at which the script breaks off
    // does.
    unsigned char c[16] = {};
    // trace is a fragment that must appear in the captured protocol log. An empty answers list
    // means the peer sends nothing before closing its write side.
    struct Case {
        const char *name;
        std::vector<Bytes> answers;
        const char *trace;
    } cases[] = {
        {"challenge instead of welcome", {challenge(c)}, "Didn't get expected WELCOME command."},
        {"closed before welcome", {}, "Didn't get expected WELCOME command."},
        {"welcome twice", {welcome(0), welcome(0)}, "Didn't get expected AUTH_CHALLENGE command."},
        {"keep-alive instead of challenge", {welcome(0), frame(100, {})},
         "Didn't get expected AUTH_CHALLENGE command."},
        {"closed instead of confirming", {welcome(0), challenge(c)}, "Didn't get expected AUTH_CONFIRM command."},
        {"bad end signature on confirm", {welcome(0), challenge(c), Bytes{234, 0, 0, 0, 8, 0, 5, 0}},
         "Didn't get expected AUTH_CONFIRM command."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        enable_protocol_log();
        SocketPair s;
        for (const Bytes &a : k.answers) ASSERT_TRUE(send_bytes(s.peer, a));
        // Closing the write side lets the plug-in see end of stream once the scripted answers run
        // out, so the closed cases fail at once instead of after the 10 s socket timeout.
        shutdown(s.peer, SHUT_WR);
        EXPECT_EQ(hvdb_handshake(s.plugin, 0), -1);
        // The whole log is printed on failure, to show which step actually failed.
        EXPECT_NE(protocol_log().find(k.trace), std::string::npos) << protocol_log();
    }
}

TEST(Handshake, SendFailureIsReported) {
    enable_protocol_log();
    SocketPair s;
    // With the peer gone before the call, the first write, HELLO, fails, so the handshake stops
    // before reading anything.
    s.close_peer();
    EXPECT_EQ(hvdb_handshake(s.plugin, 0), -1);
    EXPECT_NE(protocol_log().find("hvdb_handshake: hvdb_write_all failed"), std::string::npos);
}

TEST(PortQuery, StoresThePortAndMovesTheTraceLog) {
    SQ_REQUIRE_SANDBOX();
    // The return value is ignored, so a directory that already exists is fine.
    mkdir("/tmp/moverlogs", 0777);
    Bytes body;
    // The answer body is the port as a big-endian u32, then a 1024-byte zero-padded field with the
    // directory name; sizeof d - 1 leaves out the terminator, which the padding supplies.
    put_be32(body, 9123);
    Bytes dir(1024, 0);
    const char d[] = "/tmp/moverlogs";
    std::memcpy(dir.data(), d, sizeof d - 1);
    body.insert(body.end(), dir.begin(), dir.end());
    SocketPair s;
    ASSERT_TRUE(send_bytes(s.peer, frame(102, body)));
    hvdb_port_req req{1, 2, 3, 1};
    uint32_t port = 0;
    ASSERT_EQ(hvdb_getmoverport(s.plugin, 0, &req, &port), 0);
    EXPECT_EQ(port, 9123u);
    // The trace log path is moved into the directory named in the answer, and the file there must
    // already hold this call's own trace line.
    EXPECT_STREQ(gLogPath, "/tmp/moverlogs/zududav.log");
    EXPECT_NE(read_file("/tmp/moverlogs/zududav.log").find("hvdb_getmoverport"), std::string::npos);
    Bytes sent = drain(s.peer);
    // 28 bytes is the 8-byte frame wrapper around a 20-byte request body; the check covers the
    // body's last eight bytes, the ones just before the end byte.
    ASSERT_EQ(sent.size(), 28u);
    EXPECT_EQ(Bytes(sent.end() - 9, sent.end() - 1), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

    // A fresh pair whose answer is a type 5 frame instead of the port answer. port is preset to
    // 42, so any write to it on the failure path shows.
    SocketPair t;
    ASSERT_TRUE(send_bytes(t.peer, frame(5, {})));
    port = 42;
    EXPECT_EQ(hvdb_getmoverport(t.plugin, 0, &req, &port), -1);
    EXPECT_EQ(port, 42u) << "the result is untouched on failure";
}
