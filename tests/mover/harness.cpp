/*
 * Shared helpers for the mover tests: temporary directories, polled waits, child processes, and
 * the library's client calls against a running mover. Mover forks the mover binary into its own
 * temporary directory and polls for the port file it writes, while run_cli runs the binary once
 * and captures its output. Dump builds open requests whose pointer fields borrow the Dump's own
 * vectors. dump_stripe and load_stripe perform connect, handshake, open, a block loop and close in
 * that order, and report the failing step by number. wait_for is the polling loop beneath Mover
 * startup, wait_child and log_shows.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mvtest {
namespace {

// Applied to both receiving and sending, so a mover that stops answering makes a socket call fail
// after 10 s instead of hanging the test.
constexpr int kReceiveTimeoutSeconds = 10;

// Absolute wall-clock deadline for the hvdb calls, 1200 s ahead, far beyond the 10 s socket
// timeouts.
int64_t deadline() { return static_cast<int64_t>(::time(nullptr)) + 1200; }

void set_receive_timeout(int fd) {
    timeval tv{kReceiveTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// mkdtemp fills in the XXXXXX of tmpl in place; on failure the result is an empty string, which
// remove_tree ignores.
std::string make_temp_dir() {
    char tmpl[] = "/tmp/quenda-mover-test-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    return dir != nullptr ? dir : "";
}

// Errors are collected in ec and dropped, so removing a missing or half-removed tree does not
// throw.
void remove_tree(const std::string &path) {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// A file that is missing or not yet written gives an empty string, which the Mover constructor
// reads as no port yet.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each line is split at its first '=', so a value may itself contain '='. Lines without '=' are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> read_manifest(const std::string &path) {
    std::map<std::string, std::string> fields;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// pred runs before the deadline check, so it is tried at least once even with a zero timeout;
// retries come every 20 ms.
bool wait_for(const std::function<bool()> &pred, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A child that has not exited in time is sent SIGKILL and reaped, so no zombie is left, and -1 is
// returned in place of its real status.
int wait_child(pid_t pid, int timeout_ms) {
    int status = -1;
    bool done = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
    if (done) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// Without MVTEST_MOVER the path fixed at build time in SQ_MOVER_PATH is used.
std::string mover_binary() {
    // MVTEST_MOVER runs the tests against another build of the mover (an
    // older one, to see which tests catch its faults).
    const char *other = std::getenv("MVTEST_MOVER");
    return other != nullptr ? other : SQ_MOVER_PATH;
}

// A timed-out child (status -1) and one ended by a signal both give -1.
int CliResult::exit_code() const { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

CliResult run_cli(const std::vector<std::string> &args, int timeout_ms) {
    CliResult r;
    std::string dir = make_temp_dir();
    std::string out_path = dir + "/out";
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output and standard error go to the same file, so output holds both,
        // interleaved as written.
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<std::string> all = {mover_binary()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // 127 marks an exec that failed, seen by callers as that exit code.
        _exit(127);
    }
    r.status = wait_child(pid, timeout_ms);
    r.output = slurp(out_path);
    // The output file is read before its directory is removed.
    remove_tree(dir);
    return r;
}

Mover::Mover(const Options &options) {
    dir_ = make_temp_dir();
    // With no store given, the mover gets a directory store inside its own temporary directory.
    store_ = options.store.empty() ? dir_ + "/store" : options.store;
    own_store_ = options.store.empty();
    log_path_ = dir_ + "/mover.log";
    port_file_ = dir_ + "/port";
    std::vector<std::string> args = {mover_binary(), "--listen",    options.listen, "--store",
                                     store_,        "--port-file", port_file_,     "--log",
                                     log_path_,     "--verbose"};
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    pid_ = fork();
    if (pid_ == 0) {
        // The limit is set in the child before exec, so only the mover runs under it.
        if (options.file_size_limit != RLIM_INFINITY) {
            rlimit lim{options.file_size_limit, options.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Polling ends when a positive port appears or the child has exited; after 10 s with neither,
    // port_ is left as the last value read, 0 if the file never had text.
    wait_for(
        [&] {
            std::string text = slurp(port_file_);
            port_ = text.empty() ? 0 : std::atoi(text.c_str());
            return port_ > 0 || waitpid(pid_, nullptr, WNOHANG) == pid_;
        },
        10000);
}

// dir_ holds the log and port file, and the store only when own_store_; a store given in options,
// such as a RADOS pool, is not removed here.
Mover::~Mover() {
    if (pid_ > 0) stop(SIGKILL, 5000);
    // MVTEST_KEEP=1 keeps the store and log of each test for a look.
    const char *keep = std::getenv("MVTEST_KEEP");
    if (keep != nullptr && std::strcmp(keep, "1") == 0)
        std::fprintf(stderr, "kept %s\n", dir_.c_str());
    else
        remove_tree(dir_);
}

// The whole log is reread on each poll until the text appears or the timeout passes.
bool Mover::log_shows(const std::string &text, int timeout_ms) const {
    return wait_for([&] { return log().find(text) != std::string::npos; }, timeout_ms);
}

// pid_ is reset so a second stop, or the destructor, sends no signal to a reaped or reused pid.
int Mover::stop(int sig, int timeout_ms) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = wait_child(pid_, timeout_ms);
    pid_ = -1;
    return status;
}

// Every connected socket gets the send and receive timeouts before use.
int connect_raw(int port, const char *host) {
    int fd = hvdb_connect(0, 0, host, port);
    if (fd >= 0) set_receive_timeout(fd);
    return fd;
}

// On a failed handshake the socket is closed, so callers only ever get -1 or a ready connection.
int connect_and_handshake(int port, const char *host) {
    int fd = connect_raw(port, host);
    if (fd < 0) return -1;
    if (hvdb_handshake(fd, deadline()) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Incoming data is drained and discarded. True on an orderly close (recv returns 0) or a reset;
// false on any other error or when the timeout passes.
bool peer_closes(int fd, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char sink[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return errno == ECONNRESET;
    }
    return false;
}

// args_, arg_ptrs_ and values_ are rebuilt on each call, and the returned request points into
// them, so it stays valid only until the next request() or the Dump's end. Stripes without an
// entry in args get a default string with job 100+i plus tag; values are 1000*(i+1).
syb_open_req Dump::request(std::uint32_t stripe, int mode) {
    args_.clear();
    arg_ptrs_.clear();
    values_.clear();
    for (std::uint32_t i = 0; i < stripes; ++i) {
        args_.push_back(i < args.size() ? args[i] : "-hn localhost -s 8400 -j " + std::to_string(100 + i) + tag);
        values_.push_back(1000 * (i + 1));
    }
    // Pointers are taken only after every push_back, so no later reallocation of args_ moves the
    // strings they point to.
    for (auto &a : args_) arg_ptrs_.push_back(a.data());

    syb_open_req req{};
    req.stripe = stripe;
    req.mode = mode;
    req.info.stripe_count = stripes;
    req.info.dump_type = type;
    req.info.dump_options = 3;
    // snprintf truncates a name longer than its field and always ends it with a NUL.
    std::snprintf(req.info.server_name, sizeof req.info.server_name, "%s", server.c_str());
    std::snprintf(req.info.backup_server_name, sizeof req.info.backup_server_name, "SYB1_BS");
    std::snprintf(req.info.database_name, sizeof req.info.database_name, "%s", database.c_str());
    req.info.dump_days = days;
    req.info.dump_time = time;
    req.info.stripe_args = arg_ptrs_.data();
    req.info.stripe_values = values_.data();
    req.props.min_io = 2048;
    req.props.max_io = 65536;
    return req;
}

// A xorshift state seeded from stripe and seed gives the same bytes for the same arguments, so a
// load can regenerate what was dumped. Each byte is the low 8 bits of the state after one step.
std::vector<unsigned char> stripe_bytes(std::uint32_t stripe, std::size_t size, std::uint32_t seed) {
    std::vector<unsigned char> out(size);
    std::uint32_t x = 2463534242u ^ (stripe * 2654435761u) ^ seed;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return out;
}

// Returns 0 on success, 1 connect, 2 open, 3 write or refused write, 4 close. The last block may
// be short: 300000 bytes in 65536-byte blocks is four full blocks then 37856. Empty data only
// opens and closes. close_mode is passed through, and the store tests use 1 for an abandoned
// stripe.
int dump_stripe(int port, Dump &dump, std::uint32_t stripe, const std::vector<unsigned char> &data, std::size_t block,
                int close_mode) {
    int fd = connect_and_handshake(port);
    if (fd < 0) return 1;
    syb_open_req open = dump.request(stripe, 1);
    syb_open_resp opened{};
    if (hvdb_syb_open(fd, deadline(), &open, &opened) != 0) return close(fd), 2;
    for (std::size_t off = 0; off < data.size(); off += block) {
        syb_write_req w{};
        w.handle = opened.retval;
        w.size = static_cast<std::uint32_t>(std::min(block, data.size() - off));
        w.data = data.data() + off;
        syb_write_resp wr{};
        if (hvdb_syb_write(fd, deadline(), &w, &wr) != 0 || wr.retval != 0) return close(fd), 3;
    }
    syb_close_req c{};
    c.handle = opened.retval;
    c.close_mode = close_mode;
    syb_close_resp cr{};
    int rc = hvdb_syb_close(fd, deadline(), &c, &cr) == 0 && cr.retval == 0 ? 0 : 4;
    close(fd);
    return rc;
}

// failed_step is 0 on success, 1 connect, 2 open, 3 read, 4 close. Bytes already received are
// returned even on failure, which lets a test check how much of a damaged stripe was sent.
std::vector<unsigned char> load_stripe(int port, Dump &dump, std::uint32_t stripe, std::size_t block,
                                       std::size_t total, int &failed_step, std::string *open_message) {
    failed_step = 0;
    std::vector<unsigned char> out;
    int fd = connect_and_handshake(port);
    if (fd < 0) return failed_step = 1, std::vector<unsigned char>{};
    syb_open_req open = dump.request(stripe, 0);
    syb_open_resp opened{};
    if (hvdb_syb_open(fd, deadline(), &open, &opened) != 0) return close(fd), failed_step = 2, out;
    if (open_message != nullptr) *open_message = message_of(opened.err);
    while (out.size() < total) {
        syb_read_req r{};
        r.handle = opened.retval;
        r.size = static_cast<std::uint32_t>(std::min(block, total - out.size()));
        syb_read_resp rr{};
        // A read that returns fewer bytes than asked counts as a failure, so total must not exceed
        // the stored size.
        if (hvdb_syb_read(fd, deadline(), &r, &rr) != 0 || rr.retval != 0 || rr.size != r.size)
            return close(fd), failed_step = 3, out;
        out.insert(out.end(), rr.data, rr.data + rr.size);
    }
    syb_close_req c{};
    c.handle = opened.retval;
    syb_close_resp cr{};
    if (hvdb_syb_close(fd, deadline(), &c, &cr) != 0 || cr.retval != 0) failed_step = 4;
    close(fd);
    return out;
}

// A msglen below 0 or not under SYB_MSGTEXT_LEN gives an empty string; otherwise the text stops at
// the first NUL within msglen.
std::string message_of(const syb_error_t &err) {
    std::size_t len = err.msglen >= 0 && err.msglen < SYB_MSGTEXT_LEN ? static_cast<std::size_t>(err.msglen) : 0;
    return std::string(err.msgtext, strnlen(err.msgtext, len));
}

}  // namespace mvtest
