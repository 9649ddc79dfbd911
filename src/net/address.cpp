// Socket address records: ports, text forms, comparison, and the local and
// peer names of a socket.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/net.h"
#include "net/socket_io.h"

namespace sq::net {
namespace {

int address_text(const ZONET_sockaddr &addr, std::span<char> out, int flags) {
    return getnameinfo(&addr.sa, addr_len(addr), out.data(), static_cast<socklen_t>(out.size()), nullptr, 0, flags);
}

std::span<const uint8_t> address_bytes(const ZONET_sockaddr &addr) {
    if (addr.family == AF_INET) return {reinterpret_cast<const uint8_t *>(&addr.v4.sin_addr), 4};
    return {reinterpret_cast<const uint8_t *>(&addr.v6.sin6_addr), 16};
}

// Compares the first `prefix` bits. A prefix of 0, a negative one, or one at
// least as long as the address compares the whole address: a negative
// length has no meaning as a network prefix, and matching everything would
// be the dangerous reading.
bool same_prefix(std::span<const uint8_t> a, std::span<const uint8_t> b, int prefix) {
    const int total = static_cast<int>(a.size()) * 8;
    if (prefix <= 0 || prefix >= total) return std::memcmp(a.data(), b.data(), a.size()) == 0;
    std::size_t i = 0;
    for (; prefix >= 8; prefix -= 8, ++i) {
        if (a[i] != b[i]) return false;
    }
    if (prefix > 0) {
        const auto mask = static_cast<uint8_t>(0xFFu << (8 - prefix));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

bool equal(const ZONET_sockaddr *a, const ZONET_sockaddr *b, int prefix, bool compare_ports) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr || a->family != b->family) return false;
    if (compare_ports && a->v4.sin_port != b->v4.sin_port) return false;
    return same_prefix(address_bytes(*a), address_bytes(*b), prefix);
}

int peer_address(int fd, ZONET_sockaddr &addr) {
    socklen_t len = sizeof(ZONET_sockaddr);
    return getpeername(fd, &addr.sa, &len) == 0 ? 0 : errno;
}

}  // namespace

int local_address(int fd, ZONET_sockaddr &addr) {
    socklen_t len = sizeof(ZONET_sockaddr);
    return getsockname(fd, &addr.sa, &len) == 0 ? 0 : errno;
}

void set_port(ZONET_sockaddr &addr, int port) { addr.v4.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF)); }

}  // namespace sq::net

static_assert(sizeof(ZONET_sockaddr) == 28);
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));

extern "C" {

// The port sits after the family in both layouts, so one field serves both.
SQ_EXPORT void ZONET_setport(ZONET_sockaddr *addr, int port) { sq::net::set_port(*addr, port); }

SQ_EXPORT int ZONET_getport(const ZONET_sockaddr *addr) { return ntohs(addr->v4.sin_port); }

SQ_EXPORT int ZONET_ip2str(const ZONET_sockaddr *addr, char *buf, int size) {
    return sq::net::address_text(*addr, {buf, static_cast<std::size_t>(size > 0 ? size : 0)}, NI_NUMERICHOST);
}

SQ_EXPORT int ZONET_ip2name(const ZONET_sockaddr *addr, char *buf, int size) {
    return sq::net::address_text(*addr, {buf, static_cast<std::size_t>(size > 0 ? size : 0)}, NI_NAMEREQD);
}

SQ_EXPORT int ZONET_addrequal(const ZONET_sockaddr *a, const ZONET_sockaddr *b, int prefix, int cmpport) {
    return sq::net::equal(a, b, prefix, cmpport != 0) ? 1 : 0;
}

SQ_EXPORT int ZONET_gethostname(char *buf, size_t size) { return gethostname(buf, size) == 0 ? 0 : errno; }

SQ_EXPORT int ZONET_getpeername(int fd, ZONET_sockaddr *addr) { return sq::net::peer_address(fd, *addr); }

SQ_EXPORT int ZONET_getsockname(int fd, ZONET_sockaddr *addr) { return sq::net::local_address(fd, *addr); }

}  // extern "C"
