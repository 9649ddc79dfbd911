// Signals at a thread every few milliseconds, to show that no wait or
// transfer of the library takes an interrupted system call for a failure
// or starts a piece again from its beginning.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace sqtest {

// Sends SIGUSR1 to the thread that made it every `period` for as long as it
// lives. The handler does nothing and is installed without SA_RESTART, so
// every blocking call a signal hits returns EINTR; the former handler is put
// back at the end.
class SignalStorm {
public:
    explicit SignalStorm(std::chrono::microseconds period = std::chrono::milliseconds(5));
    ~SignalStorm();
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;

    // Signals sent so far.
    int sent() const { return sent_; }

private:
    pthread_t target_;
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

}  // namespace sqtest
