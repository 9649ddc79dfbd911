/*
 * Writes progress and the closing summary to stderr. say and stripe_say emit every line with a
 * single write. Progress decides once, at construction, between an in-place bar and plain lines,
 * from the mode and whether stderr is a terminal; update throttles redraws and finish closes a
 * bar. print_summary reads each stripe's atomic counters and pairs them with that stripe's process
 * exit code.
 */
#include "report.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace sybhost {

namespace {

bool stderr_is_terminal() {
    // isatty is asked once, on the first call, and the answer is kept for the life of the process.
    static const bool tty = isatty(STDERR_FILENO) != 0;
    return tty;
}

std::string mib(uint64_t bytes) {
    char buf[32];
    // Binary mebibytes: 1572864 bytes prints "1.5 MiB".
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

const char *state_name(StripeState s) {
    switch (s) {
        case StripeState::finished: return "ok";
        case StripeState::failed: return "FAILED";
        case StripeState::aborted: return "rolled back";
        case StripeState::open: return "did not finish";
        case StripeState::starting: return "did not open";
    }
    return "?";
}

}  // namespace

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void say(const std::string &line) {
    // One write per line: lines of several stripe processes stay whole. On a
    // terminal the line first wipes a progress bar drawn there.
    std::string out;
    out.reserve(line.size() + 8);
    // Carriage return plus erase-to-end-of-line, so the line overwrites any bar on the terminal.
    if (stderr_is_terminal()) out.append("\r\033[K");
    out.append(line);
    out.push_back('\n');
    ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
}

void stripe_say(int stripe, const std::string &line) { say("stripe " + std::to_string(stripe) + ": " + line); }

std::string mb_per_second(uint64_t bytes, double seconds) {
    char buf[32];
    // A zero or negative time prints "-" rather than dividing by it.
    if (seconds <= 0) {
        std::snprintf(buf, sizeof buf, "-");
    } else {
        // Decimal megabytes, unlike mib: 50000000 bytes in 2 s prints "25.0".
        std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e6 / seconds);
    }
    return buf;
}

Progress::Progress(ProgressMode mode, double interval_seconds, uint64_t expected_bytes)
    : interval_(interval_seconds), expected_(expected_bytes), start_ns_(monotonic_ns()), last_ns_(start_ns_) {
    // In automatic mode exactly one of bar and lines is set; a mode that is neither bar, lines nor
    // automatic leaves both false, and update returns at once.
    bar_ = mode == ProgressMode::bar || (mode == ProgressMode::automatic && stderr_is_terminal());
    lines_ = mode == ProgressMode::lines || (mode == ProgressMode::automatic && !stderr_is_terminal());
}

void Progress::update(uint64_t bytes) {
    if (!bar_ && !lines_) return;
    const int64_t now = monotonic_ns();
    // A bar is redrawn at most every 0.2 s; lines wait the configured interval.
    const double wait = bar_ ? 0.2 : interval_;
    if (static_cast<double>(now - last_ns_) / 1e9 < wait) return;
    last_ns_ = now;
    draw(bytes, false);
}

void Progress::finish(uint64_t bytes) {
    // A bar is closed with its last figures; plain lines add nothing when
    // none was due, so a short run prints no progress at all.
    if (bar_ && drawn_) draw(bytes, true);
}

void Progress::draw(uint64_t bytes, bool final) {
    const double seconds = static_cast<double>(monotonic_ns() - start_ns_) / 1e9;
    // The percentage is capped at 100: expected 100 bytes and 120 seen gives 100%, while the MiB
    // figure still shows all 120.
    const uint64_t shown = expected_ > 0 && bytes > expected_ ? expected_ : bytes;
    // Without an expected size the percent is -1 and only size and rate are drawn.
    const int percent = expected_ > 0 ? static_cast<int>(shown * 100 / expected_) : -1;
    char text[160];
    if (percent >= 0 && bar_) {
        static constexpr char hashes[] = "##############################";
        static constexpr char dots[] = "..............................";
        const int width = 30;
        // At 50% the 30-character bar gets 15 hashes and 15 dots.
        const int filled = percent * width / 100;
        std::snprintf(text, sizeof text, "[%.*s%.*s] %3d%%  %s  %s MB/s", filled, hashes, width - filled, dots,
                      percent, mib(bytes).c_str(), mb_per_second(bytes, seconds).c_str());
    } else if (percent >= 0) {
        std::snprintf(text, sizeof text, "%s  %s MB/s  %d%%", mib(bytes).c_str(),
                      mb_per_second(bytes, seconds).c_str(), percent);
    } else {
        std::snprintf(text, sizeof text, "%s  %s MB/s", mib(bytes).c_str(), mb_per_second(bytes, seconds).c_str());
    }
    if (bar_) {
        std::string out("\r\033[K");
        out.append(text);
        if (final) out.push_back('\n');
        ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
        (void)ignored;
        // Marks that a bar is on screen, so finish only closes a bar that was actually drawn.
        drawn_ = true;
    } else {
        say(std::string("progress: ") + text);
    }
}

void print_summary(std::span<const StripeStat> stats, std::span<const int> exit_codes) {
    say("stripe  bytes            seconds    MB/s  result");
    for (size_t k = 0; k < stats.size(); ++k) {
        const StripeStat &s = stats[k];
        const int64_t open = s.open_ns.load();
        const int64_t end = s.end_ns.load();
        // A stripe that never opened (open_ns 0), or whose end precedes its open, counts as 0
        // seconds, and its rate prints "-".
        const double seconds = open > 0 && end >= open ? static_cast<double>(end - open) / 1e9 : 0.0;
        const auto state = static_cast<StripeState>(s.state.load());
        std::string result = state_name(state);
        if (state == StripeState::failed && s.failed_call[0] != '\0') result += std::string(" in ") + s.failed_call;
        // Exit codes outside 0 .. 3 are not among the stripe worker's own returns (0, 1, 3), so
        // the row notes an abnormal end.
        if (exit_codes[k] > 3 || exit_codes[k] < 0) result += " (process ended abnormally)";
        char line[160];
        std::snprintf(line, sizeof line, "%-6zu  %-14llu  %8.3f  %6s  %s", k,
                      static_cast<unsigned long long>(s.plugin_bytes.load()), seconds,
                      mb_per_second(s.plugin_bytes.load(), seconds).c_str(), result.c_str());
        say(line);
    }
}

}  // namespace sybhost
