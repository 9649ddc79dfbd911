// Moving whole frames over the stripe's socket. Every exchange is one send
// of a finished frame and one receive of exactly one frame.
#include "protocol/transport.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "common/whole_transfer.h"
#include "net/io_timeouts.h"
#include "protocol/transfer_buffer.h"
#include "protocol/wire.h"
#include "log/trace.h"
#include "sybquenda/log.h"
#include "sybquenda/net.h"
#include "sybquenda/protocol.h"

namespace sq {

namespace {

constexpr const char *kWriteAll = "hvdb_write_all";
constexpr const char *kReadAll = "hvdb_read_all";
// What transfer() returns when the peer closed before everything arrived.
constexpr int kPeerClosed = -2;

// The errno a failed transfer is traced with: a passed deadline reads as a
// timeout.
int as_errno(int rc) { return rc == kDeadlinePassed ? ETIMEDOUT : rc; }

void trace_write_failure(int fd, std::size_t len, std::size_t sent, int rc, const Deadline &deadline) {
    trace(kWriteAll, " Failed to write to socket fd [%d] len = [%d] sentLen=[%d] retCode=[%d] errno=[%d]", fd,
          static_cast<int>(len), static_cast<int>(sent), as_errno(rc), as_errno(rc));
    trace_link_failure(kWriteAll, "send", rc, deadline);
}

void trace_read_failure(int rc, std::size_t want, std::size_t got, const Deadline &deadline) {
    if (rc == kPeerClosed) {
        trace(kReadAll, "EOF in socket: Closed by the other side. Length [%d] , received length [%d]",
              static_cast<int>(want), static_cast<int>(got));
        return;
    }
    trace(kReadAll, "Failed to read from socket, errno: %d, return code: %d", as_errno(rc), as_errno(rc));
    trace_link_failure(kReadAll, "receive", rc, deadline);
}

// How far a socket's own timeout may run past the end of an exchange. A
// transfer blocks in the call that moves the bytes, bounded by the socket's
// timeout; the timeout is narrowed only when it would run more than this
// past the time the exchange has left, which a normal exchange (a block
// takes micro- to milliseconds of its 20 minutes) never sees. So the
// deadline holds to within this margin at no cost per block.
constexpr auto kTimeoutSlack = std::chrono::seconds(1);

// Whether the next transfer on `fd` may block: only on a socket whose
// timeout the library set (the stripe's connection), brought to within
// kTimeoutSlack of the time left. Any other socket is used without
// blocking, with poll() for the waits.
bool may_block(int fd, bool sending, const Deadline &deadline) {
    using std::chrono::microseconds;
    const auto dir = sending ? net::IoDirection::Send : net::IoDirection::Receive;
    const microseconds current = net::known_io_timeout(fd, dir);
    if (current == microseconds::zero()) return false;
    if (!deadline.limited()) return true;  // a timeout then only ends one call; the wait goes on in poll()
    const auto left = std::chrono::duration_cast<microseconds>(deadline.remaining());
    // Narrowed when it would outlast the exchange; widened again only when
    // an exchange has far more time than a slow one before it left (a
    // timeout somewhat short of the deadline merely hands the end of the
    // wait to poll()), so exchanges that start a second apart never make
    // it change back and forth.
    if (current > left + kTimeoutSlack || current * 2 < left) return net::set_io_timeout(fd, dir, left);
    return true;
}

// One send or receive of whatever part of `msg` the socket takes or has,
// waiting for it no longer than the deadline. On the stripe's connection
// the call itself blocks; a receive that is `whole` then waits in the
// system (MSG_WAITALL) until all of `msg` has come, the timeout passes or a
// signal comes, whichever is first. Elsewhere the call never blocks and
// poll() waits; `wait_first` polls before the first try, for a receive that
// has rarely anything to take yet. 0 with `n` > 0, kPeerClosed,
// kDeadlinePassed or an errno. A signal is never reported: the call is
// made again with the time that is left.
int move_some(int fd, msghdr &msg, bool sending, bool whole, bool wait_first, const Deadline &deadline,
              std::size_t &n) {
    const short events = sending ? POLLOUT : POLLIN;
    bool blocking = may_block(fd, sending, deadline);
    if (!blocking && wait_first) {
        if (int rc = wait_ready(fd, events, deadline); rc != 0) return rc;
    }
    for (;;) {
        int flags = sending ? MSG_NOSIGNAL : 0;
        if (!blocking) flags |= MSG_DONTWAIT;
        else if (whole && !sending) flags |= MSG_WAITALL;
        ssize_t r = sending ? sendmsg(fd, &msg, flags) : recvmsg(fd, &msg, flags);
        if (r > 0) {
            n = static_cast<std::size_t>(r);
            return 0;
        }
        if (r == 0) return sending ? EPIPE : kPeerClosed;
        if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
            // Nothing moved before the socket's timeout (or, on a socket in
            // non-blocking mode, at once): the rest of the wait is poll()'s.
            if (int rc = wait_ready(fd, events, deadline); rc != 0) return rc;
        }
        if (deadline.passed()) return kDeadlinePassed;
        blocking = may_block(fd, sending, deadline);
    }
}

// Moves the bytes that `parts` describe, in order, adding what moved to
// `moved`. The vector is walked past exactly what moved, so an interrupted
// or partial call resumes at the next byte, never at the start of a part.
// Returns 0, kPeerClosed (receive only), kDeadlinePassed or an errno.
int transfer(int fd, std::span<iovec> parts, bool sending, std::size_t &moved, const Deadline &deadline) {
    return move_whole(parts, moved, [&](std::span<iovec> rest, std::size_t &n) {
        msghdr msg = message_over(rest);
        return move_some(fd, msg, sending, true, false, deadline, n);
    });
}

// One receive of up to `max` bytes once at least one is there. 0 with
// `got` > 0, kPeerClosed, kDeadlinePassed or an errno. It takes the first
// bytes of an answer to a request just sent, which have rarely arrived yet.
int receive_some(int fd, unsigned char *dest, std::size_t max, std::size_t &got, const Deadline &deadline) {
    got = 0;
    iovec part{dest, max};
    msghdr msg = message_over(std::span<iovec>(&part, 1));
    return move_some(fd, msg, false, false, true, deadline, got);
}

}  // namespace

int write_all(int fd, std::span<const unsigned char> bytes, const Deadline &deadline) {
    const iovec part{const_cast<unsigned char *>(bytes.data()), bytes.size()};
    return write_all(fd, std::span<const iovec>(&part, 1), deadline);
}

int write_all(int fd, std::span<const iovec> parts, const Deadline &deadline) {
    constexpr std::size_t kMaxParts = 4;
    if (parts.size() > kMaxParts) return -1;
    iovec local[kMaxParts];
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        local[i] = parts[i];
        total += parts[i].iov_len;
    }
    // One sendmsg per frame in the normal case. MSG_NOSIGNAL: a data mover
    // that went away must fail the stripe with EPIPE, not kill the Backup
    // Server with SIGPIPE.
    std::size_t sent = 0;
    if (int rc = transfer(fd, std::span<iovec>(local, parts.size()), true, sent, deadline); rc != 0) {
        trace_write_failure(fd, total, sent, rc, deadline);
        return -1;
    }
    return 0;
}

int read_all(int fd, std::span<unsigned char> dest, const Deadline &deadline) {
    iovec part{dest.data(), dest.size()};
    return read_all(fd, std::span<iovec>(&part, 1), deadline);
}

int read_all(int fd, std::span<iovec> parts, const Deadline &deadline) {
    std::size_t total = 0;
    for (const iovec &p : parts) total += p.iov_len;
    std::size_t got = 0;
    if (int rc = transfer(fd, parts, false, got, deadline); rc != 0) {
        trace_read_failure(rc, total, got, deadline);
        return -1;
    }
    return 0;
}

namespace {

constexpr const char *kRecvCommand = "hvdb_recvCommand";

// Checks the length of a frame whose first five bytes are in the transfer
// buffer and grows the buffer (keeping what it holds) to take the frame.
std::uint32_t accept_frame_length() {
    std::uint32_t length = frame_length(sybQuendaBuffer);
    if (length == 0 || length > HVDB_MAX_FRAME) {
        trace(kRecvCommand, "Invalid packet size received from ZIZirAdore");
        return 0;
    }
    if (!grow_transfer_buffer(length + HVDB_BUFFER_HEADROOM)) {
        trace(kRecvCommand, " failed to allocate memory");
        return 0;
    }
    return length;
}

void trace_length_failure(const unsigned char (&length_bytes)[4]) {
    int32_t raw;
    std::memcpy(&raw, length_bytes, sizeof raw);  // shown as received, unconverted
    trace(kRecvCommand, "hvdb_readl_all failed when reading the size of the command, size=%d", raw);
}

}  // namespace

std::uint32_t receive_frame_header(int fd, const Deadline &deadline) {
    if (!ensure_transfer_buffer()) {
        trace(kRecvCommand, " failed to allocate memory");
        return 0;
    }
    unsigned char signature = 0;
    if (read_all(fd, std::span<unsigned char>(&signature, 1), deadline) != 0) {
        trace(kRecvCommand, "hvdb_read_all failed");
        return 0;
    }
    if (signature != HVDB_CMD_BEGIN_SIG) {
        trace(kRecvCommand, "Beginning of the packet is not HVDB_CMD_BEGIN_SIG");
        return 0;
    }
    unsigned char length_bytes[4] = {};
    if (read_all(fd, std::span<unsigned char>(length_bytes), deadline) != 0) {
        trace_length_failure(length_bytes);
        return 0;
    }
    sybQuendaBuffer[0] = signature;
    std::memcpy(sybQuendaBuffer + 1, length_bytes, 4);
    return accept_frame_length();
}

std::uint32_t receive_frame_start(int fd, std::uint32_t first, std::uint32_t &have, const Deadline &deadline) {
    have = 0;
    if (!ensure_transfer_buffer()) {
        trace(kRecvCommand, " failed to allocate memory");
        return 0;
    }
    if (first < 5) first = 5;
    if (first > sybQuendaBufferSize) first = sybQuendaBufferSize;
    std::size_t n = 0;
    if (int rc = receive_some(fd, sybQuendaBuffer, first, n, deadline); rc != 0) {
        trace_read_failure(rc, 1, 0, deadline);
        trace(kRecvCommand, "hvdb_read_all failed");
        return 0;
    }
    if (sybQuendaBuffer[0] != HVDB_CMD_BEGIN_SIG) {
        trace(kRecvCommand, "Beginning of the packet is not HVDB_CMD_BEGIN_SIG");
        return 0;
    }
    have = static_cast<std::uint32_t>(n);
    if (have < 5) {
        // The rest of the length, traced as if the four bytes were read alone.
        unsigned char length_bytes[4] = {};
        std::memcpy(length_bytes, sybQuendaBuffer + 1, have - 1);
        iovec rest{length_bytes + (have - 1), 5 - have};
        std::size_t got = 0;
        if (int rc = transfer(fd, std::span<iovec>(&rest, 1), false, got, deadline); rc != 0) {
            trace_read_failure(rc, 4, have - 1 + got, deadline);
            trace_length_failure(length_bytes);
            return 0;
        }
        std::memcpy(sybQuendaBuffer + 1, length_bytes, 4);
        have = 5;
    }
    std::uint32_t length = accept_frame_length();
    if (length == 0) return 0;
    if (have > length) have = length;  // a frame shorter than `first`: it fails its checks
    return length;
}

int receive_frame_rest(int fd, std::uint32_t length, std::uint32_t have, const Deadline &deadline) {
    if (length > have &&
        read_all(fd, std::span<unsigned char>(sybQuendaBuffer + have, length - have), deadline) != 0) {
        trace(kRecvCommand, "failed when reading the command body");
        return -1;
    }
    if (sybQuendaBuffer[length - 1] != HVDB_CMD_END_SIG) {
        trace(kRecvCommand, "Packet received is corrupt.");
        return -1;
    }
    return 0;
}

std::uint32_t receive_frame(int fd, const Deadline &deadline) {
    std::uint32_t length = receive_frame_header(fd, deadline);
    if (length == 0 || receive_frame_rest(fd, length, 5, deadline) != 0) return 0;
    return length;
}

}  // namespace sq

// The exported send has no deadline among its arguments: it waits as long
// as the socket does.
extern "C" SQ_EXPORT int hvdb_write_all(int fd, const void *buf, int32_t count) {
    if (count < 0) count = 0;
    return sq::write_all(fd,
                         std::span<const unsigned char>(static_cast<const unsigned char *>(buf),
                                                        static_cast<std::size_t>(count)),
                         sq::Deadline::none());
}

extern "C" SQ_EXPORT int hvdb_read_all(int fd, void *buf, int32_t count, int64_t deadline) {
    if (count <= 0) return 0;
    return sq::read_all(fd,
                        std::span<unsigned char>(static_cast<unsigned char *>(buf), static_cast<std::size_t>(count)),
                        sq::Deadline::at(deadline));
}

extern "C" SQ_EXPORT struct hvdb_cmd hvdb_recvCommand(int fd, int64_t deadline) {
    if (sq::receive_frame(fd, sq::Deadline::at(deadline)) == 0) return hvdb_cmd{};
    return sq::decode_received(sybQuendaBuffer);
}
