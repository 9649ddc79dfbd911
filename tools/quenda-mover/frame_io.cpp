/*
 * Reads and writes the mover's framed protocol on a socket. FrameReader::next first waits for a
 * frame's first byte within its own time, then reads the fixed header and the rest of the frame
 * under one shared deadline on the monotonic clock. It checks the begin signature, the announced
 * length and the end signature. Receiving and sending both go through move_whole, repeating one
 * attempt until every byte has moved, and both give up once g_stop is set. send_frame copies up to
 * four parts and sends them with sendmsg, resuming only after a partial send.
 */
#include "frame_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstring>

#include "common/whole_transfer.h"
#include "protocol/frame_layout.h"
#include "sybquenda/protocol.h"

namespace qm {

// Checked before each poll and each receive attempt, and between interrupted sendmsg retries.
volatile sig_atomic_t g_stop = 0;

namespace {

constexpr std::uint32_t kMinFrame = sq::kMinFrameLen;
constexpr std::size_t kHeaderLen = sq::kFrameHeaderLen;

// The monotonic clock means a change of wall-clock time cannot shorten or stretch a deadline.
// tv_sec 5 with tv_nsec 250000000 gives 5250.
std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until `fd` is readable or the deadline (ms on the monotonic clock,
// <0: none) has passed.
ReadStatus wait_readable(int fd, std::int64_t deadline, std::string &why) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        if (g_stop) return ReadStatus::stopped;
        int timeout = -1;
        if (deadline >= 0) {
            std::int64_t left = deadline - now_ms();
            if (left <= 0) return ReadStatus::timeout;
            // poll takes an int, so the remaining time is clamped to INT32_MAX.
            timeout = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
        }
        int rc = poll(&p, 1, timeout);
        if (rc > 0) return ReadStatus::frame;
        if (rc == 0) {
            // A poll timeout ends the wait only once the monotonic clock confirms the deadline has
            // passed. Otherwise the remaining time is recomputed and poll runs again.
            if (deadline >= 0 && now_ms() >= deadline) return ReadStatus::timeout;
            continue;
        }
        if (errno != EINTR) {
            why = std::string("poll failed: ") + std::strerror(errno);
            return ReadStatus::error;
        }
    }
}

// Reads exactly `count` bytes before the deadline. `got` tells an early
// close from an error.
ReadStatus read_exact(int fd, unsigned char *dest, std::size_t count, std::int64_t deadline, std::size_t &got,
                      std::string &why) {
    got = 0;
    ReadStatus status = ReadStatus::frame;
    // One attempt: what has come is taken at once; only when nothing is
    // waiting does the receive wait, and then no longer than the deadline.
    auto once = [&](std::span<iovec> rest, std::size_t &n) {
        for (;;) {
            if (g_stop) {
                status = ReadStatus::stopped;
                return 1;
            }
            const ssize_t r = recv(fd, rest[0].iov_base, rest[0].iov_len, deadline >= 0 ? MSG_DONTWAIT : 0);
            if (r > 0) {
                n = static_cast<std::size_t>(r);
                return 0;
            }
            // A zero-byte receive is the peer's orderly close. The caller uses got to tell whether
            // any byte of this read had already come.
            if (r == 0) {
                status = ReadStatus::closed;
                return 1;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                status = wait_readable(fd, deadline, why);
                if (status != ReadStatus::frame) return 1;
            } else if (errno != EINTR) {
                why = std::string("receive failed: ") + std::strerror(errno);
                status = ReadStatus::error;
                return 1;
            }
        }
    };
    // A non-zero result means an attempt stopped the transfer, and status holds the reason it set.
    if (sq::move_whole(dest, count, got, once) != 0) return status;
    return ReadStatus::frame;
}

}  // namespace

// Room for the handshake's small frames at first; grown to the length a
// frame announces (within the limit) only when such a frame comes, so an
// idle or handshaking connection costs little memory.
FrameReader::FrameReader() : buf_(4096) {}

ReadStatus FrameReader::next(int fd, int wait_ms, int frame_ms, std::string &why) {
    // Cleared first, so a failed call leaves no stale frame behind.
    length_ = 0;
    type_ = 0;
    if (wait_ms >= 0) {
        ReadStatus s = wait_readable(fd, now_ms() + wait_ms, why);
        if (s != ReadStatus::frame) return s;
    }
    const std::int64_t deadline = frame_ms >= 0 ? now_ms() + frame_ms : -1;
    std::size_t got = 0;
    ReadStatus s = read_exact(fd, buf_.data(), kHeaderLen, deadline, got, why);
    // A close after some header bytes is a cut frame. A close before any byte is a clean close
    // between frames.
    if (s == ReadStatus::closed && got > 0) s = ReadStatus::cut;
    if (s != ReadStatus::frame) {
        if (s == ReadStatus::cut) why = "connection closed inside a frame header";
        if (s == ReadStatus::timeout) why = "a frame header did not arrive whole in time";
        return s;
    }
    if (buf_[0] != HVDB_CMD_BEGIN_SIG) {
        why = "frame does not start with the begin signature (byte " + std::to_string(buf_[0]) + ")";
        return ReadStatus::malformed;
    }
    std::uint32_t length = sq::frame_length(buf_.data());
    // The announced length is checked before the buffer grows, so a bad header cannot make it
    // allocate beyond HVDB_MAX_FRAME.
    if (length < kMinFrame || length > HVDB_MAX_FRAME) {
        why = "frame length " + std::to_string(length) + " outside 8.." + std::to_string(HVDB_MAX_FRAME);
        return ReadStatus::malformed;
    }
    // The buffer only ever grows. A later, shorter frame reuses it.
    if (buf_.size() < length) buf_.resize(length);
    s = read_exact(fd, buf_.data() + kHeaderLen, length - kHeaderLen, deadline, got, why);
    if (s == ReadStatus::closed) {
        why = "connection closed inside a frame (" + std::to_string(kHeaderLen + got) + " of " +
              std::to_string(length) + " bytes)";
        return ReadStatus::cut;
    }
    if (s == ReadStatus::timeout)
        why = "a frame of " + std::to_string(length) + " bytes did not arrive whole in time (" +
              std::to_string(kHeaderLen + got) + " bytes came)";
    if (s != ReadStatus::frame) return s;
    // Only after the whole frame has arrived can its last byte be checked against the end
    // signature.
    if (buf_[length - 1] != HVDB_CMD_END_SIG) {
        why = "frame of " + std::to_string(length) + " bytes does not end with the end signature";
        return ReadStatus::malformed;
    }
    length_ = length;
    type_ = sq::frame_type(buf_.data());
    return ReadStatus::frame;
}

bool send_frame(int fd, std::span<const iovec> parts) {
    constexpr std::size_t kMaxParts = 4;
    if (parts.size() > kMaxParts) return false;
    iovec local[kMaxParts];
    std::copy(parts.begin(), parts.end(), local);
    std::size_t sent = 0;
    // Resumed past what went out, in case the socket took only part of it.
    auto once = [&](std::span<iovec> rest, std::size_t &n) {
        // rest describes only the bytes still unsent, so a resumed sendmsg continues past what
        // already went out.
        msghdr msg = sq::message_over(rest);
        const ssize_t r =
            sq::retry_interrupted([&] { return sendmsg(fd, &msg, MSG_NOSIGNAL); }, [] { return g_stop != 0; });
        if (r <= 0) return -1;
        n = static_cast<std::size_t>(r);
        return 0;
    };
    return sq::move_whole(std::span<iovec>(local, parts.size()), sent, once) == 0;
}

bool send_frame(int fd, const void *bytes, std::size_t count) {
    iovec part{const_cast<void *>(bytes), count};
    return send_frame(fd, std::span<const iovec>(&part, 1));
}

}  // namespace qm
