// Text to socket address: numeric addresses, host names, the process-wide
// family preference, and the refusal of the name-collision address that
// public resolvers hand out for names colliding with private ones.
#include <netdb.h>
#include <string.h>

#include <cerrno>
#include <cstring>

#include "common/alloc.h"
#include "net/net.h"
#include "net/socket_io.h"

extern "C" {
SQ_EXPORT constinit int32_t ZONET_GlobalFamilyPreference = 0;
SQ_EXPORT constinit int32_t ZONET_IsFamilyPreferenceSet = 0;
SQ_EXPORT constinit ZONET_sockaddr dummyAddr{};
SQ_EXPORT constinit int32_t nDummyInit = 0;
}

namespace sq::net {
namespace {

constexpr const char *kCollisionAddress = "127.0.53.53";

// Owns the resolver's answer for the length of one lookup.
class AddrInfo {
public:
    AddrInfo() = default;
    ~AddrInfo() {
        if (list_ != nullptr) freeaddrinfo(list_);
    }
    AddrInfo(const AddrInfo &) = delete;
    AddrInfo &operator=(const AddrInfo &) = delete;

    int lookup(const char *text, int flags, int family) {
        addrinfo hints{};
        hints.ai_flags = flags;
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        return getaddrinfo(text, nullptr, &hints, &list_);
    }
    const addrinfo *first() const { return list_; }
    // Released early where the caller returns before the end of its scope.
    void release() {
        if (list_ != nullptr) freeaddrinfo(list_);
        list_ = nullptr;
    }

private:
    addrinfo *list_ = nullptr;
};

bool usable(const addrinfo &ai) { return ai.ai_family == AF_INET || ai.ai_family == AF_INET6; }

// Copies the entry's address into the record: only the first 16 bytes for
// AF_INET, so the rest of the caller's record stays as it was.
void copy_address(const addrinfo &ai, ZONET_sockaddr &out) {
    std::size_t n = ai.ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&out, ai.ai_addr, n);
    set_port(out, 0);
}

// Parsed lazily because the library runs no initialisation code; the flag is
// raised first so that the parse, which passes through the same check, does
// not start another one.
void ensure_collision_address() {
    if (nDummyInit != 0) return;
    nDummyInit = 1;
    (void)numeric_address(kCollisionAddress, dummyAddr);
}

bool is_collision_address(const ZONET_sockaddr &addr) {
    ensure_collision_address();
    return addr.v4.sin_addr.s_addr == dummyAddr.v4.sin_addr.s_addr;
}

}  // namespace

int numeric_address(const char *text, ZONET_sockaddr &out) {
    AddrInfo answer;
    if (int rc = answer.lookup(text, AI_NUMERICHOST, AF_UNSPEC); rc != 0) return rc;
    const addrinfo *found = nullptr;
    for (const addrinfo *ai = answer.first(); ai != nullptr; ai = ai->ai_next) {
        if (usable(*ai)) {
            found = ai;
            break;
        }
    }
    if (found != nullptr) copy_address(*found, out);
    int family = found != nullptr ? found->ai_family : AF_UNSPEC;
    answer.release();
    // IPv6 answers are never compared: the collision address is IPv4 only.
    ensure_collision_address();
    if (family == AF_INET && is_collision_address(out)) return EAI_NONAME;
    return found != nullptr ? 0 : EAI_FAMILY;
}

int host_addresses(const char *text, ZONET_hostent &list, int family) {
    AddrInfo answer;
    if (family == 0) family = ZONET_GlobalFamilyPreference;
    if (int rc = answer.lookup(text, AI_CANONNAME, family); rc != 0) return rc;

    std::size_t count = 0;
    for (const addrinfo *ai = answer.first(); ai != nullptr; ai = ai->ai_next) count += usable(*ai) ? 1 : 0;
    auto *addrs = static_cast<ZONET_sockaddr *>(sq::mem_calloc(count, sizeof(ZONET_sockaddr)));
    list.addrs = addrs;
    if (addrs == nullptr) return ENOMEM;

    int filled = 0;
    for (const addrinfo *ai = answer.first(); ai != nullptr; ai = ai->ai_next) {
        if (!usable(*ai)) continue;
        ZONET_sockaddr &rec = addrs[filled++];
        copy_address(*ai, rec);
        // A refused answer keeps the records filled so far, and no count.
        if (ai->ai_family == AF_INET && is_collision_address(rec)) return EAI_NONAME;
    }
    list.count = filled;
    return 0;
}

void free_host_addresses(ZONET_hostent &list) {
    list.count = 0;
    if (list.addrs != nullptr) sq::mem_free(list.addrs);
    list.addrs = nullptr;
}

}  // namespace sq::net

extern "C" {

SQ_EXPORT int ZONET_str2ip(const char *text, ZONET_sockaddr *addr) { return sq::net::numeric_address(text, *addr); }

SQ_EXPORT int ZONET_name2ip(const char *text, ZONET_hostent *list, int family) {
    return sq::net::host_addresses(text, *list, family);
}

SQ_EXPORT void ZONET_freehostent(ZONET_hostent *list) {
    if (list != nullptr) sq::net::free_host_addresses(*list);
}

// Set once per process: later calls are ignored so that the first owner's
// choice holds for every later lookup.
SQ_EXPORT void ZONET_SetFamilyPreference(int family) {
    if (ZONET_IsFamilyPreferenceSet != 0) return;
    ZONET_GlobalFamilyPreference = family;
    ZONET_IsFamilyPreferenceSet = 1;
}

SQ_EXPORT int ZONET_GetFamilyPreference(void) { return ZONET_GlobalFamilyPreference; }

}  // extern "C"
