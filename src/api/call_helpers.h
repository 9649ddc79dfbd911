// Helpers shared by the network side of the entry points.
#pragma once

#include <cstdint>

#include "sybquenda/host.h"

namespace sq {

// How long one exchange with the data mover may take.
constexpr int kExchangeSeconds = 1200;

// Absolute time handed to every network exchange, taken afresh for each;
// every send and receive of the exchange gives up when it passes.
int64_t exchange_deadline(int seconds_ahead = kExchangeSeconds);

// Closes a socket the entry points own.
void close_socket(int fd);

// Copies a whole message record; either side may be null.
void copy_message(syb_error_t *to, const syb_error_t *from);

// Owns a socket descriptor until release(); closes it otherwise.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close_socket(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace sq
