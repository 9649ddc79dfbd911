// The mover's half of the stream codec, checked against the library's half:
// requests the library encodes must decode to what was sent, responses the
// mover encodes must decode (with the library's decode_cmd) to what was
// meant, and no frame whose length disagrees with its body gets through.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "harness.h"
#include "peer_codec.h"

namespace {

// EXPECT_GT records a failed encode but still returns, with an empty frame, so the caller's checks
// fail rather than crash.
std::vector<unsigned char> encode(const hvdb_cmd &cmd, std::size_t room) {
    std::vector<unsigned char> frame(room);
    int32_t len = encode_cmd(frame.data(), &cmd);
    EXPECT_GT(len, 0);
    frame.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
    return frame;
}

// Concatenates the scatter-gather pieces a ResponseFrame produces into the contiguous bytes the
// peer would receive.
std::vector<unsigned char> flatten(std::span<const iovec> parts) {
    std::vector<unsigned char> out;
    for (const iovec &p : parts) {
        auto *b = static_cast<const unsigned char *>(p.iov_base);
        out.insert(out.end(), b, b + p.iov_len);
    }
    return out;
}

// The same frame with its length changed to `length`: cut short, or padded
// with zero bytes before the end signature. Each copy is its own heap block
// of exactly that size, so a read past it is an address-sanitizer error.
std::vector<unsigned char> reframed(const std::vector<unsigned char> &frame, std::size_t length) {
    // Keeps the first min(length, size) - 1 bytes, dropping the end signature or cutting short,
    // then zero-pads to length - 1 and appends the end signature. From a 100-byte frame, length 98
    // keeps 97 bytes and length 102 keeps 99 plus two zeros. length must be at least 1.
    std::vector<unsigned char> out(frame.begin(), frame.begin() + static_cast<long>(std::min(length, frame.size()) - 1));
    out.resize(length - 1, 0);
    out.push_back(HVDB_CMD_END_SIG);
    // The length field is big-endian in bytes 1..4, so the header always agrees with the new size
    // and only the body mismatches.
    out[1] = static_cast<unsigned char>(length >> 24);
    out[2] = static_cast<unsigned char>(length >> 16);
    out[3] = static_cast<unsigned char>(length >> 8);
    out[4] = static_cast<unsigned char>(length);
    return std::vector<unsigned char>(out.begin(), out.end());  // exactly `length` bytes of heap
}

// Encodes an open request with the library and checks the mover's decoder recovers each field.
// Values not set here come from Dump::request's defaults.
TEST(PeerCodec, OpenRequestFromTheLibraryDecodesToWhatWasSent) {
    mvtest::Dump dump;
    dump.stripes = 3;
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_OPEN;
    cmd.body.open_req = dump.request(2, 1);
    std::snprintf(cmd.body.open_req.err.msgtext, SYB_MSGTEXT_LEN, "host says hello");
    // msglen is set by hand to the 15 characters of the text, since snprintf does not fill it.
    cmd.body.open_req.err.msglen = 15;
    auto frame = encode(cmd, 4096);

    qm::OpenRequest req;
    std::string why;
    ASSERT_TRUE(qm::decode_open(frame, req, why)) << why;
    EXPECT_EQ(req.stripe, 2u);
    EXPECT_EQ(req.mode, 1u);
    EXPECT_EQ(req.stripe_count, 3u);
    EXPECT_EQ(req.dump_type, 1u);
    EXPECT_EQ(req.options, 3u);
    EXPECT_EQ(req.server, "SYB1");
    EXPECT_EQ(req.backup_server, "SYB1_BS");
    EXPECT_EQ(req.database, "pubs2");
    EXPECT_EQ(req.days, 45000u);
    EXPECT_EQ(req.time, 1234567u);
    ASSERT_EQ(req.args.size(), 3u);
    EXPECT_EQ(req.args[1], "-hn localhost -s 8400 -j 101");
    EXPECT_EQ(req.values, (std::vector<std::uint32_t>{1000, 2000, 3000}));
    EXPECT_EQ(req.min_io, 2048u);
    EXPECT_EQ(req.max_io, 65536u);
    EXPECT_EQ(req.message.length, 15u);
    EXPECT_EQ(req.message.text, "host says hello");
}

// For each request, value means the block size for a write or read, and the close mode for a
// close. A zero-size write checks that an empty body decodes.
TEST(PeerCodec, StreamRequestsFromTheLibraryDecodeToWhatWasSent) {
    std::vector<unsigned char> block = mvtest::stripe_bytes(0, 5000);
    struct Case {
        int type;
        std::uint32_t value;
    } cases[] = {{HVDB_CMD_SYBASE_WRITE, 5000}, {HVDB_CMD_SYBASE_WRITE, 0}, {HVDB_CMD_SYBASE_READ, 65536},
                 {HVDB_CMD_SYBASE_CLOSE, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        hvdb_cmd cmd{};
        cmd.type = c.type;
        if (c.type == HVDB_CMD_SYBASE_WRITE) {
            cmd.body.write_req = {77, c.value, block.data(), {}};
        } else if (c.type == HVDB_CMD_SYBASE_READ) {
            cmd.body.read_req = {77, c.value, {}};
        } else {
            cmd.body.close_req = {77, static_cast<int32_t>(c.value), {}};
        }
        // Room for the 5000-byte block plus the fixed fields.
        auto frame = encode(cmd, block.size() + 4096);
        qm::StreamRequest req;
        std::string why;
        ASSERT_TRUE(qm::decode_stream_request(frame, c.type, req, why)) << why;
        EXPECT_EQ(req.handle, 77u);
        EXPECT_EQ(req.value, c.value);
        if (c.type == HVDB_CMD_SYBASE_WRITE) {
            ASSERT_EQ(req.data.size(), c.value);
            EXPECT_EQ(0, std::memcmp(req.data.data(), block.data(), c.value));
        } else {
            EXPECT_TRUE(req.data.empty());
        }
    }
}

// Every length but the right one is refused, for every request type: this
// is what keeps a hostile size or stripe count from walking off the frame.
TEST(PeerCodec, RequestsWhoseBodyDoesNotFillTheFrameExactlyAreRefused) {
    mvtest::Dump dump;
    dump.stripes = 2;
    std::vector<unsigned char> block(300, 0xAB);
    std::vector<std::pair<int, std::vector<unsigned char>>> frames;
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_OPEN;
    cmd.body.open_req = dump.request(0, 1);
    frames.emplace_back(cmd.type, encode(cmd, 4096));
    cmd = {};
    cmd.type = HVDB_CMD_SYBASE_WRITE;
    cmd.body.write_req = {1, 300, block.data(), {}};
    frames.emplace_back(cmd.type, encode(cmd, 4096));
    cmd = {};
    cmd.type = HVDB_CMD_SYBASE_READ;
    cmd.body.read_req = {1, 300, {}};
    frames.emplace_back(cmd.type, encode(cmd, 4096));

    for (auto &[type, frame] : frames) {
        // Tries every length from 8, a bare header plus end signature, up to 3 bytes past the real
        // size. Each cut-short and each over-padded frame must be refused with a reason.
        for (std::size_t len = 8; len <= frame.size() + 3; ++len) {
            if (len == frame.size()) continue;
            auto bad = reframed(frame, len);
            std::string why;
            bool ok = true;
            if (type == HVDB_CMD_SYBASE_OPEN) {
                qm::OpenRequest req;
                ok = qm::decode_open(bad, req, why);
            } else {
                qm::StreamRequest req;
                ok = qm::decode_stream_request(bad, type, req, why);
            }
            EXPECT_FALSE(ok) << "type " << type << " length " << len;
            EXPECT_FALSE(why.empty());
        }
    }
}

// The count is set to its maximum in a frame of correct length, so only a check on the count
// itself can refuse it.
TEST(PeerCodec, HugeStripeCountIsRefusedBeforeAnythingIsReserved) {
    mvtest::Dump dump;
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_OPEN;
    cmd.body.open_req = dump.request(0, 1);
    auto frame = encode(cmd, 4096);
    // The stripe count sits after the 7-byte header, stripe and mode.
    frame[15] = frame[16] = frame[17] = frame[18] = 0xFF;
    qm::OpenRequest req;
    std::string why;
    EXPECT_FALSE(qm::decode_open(frame, req, why));
    // The reason must quote the count, 0xFFFFFFFF read as 4294967295.
    EXPECT_NE(why.find("4294967295"), std::string::npos) << why;
}

// One ResponseFrame is reused for every type, with a 900-character message built once before the
// real message. This checks that build leaves no trace of an earlier, longer text.
TEST(PeerCodec, ResponsesDecodeWithTheLibraryCodec) {
    std::vector<unsigned char> data = mvtest::stripe_bytes(1, 3000);
    const int types[] = {HVDB_CMD_SYBASE_OPEN_RESP, HVDB_CMD_SYBASE_READ_RESP, HVDB_CMD_SYBASE_WRITE_RESP,
                         HVDB_CMD_SYBASE_CLOSE_RESP};
    qm::ResponseFrame response;
    // A long message first, then a short one: nothing of the first may remain.
    response.message("%s", std::string(900, 'x').c_str());
    response.build(HVDB_CMD_SYBASE_WRITE_RESP, 0);
    response.message("Quenda: stripe %d stored", 4);
    for (int type : types) {
        SCOPED_TRACE(type);
        auto frame = flatten(response.build(type, 4242, data));
        // Responses have a fixed size: 1040 bytes, or 1044 plus the data for a read response, i.e.
        // 4044 here.
        ASSERT_EQ(frame.size(), (type == HVDB_CMD_SYBASE_READ_RESP ? 1044u + data.size() : 1040u));
        hvdb_cmd got = decode_cmd(frame.data());
        ASSERT_EQ(got.type, type);
        EXPECT_EQ(got.length, frame.size());
        const syb_error_t *err = nullptr;
        switch (type) {
        case HVDB_CMD_SYBASE_OPEN_RESP:
            EXPECT_EQ(got.body.open_resp.retval, 4242u);
            err = &got.body.open_resp.err;
            break;
        case HVDB_CMD_SYBASE_READ_RESP:
            EXPECT_EQ(got.body.read_resp.retval, 4242u);
            ASSERT_EQ(got.body.read_resp.size, data.size());
            EXPECT_EQ(0, std::memcmp(got.body.read_resp.data, data.data(), data.size()));
            err = &got.body.read_resp.err;
            break;
        case HVDB_CMD_SYBASE_WRITE_RESP:
            EXPECT_EQ(got.body.write_resp.retval, 4242u);
            err = &got.body.write_resp.err;
            break;
        default:
            EXPECT_EQ(got.body.close_resp.retval, 4242u);
            err = &got.body.close_resp.err;
        }
        // 23 is the length of "Quenda: stripe 4 stored".
        EXPECT_EQ(err->msglen, 23);
        EXPECT_STREQ(err->msgtext, "Quenda: stripe 4 stored");
        // Every byte after the message up to SYB_MSGTEXT_LEN must be zero, which shows none of the
        // 900 'x's from the first build leaked in.
        for (std::size_t i = 23; i < SYB_MSGTEXT_LEN; ++i) ASSERT_EQ(err->msgtext[i], 0) << i;
    }
}

}  // namespace
