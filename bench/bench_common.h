// What the stripe programs of the side-by-side benchmark (bench/run.py)
// share: a tiny option reader, the start barrier and the result line.
//
// Each program is one stripe process. It does its set-up (load the plug-in,
// allocate and touch its block buffer), prints "ready", waits for one byte
// on standard input, runs the stripe and prints
//   RESULT bytes=<n> start=<s> end=<s> hwm_kib=<peak resident KiB>
// with CLOCK_MONOTONIC times, so that the runner can start the stripes of
// one run together and measure from the first start to the last end.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace bench {

struct Options {
    int argc;
    char **argv;

    const char *get(std::string_view name, const char *fallback = nullptr) const {
        for (int i = 1; i + 1 < argc; ++i)
            if (name == argv[i]) return argv[i + 1];
        return fallback;
    }
    bool flag(std::string_view name) const {
        for (int i = 1; i < argc; ++i)
            if (name == argv[i]) return true;
        return false;
    }
    std::uint64_t number(std::string_view name, std::uint64_t fallback) const {
        const char *v = get(name);
        return v != nullptr ? std::strtoull(v, nullptr, 0) : fallback;
    }
    const char *require(std::string_view name) const {
        const char *v = get(name);
        if (v == nullptr) {
            std::fprintf(stderr, "%s: missing %.*s\n", argv[0], static_cast<int>(name.size()), name.data());
            std::exit(2);
        }
        return v;
    }
};

inline double monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A block of data that does not compress to nothing, touched so that its
// pages are resident before the clock starts.
inline void fill_block(unsigned char *p, std::size_t n, std::uint32_t seed) {
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<unsigned char>(x);
    }
}

// Tells the runner the set-up is done and waits for its go (one byte on
// standard input; end of input also starts, for a run by hand).
inline void wait_for_go() {
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (!isatty(0)) (void)read(0, &go, 1);
}

// Peak resident size of this program, in KiB. getrusage's ru_maxrss would
// also count the runner's own pages from before the exec (Linux carries the
// high-water mark across exec); VmHWM belongs to this program's memory alone.
inline long peak_rss_kib() {
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

inline void report(std::uint64_t bytes, double start, double end) {
    std::printf("RESULT bytes=%llu start=%.9f end=%.9f hwm_kib=%ld\n", static_cast<unsigned long long>(bytes), start,
                end, peak_rss_kib());
    std::fflush(stdout);
}

}  // namespace bench
