/*
 * Lays out and parses the fixed 32-byte tag and the three block kinds of the stripe format, moving
 * integers with memcpy in host byte order. Each put_ function first has put_tag zero the whole
 * block and write the magic, kind, payload length and sequence. It then places its own payload
 * after the tag. get_tag validates a block before get_header or get_end read fixed offsets from
 * it.
 */
#include "image_format.h"

#include <algorithm>
#include <cstring>

namespace sybhost {

namespace {

// The host is x86-64; the copies keep alignment out of the picture.
template <typename T>
void put(std::span<unsigned char> b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

template <typename T>
T get(std::span<const unsigned char> b, size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

void put_tag(std::span<unsigned char> block, BlockKind kind, uint32_t payload_len, uint64_t sequence) {
    // Zeroing first leaves the padding and tag bytes 24 to 31 zero, as the format requires.
    std::fill(block.begin(), block.end(), 0);
    std::copy(kMagic.begin(), kMagic.end(), block.begin());
    put(block, 8, static_cast<uint32_t>(kind));
    put(block, 12, payload_len);
    put(block, 16, sequence);
}

}  // namespace

void put_data(std::span<unsigned char> block, uint64_t index, std::span<const unsigned char> payload) {
    // The caller must keep the payload within payload_capacity of the block.
    put_tag(block, BlockKind::data, static_cast<uint32_t>(payload.size()), index);
    std::copy(payload.begin(), payload.end(), block.begin() + kTagSize);
}

void put_header(std::span<unsigned char> block, const StripeHeader &h) {
    // The header payload is 40 bytes, at block offsets 32 to 71; payload bytes 20 to 23 stay zero
    // from put_tag.
    put_tag(block, BlockKind::header, 40, h.stripe);
    size_t at = kTagSize;
    put(block, at, h.version);
    put(block, at + 4, h.stripe);
    put(block, at + 8, h.stripe_count);
    put(block, at + 12, h.block_size);
    put(block, at + 16, h.dump_type);
    put(block, at + 24, h.dump_days);
    put(block, at + 32, h.dump_time);
}

void put_end(std::span<unsigned char> block, uint32_t stripe, const StripeEnd &e) {
    // 56 bytes: three 64-bit counters, then the 32-byte digest at payload offset 24.
    put_tag(block, BlockKind::end, 56, stripe);
    size_t at = kTagSize;
    put(block, at, e.image_length);
    put(block, at + 8, e.data_blocks);
    put(block, at + 16, e.payload_bytes);
    std::copy(e.sha256.begin(), e.sha256.end(), block.begin() + at + 24);
}

bool get_tag(std::span<const unsigned char> block, Tag &tag) {
    if (block.size() < kMinBlockSize || !std::equal(kMagic.begin(), kMagic.end(), block.begin())) {
        return false;
    }
    const auto kind = get<uint32_t>(block, 8);
    // Kinds outside 1 to 3 are rejected before the cast to BlockKind.
    if (kind < 1 || kind > 3) {
        return false;
    }
    tag.kind = static_cast<BlockKind>(kind);
    tag.payload_len = get<uint32_t>(block, 12);
    tag.sequence = get<uint64_t>(block, 16);
    // A length beyond the block's room fails: 65505 in a 65536-byte block, whose capacity is
    // 65504, is refused.
    return tag.payload_len <= payload_capacity(block.size());
}

StripeHeader get_header(std::span<const unsigned char> block) {
    StripeHeader h;
    size_t at = kTagSize;
    h.version = get<uint32_t>(block, at);
    h.stripe = get<uint32_t>(block, at + 4);
    h.stripe_count = get<uint32_t>(block, at + 8);
    h.block_size = get<uint32_t>(block, at + 12);
    h.dump_type = get<uint32_t>(block, at + 16);
    h.dump_days = get<int64_t>(block, at + 24);
    h.dump_time = get<int64_t>(block, at + 32);
    return h;
}

StripeEnd get_end(std::span<const unsigned char> block) {
    StripeEnd e;
    size_t at = kTagSize;
    e.image_length = get<uint64_t>(block, at);
    e.data_blocks = get<uint64_t>(block, at + 8);
    e.payload_bytes = get<uint64_t>(block, at + 16);
    std::copy(block.begin() + at + 24, block.begin() + at + 56, e.sha256.begin());
    return e;
}

std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first: byte 0x3c becomes "3c".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace sybhost
