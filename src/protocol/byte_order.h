// Loads and stores of the wire's integer items. Integers travel big-endian,
// except the 64-bit item, which keeps the host's own (little-endian) order
// because the data mover reads it that way.
#pragma once

#include <cstdint>
#include <cstring>

namespace sq::wire {

inline void store_be16(unsigned char *p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

inline void store_be32(unsigned char *p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void store_native64(unsigned char *p, std::int64_t v) { std::memcpy(p, &v, sizeof v); }

inline std::uint16_t load_be16(const unsigned char *p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t load_be32(const unsigned char *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

inline std::int64_t load_native64(const unsigned char *p) {
    std::int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace sq::wire
