// The listening address: "HOST:PORT", "[IPV6]:PORT", a bare port or a bare
// host, opened as a bound, listening TCP socket.
#pragma once

#include <sys/socket.h>

#include <string>

namespace qm {

inline constexpr const char *kDefaultHost = "0.0.0.0";
inline constexpr const char *kDefaultPort = "8400";

struct ListenSpec {
    std::string host;
    std::string port;
};

// False (with `why`) for text that names no host or no numeric port.
bool parse_listen(const std::string &text, ListenSpec &out, std::string &why);

// Binds and listens; returns the socket or -1 with `why`. The bound port
// (useful when 0 asked for any free port) goes to `bound_port`.
int open_listener(const ListenSpec &spec, int &bound_port, std::string &why);

// "1.2.3.4:5" or "[::1]:5" for a connected peer.
std::string describe_peer(const sockaddr_storage &addr);

}  // namespace qm
