// Routines the units of the socket library share. Each exported ZONET_
// function is a thin skin over one of these or over a unit-local routine.
#pragma once

#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <span>

#include "sybquenda/net.h"

namespace sq::net {

// The system wants the exact size of the address it is handed: only
// AF_INET has the short form, every other family is taken as AF_INET6.
inline socklen_t addr_len(const ZONET_sockaddr &addr) {
    return addr.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Whole-count stream transfers; EINTR never surfaces. `moved` always holds
// the bytes moved so far, also on failure.
int send_all(int fd, std::span<const std::byte> bytes, int &moved, int flags);
int recv_all(int fd, std::span<std::byte> buf, int &moved, int flags);

int local_address(int fd, ZONET_sockaddr &addr);

// select() that resumes after a signal; `ready` may be null.
int select_retrying(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv, int *ready);

// Growable descriptor sets, with the results of their hvfdset_ skins.
int fdset_alloc(int32_t max, hvfdset &set);
void fdset_release(hvfdset &set);
void fdset_zero(hvfdset &set);
int fdset_add(int fd, hvfdset &set);
int fdset_remove(int fd, hvfdset &set);
int fdset_test(int fd, const hvfdset &set);
int fdset_copy(hvfdset &dst, const hvfdset &src);
fd_set *fdset_bits(hvfdset &set);

}  // namespace sq::net
