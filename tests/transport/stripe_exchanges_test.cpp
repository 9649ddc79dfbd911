// The per-stripe exchanges: request bytes, answers, buffer growth and limits.
#include <thread>

#include "peer.h"
#include "sybquenda/log.h"
#include "sybquenda/protocol.h"

using namespace sqtest;

namespace {

// Encodes cmd with the library's codec into room bytes and trims to the returned length; a zero or
// negative return gives an empty vector, which fails any comparison with real traffic.
Bytes encoded(const hvdb_cmd &cmd, size_t room) {
    Bytes out(room);
    int32_t n = encode_cmd(out.data(), &cmd);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Builds a message record from text and its length, used here as the host's message in a write
// request.
syb_error_t message(const char *text) {
    syb_error_t e{};
    e.msglen = static_cast<int64_t>(std::strlen(text));
    std::strcpy(e.msgtext, text);
    return e;
}

}  // namespace

TEST(StripeExchanges, WriteSendsTheCodecsExactBytesAndGrowsTheBufferOnce) {
    Bytes data(65536);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31);
    SocketPair s;
    // Both answers are queued before the first call; each write consumes one.
    ASSERT_TRUE(send_bytes(s.peer, simple_response(205, 7, "wrote")));
    ASSERT_TRUE(send_bytes(s.peer, simple_response(205, 8, "")));

    syb_write_req req{};
    req.handle = 0x1234;
    req.size = 65536;
    req.data = data.data();
    req.err = message("host says hi");
    syb_write_resp resp{};
    Bytes sent;
    // The 65536-byte request exceeds the socket buffer, so a reader collects the plug-in's bytes
    // concurrently; its target is both data blocks plus 1044 bytes per request, and it stops early
    // on close or timeout.
    std::thread reader([&] {
        while (sent.size() < 65536 + 1044 + 1000 + 1044) {
            unsigned char buf[65536];
            ssize_t n = recv(s.peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            sent.insert(sent.end(), buf, buf + n);
        }
    });
    ASSERT_EQ(hvdb_syb_write(s.plugin, 0, &req, &resp), 0);
    EXPECT_EQ(resp.retval, 7u);
    EXPECT_STREQ(resp.err.msgtext, "wrote");
    // 69632 is the 65536-byte block plus 4096.
    EXPECT_EQ(sybQuendaBufferSize, 69632u);
    unsigned char *buffer = sybQuendaBuffer;

    // Same request with size 1000, so only the first 1000 bytes are sent; that fits in the grown
    // buffer, which must be reused.
    syb_write_req small = req;
    small.size = 1000;
    ASSERT_EQ(hvdb_syb_write(s.plugin, 0, &small, &resp), 0);
    EXPECT_EQ(resp.retval, 8u);
    EXPECT_EQ(sybQuendaBuffer, buffer) << "a smaller write must not reallocate";
    EXPECT_EQ(sybQuendaBufferSize, 69632u);
    reader.join();

    // The expected wire bytes are the codec's encodings of both requests back to back; 70000 bytes
    // of room holds the larger one.
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_WRITE;
    cmd.body.write_req = req;
    Bytes want = encoded(cmd, 70000);
    cmd.body.write_req = small;
    Bytes second = encoded(cmd, 70000);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(sent, want);
}

TEST(StripeExchanges, ReadHandsBackTheDataInPlace) {
    SocketPair s;
    Bytes data{1, 2, 3, 4, 5};
    ASSERT_TRUE(send_bytes(s.peer, read_response(3, data, "read ok")));
    syb_read_req req{};
    req.handle = 9;
    req.size = 5;
    syb_read_resp resp{};
    ASSERT_EQ(hvdb_syb_read(s.plugin, 0, &req, &resp), 0);
    EXPECT_EQ(resp.retval, 3u);
    ASSERT_EQ(resp.size, 5u);
    // The data pointer must lie inside the shared transfer buffer, so the data was handed back
    // without a copy.
    EXPECT_GE(resp.data, sybQuendaBuffer);
    EXPECT_LT(resp.data, sybQuendaBuffer + sybQuendaBufferSize);
    EXPECT_EQ(Bytes(resp.data, resp.data + 5), data);
    EXPECT_STREQ(resp.err.msgtext, "read ok");

    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_READ;
    cmd.body.read_req = req;
    // The request on the wire must equal the codec's encoding of the same request.
    EXPECT_EQ(drain(s.peer), encoded(cmd, 4096));
}

TEST(StripeExchanges, WrongAnswersFailWithoutTouchingTheResponse) {
    struct Case {
        const char *name;
        int op;  // 0 open, 1 write, 2 read, 3 close
        Bytes answer;
        const char *trace;
    } cases[] = {
        {"write answered by read response", 1, read_response(0, {}, ""),
         "Didn't get expected SYBASE_WRITE_RESP command."},
        {"read answered by keep-alive", 2, frame(100, {}), "Didn't get expected SYBASE_READ_RESP command."},
        {"open answered by close response", 0, simple_response(207, 0, ""),
         "Didn't get expected SYBASE_OPEN_RESP command."},
        {"close with bad end signature", 3,
         [] { Bytes b = simple_response(207, 0, ""); b.back() = 0; return b; }(),
         "Didn't get expected SYBASE_CLOSE_RESP command."},
        {"peer closed", 1, {}, "Didn't get expected SYBASE_WRITE_RESP command."},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        enable_protocol_log();
        SocketPair s;
        ASSERT_TRUE(send_bytes(s.peer, k.answer));
        // The write side is closed so the "peer closed" case, whose answer is empty and sends
        // nothing, fails on end of stream instead of waiting out the timeout.
        shutdown(s.peer, SHUT_WR);
        unsigned char data[16] = {};
        int rc = 0;
        syb_open_resp open_resp{};
        // Each response is preset to 99, so a failing exchange that writes into its response is
        // caught.
        open_resp.retval = 99;
        syb_write_resp write_resp{};
        write_resp.retval = 99;
        syb_read_resp read_resp{};
        read_resp.retval = 99;
        syb_close_resp close_resp{};
        close_resp.retval = 99;
        switch (k.op) {
            case 0: {
                syb_open_req r{};
                rc = hvdb_syb_open(s.plugin, 0, &r, &open_resp);
                EXPECT_EQ(open_resp.retval, 99u);
                break;
            }
            case 1: {
                syb_write_req r{};
                r.size = sizeof data;
                r.data = data;
                rc = hvdb_syb_write(s.plugin, 0, &r, &write_resp);
                EXPECT_EQ(write_resp.retval, 99u);
                break;
            }
            case 2: {
                syb_read_req r{};
                r.size = 16;
                rc = hvdb_syb_read(s.plugin, 0, &r, &read_resp);
                EXPECT_EQ(read_resp.retval, 99u);
                break;
            }
            default: {
                syb_close_req r{};
                rc = hvdb_syb_close(s.plugin, 0, &r, &close_resp);
                EXPECT_EQ(close_resp.retval, 99u);
            }
        }
        EXPECT_EQ(rc, -1);
        EXPECT_NE(protocol_log().find(k.trace), std::string::npos) << protocol_log();
    }
}

TEST(StripeExchanges, OpenAndCloseTraceTheAnswer) {
    enable_protocol_log();
    SocketPair s;
    ASSERT_TRUE(send_bytes(s.peer, simple_response(201, 0xABCDEF01u, "opened")));
    ASSERT_TRUE(send_bytes(s.peer, simple_response(207, 5, "closed!")));
    syb_open_req open{};
    syb_open_resp open_resp{};
    ASSERT_EQ(hvdb_syb_open(s.plugin, 0, &open, &open_resp), 0);
    EXPECT_EQ(open_resp.retval, 0xABCDEF01u);
    syb_close_req close{};
    syb_close_resp close_resp{};
    ASSERT_EQ(hvdb_syb_close(s.plugin, 0, &close, &close_resp), 0);
    std::string log = protocol_log();
    // 0xABCDEF01 is logged as the unsigned decimal 2882400001, and msglen is the text length: 6
    // for "opened", 7 for "closed!".
    EXPECT_NE(log.find("Got the SYBASE_OPEN_RESP command, retval=2882400001, msglen=6"), std::string::npos) << log;
    EXPECT_NE(log.find("Got the SYBASE_CLOSE_RESP command, retval=5, msglen=7"), std::string::npos) << log;
}

TEST(StripeExchanges, OpenRequestsLargerThanTheUsualBufferAreSentWhole) {
    // 60 stripes with 100-character argument strings need about 7.7 KiB.
    std::vector<std::string> args(60, std::string(100, 'a'));
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    syb_open_req req{};
    req.info.stripe_count = static_cast<int64_t>(args.size());
    req.info.stripe_args = argv.data();
    SocketPair s;
    ASSERT_TRUE(send_bytes(s.peer, simple_response(201, 1, "")));
    syb_open_resp resp{};
    ASSERT_EQ(hvdb_syb_open(s.plugin, 0, &req, &resp), 0);
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_OPEN;
    cmd.body.open_req = req;
    Bytes want = encoded(cmd, 16384);
    // Each 100-character argument adds 8 + 101 = 109 bytes, so 60 of them add 6540 to a fixed
    // 1222, 7762 bytes in all.
    EXPECT_EQ(want.size(), 1222u + 60 * (8 + 101));
    EXPECT_EQ(drain(s.peer), want);
}

TEST(StripeExchanges, RequestsBeyondTheFrameLimitAreRefusedBeforeSending) {
    enable_protocol_log();
    SocketPair s;
    // An open whose argument strings alone exceed the frame limit.
    std::string huge(600000, 'x');
    // Two 600000-character arguments give 1.2 million bytes of strings, so the open must fail
    // before anything is written.
    char *argv[2] = {huge.data(), huge.data()};
    syb_open_req open{};
    open.info.stripe_count = 2;
    open.info.stripe_args = argv;
    syb_open_resp open_resp{};
    EXPECT_EQ(hvdb_syb_open(s.plugin, 0, &open, &open_resp), -1);

    // A block too large for any frame the data mover accepts.
    Bytes data(HVDB_MAX_FRAME);
    syb_write_req write{};
    write.size = static_cast<uint32_t>(data.size());
    write.data = data.data();
    syb_write_resp write_resp{};
    EXPECT_EQ(hvdb_syb_write(s.plugin, 0, &write, &write_resp), -1);
    // Both refusals happen before any write, so the peer receives nothing at all.
    EXPECT_TRUE(drain(s.peer).empty()) << "nothing may reach the wire";
    EXPECT_NE(protocol_log().find("exceeds the frame limit"), std::string::npos);
}
