// Stream sockets: creation, connection, whole-count transfers and close.
// Signals never surface here: an interrupted call is simply issued again,
// so callers see either progress or a real failure. The exported ZONET_
// calls at the end are thin skins over the sq::net functions.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "common/whole_transfer.h"
#include "net/io_timeouts.h"
#include "net/net.h"
#include "net/socket_io.h"

extern "C" {
SQ_EXPORT constinit ZONET_fd_callback close_cb = nullptr;
}

namespace sq::net {

int open_stream(int family, int &fd) {
    fd = socket(family, SOCK_STREAM, 0);
    return fd == -1 ? errno : 0;
}

int connect_to(int fd, const ZONET_sockaddr &addr) {
    // After EINTR the kernel carries on with the handshake; calling again
    // waits for its outcome instead of starting a second one.
    while (connect(fd, &addr.sa, addr_len(addr)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void close_stream(int fd) {
    if (close_cb != nullptr) close_cb(fd);
    forget_io_timeouts(fd);
    (void)close(fd);
}

namespace {

bool waits(int fd, int flags) {
    if ((flags & MSG_DONTWAIT) != 0) return false;
    int fl = fcntl(fd, F_GETFL);
    return fl == -1 || (fl & O_NONBLOCK) == 0;
}

// Blocks until more than the bytes already queued may be there: the
// low-water mark is raised to the wanted count for the wait alone, so poll
// wakes when the count is queued, or when the peer has shut down or failed.
// Where the mark is not honoured poll returns at once, and the caller's
// no-growth rule ends the peek.
int wait_for_more(int fd, int wanted) {
    int old_mark = 1;
    socklen_t len = sizeof old_mark;
    const bool raised = getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &old_mark, &len) == 0 &&
                        setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &wanted, sizeof wanted) == 0;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int rc = 0;
    while ((rc = poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    const int err = rc < 0 ? errno : 0;
    if (raised) (void)setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &old_mark, sizeof old_mark);
    return err;
}

// A peek always starts again at the head of the queue, so the output is the
// size of the last peek. It ends when the whole count is queued, when the
// peer has closed, or when a peek after a wait sees no more bytes than the
// one before it: then nothing more can come (the peer has shut down, the
// receive buffer is full, or the socket is not a byte stream). A
// non-blocking peek returns what is queued at once.
int peek_all(int fd, std::span<std::byte> buf, int &moved, int flags) {
    const int count = static_cast<int>(buf.size());
    int previous = -1;
    for (;;) {
        moved = 0;
        ssize_t n = recv(fd, buf.data(), buf.size(), flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        moved = static_cast<int>(n);
        if (n == 0 || moved >= count || moved == previous || !waits(fd, flags)) return 0;
        previous = moved;
        if (int rc = wait_for_more(fd, count); rc != 0) return rc;
    }
}

// Sends or receives the whole of `bytes` with one call per attempt. A call
// that moves nothing ends the transfer short, and the count tells the
// caller (a receive: the peer closed).
int whole_stream(int fd, void *bytes, std::size_t count, bool sending, int &moved, int flags) {
    std::size_t done = 0;
    const int rc = move_whole_with(bytes, count, done, [&](void *p, std::size_t n) {
        return sending ? send(fd, p, n, flags) : recv(fd, p, n, flags);
    });
    moved = static_cast<int>(done);
    return rc == kNothingMoved ? 0 : rc;
}

}  // namespace

int send_all(int fd, std::span<const std::byte> bytes, int &moved, int flags) {
    return whole_stream(fd, const_cast<std::byte *>(bytes.data()), bytes.size(), true, moved, flags);
}

int recv_all(int fd, std::span<std::byte> buf, int &moved, int flags) {
    moved = 0;
    if (buf.empty()) return 0;
    if ((flags & MSG_PEEK) != 0) return peek_all(fd, buf, moved, flags);
    return whole_stream(fd, buf.data(), buf.size(), false, moved, flags);
}

}  // namespace sq::net

extern "C" {

SQ_EXPORT int ZONET_socket(int family, int *fd) { return sq::net::open_stream(family, *fd); }

SQ_EXPORT int ZONET_connect(int fd, const ZONET_sockaddr *addr) { return sq::net::connect_to(fd, *addr); }

SQ_EXPORT void ZONET_close(int fd) { sq::net::close_stream(fd); }

// A count of 0 or less moves nothing and makes no system call.
SQ_EXPORT int ZONET_send(int fd, const void *bytes, int count, int *sent, int flags) {
    *sent = 0;
    if (count <= 0) return 0;
    return sq::net::send_all(fd, {static_cast<const std::byte *>(bytes), static_cast<std::size_t>(count)}, *sent,
                             flags);
}

SQ_EXPORT int ZONET_recv(int fd, void *buf, int count, int *received, int flags) {
    *received = 0;
    if (count <= 0) return 0;
    return sq::net::recv_all(fd, {static_cast<std::byte *>(buf), static_cast<std::size_t>(count)}, *received, flags);
}

SQ_EXPORT void ZONET_setclosecb(ZONET_fd_callback cb) { close_cb = cb; }

}  // extern "C"
