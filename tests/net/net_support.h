// Loopback fixtures for the socket library tests: connected pairs built with
// plain system calls (so the library is not tested with itself), a forked
// peer that acts after a delay, and a signal handler without SA_RESTART.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "sybquenda/net.h"

namespace nettest {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

inline ZONET_sockaddr loopback(int family, int port = 0) {
    ZONET_sockaddr a;
    std::memset(&a, 0, sizeof a);
    if (family == AF_INET) {
        a.v4.sin_family = AF_INET;
        a.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.v4.sin_port = htons(static_cast<uint16_t>(port));
    } else {
        a.v6.sin6_family = AF_INET6;
        a.v6.sin6_addr = in6addr_loopback;
        a.v6.sin6_port = htons(static_cast<uint16_t>(port));
    }
    return a;
}

inline socklen_t len_of(const ZONET_sockaddr &a) {
    return a.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listening socket on an ephemeral loopback port; -1 in get() on failure.
struct Listener {
    Fd fd;
    ZONET_sockaddr addr{};
    explicit Listener(int family, int backlog = 8, int rcvbuf = 0) {
        Fd s(socket(family, SOCK_STREAM, 0));
        if (s.get() < 0) return;
        int one = 1;
        setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (rcvbuf > 0) setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        addr = loopback(family);
        if (bind(s.get(), &addr.sa, len_of(addr)) != 0 || listen(s.get(), backlog) != 0) return;
        socklen_t len = sizeof addr;
        getsockname(s.get(), &addr.sa, &len);
        fd = std::move(s);
    }
};

struct Pair {
    Fd client;
    Fd server;
    bool ok() const { return client.get() >= 0 && server.get() >= 0; }
};

// A connected TCP pair on loopback. Buffers, when given, are set before the
// connection so that the window follows them.
inline Pair tcp_pair(int family = AF_INET, int sndbuf = 0, int rcvbuf = 0) {
    Pair p;
    Listener l(family, 8, rcvbuf);
    if (l.fd.get() < 0) return p;
    Fd c(socket(family, SOCK_STREAM, 0));
    if (sndbuf > 0) setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (connect(c.get(), &l.addr.sa, len_of(l.addr)) != 0) return p;
    Fd s(accept(l.fd.get(), nullptr, nullptr));
    if (s.get() < 0) return p;
    p.client = std::move(c);
    p.server = std::move(s);
    return p;
}

inline void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// A forked peer: runs `body` after `delay_ms` and exits with its result
// (0 for success). The parent reaps it in wait() or, failing that, kills it.
class Peer {
public:
    template <typename F>
    Peer(int delay_ms, F body) {
        pid_ = fork();
        if (pid_ == 0) {
            sleep_ms(delay_ms);
            _exit(body());
        }
    }
    ~Peer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    bool started() const { return pid_ > 0; }
    // The child's exit status, or -1 when it did not exit normally.
    // A peer still running after 30 s is killed and fails the test.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = sqtest::wait_child(pid_, 30000, "forked peer");
        pid_ = -1;
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// SIGALRM without SA_RESTART, so a blocking call it interrupts fails with
// EINTR unless the library issues it again.
inline volatile sig_atomic_t g_alarms = 0;
inline void count_alarm(int) { g_alarms = g_alarms + 1; }

// Fires after `after_ms`, then every `every_ms` (0: once) until disarmed.
inline void arm_alarm_without_restart(int after_ms, int every_ms = 0) {
    struct sigaction sa {};
    sa.sa_handler = count_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    g_alarms = 0;
    itimerval it{};
    it.it_value.tv_sec = after_ms / 1000;
    it.it_value.tv_usec = (after_ms % 1000) * 1000;
    it.it_interval.tv_sec = every_ms / 1000;
    it.it_interval.tv_usec = (every_ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &it, nullptr);
}

inline void disarm_alarm() {
    itimerval it{};
    setitimer(ITIMER_REAL, &it, nullptr);
}

}  // namespace nettest
