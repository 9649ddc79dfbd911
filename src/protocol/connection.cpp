// Opening a TCP connection to the data mover by numeric address or name.
#include <fcntl.h>
#include <errno.h>

#include "sybquenda/log.h"
#include "sybquenda/net.h"
#include "sybquenda/protocol.h"

namespace sq {
namespace {

// Numeric addresses are used as they are; a name is resolved and only the
// first address of the answer is tried.
bool resolve(const char *host, ZONET_sockaddr &addr) {
    if (ZONET_str2ip(host, &addr) == 0) return true;
    ZONET_hostent list{};
    int rc = ZONET_name2ip(host, &list, 0);
    bool found = rc == 0 && list.count > 0 && list.addrs != nullptr;
    if (found) addr = list.addrs[0];
    ZONET_freehostent(&list);  // also releases what a refused answer left attached
    return found;
}

int connect_to(const char *trace_name, const char *host, int32_t port) {
    if (host == nullptr) return -1;
    ZONET_sockaddr addr{};
    if (!resolve(host, addr)) return -1;
    ZONET_setport(&addr, port & 0xFFFF);

    int fd = -1;
    if (ZONET_socket(addr.family, &fd) != 0) {
        Debug(trace_name, "Failed to open the socket connecting to %s , errno: %d", host, errno);
        return -1;
    }
    // The stripe's connection is the plug-in's own: a program the Backup
    // Server starts must not inherit it.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (ZONET_connect(fd, &addr) != 0) {
        Debug(trace_name, "Connect failed dest name:%s portnum: %d errno:%d", host, port, errno);
        int saved = errno;
        ZONET_close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

}  // namespace
}  // namespace sq

extern "C" SQ_EXPORT int hvdb_connect(int64_t /*unused*/, int32_t /*unused*/, const char *host, int32_t port) {
    return sq::connect_to("hvdb_connect", host, port);
}

extern "C" SQ_EXPORT int hvdb_dbmover_connect(const int32_t *port, const char *host) {
    if (port == nullptr) return -1;
    return sq::connect_to("hvdb_dbmover_connect", host, *port);
}
