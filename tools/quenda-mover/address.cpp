/*
 * Turns the listen text into a host string and a port string, opens a listening TCP socket on the
 * first resolved address that binds, and formats connected peers for messages. parse_listen always
 * starts from kDefaultHost and kDefaultPort, so any part the text leaves out keeps its default.
 * open_listener passes those two strings unchanged to getaddrinfo with a numeric service, which
 * parse_listen's port check makes sure of.
 */
#include "address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm {
namespace {

// The five-character limit keeps std::stoul within range; "65536" passes the digit test but fails
// the final comparison, while "0" is accepted.
bool all_digits(const std::string &s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return std::stoul(s) <= 65535;
}

}  // namespace

bool parse_listen(const std::string &text, ListenSpec &out, std::string &why) {
    out = ListenSpec{kDefaultHost, kDefaultPort};
    if (text.empty()) return true;
    // "[::1]:80" gives close 4, host "::1", rest ":80", port "80"; close 1 means "[]" and is
    // refused, and "[::1]" alone keeps the default port.
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close == 1) {
            why = "an IPv6 address must be written [ADDRESS] or [ADDRESS]:PORT";
            return false;
        }
        out.host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                why = "expected :PORT after ]";
                return false;
            }
            out.port = rest.substr(1);
        }
    } else if (all_digits(text)) {
        out.port = text;
    } else {
        auto colon = text.rfind(':');
        // The first and last colons differ only when there are two or more, so "fe80::1" is all
        // host with the default port, while "host:" leaves an empty port that the check below
        // refuses.
        if (colon != std::string::npos && text.find(':') != colon) {
            // Several colons and no brackets: a bare IPv6 address.
            out.host = text;
        } else if (colon != std::string::npos) {
            out.host = text.substr(0, colon);
            out.port = text.substr(colon + 1);
        } else {
            out.host = text;
        }
    }
    // ":9000" leaves the host empty, which falls back to the default here.
    if (out.host.empty()) out.host = kDefaultHost;
    if (!all_digits(out.port)) {
        why = "the port must be a number from 0 to 65535";
        return false;
    }
    return true;
}

int open_listener(const ListenSpec &spec, int &bound_port, std::string &why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(spec.host.c_str(), spec.port.c_str(), &hints, &list);
    if (rc != 0) {
        why = "cannot resolve " + spec.host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // The loop stops at the first address that both binds and listens; `why` keeps the last
    // failure's text, which matters only when -1 is returned.
    for (addrinfo *ai = list; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            why = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        int one = 1;
        // SO_REUSEADDR lets a restarted listener rebind a port still in TIME_WAIT; its result is
        // not checked.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 128) != 0) {
            why = "cannot listen on " + spec.host + ":" + spec.port + ": " + std::strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(list);
    if (fd < 0) return -1;

    // getsockname reports the port the kernel actually chose, which is the only way to learn it
    // when port "0" was asked for; any family other than IPv6 is read as IPv4.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

std::string describe_peer(const sockaddr_storage &addr) {
    char host[NI_MAXHOST] = "?";
    char port[NI_MAXSERV] = "?";
    // The numeric flags keep this from doing any name lookup.
    getnameinfo(reinterpret_cast<const sockaddr *>(&addr), sizeof addr, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    // IPv6 hosts are bracketed so the colon before the port stays distinguishable from the
    // address's own colons.
    if (addr.ss_family == AF_INET6) return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

}  // namespace qm
