// Helpers shared by the entry-point tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "sybquenda/api.h"
#include "sybquenda/log.h"
#include "trace_capture.h"

namespace apitest {

// Tests that run outside the sandbox must not append to a protocol log the
// machine may have switched on: its lines go to a sink that keeps them in
// memory instead (sqtest::captured_traces()).
inline void quiet_protocol_log() { sqtest::capture_traces(); }

// A one-stripe-array Syb_info over caller-owned argument strings.
struct Host {
    syb_info_t info{};
    char *args[4] = {};
    std::string storage[4];
    syb_error_t msg{};

    explicit Host(int count = 1) { info.stripe_count = count; info.stripe_args = args; }
    void set(int stripe, const std::string &text) {
        storage[stripe] = text;
        args[stripe] = storage[stripe].data();
    }
    std::string message() const { return std::string(msg.msgtext); }
};

// A loopback port that nothing listens on: bound (so nobody else takes it
// during the test) but never put into listen state, so connects are refused.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
            port_ = ntohs(a.sin_port);
        }
    }
    ~ClosedPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace apitest
