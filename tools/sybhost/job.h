// One dump or load as the user asked for it, and the per-stripe figures the
// stripe processes share with the parent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin.h"
#include "sybquenda/host.h"

namespace sybhost {

enum class Direction { dump, load };
enum class ProgressMode { automatic, bar, lines, none };

struct Job {
    Direction direction = Direction::dump;
    std::string plugin_path;
    std::string server = "SYBASE";
    std::string backup_server = "SYB_BACKUP";
    std::string database;
    bool database_dump = true;  // false: transaction log
    int64_t dump_options = 0;
    int stripes = 1;
    std::vector<std::string> stripe_args;  // empty: the host passes no argument strings
    std::vector<uint32_t> stripe_values;   // empty: the host passes no per-stripe values
    uint32_t block_size = 65536;
    uint32_t min_io = 0;
    uint32_t max_io = 0;
    int64_t dump_days = 0;
    int64_t dump_time = 0;
    std::string input = "-";   // dump
    std::string output = "-";  // load
    ProgressMode progress = ProgressMode::automatic;
    double progress_interval = 10.0;  // seconds between plain progress lines
};

enum class StripeState : int { starting = 0, open, finished, failed, aborted };

// Lives in a shared anonymous mapping: written by the stripe's process, read
// by the parent for the progress line and the summary.
struct StripeStat {
    std::atomic<int> state{0};
    std::atomic<uint64_t> plugin_bytes{0};  // bytes passed to syb_write / asked of syb_read
    std::atomic<uint64_t> blocks{0};
    std::atomic<int64_t> open_ns{0};
    std::atomic<int64_t> end_ns{0};
    char failed_call[32]{};
};

// The host's records for this job; the strings live as long as the records.
struct HostRecords {
    syb_info_t info{};
    std::vector<std::string> arg_storage;
    std::vector<char *> arg_pointers;
    std::vector<uint32_t> values;
};
void build_records(const Job &job, HostRecords &rec);

// Expands {stripe}, {stripe:02} and {stripes} in an argument string.
std::string expand_stripe_arg(const std::string &text, int stripe, int stripes);

int64_t monotonic_ns();

// The whole run, in the parent; returns the process exit code.
int run_job(const Job &job);

// One stripe, in its own process; returns that process's exit code.
int run_dump_stripe(const Plugin &plugin, const Job &job, syb_info_t &info, int stripe, int fd, StripeStat &stat);
int run_load_stripe(const Plugin &plugin, const Job &job, syb_info_t &info, int stripe, int fd, StripeStat &stat);

// What the DBA sees: plug-in messages, failures and progress, on stderr.
void say(const std::string &line);
void stripe_say(int stripe, const std::string &line);

}  // namespace sybhost
