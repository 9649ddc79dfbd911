// Runs quenda-mover as a child process on loopback and drives it through the
// library's own client operations (hvdb_connect, hvdb_handshake,
// hvdb_syb_open/write/read/close).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sybquenda/protocol.h"

namespace mvtest {

std::string make_temp_dir();
void remove_tree(const std::string &path);
std::string slurp(const std::string &path);
std::map<std::string, std::string> read_manifest(const std::string &path);
// Polls `pred` every 20 ms for at most `timeout_ms`.
bool wait_for(const std::function<bool()> &pred, int timeout_ms);
// The child's exit status (as waitpid gives it), or -1 after `timeout_ms`
// (the child is then killed).
int wait_child(pid_t pid, int timeout_ms);

class Mover {
public:
    struct Options {
        std::string listen = "127.0.0.1:0";
        rlim_t file_size_limit = RLIM_INFINITY;
        std::vector<std::string> extra_args;
        std::string store;  // an existing store to serve (kept); default: a fresh one
    };
    Mover() : Mover(Options{}) {}
    explicit Mover(const Options &options);
    ~Mover();
    Mover(const Mover &) = delete;
    Mover &operator=(const Mover &) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &store() const { return store_; }
    std::string log() const { return slurp(log_path_); }
    // True once the log holds `text` (bounded wait).
    bool log_shows(const std::string &text, int timeout_ms = 5000) const;
    // Sends `sig` and waits for the exit; the status, or -1 on timeout.
    int stop(int sig, int timeout_ms);

private:
    std::string dir_, store_, log_path_, port_file_;
    bool own_store_ = true;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A connected socket that passed the handshake, or -1. Receives on it give
// up after 10 s so that a mover that never answers fails the test instead of
// hanging it.
int connect_and_handshake(int port, const char *host = "127.0.0.1");
// A plain connected socket (no handshake), receive timeout as above.
int connect_raw(int port, const char *host = "127.0.0.1");
// True when the peer closes `fd` within `timeout_ms` (anything it sends
// before is skipped).
bool peer_closes(int fd, int timeout_ms);

// One dump (or load) as the host describes it; owns the argument strings the
// open request points to.
struct Dump {
    std::string server = "SYB1";
    std::string database = "pubs2";
    std::uint32_t days = 45000;
    std::uint32_t time = 1234567;
    std::uint32_t stripes = 1;
    std::uint32_t type = 1;           // dump_type: 1 a database, 2 a transaction log
    std::string tag;                  // goes into every argument string: tells two dumps apart
    std::vector<std::string> args;    // the argument strings as given, instead of the usual ones

    syb_open_req request(std::uint32_t stripe, int mode);

private:
    std::vector<std::string> args_;
    std::vector<char *> arg_ptrs_;
    std::vector<std::uint32_t> values_;
};

// The test data of one stripe: no two stripes and no two nearby blocks alike.
std::vector<unsigned char> stripe_bytes(std::uint32_t stripe, std::size_t size, std::uint32_t seed = 0);

// Dumps `data` as stripe `stripe` of `dump` in blocks of `block` bytes and
// closes with `close_mode`. 0 on success, else the step that failed (1..5).
int dump_stripe(int port, Dump &dump, std::uint32_t stripe, const std::vector<unsigned char> &data, std::size_t block,
                int close_mode = 0);
// Loads `total` bytes of stripe `stripe` of `dump` in blocks of `block`
// bytes, as a host that knows its dump's length would. The bytes received;
// `failed_step` is 0, or the step that failed (1..4).
std::vector<unsigned char> load_stripe(int port, Dump &dump, std::uint32_t stripe, std::size_t block,
                                       std::size_t total, int &failed_step, std::string *open_message = nullptr);

std::string message_of(const syb_error_t &err);

// Runs the mover binary with `args` (a subcommand), standard output and
// error captured together. The exit status (as waitpid gives it), or -1.
struct CliResult {
    int status = -1;
    std::string output;
    int exit_code() const;
};
CliResult run_cli(const std::vector<std::string> &args, int timeout_ms = 60000);
// The mover binary the tests run.
std::string mover_binary();

}  // namespace mvtest
