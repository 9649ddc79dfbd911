// The handshake against scripted data movers, good and bad.
#include <sys/stat.h>

#include "peer.h"
#include "sybquenda/log.h"
#include "sybquenda/protocol.h"

using namespace sqtest;

namespace {

Bytes welcome(unsigned char version) { return frame(2, {version}); }
Bytes challenge(const unsigned char (&c)[16]) { return frame(3, Bytes(c, c + 16)); }
Bytes confirm() { return frame(5, {}); }

}  // namespace

TEST(Handshake, AnswersTheChallengeWithTheDigestOfChallengeXorKey) {
    unsigned char c[16];
    hvdb_make_challenge(c);
    SocketPair s;
    Bytes script = welcome(77);  // any WELCOME version is accepted
    for (const Bytes &f : {challenge(c), confirm()}) script.insert(script.end(), f.begin(), f.end());
    ASSERT_TRUE(send_bytes(s.peer, script));

    ASSERT_EQ(hvdb_handshake(s.plugin, 0), 0);

    unsigned char expected[16];
    ASSERT_EQ(hvdb_compute_response(c, expected), 0);
    Bytes sent = drain(s.peer);
    Bytes want{234, 0, 0, 0, 9, 0, 1, 0, 235};  // HELLO, version 0
    Bytes response = frame(4, Bytes(expected, expected + 16));
    want.insert(want.end(), response.begin(), response.end());
    EXPECT_EQ(sent, want) << "exactly two frames: HELLO and AUTH_RESPONSE";
}

TEST(Handshake, FailsAtTheStepWhereTheDataMoverMisbehaves) {
    SQ_REQUIRE_SANDBOX();
    unsigned char c[16] = {};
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
        shutdown(s.peer, SHUT_WR);
        EXPECT_EQ(hvdb_handshake(s.plugin, 0), -1);
        EXPECT_NE(protocol_log().find(k.trace), std::string::npos) << protocol_log();
    }
}

TEST(Handshake, SendFailureIsReported) {
    SQ_REQUIRE_SANDBOX();
    enable_protocol_log();
    SocketPair s;
    s.close_peer();
    EXPECT_EQ(hvdb_handshake(s.plugin, 0), -1);
    EXPECT_NE(protocol_log().find("hvdb_handshake: hvdb_write_all failed"), std::string::npos);
}

TEST(PortQuery, StoresThePortAndMovesTheTraceLog) {
    SQ_REQUIRE_SANDBOX();
    mkdir("/tmp/moverlogs", 0777);
    Bytes body;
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
    EXPECT_STREQ(gLogPath, "/tmp/moverlogs/zududav.log");
    EXPECT_NE(read_file("/tmp/moverlogs/zududav.log").find("hvdb_getmoverport"), std::string::npos);
    Bytes sent = drain(s.peer);
    ASSERT_EQ(sent.size(), 28u);
    EXPECT_EQ(Bytes(sent.end() - 9, sent.end() - 1), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));

    SocketPair t;
    ASSERT_TRUE(send_bytes(t.peer, frame(5, {})));
    port = 42;
    EXPECT_EQ(hvdb_getmoverport(t.plugin, 0, &req, &port), -1);
    EXPECT_EQ(port, 42u) << "the result is untouched on failure";
}
