// Plain librados throughput: a stream cut into fixed-size chunk objects,
// written with several asynchronous writes in flight, then read back the
// same way, as a store that keeps a stripe in chunk objects would. The
// cluster comes from the environment (CEPH_CONF, SQ_CEPH_ID, SQ_CEPH_POOL;
// scripts/ceph-cluster.sh env prints them).
//
//   rados_chunks --chunk-mib 4 --inflight 8 --total-mib 2048 [--prefix P] [--osd-pid PID]
//
// Prints one line per phase:
//   RESULT phase=write chunk_mib=4 inflight=8 bytes=... seconds=... MBps=...
//          client_cpu_s_per_gib=... [osd_cpu_s_per_gib=...]
// (MB = 10^6 bytes; a write counts when the cluster acknowledged it). CPU is
// user + system time of this process (all the client library's threads) and,
// with --osd-pid, of the OSD, per GiB moved.
#include "../tests/ceph/rados_client.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double own_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User + system seconds of another process, from /proc/PID/stat; -1 when
// unknown.
double process_cpu(long pid) {
    if (pid <= 0) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return -1;
    char line[1024] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The command name may hold spaces: fields are counted after its ')'.
    const char *p = got ? std::strrchr(line, ')') : nullptr;
    unsigned long long utime = 0, stime = 0;
    if (p == nullptr ||
        std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::uint64_t arg(int argc, char **argv, std::string_view name, std::uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return std::strtoull(argv[i + 1], nullptr, 10);
    return fallback;
}

const char *arg_text(int argc, char **argv, std::string_view name, const char *fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return argv[i + 1];
    return fallback;
}

// A window of asynchronous operations. next() waits for the slot's previous
// operation (the oldest in flight) before reusing it; an operation that did
// not return `expect` (0 for a write, the chunk's length for a read) is an
// error.
class Window {
public:
    Window(size_t slots, int expect) : slots_(slots), expect_(expect) {}

    int next(size_t i, rados_completion_t &out) {
        auto &slot = slots_[i % slots_.size()];
        const int rc = finish(slot);
        slot = std::make_unique<sqceph::Completion>();
        out = slot->c;
        return rc;
    }
    int drain() {
        int rc = 0;
        for (auto &slot : slots_) {
            const int r = finish(slot);
            if (rc == 0) rc = r;
        }
        return rc;
    }

private:
    int finish(std::unique_ptr<sqceph::Completion> &slot) {
        if (!slot) return 0;
        const int r = slot->wait();
        slot.reset();
        return r < 0 ? r : r == expect_ ? 0 : -EIO;
    }

    std::vector<std::unique_ptr<sqceph::Completion>> slots_;
    int expect_;
};

}  // namespace

int main(int argc, char **argv) {
    const std::uint64_t chunk = arg(argc, argv, "--chunk-mib", 4) << 20;
    const size_t inflight = arg(argc, argv, "--inflight", 8);
    const std::uint64_t total = arg(argc, argv, "--total-mib", 2048) << 20;
    const std::string prefix = arg_text(argc, argv, "--prefix", "sq-bench") + std::string(".") +
                               std::to_string(getpid());
    if (chunk == 0 || inflight == 0 || total < chunk) {
        std::fprintf(stderr, "usage: %s --chunk-mib N --inflight N --total-mib N [--prefix P] [--osd-pid PID]\n", argv[0]);
        return 2;
    }
    const size_t objects = total / chunk;
    const long osd_pid = static_cast<long>(arg(argc, argv, "--osd-pid", 0));

    sqceph::Client client;
    if (const int rc = client.connect(); rc < 0) {
        std::fprintf(stderr, "rados_chunks: %s: %s\n", client.failed_step().c_str(), std::strerror(-rc));
        return 1;
    }
    rados_ioctx_t io = client.io();
    auto name = [&](size_t i) { return prefix + "." + std::to_string(i); };

    // One filled buffer per slot: the client library copies it at submission.
    std::vector<std::string> buffers(inflight);
    for (size_t s = 0; s < inflight; ++s) {
        buffers[s].resize(chunk);
        for (size_t j = 0; j < chunk; j += 4096) buffers[s][j] = static_cast<char>(s + j / 4096);
    }

    int failed = 0;
    struct Mark {
        double wall, cpu, osd;
    };
    auto mark = [&] { return Mark{now(), own_cpu(), process_cpu(osd_pid)}; };
    auto report = [&](const char *phase, const Mark &from, int rc) {
        const Mark to = mark();
        const double seconds = to.wall - from.wall;
        const double bytes = static_cast<double>(objects * chunk);
        const double gib = bytes / static_cast<double>(1ull << 30);
        std::printf("RESULT phase=%s chunk_mib=%llu inflight=%zu bytes=%.0f seconds=%.3f MBps=%.1f "
                    "client_cpu_s_per_gib=%.3f",
                    phase, static_cast<unsigned long long>(chunk >> 20), inflight, bytes, seconds,
                    bytes / seconds / 1e6, (to.cpu - from.cpu) / gib);
        if (from.osd >= 0 && to.osd >= 0) std::printf(" osd_cpu_s_per_gib=%.3f", (to.osd - from.osd) / gib);
        std::printf("%s\n", rc < 0 ? " FAILED" : "");
        if (rc < 0) {
            std::fprintf(stderr, "rados_chunks: %s failed: %s\n", phase, std::strerror(-rc));
            failed = 1;
        }
    };

    {
        Window window(inflight, 0);
        int rc = 0;
        const Mark t0 = mark();
        for (size_t i = 0; i < objects && rc == 0; ++i) {
            rados_completion_t c = nullptr;
            rc = window.next(i, c);
            const std::string oid = name(i);
            if (rc == 0) rc = rados_aio_write_full(io, oid.c_str(), c, buffers[i % inflight].data(), chunk);
        }
        const int drained = window.drain();
        report("write", t0, rc < 0 ? rc : drained);
    }
    if (failed == 0) {
        Window window(inflight, static_cast<int>(chunk));
        std::vector<std::string> into(inflight, std::string(chunk, '\0'));
        int rc = 0;
        const Mark t0 = mark();
        for (size_t i = 0; i < objects && rc == 0; ++i) {
            rados_completion_t c = nullptr;
            rc = window.next(i, c);
            const std::string oid = name(i);
            if (rc == 0) rc = rados_aio_read(io, oid.c_str(), c, into[i % inflight].data(), chunk, 0);
        }
        const int drained = window.drain();
        report("read", t0, rc < 0 ? rc : drained);
    }
    for (size_t i = 0; i < objects; ++i) rados_remove(io, name(i).c_str());
    return failed;
}
