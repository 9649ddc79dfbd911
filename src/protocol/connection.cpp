// Opening a TCP connection to the data mover by numeric address or name.
#include "protocol/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "net/net.h"
#include "protocol/link.h"
#include "log/trace.h"
#include "sybquenda/net.h"
#include "sybquenda/protocol.h"

namespace sq {
namespace {

// Numeric addresses are used as they are; a name is resolved and only the
// first address of the answer is tried.
bool resolve(const char *host, ZONET_sockaddr &addr) {
    if (net::numeric_address(host, addr) == 0) return true;
    ZONET_hostent list{};
    int rc = net::host_addresses(host, list, 0);
    bool found = rc == 0 && list.count > 0 && list.addrs != nullptr;
    if (found) addr = list.addrs[0];
    net::free_host_addresses(list);  // also releases what a refused answer left attached
    return found;
}

// A connect that waits no longer than the deadline: the socket is
// non-blocking for the connect alone, so a black-holed address does not hold
// the caller through all of the system's SYN retries. Returns 0 or the error
// (kDeadlinePassed when the time ran out).
int bounded_connect(int fd, const ZONET_sockaddr &addr, const Deadline &deadline) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
    int rc = net::connect_to(fd, addr);
    if (rc == EINPROGRESS) {
        rc = wait_ready(fd, POLLOUT, deadline);
        if (rc == 0) {
            int err = 0;
            socklen_t len = sizeof err;
            rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ? errno : err;
        }
    }
    if (rc == 0 && fcntl(fd, F_SETFL, flags) == -1) rc = errno;
    return rc;
}

}  // namespace

void close_connection(int fd) { net::close_stream(fd); }

int connect_host(const char *trace_name, const char *host, int32_t port, const Deadline &deadline) {
    if (host == nullptr) return -1;
    ZONET_sockaddr addr{};
    if (!resolve(host, addr)) return -1;
    net::set_port(addr, port & 0xFFFF);

    int fd = -1;
    if (net::open_stream(addr.family, fd) != 0) {
        sq::trace(trace_name, "Failed to open the socket connecting to %s , errno: %d", host, errno);
        return -1;
    }
    // The stripe's connection is the plug-in's own: a program the Backup
    // Server starts must not inherit it.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    const Deadline limit =
        deadline.earliest(Deadline::after(std::chrono::seconds(link_limits().connect_seconds)));
    if (int rc = bounded_connect(fd, addr, limit); rc != 0) {
        const int err = rc == kDeadlinePassed ? ETIMEDOUT : rc;
        sq::trace(trace_name, "Connect failed dest name:%s portnum: %d errno:%d", host, port, err);
        trace_link_failure(trace_name, "connect", rc, limit);
        net::close_stream(fd);
        errno = err;
        return -1;
    }
    return fd;
}

}  // namespace sq

extern "C" SQ_EXPORT int hvdb_connect(int64_t /*unused*/, int32_t /*unused*/, const char *host, int32_t port) {
    return sq::connect_host("hvdb_connect", host, port, sq::Deadline::none());
}

extern "C" SQ_EXPORT int hvdb_dbmover_connect(const int32_t *port, const char *host) {
    if (port == nullptr) return -1;
    return sq::connect_host("hvdb_dbmover_connect", host, *port, sq::Deadline::none());
}
