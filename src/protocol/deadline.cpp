/*
 * Turns a caller's absolute time in seconds into a steady-clock deadline, and waits on a socket
 * with poll() until it is ready or the deadline passes. A Deadline made by at() or after() records
 * its start and end. passed() and poll_timeout() read the clock on each call, so the wait loop
 * recomputes its timeout on every pass. trace_link_failure() uses elapsed_seconds() to report how
 * long an exchange ran before failing with the given error.
 */
#include "protocol/deadline.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/clock.h"
#include "log/trace.h"
#include "sybquenda/log.h"

namespace sq {

Deadline Deadline::none() { return Deadline{}; }

Deadline Deadline::at(std::int64_t absolute_seconds) {
    if (absolute_seconds <= 0) return none();
    // Measured against the clock that computed it, so a pinned test clock
    // keeps the same distance.
    std::int64_t ahead = absolute_seconds - static_cast<std::int64_t>(now());
    // A time already past becomes a zero-length limit rather than none(), so the exchange fails at
    // once instead of waiting without bound.
    if (ahead < 0) ahead = 0;
    // Seconds convert to milliseconds implicitly: an absolute time of 1000 with now() at 970 gives
    // 30 s, or 30000 ms.
    return after(std::chrono::seconds(ahead));
}

Deadline Deadline::after(std::chrono::milliseconds limit) {
    Deadline d;
    d.start_ = Clock::now();
    d.end_ = d.start_ + limit;
    d.limited_ = true;
    return d;
}

int Deadline::poll_timeout() const {
    if (!limited_) return -1;
    // Rounded up so poll never wakes early: 1.2 ms left gives 2, and a negative remainder becomes
    // 0 below.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Deadline::Clock::duration Deadline::remaining() const {
    const auto left = end_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

long Deadline::elapsed_seconds() const {
    // Rounded to the nearest second, so 2.6 s traces as 3.
    auto s = std::chrono::round<std::chrono::seconds>(Clock::now() - start_).count();
    return static_cast<long>(s);
}

Deadline Deadline::earliest(const Deadline &other) const {
    if (!limited_) return other;
    if (!other.limited_) return *this;
    // On equal ends, *this is kept.
    return end_ <= other.end_ ? *this : other;
}

int wait_ready(int fd, short events, const Deadline &deadline) {
    for (;;) {
        if (deadline.passed()) return kDeadlinePassed;
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, deadline.poll_timeout());
        if (rc > 0) return 0;
        // Because the timeout was rounded up, the next passed() check normally ends the loop.
        if (rc == 0) continue;  // the time is checked at the top
        // EINTR loops again with the time that is left. Any other errno is positive, so the caller
        // cannot mistake it for kDeadlinePassed.
        if (errno != EINTR) return errno;
    }
}

void trace_link_failure(const char *trace_name, const char *what, int err, const Deadline &deadline) {
    const long waited = deadline.elapsed_seconds();
    switch (err) {
    case kDeadlinePassed:
        trace(trace_name, "%s timed out after %ld s: the data mover did not answer in time", what, waited);
        break;
    case ETIMEDOUT:
        // The system gave up: retransmissions or keep-alive probes went
        // unacknowledged, so the link or the data mover's host is gone.
        trace(trace_name, "%s timed out after %ld s: the link to the data mover is dead (errno %d)", what, waited,
              err);
        break;
    case ECONNRESET:
        trace(trace_name, "%s failed: connection reset by the data mover (errno %d)", what, err);
        break;
    case EPIPE:
        trace(trace_name, "%s failed: connection closed by the data mover (errno %d)", what, err);
        break;
    case ECONNREFUSED:
        trace(trace_name, "%s failed: connection refused, no data mover listens there (errno %d)", what, err);
        break;
    default:
        trace(trace_name, "%s failed: %s (errno %d)", what, std::strerror(err), err);
        break;
    }
}

}  // namespace sq
