// Bounded cursors over a frame. Every read and write is checked against the
// span it was given; the first item that does not fit marks the cursor as
// failed and nothing past the span is touched. Callers check ok() once after
// a group of items instead of after each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "protocol/byte_order.h"

namespace sq::wire {

class Reader {
public:
    explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}

    bool ok() const { return ok_; }
    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool has(std::size_t n) const { return ok_ && n <= remaining(); }
    const unsigned char *position() const { return bytes_.data() + pos_; }

    unsigned char u8() {
        const unsigned char *p = take(1);
        return p != nullptr ? p[0] : 0;
    }
    std::uint16_t u16() {
        const unsigned char *p = take(2);
        return p != nullptr ? load_be16(p) : 0;
    }
    std::uint32_t u32() {
        const unsigned char *p = take(4);
        return p != nullptr ? load_be32(p) : 0;
    }
    std::int64_t i64() {
        const unsigned char *p = take(8);
        return p != nullptr ? load_native64(p) : 0;
    }
    // The bytes in place: decoding hands out pointers, never copies.
    const unsigned char *take(std::size_t n) {
        if (!has(n)) {
            ok_ = false;
            return nullptr;
        }
        const unsigned char *p = bytes_.data() + pos_;
        pos_ += n;
        return p;
    }
    void copy(void *dst, std::size_t n) {
        const unsigned char *p = take(n);
        if (p != nullptr) std::memcpy(dst, p, n);
    }

private:
    std::span<const unsigned char> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class Writer {
public:
    explicit Writer(std::span<unsigned char> out) : out_(out) {}

    bool ok() const { return ok_; }
    std::size_t written() const { return pos_; }
    unsigned char *start() const { return out_.data(); }

    void u8(unsigned char v) {
        if (unsigned char *p = room(1)) p[0] = v;
    }
    void u16(std::uint16_t v) {
        if (unsigned char *p = room(2)) store_be16(p, v);
    }
    void u32(std::uint32_t v) {
        if (unsigned char *p = room(4)) store_be32(p, v);
    }
    void i64(std::int64_t v) {
        if (unsigned char *p = room(8)) store_native64(p, v);
    }
    // Absent source bytes fail the cursor: a frame is never sent with
    // invented data.
    void raw(const void *src, std::size_t n) {
        if (n == 0) return;
        if (src == nullptr) {
            ok_ = false;
            return;
        }
        if (unsigned char *p = room(n)) std::memcpy(p, src, n);
    }
    void zeros(std::size_t n) {
        if (unsigned char *p = room(n)) std::memset(p, 0, n);
    }

private:
    unsigned char *room(std::size_t n) {
        if (!ok_ || n > out_.size() - pos_) {
            ok_ = false;
            return nullptr;
        }
        unsigned char *p = out_.data() + pos_;
        pos_ += n;
        return p;
    }

    std::span<unsigned char> out_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace sq::wire
