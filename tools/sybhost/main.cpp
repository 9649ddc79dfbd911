// sybhost: drives a Backup Server plug-in the way the Sybase Backup Server
// does, so dumps and loads can be run and watched without one.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <string>

#include "device.h"
#include "image_format.h"
#include "job.h"
#include "sybase_time.h"

using namespace sybhost;

namespace {

// Holds the parsed job plus flag texts that finish_job turns into Job fields; main keeps one Flags
// per subcommand so each keeps its own defaults.
struct Flags {
    Job job;
    std::string type = "database";
    std::string progress = "auto";
    std::string args;
    std::vector<std::string> stripe_args;
    std::vector<std::string> devices;
    std::string lib_dir;
    std::string setup_order = "query-first";
    std::string setup_in = "parent";
    bool days_given = false;
};

// Registers the same flags on dump and load; only --input or --output differs, chosen by dump.
// Cross-flag rules CLI11 can express (excludes, needs, ranges, member sets) are declared here, and
// the rest is left to finish_job.
void add_common(CLI::App &cmd, Flags &f, bool dump) {
    Job &j = f.job;
    auto *plugin = cmd.add_option("--plugin", j.plugin_path, "plug-in library to load with dlopen")
                       ->capture_default_str();
    cmd.add_option("--server", j.server, "data server name (syb_info_t server_name, at most 29 characters)")
        ->capture_default_str();
    cmd.add_option("--backup-server", j.backup_server, "backup server name (backup_server_name)")
        ->capture_default_str();
    cmd.add_option("--database,-d", j.database, "database name (database_name)")->required();
    // db and transaction are aliases; finish_job treats anything but database or db as a log dump.
    cmd.add_option("--type,-t", f.type, "dump type: database or log (transaction log)")
        ->check(CLI::IsMember({"database", "db", "log", "transaction"}))
        ->capture_default_str();
    cmd.add_option("--dump-options", j.dump_options, "options word passed in syb_info_t dump_options")
        ->capture_default_str();
    // Every per-stripe list is later checked against this count.
    cmd.add_option("--stripes,-n", j.stripes, "number of stripes, each run in a process of its own")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    auto *args = cmd.add_option("--args,-a", f.args,
                                "one argument string for every stripe; {stripe}, {stripe:02} and {stripes} are "
                                "replaced by the stripe number, the two-digit stripe number and the stripe count");
    auto *each = cmd.add_option("--stripe-arg", f.stripe_args,
                                "argument string of one stripe; give it once per stripe, in stripe order "
                                "(same replacements as --args)")
                     ->allow_extra_args(false);
    // Either one shared string or one per stripe, never both.
    args->excludes(each);
    auto *device = cmd.add_option("--device", f.devices,
                                  "the device string as a DBA writes it, NAME::options: loads libNAME.so from "
                                  "--lib-dir and gives the options to the stripe as its argument string (same "
                                  "replacements as --args); once for every stripe or once per stripe; instead of "
                                  "--plugin and --args")
                       ->allow_extra_args(false);
    // A device supplies both the library and the argument strings, so it rules out the three flags
    // that would also set them.
    device->excludes(plugin)->excludes(args)->excludes(each);
    cmd.add_option("--lib-dir", f.lib_dir, "where --device looks for libNAME.so (default: $SYBASE/$SYBASE_ASE/lib)")
        ->needs(device);
    cmd.add_option("--setup-order", f.setup_order,
                   "which set-up call comes first: query-first (syb_queryapi, then syb_defineapi) or define-first")
        ->check(CLI::IsMember({"query-first", "define-first"}))
        ->capture_default_str();
    cmd.add_option("--setup-in", f.setup_in,
                   "parent: the set-up calls once, before the stripe processes start; stripe: also again in each "
                   "stripe process before its syb_open")
        ->check(CLI::IsMember({"parent", "stripe"}))
        ->capture_default_str();
    cmd.add_option("--trace-api", j.trace_api,
                   "append one line per plug-in call to FILE: stripe, call, arguments, result, message record, "
                   "duration");
    cmd.add_option("--value", j.stripe_values,
                   "per-stripe value (stripe_values, a size in KiB): once for every stripe or once per stripe; "
                   "without it the host passes no values")
        ->allow_extra_args(false);
    cmd.add_option("--block-size,-b", j.block_size,
                   "bytes per syb_write/syb_read; a load must use the dump's block size")
        ->check(CLI::Range(static_cast<uint32_t>(kMinBlockSize), static_cast<uint32_t>(1u << 24)))
        ->capture_default_str();
    // Zero means unset; finish_job substitutes the block size.
    cmd.add_option("--min-io", j.min_io, "min_io passed to syb_defineapi (default: the block size)");
    cmd.add_option("--max-io", j.max_io, "max_io passed to syb_defineapi (default: the block size)");
    auto *days = cmd.add_option("--dump-days", j.dump_days,
                                "dump date as a Sybase day count, days since 1 Jan 1900 (default: today, local "
                                "time); a dump prints the values a load should be given");
    cmd.add_option("--dump-time", j.dump_time,
                   "dump time of day in 1/300 s since midnight (default: now, local time)")
        ->needs(days);
    // The day range is checked here; the time range is checked in finish_job against kTicksPerDay.
    days->check(CLI::Range(static_cast<int64_t>(-53690), static_cast<int64_t>(2958463)));
    if (dump) {
        cmd.add_option("--input,-i", j.input, "image to dump: a file, or - for standard input")
            ->capture_default_str();
    } else {
        cmd.add_option("--output,-o", j.output, "where to put the loaded image: a file, or - for standard output")
            ->capture_default_str();
    }
    cmd.add_option("--progress", f.progress,
                   "progress display: auto (a bar on a terminal, plain lines otherwise), bar, lines or none")
        ->check(CLI::IsMember({"auto", "bar", "lines", "none"}))
        ->capture_default_str();
    cmd.add_option("--progress-interval", j.progress_interval, "seconds between plain progress lines")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
}

// --device: the library and the argument strings, checked before anything is
// loaded. A Backup Server refuses a device string longer than 255 bytes, so
// the check applies to each stripe's string as the server would see it.
std::string apply_devices(Flags &f) {
    Job &j = f.job;
    // Accepts one device for all stripes, or exactly one per stripe.
    if (f.devices.size() > 1 && static_cast<int>(f.devices.size()) != j.stripes) {
        return "--device was given " + std::to_string(f.devices.size()) + " times for " + std::to_string(j.stripes) +
               " stripes (give it once, or once per stripe)";
    }
    std::vector<Device> devices;
    for (const std::string &text : f.devices) {
        Device d;
        const std::string error = parse_device(text, d);
        if (!error.empty()) return error;
        // Only the library named by the first device is loaded, so a different name in any other
        // device is refused.
        if (!devices.empty() && d.name != devices.front().name) {
            return "--device names lib" + devices.front().name + ".so and lib" + d.name +
                   ".so; every stripe of a run uses the same library";
        }
        devices.push_back(std::move(d));
    }
    for (int k = 0; k < j.stripes; ++k) {
        const Device &d = devices.size() == 1 ? devices.front() : devices[static_cast<size_t>(k)];
        // The length as the server sees it: name, the two-character separator, then the expanded
        // options. Name abc with options dev{stripe} for stripe 12 gives 3 + 2 + 5 = 10 bytes.
        const size_t length = d.name.size() + 2 + expand_stripe_arg(d.options, k, j.stripes).size();
        if (length > kMaxDeviceString) {
            return "--device of stripe " + std::to_string(k) + " is " + std::to_string(length) +
                   " bytes; a device string is at most " + std::to_string(kMaxDeviceString);
        }
    }
    std::string dir = f.lib_dir;
    if (dir.empty()) {
        // Without --lib-dir the directory comes from default_lib_dir, whose error text is passed
        // on unchanged.
        const std::string error = default_lib_dir(dir);
        if (!error.empty()) return error;
    }
    j.plugin_path = dir + "/lib" + devices.front().name + ".so";
    // Only existence is checked with F_OK, not whether the file can be loaded.
    if (access(j.plugin_path.c_str(), F_OK) != 0) {
        return "--device \"" + f.devices.front() + "\": no library " + j.plugin_path;
    }
    // The raw options are stored; HostMemory expands each stripe's placeholders later.
    for (const Device &d : devices) j.stripe_args.push_back(d.options);
    return "";
}

// Checks what CLI11 cannot see alone; returns an error text or "".
std::string finish_job(Flags &f, bool days_given) {
    Job &j = f.job;
    // Any other text falls back to the default; the IsMember checks already limited the texts.
    j.setup_order = f.setup_order == "define-first" ? SetupOrder::define_first : SetupOrder::query_first;
    j.setup_in = f.setup_in == "stripe" ? SetupIn::stripe : SetupIn::parent;
    // Devices go first; --args and --stripe-arg cannot be given with --device, so the assignments
    // below never overwrite what this sets.
    if (!f.devices.empty()) {
        const std::string error = apply_devices(f);
        if (!error.empty()) return error;
    }
    j.database_dump = f.type == "database" || f.type == "db";
    // --args becomes a one-element list that every stripe shares.
    if (!f.args.empty()) j.stripe_args = {f.args};
    if (!f.stripe_args.empty()) {
        if (static_cast<int>(f.stripe_args.size()) != j.stripes) {
            return "--stripe-arg was given " + std::to_string(f.stripe_args.size()) + " times for " +
                   std::to_string(j.stripes) + " stripes";
        }
        j.stripe_args = f.stripe_args;
    }
    // Values follow the same once-or-per-stripe rule; an empty list means none are passed.
    if (j.stripe_values.size() > 1 && static_cast<int>(j.stripe_values.size()) != j.stripes) {
        return "--value was given " + std::to_string(j.stripe_values.size()) + " times for " +
               std::to_string(j.stripes) + " stripes (give it once, or once per stripe)";
    }
    for (const auto &[flag, name] : {std::pair{"--server", &j.server}, std::pair{"--backup-server", &j.backup_server},
                                     std::pair{"--database", &j.database}}) {
        // Names of SYB_NAME_LEN characters or more are refused, leaving room for a terminator.
        if (name->size() >= SYB_NAME_LEN) {
            return std::string(flag) + " is longer than " + std::to_string(SYB_NAME_LEN - 1) + " characters";
        }
    }
    // Checked before the clock default, so only a user-given time is validated; without
    // --dump-days the time is still at its zero default here.
    if (j.dump_time < 0 || j.dump_time >= kTicksPerDay) {
        return "--dump-time must be between 0 and " + std::to_string(kTicksPerDay - 1);
    }
    // Without --dump-days, both the day count and the time come from the current moment.
    if (!days_given) {
        const SybaseMoment now = sybase_now();
        j.dump_days = now.days;
        j.dump_time = now.ticks;
    }
    if (j.min_io == 0) j.min_io = j.block_size;
    if (j.max_io == 0) j.max_io = j.block_size;
    // auto, the only value left after the check, maps to automatic.
    j.progress = f.progress == "bar"     ? ProgressMode::bar
                 : f.progress == "lines" ? ProgressMode::lines
                 : f.progress == "none"  ? ProgressMode::none
                                         : ProgressMode::automatic;
    return "";
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "sybhost: a stand-in for the Sybase Backup Server. It loads a Backup Server plug-in with dlopen and drives "
        "it in the host's calling order (syb_queryapi, syb_defineapi, then per stripe syb_open, syb_write or "
        "syb_read per block, syb_close), one process per stripe, all stripes at once. A dump deals the image's "
        "blocks to the stripes in turn; a load gathers them back in order and reproduces the image exactly. "
        "Plug-in messages are shown prefixed by their stripe number; the exit code is 0 only when every call "
        "succeeded. Every record handed to the plug-in is fenced by guard bytes and checked after each call, "
        "with the message record it leaves; a breach is reported as a plug-in defect and fails the run."};
    app.require_subcommand(1);
    Flags dump_flags, load_flags;
    // Both subcommands start from the built-in default plug-in path, which --plugin or --device
    // may replace.
    dump_flags.job.plugin_path = load_flags.job.plugin_path = SYBHOST_DEFAULT_PLUGIN;
    // Only the load job's direction changes; Job defaults to dump.
    load_flags.job.direction = Direction::load;
    CLI::App *dump = app.add_subcommand("dump", "dump an image (a file or standard input) through the plug-in");
    CLI::App *load = app.add_subcommand("load", "load a dump back through the plug-in into a file or standard output");
    add_common(*dump, dump_flags, true);
    add_common(*load, load_flags, false);
    app.footer(
        "Exit codes: 0 success; 1 a plug-in call or the data failed (every stripe is then closed with a failure "
        "close mode); 3 the plug-in broke the host's rules (lines starting \"sybhost: plug-in defect:\" say how); "
        "130 interrupted; 2 and others: bad flags.\nRun 'sybhost dump --help' or 'sybhost load --help' for "
        "the flags of each.");

    // On a parse error or --help this macro returns from main with CLI11's exit code.
    CLI11_PARSE(app, argc, argv);

    // require_subcommand(1) ensures that exactly one subcommand was parsed, so if dump was not,
    // load was.
    Flags &f = dump->parsed() ? dump_flags : load_flags;
    CLI::App *cmd = dump->parsed() ? dump : load;
    // count tells whether the flag was given, not its value, so an explicit 0 still counts as
    // given.
    const std::string error = finish_job(f, cmd->count("--dump-days") > 0);
    if (!error.empty()) {
        say("sybhost: " + error);
        // Exit code 2 is the footer's code for bad flags.
        return 2;
    }
    return run_job(f.job);
}
