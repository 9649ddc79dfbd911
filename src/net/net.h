// Sockets as the layers above use them: addresses from text, the port of an
// address. Private to the library; the exported ZONET_ names are thin
// wrappers over these. Opening, connecting and closing a stream socket are
// still reached through ZONET_socket, ZONET_connect and ZONET_close.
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

}  // namespace sq::net
