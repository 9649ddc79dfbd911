// libradosstriper appends: one striped object grown by synchronous appends
// of a fixed size, as a stripe's stream would be written through it, with
// the library's default layout. The cluster comes from the environment like
// bench/rados_chunks.
//
//   rados_striper_append --append-mib 1 --total-mib 512
//
// Prints: RESULT phase=striper_append append_mib=1 bytes=... seconds=... MBps=...
#include "../tests/ceph/rados_client.h"

#include <radosstriper/libradosstriper.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Uses the monotonic clock, so clock adjustments during the run do not stretch or shrink the
// measured time.
double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Only entries followed by a value are checked as names, so a flag in the last position falls
// back. strtoull yields 0 for non-numeric text, which main rejects for the append size.
std::uint64_t arg(int argc, char **argv, std::string_view name, std::uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (name == argv[i]) return std::strtoull(argv[i + 1], nullptr, 10);
    return fallback;
}

}  // namespace

int main(int argc, char **argv) {
    // The shift turns MiB into bytes, e.g. 1 becomes 1048576.
    const std::uint64_t piece = arg(argc, argv, "--append-mib", 1) << 20;
    const std::uint64_t total = arg(argc, argv, "--total-mib", 512) << 20;
    // A total smaller than one append would give zero appends and a division of zero bytes by the
    // time.
    if (piece == 0 || total < piece) {
        std::fprintf(stderr, "usage: %s --append-mib N --total-mib N\n", argv[0]);
        return 2;
    }
    sqceph::Client client;
    if (const int rc = client.connect(); rc < 0) {
        std::fprintf(stderr, "rados_striper_append: %s: %s\n", client.failed_step().c_str(), std::strerror(-rc));
        return 1;
    }
    rados_striper_t striper = nullptr;
    if (const int rc = rados_striper_create(client.io(), &striper); rc < 0) {
        std::fprintf(stderr, "rados_striper_append: rados_striper_create: %s\n", std::strerror(-rc));
        return 1;
    }
    // The pid in the name keeps concurrent runs from appending to the same striped object.
    const std::string soid = "sq-bench-striped." + std::to_string(getpid());
    const std::string buf(piece, 's');
    // Integer division drops any remainder: --append-mib 3 --total-mib 10 gives 3 appends of 3
    // MiB.
    const std::uint64_t appends = total / piece;
    int rc = 0;
    const double t0 = now();
    // The loop stops at the first negative return, and rc carries it to the report and the exit
    // status.
    for (std::uint64_t i = 0; i < appends && rc == 0; ++i) rc = rados_striper_append(striper, soid.c_str(), buf.data(), piece);
    const double seconds = now() - t0;
    const double bytes = static_cast<double>(appends * piece);
    // MBps divides by 1e6, so it is decimal megabytes per second, while the sizes are given in
    // MiB.
    std::printf("RESULT phase=striper_append append_mib=%llu bytes=%.0f seconds=%.3f MBps=%.1f%s\n",
                static_cast<unsigned long long>(piece >> 20), bytes, seconds, bytes / seconds / 1e6,
                rc < 0 ? " FAILED" : "");
    if (rc < 0) std::fprintf(stderr, "rados_striper_append: append failed: %s\n", std::strerror(-rc));
    // The object is removed whether or not an append failed.
    rados_striper_remove(striper, soid.c_str());
    rados_striper_destroy(striper);
    return rc < 0 ? 1 : 0;
}
