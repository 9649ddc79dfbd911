// The response digest: the worked examples, every padding length against an
// independent model built from the rounds, and proof that it is not plain MD5.
#include <gtest/gtest.h>

#include <string>

#include "common/alloc.h"
#include "protocol/db_md5.h"
#include "wire_test_util.h"

using namespace wt;

namespace {

std::string digest(const Bytes &in) {
    unsigned char out[16];
    EXPECT_EQ(hvdb_md5_compute(in.data(), static_cast<int32_t>(in.size()), out), 0);
    return hex(out, 16);
}

std::string digest_in_pieces(const Bytes &in, size_t first, size_t step) {
    hvdb_md5_ctx *ctx = hvdb_md5_init();
    size_t pos = std::min(first, in.size());
    hvdb_md5_update(ctx, in.data(), static_cast<int32_t>(pos));
    while (pos < in.size()) {
        size_t n = std::min(step, in.size() - pos);
        hvdb_md5_update(ctx, in.data() + pos, static_cast<int32_t>(n));
        pos += n;
    }
    hvdb_md5_pad(ctx);
    EXPECT_EQ(ctx->total, 0u);
    EXPECT_EQ(ctx->fill, 0);
    unsigned char out[16];
    hvdb_md5_get(ctx, out);
    hvdb_md5_destroy(ctx);
    return hex(out, 16);
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The digest written out from its description, on top of the rounds alone:
// pad with 0x80 and zeros to 56 mod 64, length field = 8 x (message + pad
// bytes) least significant byte first, message words read big-endian, result
// words written big-endian. With `rfc` set, the same steps as RFC 1321
// (message length, little-endian words) instead.
std::string model(const Bytes &msg, bool rfc) {
    Bytes m = msg;
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    uint64_t bits = 8 * (rfc ? msg.size() : m.size());
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    hvdb_md5_ctx ctx{};
    const uint32_t init[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::memcpy(ctx.state, init, sizeof init);
    for (size_t blk = 0; blk < m.size(); blk += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            const unsigned char *p = &m[blk + 4 * i];
            w[i] = rfc ? (p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24)
                       : (uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]);
        }
        block_transform(&ctx, w);
    }
    unsigned char out[16];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<unsigned char>(rfc ? ctx.state[i] >> (8 * j) : ctx.state[i] >> (24 - 8 * j));
    return hex(out, 16);
}

Bytes counting(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i);
    return b;
}

}  // namespace

TEST(Digest, WorkedExamplesOneShotAndInPieces) {
    struct Case {
        const char *name;
        Bytes in;
        const char *want;
    } cases[] = {
        {"empty", {}, "b629e188df691e1a031f1a5e63d8a99c"},
        {"abc", text("abc"), "69416e23bd22834e6a69d514bd82fdcb"},
        {"16 zeros", Bytes(16, 0), "28e01705cabea137279a5a3a5978f861"},
        {"00..0F", counting(16), "4e9d84322ae3e91ccc2bc65882816e74"},
        {"55 a", Bytes(55, 'a'), "e224862c24782be6be33b29b5965f306"},
        {"56 a", Bytes(56, 'a'), "3574e036582f3cb4fc6185b31b6a0259"},
        {"64 a", Bytes(64, 'a'), "d33c7039f6e4859a41599c67ff5b5af1"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(digest(c.in), c.want) << c.name;
        EXPECT_EQ(digest_in_pieces(c.in, 1, 1000), c.want) << c.name << " (1 byte, then the rest)";
        EXPECT_EQ(digest_in_pieces(c.in, 0, 7), c.want) << c.name << " (7-byte pieces)";
        EXPECT_EQ(model(c.in, false), c.want) << c.name << " (model)";
    }
}

// 55 bytes need one last block, 56 to 63 two, 64 a full block in the update
// and one more after it, 65 a block and a remainder: every length around the
// block edges agrees with the model, however the bytes arrive.
TEST(Digest, EveryPaddingLengthAgreesWithTheModel) {
    for (size_t n = 0; n <= 200; ++n) {
        Bytes in(n, 'a');
        std::string want = model(in, false);
        EXPECT_EQ(digest(in), want) << n;
        EXPECT_EQ(digest_in_pieces(in, 1, 63), want) << n;
    }
    EXPECT_NE(digest(Bytes(63, 'a')), digest(Bytes(64, 'a')));
    EXPECT_NE(digest(Bytes(65, 'a')), digest(Bytes(64, 'a')));
}

TEST(Digest, IsNotRfc1321Md5ButSharesItsRounds) {
    EXPECT_NE(digest(text("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // The rounds are RFC 1321's: fed the RFC's byte orders and length they
    // give the RFC's digests.
    EXPECT_EQ(model(text("abc"), true), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(model({}, true), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(model(text("message digest"), true), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Digest, OutputIntoTheInputsOwnBytes) {
    Bytes in = counting(16);
    unsigned char apart[16];
    ASSERT_EQ(hvdb_md5_compute(in.data(), 16, apart), 0);
    ASSERT_EQ(hvdb_md5_compute(in.data(), 16, in.data()), 0);
    EXPECT_EQ(hex(in), hex(apart, 16));
    EXPECT_EQ(hex(in), "4e9d84322ae3e91ccc2bc65882816e74");
}

TEST(Digest, MissingContextWritesZerosOrNothing) {
    unsigned char out[16];
    std::memset(out, 0xAA, sizeof out);
    hvdb_md5_get(nullptr, out);
    EXPECT_TRUE(all_zero(out, 16));
    hvdb_md5_update(nullptr, "abc", 3);
    hvdb_md5_pad(nullptr);
    hvdb_md5_destroy(nullptr);

    // A count of 0 or less adds nothing.
    hvdb_md5_ctx *ctx = hvdb_md5_init();
    hvdb_md5_update(ctx, "abc", -3);
    hvdb_md5_update(ctx, "abc", 0);
    EXPECT_EQ(ctx->total, 0u);
    hvdb_md5_destroy(ctx);
}

TEST(Digest, ContextAllocationFailureLeavesTheOutputAlone) {
    unsigned char out[16];
    std::memset(out, 0xAA, sizeof out);
    sq::alloc_faults().fail_at = 1;
    EXPECT_EQ(hvdb_md5_compute("abc", 3, out), -1);
    EXPECT_EQ(hex(out, 16), std::string(32, 'a'));

    unsigned char challenge[16] = {};
    sq::alloc_faults().fail_at = 1;
    EXPECT_EQ(hvdb_compute_response(challenge, out), -1);
    EXPECT_EQ(hex(out, 16), std::string(32, 'a'));
    EXPECT_EQ(hvdb_md5_compute("abc", 3, out), 0);  // the next allocation succeeds
}

TEST(Digest, ResponseIsTheDigestOfChallengeXorKey) {
    EXPECT_EQ(hex(secret, 16), "3d9a0f62c4e1578ba2d06e39f1c4b75e");
    Bytes zero(16, 0), key(secret, secret + 16);
    unsigned char out[16];
    ASSERT_EQ(hvdb_compute_response(zero.data(), out), 0);
    EXPECT_EQ(hex(out, 16), digest(key));

    Bytes challenge = counting(16), mixed(16);
    for (int i = 0; i < 16; ++i) mixed[i] = challenge[i] ^ secret[i];
    ASSERT_EQ(hvdb_compute_response(challenge.data(), out), 0);
    EXPECT_EQ(hex(out, 16), digest(mixed));
    EXPECT_NE(hex(out, 16), digest(challenge));
}

TEST(Digest, WordReversalAndRotation) {
    uint32_t w[2] = {0x01020304u, 0xA1B2C3D4u};
    correctLittleEndian(w, 2);
    EXPECT_EQ(w[0], 0x04030201u);
    EXPECT_EQ(w[1], 0xD4C3B2A1u);
    EXPECT_EQ(rotlFixed(0x80000001u, 1), 0x00000003u);
    EXPECT_EQ(rotlFixed(0x12345678u, 0), 0x12345678u);
    EXPECT_DEATH(rotlFixed(1, 32), "y<sizeof\\(x\\)\\*8");
}
