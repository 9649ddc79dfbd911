#include "net/io_timeouts.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace sq::net {
namespace {

// A stripe process holds one connection to the data mover; a few slots
// leave room for a second one opened while the first is still there.
struct Entry {
    int fd = -1;
    std::chrono::microseconds send{0};
    std::chrono::microseconds receive{0};
};
constexpr int kSlots = 4;
constinit Entry g_entries[kSlots]{};

Entry *find(int fd) {
    for (Entry &e : g_entries)
        if (e.fd == fd && fd >= 0) return &e;
    return nullptr;
}

}  // namespace

bool set_io_timeout(int fd, IoDirection dir, std::chrono::microseconds limit) {
    if (fd < 0) return false;
    if (limit < std::chrono::microseconds(1)) limit = std::chrono::microseconds(1);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timeval tv{static_cast<time_t>(secs.count()), static_cast<suseconds_t>((limit - secs).count())};
    const int option = dir == IoDirection::Send ? SO_SNDTIMEO : SO_RCVTIMEO;
    Entry *e = find(fd);
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
        if (e != nullptr) *e = Entry{};
        return false;
    }
    if (e == nullptr) {
        for (Entry &slot : g_entries)
            if (slot.fd < 0) {
                e = &slot;
                break;
            }
        // No free slot: the socket stays unknown and its transfers wait with
        // poll(), as on any socket set up elsewhere.
        if (e == nullptr) return false;
        *e = Entry{};
        e->fd = fd;
    }
    (dir == IoDirection::Send ? e->send : e->receive) = limit;
    return true;
}

std::chrono::microseconds known_io_timeout(int fd, IoDirection dir) {
    const Entry *e = find(fd);
    if (e == nullptr) return std::chrono::microseconds(0);
    return dir == IoDirection::Send ? e->send : e->receive;
}

void forget_io_timeouts(int fd) {
    if (Entry *e = find(fd)) *e = Entry{};
}

}  // namespace sq::net
