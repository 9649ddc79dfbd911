// quenda-mover: a data mover for the Quenda Sybase plug-in. Without a
// subcommand it serves: stores dump stripes and serves them back for loads.
// `list`, `verify` and `expire` work on the same store for the operator.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "address.h"
#include "admin.h"
#include "mover_log.h"
#include "rados_store.h"
#include "server.h"
#include "store.h"
#include "sybquenda/log.h"

namespace {

// Turns a timeout in seconds into milliseconds, with 0 (documented as no limit) mapping to -1; 600
// gives 600000. The options' upper bound of INT_MAX / 1000 keeps the product within int.
int seconds_to_ms(int seconds) { return seconds > 0 ? seconds * 1000 : -1; }

// "--store DIR" (a directory) or "--store rados:POOL".
std::unique_ptr<qm::Store> open_store(const std::string &spec, qm::RadosSettings rados, bool serving,
                                      std::string &why) {
    constexpr std::string_view kRados = "rados:";
    // rfind at position 0 tests for the prefix: "rados:backups" selects pool "backups". Any other
    // text, such as the default "quenda-store", is taken as a directory path.
    if (spec.rfind(kRados, 0) == 0) {
        rados.pool = spec.substr(kRados.size());
        // The flag passed is true for the operator subcommands and false when serving.
        return qm::open_rados_store(rados, !serving, why);
    }
    return qm::open_dir_store(spec, why);
}

}  // namespace

int main(int argc, char **argv) {
    qm::ServerConfig config;
    // The default address is composed from the constants; --listen or the configuration file
    // replaces it during parsing.
    config.listen = std::string(qm::kDefaultHost) + ":" + qm::kDefaultPort;
    std::string store_dir = "quenda-store";
    std::string log_file, trace_file, umask_text = "077";
    bool verbose = false;
    int hello_timeout = 600, idle_timeout = 3600, frame_timeout = 120;

    CLI::App app{"quenda-mover: a data mover that stores the Quenda plug-in's dump stripes and serves them back "
                 "for loads. Without a subcommand it serves."};
    app.set_config("--config", "", "read options from FILE (lines `option = value`; see dist/quenda-mover.conf)");
    app.add_option("-d,--store", store_dir,
                   "where the stripes are kept: a directory, or rados:POOL for a Ceph pool")
        ->capture_default_str();
    qm::RadosSettings rados;
    // Read before parsing, so the environment only seeds the default and an explicit --ceph-conf
    // still wins.
    if (const char *conf = std::getenv("CEPH_CONF"); conf != nullptr) rados.conf = conf;
    app.add_option("--ceph-conf", rados.conf, "the Ceph cluster's configuration file (default: $CEPH_CONF, then "
                                              "/etc/ceph/ceph.conf)");
    auto *ceph_id = app.add_option("--ceph-id", rados.id, "the Ceph client id (admin for client.admin)");
    // excludes makes the parser reject a command line that gives both --ceph-id and --ceph-name.
    app.add_option("--ceph-name", rados.name, "the full Ceph client name (client.quenda)")->excludes(ceph_id);
    app.add_option("--keyring", rados.keyring, "the Ceph client's keyring (default: as the configuration says)");
    app.add_option("--ceph-timeout", rados.timeout_s,
                   "seconds any operation on the Ceph cluster may take before the stripe fails")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600));
    app.add_option("--ceph-lease", rados.lease_s,
                   "seconds a stripe stays reserved for a writer that went silent (it renews the lease as it "
                   "writes); a killed mover's stripes are free again after this long")
        ->capture_default_str()
        ->check(CLI::Range(2, 86400));
    app.add_option("--rados-object-size", rados.object_mib, "MiB of stripe data per RADOS object")
        ->capture_default_str()
        ->check(CLI::Range(1u, 64u));
    app.add_option("--rados-inflight", rados.inflight, "RADOS data objects written or read ahead at once")
        ->capture_default_str()
        ->check(CLI::Range(1u, 16u));
    app.add_option("--umask", umask_text,
                   "umask for the store's files and directories, octal (077: 0600 files, 0700 directories; "
                   "027 gives the group read access)")
        ->capture_default_str();
    app.add_option("-l,--listen", config.listen, "address to listen on: HOST:PORT, [IPV6]:PORT or PORT (port 0: any free port)")
        ->capture_default_str();
    app.add_option("--log", log_file, "append the log to FILE instead of standard error");
    app.add_option("--port-file", config.port_file, "write the port actually bound to FILE");
    app.add_option("--hello-timeout", hello_timeout,
                   "seconds a connection gets to complete its handshake (0: no limit)")
        ->capture_default_str()
        ->check(CLI::Range(0, INT_MAX / 1000));
    app.add_option("--idle-timeout", idle_timeout,
                   "seconds a connection may stay silent between two requests before it is closed and its stripe "
                   "cut off (0: no limit)")
        ->capture_default_str()
        ->check(CLI::Range(0, INT_MAX / 1000));
    app.add_option("--frame-timeout", frame_timeout,
                   "seconds a frame may take to arrive whole once its first byte came (0: no limit)")
        ->capture_default_str()
        ->check(CLI::Range(0, INT_MAX / 1000));
    app.add_option("--max-connections", config.max_connections,
                   "connections served at once; more are refused and logged")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    app.add_option("--shutdown-grace", config.shutdown_grace,
                   "seconds open connections get to end after SIGTERM/SIGINT before they are killed")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--trace", trace_file, "write the protocol codec's trace lines to FILE");
    app.add_flag("-v,--verbose", verbose, "also log every connection and handshake");

    qm::Selection sel;
    // Registers the same three filters on each subcommand, all writing into the one Selection.
    // fallthrough lets options the subcommand does not know be matched by the main command, so
    // server options may follow the subcommand name.
    auto add_selection = [&sel](CLI::App *sub) {
        sub->add_option("--server", sel.server, "only dumps of this data server");
        sub->add_option("--database", sel.database, "only dumps of this database");
        sub->add_option("--dump", sel.dump, "only the dump of this moment, DAYS-TIME as `list` shows it");
        sub->fallthrough();
    };
    bool json = false;
    CLI::App *list = app.add_subcommand("list", "list the dumps in the store");
    add_selection(list);
    list->add_flag("--json", json, "one JSON array, for scripts");
    CLI::App *verify = app.add_subcommand("verify", "re-read every complete dump (or the selected ones) and check "
                                                     "it against its checksums; exit status 1 if any is damaged");
    add_selection(verify);
    qm::ExpireOptions expire_opt;
    // keep_last and older_than are copied into expire_opt only when their option was given
    // (checked by count below), so these zeros never act as limits.
    unsigned keep_last = 0;
    double older_than = 0, grace_min = 60;
    CLI::App *expire = app.add_subcommand("expire", "remove old complete dumps and incomplete leftovers; the "
                                                     "newest complete dump of a database is always kept");
    add_selection(expire);
    auto *keep_opt = expire->add_option("--keep-last", keep_last, "complete dumps to keep per database")
                         ->check(CLI::Range(1u, 1000000u));
    auto *older_opt = expire->add_option("--older-than", older_than,
                                         "remove only complete dumps completed more than DAYS days ago")
                          ->check(CLI::Range(0.0, 1e6));
    expire->add_option("--incomplete-grace", grace_min,
                       "minutes an incomplete dump must have been untouched before it counts as a leftover")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 1e7));
    expire->add_flag("--dry-run", expire_opt.dry_run, "only say what would be removed");
    // Zero or one subcommand is allowed; none means serving.
    app.require_subcommand(0, 1);
    // On a parse error or --help the macro returns from main with the parser's exit code.
    CLI11_PARSE(app, argc, argv);

    char *end = nullptr;
    // The whole text is read in base 8: "027" gives 23, octal 27. "8" or "07x" leave end before
    // the string's end and are refused, as are an empty text, negatives and values above 0777.
    long mask = std::strtol(umask_text.c_str(), &end, 8);
    if (umask_text.empty() || *end != '\0' || mask < 0 || mask > 0777) {
        std::fprintf(stderr, "quenda-mover: --umask must be an octal number from 000 to 777\n");
        return 2;
    }
    // Set before any store is opened, so every directory and file it creates is narrowed by it:
    // with 077 a directory asked for with 0777 gets 0700.
    umask(static_cast<mode_t>(mask));

    std::string why;
    // The operator subcommands open the store and report to standard error directly; the log is
    // opened only on the serving path. Setup failures here exit with 2.
    if (*list || *verify || *expire) {
        auto store = open_store(store_dir, rados, false, why);
        if (!store) {
            std::fprintf(stderr, "quenda-mover: %s\n", why.c_str());
            return 2;
        }
        if (*list) return qm::run_list(*store, sel, json, stdout);
        // The fourth argument tells run_verify whether standard error is a terminal.
        if (*verify) return qm::run_verify(*store, sel, isatty(STDERR_FILENO) != 0, stdout, stderr);
        // expire refuses to run without a removal criterion; --incomplete-grace alone is not
        // enough.
        if (keep_opt->count() == 0 && older_opt->count() == 0) {
            std::fprintf(stderr, "quenda-mover expire: give --keep-last N, --older-than DAYS or both\n");
            return 2;
        }
        if (keep_opt->count() > 0) expire_opt.keep_last = keep_last;
        if (older_opt->count() > 0) expire_opt.older_than_days = older_than;
        // Minutes become seconds: the default of 60 minutes gives 3600.
        expire_opt.incomplete_grace_s = grace_min * 60;
        return qm::run_expire(*store, sel, expire_opt, stdout);
    }

    // Opened before the store, so a store that fails to open is reported in the log rather than on
    // standard error.
    if (!qm::open_log(log_file, verbose)) {
        std::fprintf(stderr, "quenda-mover: cannot open the log %s: %s\n", log_file.c_str(), std::strerror(errno));
        return 1;
    }
    auto store = open_store(store_dir, rados, true, why);
    if (!store) {
        qm::log_line("%s", why.c_str());
        return 1;
    }
    // A mover that was killed, or a machine that crashed, leaves stripes
    // that say they are being written: they were cut off. Done in a child,
    // so that this process, which forks every connection, never holds a
    // cluster client of its own.
    int swept = 0;
    if (!qm::check_store_in_child(*store, swept, why)) {
        qm::log_line("the store %s cannot be used: %s", store->describe().c_str(), why.c_str());
        return 1;
    }
    if (swept > 0)
        qm::log_line("start-up: %d stripe(s) left by an earlier run marked cut-off, their data reclaimed", swept);
    // The session gets a raw pointer; store is owned by main and lives until main returns, after
    // run_server.
    config.session.store = store.get();
    // Each timeout is passed in milliseconds, or as -1 when the option was 0.
    config.session.hello_timeout_ms = seconds_to_ms(hello_timeout);
    config.session.idle_timeout_ms = seconds_to_ms(idle_timeout);
    config.session.frame_timeout_ms = seconds_to_ms(frame_timeout);


    // The library's codec traces into the plug-in's own trace log when that
    // file exists. A mover on the same host must not write into it: its
    // lines go where --trace says, or nowhere.
    const std::string trace = trace_file.empty() ? "/dev/null" : trace_file;
    // The path is copied with its terminating NUL, so it must be strictly shorter than the buffer;
    // a path of equal length is refused too.
    if (trace.size() >= sizeof gLogPath) {
        qm::log_line("--trace path too long");
        return 2;
    }
    std::memcpy(gLogPath, trace.c_str(), trace.size() + 1);

    // The serving loop's result becomes the process's exit status.
    return qm::run_server(config);
}
