// What the two network programs of the benchmark (ideal_client and
// lean_peer) share: the fixed pieces around a data block, a data frame's
// head, big-endian fields, and whole sends and receives of a gather list.
// The layout comes from the library's own frame constants; these programs
// only skip the library's per-call work, never its wire format.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "common/whole_transfer.h"
#include "protocol/byte_order.h"
#include "protocol/frame_layout.h"
#include "sybquenda/protocol.h"

namespace bench {

// Header, then two 32-bit fields (handle or result, then size).
inline constexpr std::size_t kHead = sq::kWriteHeadLen;
// Message record, end signature.
inline constexpr std::size_t kTail = sq::kWriteTailLen;
// A SYBASE_WRITE_RESP: header, result, message record, end signature.
inline constexpr std::size_t kWriteResp = sq::kFrameHeaderLen + 4 + kTail;
static_assert(sq::kReadRespHeadLen == kHead && sq::kReadRespTailLen == kTail);

[[noreturn]] inline void die(const char *program, const char *what) {
    std::fprintf(stderr, "%s: %s (errno %d)\n", program, what, errno);
    std::exit(1);
}

inline void put32(unsigned char *p, std::uint32_t v) { sq::wire::store_be32(p, v); }
inline std::uint32_t get32(const unsigned char *p) { return sq::wire::load_be32(p); }

// A frame head: begin signature, length, type, then the two 32-bit fields.
inline void head(unsigned char *h, std::uint32_t length, std::uint16_t type, std::uint32_t a, std::uint32_t b) {
    h[0] = HVDB_CMD_BEGIN_SIG;
    put32(h + 1, length);
    sq::wire::store_be16(h + 5, type);
    put32(h + 7, a);
    put32(h + 11, b);
}

// Sends (one sendmsg in the normal case) or receives every byte of `parts`,
// resuming after a partial transfer or a signal. False on a failure or, for
// a receive, an early end of the connection.
inline bool transfer_all(int fd, std::span<iovec> parts, bool sending, int flags) {
    std::size_t moved = 0;
    auto once = [&](std::span<iovec> rest, std::size_t &n) {
        msghdr m = sq::message_over(rest);
        const ssize_t r =
            sq::retry_interrupted([&] { return sending ? sendmsg(fd, &m, flags | MSG_NOSIGNAL) : recvmsg(fd, &m, flags); });
        if (r <= 0) return -1;
        n = static_cast<std::size_t>(r);
        return 0;
    };
    return sq::move_whole(parts, moved, once) == 0;
}

inline bool send_all(int fd, std::span<iovec> parts) { return transfer_all(fd, parts, true, 0); }
inline bool recv_all(int fd, std::span<iovec> parts, int flags) { return transfer_all(fd, parts, false, flags); }

}  // namespace bench
