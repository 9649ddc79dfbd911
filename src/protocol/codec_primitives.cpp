// The exported primitive encodings. They trust the caller for room and data,
// as their C signatures leave no way to pass a bound; the library's own codec
// goes through the bounded cursors of frame_io.h instead.
#include <cstring>

#include "common/alloc.h"
#include "protocol/byte_order.h"
#include "sybquenda/protocol.h"

using namespace sq::wire;

extern "C" {

SQ_EXPORT void encode_uchar(unsigned char **cur, unsigned char v) { *(*cur)++ = v; }

SQ_EXPORT void encode_uint16(unsigned char **cur, uint16_t v) {
    store_be16(*cur, v);
    *cur += 2;
}

SQ_EXPORT void encode_int16(unsigned char **cur, int16_t v) { encode_uint16(cur, static_cast<uint16_t>(v)); }

SQ_EXPORT void encode_uint32(unsigned char **cur, uint32_t v) {
    store_be32(*cur, v);
    *cur += 4;
}

SQ_EXPORT void encode_int32(unsigned char **cur, int32_t v) { encode_uint32(cur, static_cast<uint32_t>(v)); }

SQ_EXPORT void encode_int64(unsigned char **cur, int64_t v) {
    store_native64(*cur, v);
    *cur += 8;
}

SQ_EXPORT void encode_raw(unsigned char **cur, const void *src, uint32_t n) {
    if (n != 0) std::memcpy(*cur, src, n);
    *cur += n;
}

// A 16-bit length, then the text and a NUL. A text longer than 65535 bytes
// is cut to the length that travels, so the item stays self-consistent.
SQ_EXPORT void encode_string(unsigned char **cur, const char *s) {
    if (s == nullptr) s = "";
    uint16_t len = static_cast<uint16_t>(std::strlen(s));
    encode_uint16(cur, len);
    encode_raw(cur, s, len);
    encode_uchar(cur, 0);
}

SQ_EXPORT unsigned char decode_uchar(unsigned char **cur) { return *(*cur)++; }

SQ_EXPORT uint16_t decode_uint16(unsigned char **cur) {
    uint16_t v = load_be16(*cur);
    *cur += 2;
    return v;
}

SQ_EXPORT int16_t decode_int16(unsigned char **cur) { return static_cast<int16_t>(decode_uint16(cur)); }

SQ_EXPORT uint32_t decode_uint32(unsigned char **cur) {
    uint32_t v = load_be32(*cur);
    *cur += 4;
    return v;
}

SQ_EXPORT int32_t decode_int32(unsigned char **cur) { return static_cast<int32_t>(decode_uint32(cur)); }

SQ_EXPORT int64_t decode_int64(unsigned char **cur) {
    int64_t v = load_native64(*cur);
    *cur += 8;
    return v;
}

SQ_EXPORT unsigned char *decode_raw(unsigned char **cur, uint32_t n) {
    unsigned char *p = *cur;
    *cur += n;
    return p;
}

// The caller owns the copy (free it with the general allocator). The copy is
// terminated by us, not by the sender's byte. Null when memory runs out; the
// cursor moves past the item either way.
SQ_EXPORT char *decode_string(unsigned char **cur) {
    uint16_t len = decode_uint16(cur);
    const unsigned char *text = decode_raw(cur, static_cast<uint32_t>(len) + 1);
    char *copy = static_cast<char *>(sq::mem_malloc(static_cast<std::size_t>(len) + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

}  // extern "C"
