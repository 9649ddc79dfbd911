// Growable descriptor sets: select()-compatible bit arrays that start inline
// (8192 descriptors, no heap) and move once, straight to the set's maximum,
// when a larger descriptor is added. Other users rely on the exact -1/-2
// answers, so the checks below follow the documented order closely.
#include <cstdint>
#include <cstring>

#include "common/alloc.h"
#include "net/socket_io.h"
#include "sybquenda/net.h"

extern "C" {
SQ_EXPORT constinit int32_t __max_sock_count = HVFDSET_INLINE_FDS;
}

namespace {

constexpr uint32_t kBitsPerWord = 64;

// Capacities are kept in whole 64-bit words, the unit of the system's fd_set.
long roundup_long(long n) { return (n + kBitsPerWord - 1) / kBitsPerWord * kBitsPerWord; }

std::size_t fdset_sz_bytes(long n) { return static_cast<std::size_t>(roundup_long(n) / 8); }

static_assert(sizeof(hvfdset{}.inline_bits) == HVFDSET_INLINE_FDS / 8);

}  // namespace

namespace sq::net {
namespace {

// Descriptors are compared as unsigned so that a negative one counts as
// larger than any capacity and is refused like an oversized one.
bool below(int fd, int32_t capacity) { return static_cast<uint32_t>(fd) < static_cast<uint32_t>(capacity); }

bool is_inline(const hvfdset &set) { return set.bits == set.inline_bits; }

bool bit(const hvfdset &set, int fd) {
    return (set.bits[static_cast<uint32_t>(fd) / kBitsPerWord] >> (static_cast<uint32_t>(fd) % kBitsPerWord)) & 1u;
}

// Moves an inline set to a zero-filled heap array for its maximum. On failure
// the set is left without an array: the caller reports it and the owner must
// release and initialise the set again.
bool grow(hvfdset &set) {
    auto *heap = static_cast<uint64_t *>(sq::mem_calloc(fdset_sz_bytes(set.maximum), 1));
    set.bits = heap;
    if (heap == nullptr) return false;
    set.size = set.maximum;
    return true;
}

}  // namespace

int fdset_alloc(int32_t max, hvfdset &set) {
    std::memset(&set, 0, sizeof set);
    set.bits = set.inline_bits;
    set.size = HVFDSET_INLINE_FDS;
    set.maximum = max >= HVFDSET_INLINE_FDS ? max : HVFDSET_INLINE_FDS;
    set.highest = -1;
    return 0;
}

void fdset_release(hvfdset &set) {
    if (set.bits != nullptr) {
        if (!is_inline(set)) sq::mem_free(set.bits);
        set.bits = nullptr;
    }
    set.size = 0;
    set.highest = -1;
}

void fdset_zero(hvfdset &set) {
    if (set.bits == nullptr) return;
    std::memset(set.bits, 0, fdset_sz_bytes(set.size));
    set.highest = -1;
}

int fdset_add(int fd, hvfdset &set) {
    if (set.bits == nullptr) return -2;
    if (!below(fd, set.size) && is_inline(set) && set.size < set.maximum) {
        uint64_t *old = set.bits;
        if (!grow(set)) return -1;
        std::memcpy(set.bits, old, sizeof set.inline_bits);
    }
    if (!below(fd, set.size)) return -1;
    set.bits[static_cast<uint32_t>(fd) / kBitsPerWord] |= uint64_t{1} << (static_cast<uint32_t>(fd) % kBitsPerWord);
    if (set.highest == -1 || set.highest < fd) set.highest = fd;
    return 0;
}

int fdset_remove(int fd, hvfdset &set) {
    if (set.bits == nullptr) return -2;
    if (!below(fd, set.maximum)) return -1;
    if (!below(fd, set.size)) return 0;
    set.bits[static_cast<uint32_t>(fd) / kBitsPerWord] &= ~(uint64_t{1} << (static_cast<uint32_t>(fd) % kBitsPerWord));
    if (fd == set.highest) {
        set.highest = -1;
        for (int d = fd - 1; d >= 0; --d) {
            if (bit(set, d)) {
                set.highest = d;
                break;
            }
        }
    }
    return 0;
}

int fdset_test(int fd, const hvfdset &set) {
    if (set.bits == nullptr) return -2;
    if (!below(fd, set.maximum)) return -1;
    if (!below(fd, set.size)) return 0;
    return bit(set, fd) ? 1 : 0;
}

int fdset_copy(hvfdset &dst, const hvfdset &src) {
    if (dst.bits == nullptr || src.bits == nullptr) return -1;
    if (src.size > dst.maximum) return -1;
    // The inline bits are not carried over: the copy overwrites them anyway.
    if (src.size > dst.size && is_inline(dst) && dst.size < dst.maximum && !grow(dst)) return -1;
    if (src.size > dst.size) return -1;
    std::memmove(dst.bits, src.bits, fdset_sz_bytes(src.size));
    dst.highest = src.highest;
    dst.size = src.size;
    return 0;
}

fd_set *fdset_bits(hvfdset &set) { return reinterpret_cast<fd_set *>(set.bits); }

}  // namespace sq::net

extern "C" {

SQ_EXPORT void hvfdset_maxsock_set(int32_t max) { __max_sock_count = max; }
SQ_EXPORT int32_t hvfdset_maxsock_get(void) { return __max_sock_count; }

SQ_EXPORT int hvfdset_alloc(int32_t max, hvfdset *set) { return set == nullptr ? -1 : sq::net::fdset_alloc(max, *set); }

SQ_EXPORT void hvfdset_free(hvfdset *set) {
    if (set != nullptr) sq::net::fdset_release(*set);
}

SQ_EXPORT void hvfdset_zero(hvfdset *set) {
    if (set != nullptr) sq::net::fdset_zero(*set);
}

SQ_EXPORT int hvfdset_set(int fd, hvfdset *set) { return set == nullptr ? -2 : sq::net::fdset_add(fd, *set); }
SQ_EXPORT int hvfdset_clr(int fd, hvfdset *set) { return set == nullptr ? -2 : sq::net::fdset_remove(fd, *set); }
SQ_EXPORT int hvfdset_isset(int fd, const hvfdset *set) { return set == nullptr ? -2 : sq::net::fdset_test(fd, *set); }

SQ_EXPORT fd_set *hvfdset_get_fdsetp(hvfdset *set) { return set == nullptr ? nullptr : sq::net::fdset_bits(*set); }

SQ_EXPORT int hvfdset_get_maxfd(const hvfdset *set) { return set == nullptr ? -1 : set->highest; }

SQ_EXPORT int hvfdset_copy_fdset(hvfdset *dst, const hvfdset *src) {
    return dst == nullptr || src == nullptr ? -1 : sq::net::fdset_copy(*dst, *src);
}

}  // extern "C"
