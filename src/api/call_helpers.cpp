/*
 * Helpers the entry points share: a per-exchange deadline capped by the configured link limit, a
 * close that skips negative descriptors, and a message copy that zeroes the target when the source
 * is null.
 */
#include "api/call_helpers.h"

#include <cstring>

#include "common/clock.h"
#include "protocol/connection.h"
#include "protocol/link.h"

namespace sq {

int64_t exchange_deadline(int seconds_ahead) {
    const int limit = link_limits().exchange_seconds;
    // A limit of 60 with a request of 1200 gives now plus 60.
    if (limit > 0 && limit < seconds_ahead) seconds_ahead = limit;
    return static_cast<int64_t>(now()) + seconds_ahead;
}

void close_socket(int fd) {
    if (fd >= 0) close_connection(fd);
}

void copy_message(syb_error_t *to, const syb_error_t *from) {
    if (to == nullptr) return;
    if (from == nullptr) {
        std::memset(to, 0, sizeof *to);
        return;
    }
    std::memcpy(to, from, sizeof *to);
}

}  // namespace sq
