// Sockets as the layers above use them: addresses from text, the port of an
// address, opening, connecting and closing a stream socket. Private to the
// library; the exported ZONET_ names are thin wrappers over these.
#pragma once

#include "sybquenda/net.h"

namespace sq::net {

// A numeric IPv4 or IPv6 address into `out`. 0, or a getaddrinfo error
// (EAI_NONAME for the name-collision address 127.0.53.53).
[[nodiscard]] int numeric_address(const char *text, ZONET_sockaddr &out);

// Every IPv4 and IPv6 address of a host name, in the resolver's order, into
// a list the caller frees with free_host_addresses (also after a failure).
// `family` 0 takes the process-wide preference. 0, or a getaddrinfo error,
// or ENOMEM.
[[nodiscard]] int host_addresses(const char *text, ZONET_hostent &list, int family);
void free_host_addresses(ZONET_hostent &list);

// Sets the port (the low 16 bits of `port`) of either family's address.
void set_port(ZONET_sockaddr &addr, int port);

// A stream socket of `family` into `fd`. 0 or the system's error number.
[[nodiscard]] int open_stream(int family, int &fd);
// Connects, waiting out a signal for the outcome of the connect already
// under way. 0 or the system's error number (EINPROGRESS on a
// non-blocking socket).
[[nodiscard]] int connect_to(int fd, const ZONET_sockaddr &addr);
// Runs the close callback, if one is set, forgets the socket's timeouts and
// closes it.
void close_stream(int fd);

}  // namespace sq::net
