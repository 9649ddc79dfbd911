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
// Which set-up call comes first, and whether each stripe process makes the
// set-up calls again before its syb_open (servers differ in both).
enum class SetupOrder { query_first, define_first };
enum class SetupIn { parent, stripe };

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
    SetupOrder setup_order = SetupOrder::query_first;
    SetupIn setup_in = SetupIn::parent;
    std::string trace_api;  // "": no API call trace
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
    std::atomic<unsigned> defects{0};  // plug-in defects reported in the stripe's process
    char failed_call[32]{};
};

class HostMemory;
class EntryCalls;

// Expands {stripe}, {stripe:02} and {stripes} in an argument string.
std::string expand_stripe_arg(const std::string &text, int stripe, int stripes);

int64_t monotonic_ns();

// The whole run, in the parent; returns the process exit code.
int run_job(const Job &job);

// The host's two set-up calls, syb_queryapi and syb_defineapi, in the order
// the job asks for. False when one failed or showed a defect (already said).
bool set_up(EntryCalls &calls, const Job &job);

// One stripe, in its own process; returns that process's exit code.
int run_dump_stripe(const Plugin &plugin, const Job &job, HostMemory &memory, int stripe, int fd, StripeStat &stat);
int run_load_stripe(const Plugin &plugin, const Job &job, HostMemory &memory, int stripe, int fd, StripeStat &stat);

// What the DBA sees: plug-in messages, failures and progress, on stderr.
void say(const std::string &line);
void stripe_say(int stripe, const std::string &line);

}  // namespace sybhost
