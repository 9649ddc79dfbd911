#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

namespace qm {
namespace {

constexpr const char *kManifestFormat = "quenda-mover stripe manifest 1";

std::string errno_text() { return std::strerror(errno); }

std::string local_time_now() {
    time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
    return buf;
}

// The host's moment of the dump: days since 1 January 1900 and 1/300 s since
// midnight, shown as a calendar date for the people reading manifests.
std::string sybase_moment(std::uint32_t days, std::uint32_t time) {
    constexpr long long kEpochDays = 25567;  // 1900-01-01 .. 1970-01-01
    long long secs = (static_cast<long long>(days) - kEpochDays) * 86400 + time / 300;
    time_t t = static_cast<time_t>(secs);
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return "?";
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03u", buf, (time % 300) * 10 / 3);
    return out;
}

// Manifest values are one line each: control bytes and backslashes are
// escaped so that an argument string cannot forge a key.
std::string escape(const std::string &v) {
    std::string out;
    out.reserve(v.size());
    for (unsigned char c : v) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::map<std::string, std::string> read_manifest(const std::string &path) {
    std::map<std::string, std::string> fields;
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return fields;
    char line[8192];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        auto eq = s.find('=');
        if (eq != std::string::npos) fields[s.substr(0, eq)] = s.substr(eq + 1);
    }
    std::fclose(f);
    return fields;
}

bool make_dir(const std::string &path, std::string &why) {
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;  // another stripe may have made it first
    why = "cannot create " + path + ": " + errno_text();
    return false;
}

bool write_all_fd(int fd, const void *bytes, std::size_t count) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool fsync_dir(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string stripe_base(const std::string &dir, std::uint32_t stripe) {
    return dir + "/stripe-" + std::to_string(stripe);
}

bool parse_dump_dir(const char *name, std::uint32_t &days, std::uint32_t &time) {
    unsigned long long d = 0, t = 0;
    int used = 0;
    if (std::sscanf(name, "%llu-%llu%n", &d, &t, &used) != 2 || name[used] != '\0' || name[0] == '-' ||
        d > UINT32_MAX || t > UINT32_MAX)
        return false;
    days = static_cast<std::uint32_t>(d);
    time = static_cast<std::uint32_t>(t);
    return true;
}

// A stripe counts when its manifest says complete and its data file holds
// exactly the bytes the manifest recorded.
bool stripe_complete(const std::string &dir, std::uint32_t stripe, std::uint32_t stripe_count) {
    std::string base = stripe_base(dir, stripe);
    auto m = read_manifest(base + ".manifest");
    if (m["complete"] != "yes" || m["stripe_count"] != std::to_string(stripe_count)) return false;
    struct stat st {};
    if (stat((base + ".data").c_str(), &st) != 0) return false;
    return m["bytes"] == std::to_string(static_cast<unsigned long long>(st.st_size));
}

bool dump_complete(const std::string &dir, std::uint32_t stripe_count) {
    if (stripe_count == 0) return false;
    for (std::uint32_t k = 0; k < stripe_count; ++k)
        if (!stripe_complete(dir, k, stripe_count)) return false;
    return true;
}

}  // namespace

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string safe_component(const std::string &name) {
    std::string out;
    for (char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        out += keep ? c : '_';
    }
    if (out.empty()) out.push_back('_');
    if (out[0] == '.') out[0] = '_';  // no ".", "..", nor hidden names
    return out;
}

std::string dump_dir_name(std::uint32_t days, std::uint32_t time) {
    return std::to_string(days) + "-" + std::to_string(time);
}

// ---- dump ------------------------------------------------------------------

DumpStripe::~DumpStripe() {
    if (fd_ >= 0) abandon("cut-off", "the connection ended before the stripe was closed");
}

double DumpStripe::elapsed() const { return monotonic_seconds() - started_; }

bool DumpStripe::open(const std::string &root, const OpenRequest &req, const std::string &peer, std::string &why) {
    req_ = req;
    peer_ = peer;
    std::string server = root + "/" + safe_component(req.server);
    std::string database = server + "/" + safe_component(req.database);
    dir_ = database + "/" + dump_dir_name(req.days, req.time);
    if (!make_dir(root, why) || !make_dir(server, why) || !make_dir(database, why) || !make_dir(dir_, why))
        return false;
    std::string base = stripe_base(dir_, req.stripe);
    data_path_ = base + ".data";
    manifest_path_ = base + ".manifest";

    int fd = ::open(data_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot open " + data_path_ + ": " + errno_text();
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        why = data_path_ + " is being written by another connection";
        close(fd);
        return false;
    }
    // A stored stripe is never overwritten: the same dump moment again means
    // something is confused, and losing a good dump is worse than failing.
    if (read_manifest(manifest_path_)["complete"] == "yes") {
        why = data_path_ + " is already stored complete; not overwriting it";
        close(fd);
        return false;
    }
    if (ftruncate(fd, 0) != 0) {
        why = "cannot truncate " + data_path_ + ": " + errno_text();
        close(fd);
        return false;
    }
    fd_ = fd;
    started_ = monotonic_seconds();
    opened_at_ = local_time_now();
    if (!write_manifest("writing", "", -1, false)) {
        why = "cannot write " + manifest_path_ + ": " + errno_text();
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool DumpStripe::append(std::span<const unsigned char> block, std::string &why) {
    if (fd_ < 0 || failed_) {
        why = "the stripe is not open for writing";
        return false;
    }
    if (!write_all_fd(fd_, block.data(), block.size())) {
        why = "write to " + data_path_ + " failed after " + std::to_string(bytes_) + " bytes: " + errno_text();
        failed_ = true;
        return false;
    }
    bytes_ += block.size();
    ++writes_;
    return true;
}

bool DumpStripe::commit(std::string &why) {
    if (fd_ < 0 || failed_) {
        why = "the stripe failed earlier";
        return false;
    }
    if (fsync(fd_) != 0) {
        why = "fsync of " + data_path_ + " failed: " + errno_text();
        abandon("failed", why, 0);
        return false;
    }
    close(fd_);
    fd_ = -1;
    if (!write_manifest("complete", "", 0, true)) {
        why = "cannot write " + manifest_path_ + ": " + errno_text();
        // A manifest that may or may not have been replaced: say plainly
        // that the stripe is not to be trusted.
        write_manifest("failed", why, 0, false);
        return false;
    }
    return true;
}

void DumpStripe::abandon(const char *state, const std::string &reason, int close_mode) {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    write_manifest(state, reason, close_mode, false);
}

bool DumpStripe::write_manifest(const char *state, const std::string &reason, int close_mode, bool durable) {
    const bool complete = std::strcmp(state, "complete") == 0;
    const bool ended = std::strcmp(state, "writing") != 0;
    std::string m;
    auto put = [&m](const std::string &key, const std::string &value) { m += key + "=" + escape(value) + "\n"; };
    put("format", kManifestFormat);
    put("state", state);
    put("complete", complete ? "yes" : "no");
    put("server", req_.server);
    put("backup_server", req_.backup_server);
    put("database", req_.database);
    put("fourth_name", req_.fourth_name);
    put("fifth_name", req_.fifth_name);
    put("stripe", std::to_string(req_.stripe));
    put("stripe_count", std::to_string(req_.stripe_count));
    put("mode", std::to_string(req_.mode));
    put("dump_type", std::to_string(req_.dump_type));
    put("dump_options", std::to_string(req_.options));
    put("dump_days", std::to_string(req_.days));
    put("dump_time", std::to_string(req_.time));
    put("dump_moment_utc", sybase_moment(req_.days, req_.time));
    put("min_io", std::to_string(req_.min_io));
    put("max_io", std::to_string(req_.max_io));
    for (std::size_t i = 0; i < req_.args.size(); ++i) put("stripe_arg." + std::to_string(i), req_.args[i]);
    for (std::size_t i = 0; i < req_.values.size(); ++i)
        put("stripe_value." + std::to_string(i), std::to_string(req_.values[i]));
    put("open_message", req_.message.text);
    put("peer", peer_);
    put("opened", opened_at_);
    put("bytes", std::to_string(bytes_));
    put("writes", std::to_string(writes_));
    if (ended) {
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", elapsed());
        put("closed", local_time_now());
        put("seconds", secs);
        if (close_mode >= 0) put("close_mode", std::to_string(close_mode));
    }
    if (!reason.empty()) put("reason", reason);

    std::string tmp = manifest_path_ + ".tmp-" + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all_fd(fd, m.data(), m.size()) && (!durable || fsync(fd) == 0);
    ok = close(fd) == 0 && ok;
    // The rename makes the new manifest appear whole or not at all.
    ok = ok && rename(tmp.c_str(), manifest_path_.c_str()) == 0;
    if (!ok) {
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return false;
    }
    return !durable || fsync_dir(dir_);
}

// ---- load ------------------------------------------------------------------

LoadStripe::~LoadStripe() {
    if (fd_ >= 0) close(fd_);
}

double LoadStripe::elapsed() const { return monotonic_seconds() - started_; }

bool LoadStripe::open(const std::string &root, const OpenRequest &req, std::string &why) {
    std::string base = root + "/" + safe_component(req.server) + "/" + safe_component(req.database);
    const std::string label = req.server + "." + req.database;
    if (req.stripe >= req.stripe_count) {
        why = "stripe " + std::to_string(req.stripe) + " is outside the load's " + std::to_string(req.stripe_count) +
              " stripes";
        return false;
    }
    DIR *d = opendir(base.c_str());
    if (d == nullptr) {
        why = "no dump of " + label + " in the store (" + base + ": " + errno_text() + ")";
        return false;
    }
    std::string exact, latest;
    std::uint64_t latest_key = 0;
    bool have_latest = false;
    while (dirent *e = readdir(d)) {
        std::uint32_t days = 0, time = 0;
        if (!parse_dump_dir(e->d_name, days, time)) continue;
        std::string dir = base + "/" + e->d_name;
        if (!dump_complete(dir, req.stripe_count)) continue;
        if (days == req.days && time == req.time) exact = e->d_name;
        std::uint64_t key = (std::uint64_t{days} << 32) | time;
        if (!have_latest || key > latest_key) {
            latest_key = key;
            latest = e->d_name;
            have_latest = true;
        }
    }
    closedir(d);
    dump_name_ = !exact.empty() ? exact : latest;
    if (dump_name_.empty()) {
        why = "no complete " + std::to_string(req.stripe_count) + "-stripe dump of " + label + " in " + base;
        return false;
    }
    std::string path = stripe_base(base + "/" + dump_name_, req.stripe) + ".data";
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        why = "cannot open " + path + ": " + errno_text();
        return false;
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    started_ = monotonic_seconds();
    return true;
}

bool LoadStripe::next(std::uint32_t want, std::span<const unsigned char> &out, std::string &why) {
    std::uint64_t left = size_ - offset_;
    std::size_t n = static_cast<std::size_t>(left < want ? left : want);
    if (buf_.size() < n) buf_.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd_, buf_.data() + got, n - got, static_cast<off_t>(offset_ + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            why = r == 0 ? std::string("stripe file shorter than recorded") : "read failed: " + errno_text();
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    offset_ += n;
    out = {buf_.data(), n};
    return true;
}

}  // namespace qm
