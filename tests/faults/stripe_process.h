// Dump and load stripes run the way the Backup Server runs them: each in a
// process of its own, calling the plug-in's entry points. The parent keeps
// the power to stop, pause or kill a stripe at a chosen point, and checks
// afterwards what is left on disk.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox.h"
#include "sybquenda/api.h"
#include "sybquenda/host.h"

namespace faults {

namespace fs = std::filesystem;

// No stripe of these tests takes long; one that stays silent this long is stuck.
constexpr int kLimitMs = 30000;

// The bytes of block `b` of stripe `k`: different in every block and stripe,
// so a block in the wrong place or from the wrong stripe shows.
inline std::string block(int k, int b, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((k * 131 + b * 7 + i * 13 + (i >> 8)) & 0xff);
    return out;
}

inline void set_name(char (&field)[SYB_NAME_LEN], const std::string &name) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name.data(), name.size() < sizeof field ? name.size() : sizeof field - 1);
}

// What one stripe process is told to do.
struct StripeJob {
    std::string args;              // the stripe's argument string
    std::string db = "pubs2";
    int stripe = 0;
    int stripes = 1;
    int blocks = 0;
    std::size_t block_size = 4096;
    int pause_after = -1;          // blocks written before stopping for the parent (-1: never)
    int close_mode_after_failure = 1;
    uid_t uid = 0;                 // run as this user when non-zero
};

// What the process reports on its pipe, in order: 'o' once open, one 'b' per
// block written, 'p' where it pauses, then 'C' and the close's result, or
// 'F' and the failed call's message.
struct Report {
    std::string events;
    int close_rc = 99;
    std::string message;
};

inline void put(int fd, const std::string &s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

inline syb_info_t info_for(const StripeJob &job, char **args) {
    syb_info_t info{};
    info.stripe_count = job.stripes;
    info.dump_type = 1;
    set_name(info.server_name, "SYB1");
    set_name(info.database_name, job.db);
    info.dump_days = 46000;
    info.dump_time = 15307499;
    info.stripe_args = args;
    return info;
}

inline void on_resume(int) {}

// Tells the parent, then waits for SIGUSR1. The signal stays blocked until
// the wait itself, so a resume sent right after the report is not lost.
inline void stop_for_parent(int report) {
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    put(report, "p");
    sigset_t wait_mask = old;
    sigdelset(&wait_mask, SIGUSR1);
    sigsuspend(&wait_mask);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// The stripe process's body. Never returns.
[[noreturn]] inline void run_dump(const StripeJob &job, int report) {
    signal(SIGUSR1, on_resume);
    if (job.uid != 0 && (setgid(job.uid) != 0 || setuid(job.uid) != 0)) _exit(90);
    std::vector<std::string> storage(static_cast<std::size_t>(job.stripes), job.args);
    std::vector<char *> args;
    for (auto &s : storage) args.push_back(s.data());
    syb_info_t info = info_for(job, args.data());
    syb_error_t msg{};
    void *h = syb_open(job.stripe, &info, 1, &msg);
    if (h == nullptr) {
        put(report, std::string("F") + msg.msgtext);
        _exit(10);
    }
    put(report, "o");
    for (int b = 0; b < job.blocks; ++b) {
        if (b == job.pause_after) stop_for_parent(report);
        std::string data = block(job.stripe, b, job.block_size);
        if (syb_write(h, data.data(), static_cast<int64_t>(data.size()), &msg) != 0) {
            std::string text = msg.msgtext;
            syb_close(h, job.close_mode_after_failure, &msg, nullptr);
            put(report, "F" + text);
            _exit(11);
        }
        put(report, "b");
    }
    if (job.pause_after == job.blocks) stop_for_parent(report);
    int rc = static_cast<int>(syb_close(h, 0, &msg, nullptr));
    put(report, std::string("C") + (rc == 0 ? "0" : "1") + msg.msgtext);
    _exit(rc == 0 ? 0 : 12);
}

// A running stripe process and the read end of its report pipe.
struct Stripe {
    pid_t pid = -1;
    int report = -1;
    Report got;

    explicit Stripe(const StripeJob &job) {
        int p[2];
        if (pipe(p) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            run_dump(job, p[1]);
        }
        close(p[1]);
        report = p[0];
    }
    ~Stripe() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (report >= 0) close(report);
    }
    Stripe(const Stripe &) = delete;
    Stripe &operator=(const Stripe &) = delete;

    // Reads the report until `c` arrives (true) or the pipe ends or a
    // stripe stays silent for 30 s (false).
    bool wait_for(char c) {
        for (int x; (x = sqtest::read_byte(report, kLimitMs, "stripe process report")) >= 0;) {
            got.events += static_cast<char>(x);
            if (x == c) return true;
        }
        return false;
    }
    // Reads the rest of the report and reaps the process; its exit status.
    int finish() {
        got.events += sqtest::read_to_eof(report, kLimitMs, "stripe process report");
        int status = sqtest::wait_child(pid, kLimitMs, "stripe process");
        pid = -1;
        std::size_t at = got.events.find_first_of("CF");
        if (at != std::string::npos) {
            if (got.events[at] == 'C') {
                got.close_rc = got.events[at + 1] == '0' ? 0 : -1;
                got.message = got.events.substr(at + 2);
            } else {
                got.message = got.events.substr(at + 1);
            }
            got.events.resize(at + 1);
        }
        return status;
    }
    void resume() { kill(pid, SIGUSR1); }
    void kill_now() {
        kill(pid, SIGKILL);
        finish();
    }
};

// Loads a dump file back through the entry points in a process of its own
// and compares it with what stripe `k` wrote. Empty when identical.
inline std::string load_back(const std::string &dump, int k, int blocks, std::size_t block_size) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string arg = "-disk=" + dump;
        char *args[1] = {arg.data()};
        StripeJob job;
        syb_info_t info = info_for(job, args);
        syb_error_t msg{};
        void *h = syb_open(0, &info, 0, &msg);
        if (h == nullptr) {
            put(p[1], std::string("open failed: ") + msg.msgtext);
            _exit(1);
        }
        std::string buf(block_size, '\0');
        for (int b = 0; b < blocks; ++b) {
            if (syb_read(h, buf.data(), static_cast<int64_t>(block_size), &msg) != 0) {
                put(p[1], "read " + std::to_string(b) + " failed: " + msg.msgtext);
                _exit(1);
            }
            if (buf != block(k, b, block_size)) {
                put(p[1], "block " + std::to_string(b) + " differs");
                _exit(1);
            }
        }
        if (syb_read(h, buf.data(), static_cast<int64_t>(block_size), &msg) != -1) {
            put(p[1], "data beyond the dump's end");
            _exit(1);
        }
        _exit(syb_close(h, 0, &msg, nullptr) == 0 ? 0 : 1);
    }
    close(p[1]);
    std::string said = sqtest::read_to_eof(p[0], kLimitMs, "load process report");
    close(p[0]);
    int status = sqtest::wait_child(pid, kLimitMs, "load process");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return said.empty() ? "load process status " + std::to_string(status) : said;
}

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string field(const std::string &meta, const std::string &key) {
    std::size_t at = meta.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return meta.substr(at, meta.find('\n', at) - at);
}

// A committed dump as its metadata file names it.
struct Committed {
    std::string metadata, dump;
    int stripe;
};

// Every metadata file under `root` must name a complete dump: its dump file
// exists and holds exactly the blocks `blocks_of(stripe)` of its stripe,
// and the metadata carries its close time. Returns the committed dumps.
template <class BlocksOf>
std::vector<Committed> committed_dumps(const std::string &root, std::size_t block_size, BlocksOf blocks_of) {
    std::vector<Committed> out;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().extension() != ".metadata") continue;
        std::string meta = slurp(e.path());
        Committed c{e.path().string(), field(meta, "DumpFileName"), std::atoi(field(meta, "CurrentStripe").c_str())};
        SCOPED_TRACE(c.metadata);
        EXPECT_NE(meta.find("\nCloseTime="), std::string::npos) << meta;
        EXPECT_TRUE(fs::is_regular_file(c.dump)) << "metadata names a missing dump file " << c.dump;
        if (!fs::is_regular_file(c.dump)) continue;
        int blocks = blocks_of(c.stripe);
        std::string data = slurp(c.dump);
        EXPECT_EQ(data.size(), static_cast<std::size_t>(blocks) * block_size) << "metadata names an incomplete dump";
        std::string want;
        for (int b = 0; b < blocks; ++b) want += block(c.stripe, b, block_size);
        EXPECT_TRUE(data == want) << "dump content differs: " << c.dump;
        out.push_back(c);
    }
    return out;
}

// The regular files under `dir`, as names relative to it.
inline std::vector<std::string> files_under(const std::string &dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
    return out;
}

}  // namespace faults
