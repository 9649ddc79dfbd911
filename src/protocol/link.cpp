#include "protocol/link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "net/io_timeouts.h"
#include "log/trace.h"
#include "sybquenda/log.h"

namespace sq {
namespace {

// Why these values:
// - Connect, 60 s: a data mover that is up answers a SYN within a round
//   trip; the system resends a lost SYN after 1, 3, 7, 15 and 31 s, so 60 s
//   covers five lost SYNs. Past that the address is unreachable, and the
//   system's own SYN retries (about 127 s) would only make the DBA wait.
// - Keep-alive 30 s idle, then 9 probes 10 s apart: a link that carries
//   nothing (the data mover is working on an answer) is found dead within
//   about 2 minutes. Probes are answered by the data mover's kernel, so a
//   mover that is merely slow is never cut off by them.
// - 120 s of unacknowledged data: the same bound while bytes are in flight,
//   where keep-alive does not probe. Acknowledgements too come from the
//   data mover's kernel, so this catches a dead link or host, not a busy
//   mover. The system would otherwise retransmit for about 15 minutes.
// The exchange deadline stays the bound for a data mover whose host is
// alive but that never answers.
constinit LinkLimits g_limits{
    .exchange_seconds = 1200,
    .abort_close_seconds = 60,
    .connect_seconds = 60,
    .keepalive_idle_seconds = 30,
    .keepalive_interval_seconds = 10,
    .keepalive_probes = 9,
    .user_timeout_ms = 120 * 1000,
};

void set_option(int fd, int level, int option, int value, const char *name) {
    if (setsockopt(fd, level, option, &value, sizeof value) != 0)
        trace("hvdb_dbmover_connect", "setting %s to %d failed, errno: %d", name, value, errno);
}

}  // namespace

LinkLimits &link_limits() { return g_limits; }

void configure_stripe_link(int fd) {
    const LinkLimits &l = g_limits;
    set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, l.keepalive_idle_seconds, "TCP_KEEPIDLE");
    set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, l.keepalive_interval_seconds, "TCP_KEEPINTVL");
    set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, l.keepalive_probes, "TCP_KEEPCNT");
    set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, l.user_timeout_ms, "TCP_USER_TIMEOUT");
    // Every exchange starts with the full limit left (or less, when its
    // caller asks for less), so this is the timeout a normal exchange's
    // transfers block with; only an exchange that has used up more than a
    // second of its time narrows it (see transport.cpp).
    const std::chrono::seconds limit(l.exchange_seconds);
    for (auto dir : {net::IoDirection::Send, net::IoDirection::Receive})
        if (!net::set_io_timeout(fd, dir, limit))
            trace("hvdb_dbmover_connect", "setting %s to %d s failed, errno: %d",
                  dir == net::IoDirection::Send ? "SO_SNDTIMEO" : "SO_RCVTIMEO", l.exchange_seconds, errno);
}

}  // namespace sq
