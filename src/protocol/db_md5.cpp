// The handshake's response digest: MD5's rounds, constants and padding, with
// three differences the data mover reproduces (and so must we): message
// words are read big-endian, the length field counts the pad bytes too, and
// the result words are written big-endian.
#include "protocol/db_md5.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/alloc.h"
#include "protocol/byte_order.h"

namespace {

constexpr uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// floor(2^32 * |sin(i)|), i = 1..64.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr uint32_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Reorders a copy of a 64-byte block into message words and runs the rounds.
void transform_block(hvdb_md5_ctx *ctx, const unsigned char (&block)[64]) {
    uint32_t words[16];
    std::memcpy(words, block, sizeof words);
    correctLittleEndian(words, 16);
    block_transform(ctx, words);
}

}  // namespace

extern "C" {

uint32_t rotlFixed(uint32_t x, uint32_t y) {
    // A count of 32 or more would be undefined; every caller passes one of
    // the fixed round constants, so this only guards against editing errors.
    // Checked in every build, unlike assert().
    if (!(y < sizeof(x) * 8)) {
        std::fprintf(stderr, "%s:%d: %s: Assertion `y<sizeof(x)*8' failed.\n", __FILE__, __LINE__, __func__);
        std::abort();
    }
    return y == 0 ? x : (x << y) | (x >> (32 - y));
}

void correctLittleEndian(uint32_t *words, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        auto *b = reinterpret_cast<unsigned char *>(&words[i]);
        unsigned char t = b[0];
        b[0] = b[3];
        b[3] = t;
        t = b[1];
        b[1] = b[2];
        b[2] = t;
    }
}

void block_transform(hvdb_md5_ctx *ctx, const uint32_t words[16]) {
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f, g;
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        uint32_t rotated = rotlFixed(a + f + kSine[i] + words[g], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

}  // extern "C"

namespace sq {

hvdb_md5_ctx *md5_init() {
    auto *ctx = static_cast<hvdb_md5_ctx *>(mem_calloc(1, sizeof(hvdb_md5_ctx)));
    if (ctx != nullptr) std::memcpy(ctx->state, kInitialState, sizeof kInitialState);
    return ctx;
}

void md5_update(hvdb_md5_ctx *ctx, const void *bytes, int32_t count) {
    if (ctx == nullptr || bytes == nullptr || count <= 0) return;
    const auto *in = static_cast<const unsigned char *>(bytes);
    auto left = static_cast<std::size_t>(count);
    while (left > 0) {
        std::size_t take = 64 - static_cast<std::size_t>(ctx->fill);
        if (take > left) take = left;
        std::memcpy(ctx->block + ctx->fill, in, take);
        ctx->fill += static_cast<int32_t>(take);
        ctx->total += take;
        in += take;
        left -= take;
        if (ctx->fill == 64) {
            transform_block(ctx, ctx->block);
            ctx->fill = 0;
        }
    }
}

void md5_pad(hvdb_md5_ctx *ctx) {
    if (ctx == nullptr) return;
    unsigned char block[64];
    std::size_t used = static_cast<std::size_t>(ctx->fill);
    std::memcpy(block, ctx->block, used);
    uint64_t count = ctx->total;

    block[used++] = 0x80;
    ++count;
    while (count % 64 != 56) {
        if (used == 64) {
            transform_block(ctx, block);
            used = 0;
        }
        block[used++] = 0;
        ++count;
    }
    // Eight times the bytes of message and padding, not of the message alone.
    wire::store_native64(block + 56, static_cast<int64_t>(count * 8));
    transform_block(ctx, block);
    ctx->total = 0;
    ctx->fill = 0;
}

void md5_get(const hvdb_md5_ctx *ctx, unsigned char out[16]) {
    for (int i = 0; i < 4; ++i) wire::store_be32(out + 4 * i, ctx != nullptr ? ctx->state[i] : 0);
}

void md5_destroy(hvdb_md5_ctx *ctx) { mem_free(ctx); }

// The input is consumed before the output is written, so both may be the
// same bytes.
int md5_digest(const void *bytes, int32_t count, unsigned char out[16]) {
    hvdb_md5_ctx *ctx = md5_init();
    if (ctx == nullptr) return -1;
    md5_update(ctx, bytes, count);
    md5_pad(ctx);
    md5_get(ctx, out);
    md5_destroy(ctx);
    return 0;
}

}  // namespace sq

extern "C" {

SQ_EXPORT hvdb_md5_ctx *hvdb_md5_init(void) { return sq::md5_init(); }
SQ_EXPORT void hvdb_md5_update(hvdb_md5_ctx *ctx, const void *bytes, int32_t count) { sq::md5_update(ctx, bytes, count); }
SQ_EXPORT void hvdb_md5_pad(hvdb_md5_ctx *ctx) { sq::md5_pad(ctx); }
SQ_EXPORT void hvdb_md5_get(const hvdb_md5_ctx *ctx, unsigned char out[16]) { sq::md5_get(ctx, out); }
SQ_EXPORT void hvdb_md5_destroy(hvdb_md5_ctx *ctx) { sq::md5_destroy(ctx); }
SQ_EXPORT int hvdb_md5_compute(const void *bytes, int32_t count, unsigned char out[16]) {
    return sq::md5_digest(bytes, count, out);
}

}  // extern "C"
