// What sybhost writes through the plug-in. Every syb_write (and so every
// syb_read of the load) moves exactly one block of the chosen block size, and
// every block starts with a 32-byte tag, so a stripe describes itself and a
// load needs neither the image length in advance nor a side file:
//
//   block 0 of each stripe   kind 1, stripe header: format version, stripe
//                            number, stripe count, block size, dump type,
//                            dump days and time
//   then                     kind 2, data: image block i (i = stripe + j *
//                            stripes) with its payload length; only the
//                            image's very last block may be short
//   last block of a stripe   kind 3, stripe end: image length, the stripe's
//                            data block count and payload bytes, and the
//                            SHA-256 of the stripe's payload in order
//
// Unused bytes of a block are zero. Integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sybhost {

constexpr size_t kTagSize = 32;
constexpr size_t kMinBlockSize = 512;
constexpr std::array<unsigned char, 8> kMagic = {'S', 'Y', 'B', 'H', 'O', 'S', 'T', '1'};
constexpr uint32_t kFormatVersion = 1;

enum class BlockKind : uint32_t { header = 1, data = 2, end = 3 };

struct Tag {
    BlockKind kind{};
    uint32_t payload_len = 0;
    uint64_t sequence = 0;  // data: image block index; header and end: stripe number
};

struct StripeHeader {
    uint32_t version = kFormatVersion;
    uint32_t stripe = 0;
    uint32_t stripe_count = 0;
    uint32_t block_size = 0;
    uint32_t dump_type = 0;
    int64_t dump_days = 0;
    int64_t dump_time = 0;
};

struct StripeEnd {
    uint64_t image_length = 0;
    uint64_t data_blocks = 0;
    uint64_t payload_bytes = 0;
    std::array<unsigned char, 32> sha256{};
};

inline size_t payload_capacity(size_t block_size) { return block_size - kTagSize; }

// Fill `block` (the whole block is rewritten: tag, payload, zero padding).
void put_data(std::span<unsigned char> block, uint64_t index, std::span<const unsigned char> payload);
void put_header(std::span<unsigned char> block, const StripeHeader &h);
void put_end(std::span<unsigned char> block, uint32_t stripe, const StripeEnd &e);

// Parse a block's tag; false when the block does not start with a valid tag
// (not a sybhost stripe, or a block size other than the dump's).
bool get_tag(std::span<const unsigned char> block, Tag &tag);
StripeHeader get_header(std::span<const unsigned char> block);
StripeEnd get_end(std::span<const unsigned char> block);

std::string hex(std::span<const unsigned char> bytes);

}  // namespace sybhost
