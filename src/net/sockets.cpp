// The listening side, datagram and raw sockets, options, and service
// lookups. Each call is one attempt except accept, which resumes after a
// signal like the stream calls do.
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "net/socket_io.h"

extern "C" {
SQ_EXPORT constinit ZONET_fd_callback listen_cb = nullptr;
}

namespace sq::net {
namespace {

int result(int rc) { return rc == -1 ? errno : 0; }

int open_socket(int family, int type, int protocol, int &fd) {
    fd = socket(family, type, protocol);
    return result(fd);
}

int accept_peer(int lfd, int &nfd, ZONET_sockaddr &peer) {
    // The listening socket's own name gives the record its family, and so
    // the length the system is offered.
    if (int rc = local_address(lfd, peer); rc != 0) return rc;
    socklen_t len = addr_len(peer);
    while ((nfd = accept(lfd, &peer.sa, &len)) == -1) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The values go over as 64-bit integers of length 8; the system reads the
// first four bytes, which on this little-endian target are the value itself.
int set_keepalive_times(int fd, int64_t idle, int64_t interval) {
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == -1) return errno;
    return result(setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval));
}

// The entry is the system's static one. A lookup that finds nothing need
// not set errno, so errno is cleared first: a stale value from an earlier
// call must not be reported as this lookup's failure. The null entry is the
// reliable sign.
int service_result(servent *found, servent **entry) {
    *entry = found;
    return found != nullptr ? 0 : errno;
}

}  // namespace
}  // namespace sq::net

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "keep-alive times are handed over as 64-bit values");

extern "C" {

SQ_EXPORT int ZONET_dgramsocket(int family, int *fd) {
    return sq::net::open_socket(family, SOCK_DGRAM, IPPROTO_UDP, *fd);
}

SQ_EXPORT int ZONET_icmpsocket(int family, int *fd) { return sq::net::open_socket(family, SOCK_RAW, IPPROTO_ICMP, *fd); }

SQ_EXPORT int ZONET_bind(int fd, const ZONET_sockaddr *addr) {
    return sq::net::result(bind(fd, &addr->sa, sq::net::addr_len(*addr)));
}

SQ_EXPORT void ZONET_setlistencb(ZONET_fd_callback cb) { listen_cb = cb; }

SQ_EXPORT int ZONET_listen(int fd, int backlog) {
    if (listen_cb != nullptr) listen_cb(fd);
    return sq::net::result(listen(fd, backlog));
}

SQ_EXPORT int ZONET_accept(int lfd, int *nfd, ZONET_sockaddr *peer) { return sq::net::accept_peer(lfd, *nfd, *peer); }

SQ_EXPORT int ZONET_getsockopt(int fd, int level, int option, void *value, socklen_t *len) {
    return sq::net::result(getsockopt(fd, level, option, value, len));
}

SQ_EXPORT int ZONET_setsockopt(int fd, int level, int option, const void *value, socklen_t len) {
    return sq::net::result(setsockopt(fd, level, option, value, len));
}

SQ_EXPORT int ZONET_settcpkeepaliveoptions(int fd, int64_t idle, int64_t interval) {
    return sq::net::set_keepalive_times(fd, idle, interval);
}

SQ_EXPORT int ZONET_shutdown(int fd, int how) { return sq::net::result(shutdown(fd, how)); }

SQ_EXPORT int ZONET_ioctl(int fd, int request, void *arg) {
    const auto req = static_cast<unsigned long>(static_cast<long>(request));
    return ioctl(fd, req, arg) < 0 ? errno : 0;
}

SQ_EXPORT int ZONET_getservbyname(const char *name, const char *proto, struct servent **entry) {
    errno = 0;
    return sq::net::service_result(getservbyname(name, proto), entry);
}

// The port goes over unchanged: the caller gives it in network byte order.
SQ_EXPORT int ZONET_getservbyport(int port, const char *proto, struct servent **entry) {
    errno = 0;
    return sq::net::service_result(getservbyport(port, proto), entry);
}

}  // extern "C"
