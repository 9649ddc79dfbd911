// Progress and the closing summary, on stderr.
#pragma once

#include <cstdint>
#include <span>

#include "job.h"

namespace sybhost {

// A progress bar redrawn in place on a terminal; otherwise a plain line every
// few seconds, so a log file gets a handful of lines and not a flood.
class Progress {
public:
    Progress(ProgressMode mode, double interval_seconds, uint64_t expected_bytes);
    void update(uint64_t bytes);
    void finish(uint64_t bytes);

private:
    void draw(uint64_t bytes, bool final);

    bool bar_ = false;
    bool lines_ = false;
    double interval_;
    uint64_t expected_;
    int64_t start_ns_;
    int64_t last_ns_;
    bool drawn_ = false;
};

// A table with one row per stripe: bytes through the plug-in, seconds,
// MB/s and result.
void print_summary(std::span<const StripeStat> stats, std::span<const int> exit_codes);

std::string mb_per_second(uint64_t bytes, double seconds);

}  // namespace sybhost
