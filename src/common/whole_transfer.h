// Moving a whole run of bytes through calls that may each move only part
// of it: a socket that takes part of a gather list, a receive that returns
// what has come so far, a call that a signal cuts short. The library's
// transport and socket calls, quenda-mover and sybhost all walk their
// buffers this way.
//
// Header-only on purpose: sybhost shares it without linking the library.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <span>

namespace sq {

// Steps `parts` past `n` bytes that moved, from part `first` on: parts that
// moved whole are left behind, and a part that moved in part begins at its
// first byte still to go. Returns the index of the first part with bytes
// left (parts.size() when none has).
inline std::size_t step_past(std::span<iovec> parts, std::size_t first, std::size_t n) {
    while (first < parts.size() && n >= parts[first].iov_len) {
        n -= parts[first].iov_len;
        ++first;
    }
    if (first < parts.size() && n > 0) {
        parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + n;
        parts[first].iov_len -= n;
    }
    return first;
}

// A message header over the parts still to go, for sendmsg and recvmsg.
inline msghdr message_over(std::span<iovec> rest) {
    msghdr msg{};
    msg.msg_iov = rest.data();
    msg.msg_iovlen = rest.size();
    return msg;
}

// Moves every byte that `parts` describes, in order. `once(rest, n)` makes
// one attempt on the parts still to go and answers 0 after moving `n` > 0
// bytes, or any other value, which ends the transfer and is returned as it
// is. An attempt that moved part of the bytes is followed by one for the
// rest, never by a repeat of what already went. `moved` grows by every
// attempt's count, so after a failure it tells how far the transfer got.
// `parts` is consumed: on return it describes what did not move.
template <typename Once>
int move_whole(std::span<iovec> parts, std::size_t &moved, Once &&once) {
    for (std::size_t first = step_past(parts, 0, 0); first < parts.size();) {
        std::size_t n = 0;
        if (int rc = once(parts.subspan(first), n); rc != 0) return rc;
        moved += n;
        first = step_past(parts, first, n);
    }
    return 0;
}

// The same for one buffer.
template <typename Once>
int move_whole(void *bytes, std::size_t count, std::size_t &moved, Once &&once) {
    iovec part{bytes, count};
    return move_whole(std::span<iovec>(&part, 1), moved, once);
}

// One system call, made again for as long as a signal cuts it short before
// it moved anything and `give_up()` does not say the caller was asked to
// stop. Returns the call's own result; errno tells why it failed.
template <typename Call, typename GiveUp>
ssize_t retry_interrupted(Call &&call, GiveUp &&give_up) {
    for (;;) {
        const ssize_t r = call();
        if (r >= 0 || errno != EINTR || give_up()) return r;
    }
}

template <typename Call>
ssize_t retry_interrupted(Call &&call) {
    return retry_interrupted(call, [] { return false; });
}

// What move_whole_with answers when a call moved nothing: end of file, or a
// peer that closed. Never an errno, which is positive.
inline constexpr int kNothingMoved = -1;

// Moves the whole of one buffer with `call(pointer, length)`, one read,
// write, send or recv of what is left per attempt, made again after a
// signal unless `give_up()` says stop. Returns 0 when every byte moved,
// kNothingMoved when a call moved nothing, or the errno of a call that
// failed (errno is still set). `moved` tells how far it got.
template <typename Call, typename GiveUp>
int move_whole_with(void *bytes, std::size_t count, std::size_t &moved, Call &&call, GiveUp &&give_up) {
    return move_whole(bytes, count, moved, [&](std::span<iovec> rest, std::size_t &n) {
        const ssize_t r = retry_interrupted([&] { return call(rest[0].iov_base, rest[0].iov_len); }, give_up);
        if (r < 0) return errno;
        if (r == 0) return kNothingMoved;
        n = static_cast<std::size_t>(r);
        return 0;
    });
}

template <typename Call>
int move_whole_with(void *bytes, std::size_t count, std::size_t &moved, Call &&call) {
    return move_whole_with(bytes, count, moved, call, [] { return false; });
}

}  // namespace sq
