// Transfers that give up after a number of seconds. The timeout bounds the
// waits only: each waiting pass selects for at most one second on a
// one-descriptor set, so the deadline is checked at least once a second and
// the socket's own blocking mode is never touched.
#include <sys/select.h>

#include <cerrno>
#include <cstdint>

#include "common/clock.h"
#include "net/socket_io.h"

namespace sq::net {
namespace {

enum class Direction { Send, Receive };

// A set lives for one wait: built, used and released within the pass, so
// descriptors below 8192 cost no allocation at all.
class OneDescriptorSet {
public:
    explicit OneDescriptorSet(int fd) {
        fdset_alloc(__max_sock_count, set_);
        fdset_zero(set_);
        fits_ = fdset_add(fd, set_) == 0;
    }
    ~OneDescriptorSet() { fdset_release(set_); }
    OneDescriptorSet(const OneDescriptorSet &) = delete;
    OneDescriptorSet &operator=(const OneDescriptorSet &) = delete;

    bool fits() const { return fits_; }
    fd_set *get() { return fdset_bits(set_); }
    bool holds(int fd) const { return fdset_test(fd, set_) == 1; }

private:
    hvfdset set_;
    bool fits_ = false;
};

enum class PassResult { Ready, NotReady, Unfit, Failed };

struct Pass {
    PassResult result;
    int code;  // the wait's result code when it failed
};

Pass wait_one_second(int fd, Direction dir) {
    OneDescriptorSet set(fd);
    if (!set.fits()) return {PassResult::Unfit, 0};
    timeval tv{1, 0};
    fd_set *s = set.get();
    int ready = 0;
    int rc = dir == Direction::Send ? select_retrying(fd + 1, nullptr, s, nullptr, &tv, &ready)
                                    : select_retrying(fd + 1, s, nullptr, nullptr, &tv, &ready);
    if (rc != 0) return {PassResult::Failed, rc};
    return {ready > 0 && set.holds(fd) ? PassResult::Ready : PassResult::NotReady, 0};
}

class Deadline {
public:
    explicit Deadline(int timeout) : start_(sq::now()), timeout_(timeout) {}
    bool passed() const { return static_cast<int32_t>(sq::now() - start_) > timeout_; }

private:
    std::time_t start_;
    int timeout_;
};

// `Byte` is const for sending and mutable for receiving.
template <Direction dir, typename Byte>
int timed_stream(int fd, Byte *data, int count, int &moved, int timeout, int &timedout, int flags) {
    const Deadline deadline(timeout);
    moved = 0;
    timedout = 0;
    if (timeout <= 0) {
        if (count <= 0) return 0;
        const std::span bytes(data, static_cast<std::size_t>(count));
        if constexpr (dir == Direction::Send) return send_all(fd, bytes, moved, flags);
        else return recv_all(fd, bytes, moved, flags);
    }
    while (moved < count) {
        if (deadline.passed()) {
            timedout = 1;
            return 0;
        }
        Pass pass = wait_one_second(fd, dir);
        if (pass.result == PassResult::Unfit) return 0;
        if (pass.result == PassResult::Failed) return pass.code;
        if (pass.result == PassResult::NotReady) continue;
        ssize_t n = 0;
        if constexpr (dir == Direction::Send) {
            n = send(fd, data + moved, static_cast<std::size_t>(count - moved), flags);
        } else {
            if ((flags & MSG_PEEK) != 0) moved = 0;
            n = recv(fd, data + moved, static_cast<std::size_t>(count - moved), flags);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        moved += static_cast<int>(n);
    }
    return 0;
}

// Waits, pass by pass, until the descriptor is ready for one datagram.
// Returns false when the caller must return `rc` at once instead.
bool ready_for_datagram(int fd, Direction dir, int timeout, int &timedout, int &rc) {
    const Deadline deadline(timeout);
    rc = 0;
    if (timeout <= 0) return true;
    for (;;) {
        if (deadline.passed()) {
            timedout = 1;
            return false;
        }
        Pass pass = wait_one_second(fd, dir);
        if (pass.result == PassResult::Unfit) return false;
        if (pass.result == PassResult::Failed) {
            rc = pass.code;
            return false;
        }
        if (pass.result == PassResult::Ready) return true;
    }
}

// One datagram after at most `timeout` seconds of waiting. The transfer
// itself is a single attempt: an interrupted one is reported to the caller.
int send_datagram(int fd, const ZONET_sockaddr &dest, std::span<const std::byte> bytes, int &moved, int flags,
                  int timeout, int &timedout) {
    moved = 0;
    timedout = 0;
    if (int rc = 0; !ready_for_datagram(fd, Direction::Send, timeout, timedout, rc)) return rc;
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), flags, &dest.sa, addr_len(dest));
    if (n < 0) return errno;
    moved = static_cast<int>(n);
    return 0;
}

int receive_datagram(int fd, ZONET_sockaddr &from, std::span<std::byte> buf, int &moved, int flags, int timeout,
                     int &timedout) {
    moved = 0;
    timedout = 0;
    socklen_t len = addr_len(from);
    if (int rc = 0; !ready_for_datagram(fd, Direction::Receive, timeout, timedout, rc)) return rc;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), flags, &from.sa, &len);
    if (n < 0) return errno;
    moved = static_cast<int>(n);
    return 0;
}

}  // namespace

int select_retrying(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv, int *ready) {
    int n = 0;
    // Linux shortens *tv by the time already waited, so a retry waits only
    // for what is left.
    while ((n = select(nfds, r, w, e, tv)) < 0) {
        if (errno != EINTR) return errno;
    }
    if (ready != nullptr) *ready = n;
    return 0;
}

}  // namespace sq::net

extern "C" {

SQ_EXPORT int ZONET_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv, int *ready) {
    return sq::net::select_retrying(nfds, r, w, e, tv, ready);
}

SQ_EXPORT int ZONET_sendwithtimeout(int fd, const void *bytes, int count, int *sent, int timeout, int *timedout,
                                    int flags) {
    return sq::net::timed_stream<sq::net::Direction::Send>(fd, static_cast<const std::byte *>(bytes), count, *sent,
                                                            timeout, *timedout, flags);
}

SQ_EXPORT int ZONET_recvwithtimeout(int fd, void *buf, int count, int *received, int timeout, int *timedout,
                                    int flags) {
    return sq::net::timed_stream<sq::net::Direction::Receive>(fd, static_cast<std::byte *>(buf), count, *received,
                                                               timeout, *timedout, flags);
}

// A negative length is refused without a system call rather than handed
// over wrapped to a huge size.
SQ_EXPORT int ZONET_sendtoicmpsocket(int fd, const ZONET_sockaddr *dest, const void *bytes, int count, int *sent,
                                     int flags, int timeout, int *timedout) {
    *sent = 0;
    *timedout = 0;
    if (count < 0) return EINVAL;
    return sq::net::send_datagram(fd, *dest, {static_cast<const std::byte *>(bytes), static_cast<std::size_t>(count)},
                                  *sent, flags, timeout, *timedout);
}

SQ_EXPORT int ZONET_recvfromicmpsocket(int fd, ZONET_sockaddr *from, void *buf, int size, int *received, int flags,
                                       int timeout, int *timedout) {
    *received = 0;
    *timedout = 0;
    if (size < 0) return EINVAL;
    return sq::net::receive_datagram(fd, *from, {static_cast<std::byte *>(buf), static_cast<std::size_t>(size)},
                                     *received, flags, timeout, *timedout);
}

}  // extern "C"
