/*
 * A helper thread keeps sending SIGUSR1 to the constructing thread until destruction, through a
 * do-nothing handler installed without SA_RESTART.
 */
#include "signal_storm.h"

namespace sqtest {

SignalStorm::SignalStorm(std::chrono::microseconds period) : target_(pthread_self()) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this, period] {
        while (!stop_) {
            pthread_kill(target_, SIGUSR1);
            ++sent_;
            std::this_thread::sleep_for(period);
        }
    });
}

SignalStorm::~SignalStorm() {
    stop_ = true;
    // The thread is joined before the old handler is restored, so it sends nothing after that
    // point.
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
}

}  // namespace sqtest
