// How long one exchange with the data mover may wait on its socket, and the
// wait itself.
#pragma once

#include <chrono>
#include <cstdint>

namespace sq {

// The limit of one exchange. Callers hand down an absolute time in seconds
// since the epoch, taken from the library's clock just before the exchange;
// it is turned into a point on the monotonic clock once, when the exchange
// starts, so that neither a change of the wall clock nor a signal can move
// it. A caller's time of 0 or less sets no limit.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    static Deadline none();
    static Deadline at(std::int64_t absolute_seconds);
    static Deadline after(std::chrono::milliseconds limit);

    bool limited() const { return limited_; }
    bool passed() const { return limited_ && Clock::now() >= end_; }
    // What poll() is given: -1 without a limit, else the milliseconds left,
    // rounded up so a wake-up never comes before the end.
    int poll_timeout() const;
    // The time left (zero once passed); meaningless without a limit.
    Clock::duration remaining() const;
    // Whole seconds since the exchange began, for the traces.
    long elapsed_seconds() const;
    // The sooner of the two.
    Deadline earliest(const Deadline &other) const;

private:
    Clock::time_point start_{};
    Clock::time_point end_{};
    bool limited_ = false;
};

// What wait_ready() returns when the deadline passed first.
constexpr int kDeadlinePassed = -1;

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), or has failed
// or hung up (the transfer that follows then reports why). 0 when ready,
// kDeadlinePassed, or the errno of poll(). A signal neither shortens nor
// extends the wait: it resumes with the time that is left.
int wait_ready(int fd, short events, const Deadline &deadline);

// One trace line that tells a dead link from a refusal: "timed out after N
// s" when the deadline passed or the system gave up on the link, "connection
// reset" when the peer reset it, else the error's text and number. `what`
// names the transfer ("send", "receive", "connect").
void trace_link_failure(const char *trace_name, const char *what, int err, const Deadline &deadline);

}  // namespace sq
