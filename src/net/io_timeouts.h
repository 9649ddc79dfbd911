// The send and receive timeouts the library itself put on its sockets.
//
// A blocking send or receive on a socket with a timeout waits at most that
// long, so a transfer can block in the one system call that moves the bytes
// and still be bounded, without a poll() in front of every call. For that
// the transfer must know the timeout in force without asking the system each
// time: it is remembered here when set, and forgotten when ZONET_close
// closes the socket. A socket set up elsewhere is simply unknown here.
#pragma once

#include <chrono>

namespace sq::net {

enum class IoDirection { Send, Receive };

// Sets SO_SNDTIMEO or SO_RCVTIMEO of `fd` to `limit` (at least a
// microsecond: a zero timeout means "none" to the system) and remembers it.
// False when the system refused; the socket is then forgotten, so nothing
// blocks on a timeout that is not there.
bool set_io_timeout(int fd, IoDirection dir, std::chrono::microseconds limit);

// The timeout remembered for `fd`, or a zero duration when unknown.
std::chrono::microseconds known_io_timeout(int fd, IoDirection dir);

void forget_io_timeouts(int fd);

}  // namespace sq::net
