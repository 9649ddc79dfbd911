/* Socket library: result code 0, a positive errno, or a negative resolver
 * code. Outputs go through caller-supplied arguments. */
#ifndef SYBQUENDA_NET_H
#define SYBQUENDA_NET_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "sybquenda/host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 28 bytes: family and port sit at the same place for both families. */
typedef union ZONET_sockaddr {
    /* v6 is the largest member, so the union always has room for an address of either family. */
    sa_family_t family;
    struct sockaddr sa;
    struct sockaddr_in v4;
    struct sockaddr_in6 v6;
} ZONET_sockaddr;

typedef struct ZONET_hostent {
    int32_t count;
    ZONET_sockaddr *addrs;  /* owned by the record; ZONET_freehostent releases it */
} ZONET_hostent;

/* Hook type for close_cb and listen_cb: it receives only the descriptor and returns nothing, so a
   hook cannot report a failure back. */
typedef void (*ZONET_fd_callback)(int fd);

SQ_EXPORT extern int32_t ZONET_GlobalFamilyPreference;
SQ_EXPORT extern int32_t ZONET_IsFamilyPreferenceSet;
SQ_EXPORT extern ZONET_fd_callback close_cb;
SQ_EXPORT extern ZONET_fd_callback listen_cb;
SQ_EXPORT extern ZONET_sockaddr dummyAddr;
SQ_EXPORT extern int32_t nDummyInit;

SQ_EXPORT int ZONET_str2ip(const char *text, ZONET_sockaddr *addr);
SQ_EXPORT int ZONET_name2ip(const char *text, ZONET_hostent *list, int family);
SQ_EXPORT void ZONET_freehostent(ZONET_hostent *list);
SQ_EXPORT int ZONET_socket(int family, int *fd);
SQ_EXPORT int ZONET_connect(int fd, const ZONET_sockaddr *addr);
SQ_EXPORT void ZONET_close(int fd);
/* The result is status only; the byte count comes back through *sent, so the caller compares *sent
   with count to see a partial send. */
SQ_EXPORT int ZONET_send(int fd, const void *bytes, int count, int *sent, int flags);
SQ_EXPORT int ZONET_recv(int fd, void *buf, int count, int *received, int flags);
SQ_EXPORT void ZONET_setport(ZONET_sockaddr *addr, int port);
SQ_EXPORT int ZONET_getport(const ZONET_sockaddr *addr);
SQ_EXPORT int ZONET_ip2str(const ZONET_sockaddr *addr, char *buf, int size);
SQ_EXPORT int ZONET_ip2name(const ZONET_sockaddr *addr, char *buf, int size);
SQ_EXPORT int ZONET_addrequal(const ZONET_sockaddr *a, const ZONET_sockaddr *b, int prefix, int cmpport);
SQ_EXPORT int ZONET_gethostname(char *buf, size_t size);
SQ_EXPORT int ZONET_getpeername(int fd, ZONET_sockaddr *addr);
SQ_EXPORT int ZONET_getsockname(int fd, ZONET_sockaddr *addr);
SQ_EXPORT void ZONET_setclosecb(ZONET_fd_callback cb);
SQ_EXPORT void ZONET_setlistencb(ZONET_fd_callback cb);
SQ_EXPORT void ZONET_SetFamilyPreference(int family);
SQ_EXPORT int ZONET_GetFamilyPreference(void);

/* Unlike select(2), the ready count comes back through *ready and the result is the status code. */
SQ_EXPORT int ZONET_select(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv, int *ready);
/* A timeout is reported through *timedout, apart from the result, so a caller tests both to tell
   an expired wait from a socket error. */
SQ_EXPORT int ZONET_sendwithtimeout(int fd, const void *bytes, int count, int *sent, int timeout,
                                    int *timedout, int flags);
SQ_EXPORT int ZONET_recvwithtimeout(int fd, void *buf, int count, int *received, int timeout,
                                    int *timedout, int flags);
SQ_EXPORT int ZONET_dgramsocket(int family, int *fd);
SQ_EXPORT int ZONET_icmpsocket(int family, int *fd);
/* The ICMP send and receive calls take their own timeout and *timedout, in the same way as the
   stream calls with a timeout. */
SQ_EXPORT int ZONET_sendtoicmpsocket(int fd, const ZONET_sockaddr *dest, const void *bytes, int count,
                                     int *sent, int flags, int timeout, int *timedout);
SQ_EXPORT int ZONET_recvfromicmpsocket(int fd, ZONET_sockaddr *from, void *buf, int size, int *received,
                                       int flags, int timeout, int *timedout);
SQ_EXPORT int ZONET_bind(int fd, const ZONET_sockaddr *addr);
SQ_EXPORT int ZONET_listen(int fd, int backlog);
/* The accepted descriptor comes back through *nfd and the peer's address through *peer; the result
   carries only the status. */
SQ_EXPORT int ZONET_accept(int lfd, int *nfd, ZONET_sockaddr *peer);
SQ_EXPORT int ZONET_getsockopt(int fd, int level, int option, void *value, socklen_t *len);
SQ_EXPORT int ZONET_setsockopt(int fd, int level, int option, const void *value, socklen_t len);
SQ_EXPORT int ZONET_settcpkeepaliveoptions(int fd, int64_t idle, int64_t interval);
SQ_EXPORT int ZONET_shutdown(int fd, int how);
SQ_EXPORT int ZONET_ioctl(int fd, int request, void *arg);
SQ_EXPORT int ZONET_getservbyname(const char *name, const char *proto, struct servent **entry);
SQ_EXPORT int ZONET_getservbyport(int port, const char *proto, struct servent **entry);

/* Growable descriptor sets: an inline array for 8192 descriptors, grown once
 * to the set's maximum on demand. */
#define HVFDSET_INLINE_FDS 8192
typedef struct hvfdset {
    /* Because bits may aim at this same struct's inline_bits, a plain struct assignment leaves the
       copy's bits aimed at the source's array; copy a set's contents with hvfdset_copy_fdset. */
    uint64_t *bits;                              /* active array, inline or heap, or null */
    /* 8192 / 64 = 128 words, one bit per descriptor 0 through 8191, so a set within that range
       needs no heap array. */
    uint64_t inline_bits[HVFDSET_INLINE_FDS / 64];
    int32_t size;                                /* capacity of the active array */
    /* The ceiling the set may grow to; size stays at the inline 8192 until the one growth, then
       matches this value. */
    int32_t maximum;
    int32_t highest;                             /* -1 when empty */
} hvfdset;

SQ_EXPORT extern int32_t __max_sock_count;
SQ_EXPORT void hvfdset_maxsock_set(int32_t max);
SQ_EXPORT int32_t hvfdset_maxsock_get(void);
SQ_EXPORT int hvfdset_alloc(int32_t max, hvfdset *set);
SQ_EXPORT void hvfdset_free(hvfdset *set);
SQ_EXPORT void hvfdset_zero(hvfdset *set);
SQ_EXPORT int hvfdset_set(int fd, hvfdset *set);
SQ_EXPORT int hvfdset_clr(int fd, hvfdset *set);
SQ_EXPORT int hvfdset_isset(int fd, const hvfdset *set);
/* Hands the active array out as an fd_set pointer, for calls that take fd_set such as
   ZONET_select. */
SQ_EXPORT fd_set *hvfdset_get_fdsetp(hvfdset *set);
SQ_EXPORT int hvfdset_get_maxfd(const hvfdset *set);
SQ_EXPORT int hvfdset_copy_fdset(hvfdset *dst, const hvfdset *src);

#ifdef __cplusplus
}
#endif

#endif
