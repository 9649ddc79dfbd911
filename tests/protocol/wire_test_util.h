// Helpers shared by the wire tests: byte strings written by hand, exactly
// sized heap copies (so the sanitizer build catches any read past a frame),
// and the lines the protocol trace log would receive.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sandbox.h"
#include "sybquenda/log.h"
#include "sybquenda/protocol.h"
#include "trace_capture.h"

namespace wt {

using Bytes = std::vector<unsigned char>;

// A frame or body built field by field, independently of the codec.
struct Build {
    Bytes b;
    Build &u8(unsigned v) { b.push_back(static_cast<unsigned char>(v)); return *this; }
    Build &be16(unsigned v) { return u8(v >> 8).u8(v); }
    Build &be32(uint32_t v) { return u8(v >> 24).u8(v >> 16).u8(v >> 8).u8(v); }
    Build &le64(uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<unsigned>(v >> (8 * i)));
        return *this;
    }
    Build &raw(const void *p, size_t n) {
        auto *c = static_cast<const unsigned char *>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    Build &fill(size_t n, unsigned v) { b.insert(b.end(), n, static_cast<unsigned char>(v)); return *this; }
    // Begin signature, length (patched by frame()), type.
    static Build header(unsigned type) { Build f; f.u8(0xEA).be32(0).be16(type); return f; }
    // Appends the end signature (or another byte in its place) and sets the length.
    Bytes frame(unsigned end = 0xEB) {
        u8(end);
        uint32_t n = static_cast<uint32_t>(b.size());
        b[1] = n >> 24; b[2] = n >> 16; b[3] = n >> 8; b[4] = n;
        return b;
    }
};

// An exact-size heap copy: nothing readable lies after the last byte.
struct Exact {
    explicit Exact(const Bytes &v) : size(v.size()), p(new unsigned char[v.size() ? v.size() : 1]) {
        if (!v.empty()) std::memcpy(p.get(), v.data(), v.size());
    }
    size_t size;
    std::unique_ptr<unsigned char[]> p;
    unsigned char *data() { return p.get(); }
};

inline std::string hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) { s += d[p[i] >> 4]; s += d[p[i] & 15]; }
    return s;
}
inline std::string hex(const Bytes &v) { return hex(v.data(), v.size()); }

inline bool all_zero(const void *p, size_t n) {
    auto *c = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) if (c[i] != 0) return false;
    return true;
}

// Switches the protocol trace log on (its default path) from now on.
// The protocol log's lines, captured by a trace sink (no file, no root).
inline void trace_on() { sqtest::capture_traces(); }
inline std::string trace_log() { return sqtest::captured_traces(); }
// True when some line of the log ends in "<name>: <text>".
inline bool traced(const std::string &log, const std::string &name, const std::string &text) {
    return log.find(" " + name + ": " + text + "\n") != std::string::npos;
}

}  // namespace wt
