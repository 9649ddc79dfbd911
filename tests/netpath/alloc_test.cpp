// Allocation failures through the entry points: the N-th allocation of a
// whole stripe fails, for N = 1, 2, ... until a run makes no allocation
// fail. At every N each call must succeed or fail cleanly with its message,
// and leave no descriptor behind (leaks of memory are LeakSanitizer's to
// find at the end of the process, in the sanitizer build). Allocations made
// inside the C library (fopen, opendir, getaddrinfo) cannot be reached by
// the seam and are not counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "../disk/disk_support.h"
#include "common/alloc.h"
#include "mover.h"
#include "sandbox.h"
#include "sybquenda/api.h"
#include "sybquenda/net.h"
#include "sybquenda/protocol.h"
#include "sybquenda/registry.h"

namespace {

using namespace nettest;
using sqtest::Bytes;

// Runs `attempt` with the N-th allocation failing, for N = 1, 2, ... until
// no allocation failed. `attempt` returns true when every call succeeded.
// Returns how many allocations were made to fail.
template <class F>
long fail_each_allocation(F &&attempt, long limit = 400) {
    for (long n = 1; n <= limit; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        sq::alloc_faults() = {n, 0};
        bool all_ok = attempt();
        bool injected = sq::alloc_faults().fail_at == 0;
        sq::alloc_faults() = {};
        if (!injected) {
            EXPECT_TRUE(all_ok) << "a run without a failed allocation must succeed";
            return n - 1;
        }
        EXPECT_FALSE(all_ok) << "a failed allocation went unnoticed";
        if (::testing::Test::HasFailure()) return n;
    }
    ADD_FAILURE() << "still failing allocations after " << limit;
    return limit;
}

bool one_of(const std::string &text, std::initializer_list<const char *> allowed) {
    for (const char *a : allowed)
        if (text == a) return true;
    return false;
}

// Network stripes: a dump (open with a parameter file and a host name to
// resolve, an open request larger than the usual frame buffer, a small and
// a growing write, close) and a load (open, a growing read, a small read,
// close).
class NetworkStripes {
public:
    NetworkStripes() {
        // The name the stripe resolves is the test's own: "localhost" also
        // stands for ::1 on many machines, and the first answer, the only
        // one tried, would then miss the mover listening on 127.0.0.1.
        sqtest::write_file("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 mover.sqtest\n");
        params_ = "/tmp/netpath-stripe.params";
        sqtest::write_file(params_, "-hn mover.sqtest -ip 127.0.0.1 -s " + std::to_string(mover_.port()) +
                                        " -j 5 -at 2\n");
    }
    bool ready() { return mover_.ok(); }

    bool run() {
        bool ok = stripe(1) & stripe(0);
        EXPECT_TRUE(mover_.wait_all_closed()) << "a connection stayed open";
        return ok;
    }

private:
    // One stripe; true when every call succeeded.
    bool stripe(int32_t mode) {
        HostJob job(2, "-hn mover-a -s 1 -j 1 -at 1 " + std::string(3000, 'x'));
        job.set_args(1, "-file " + params_);
        sqtest::write_file("/tmp/zududav.log", "");
        auto *h = static_cast<syb_stripe_handle *>(syb_open(1, &job.info, mode, &job.msg));
        // The parameter file's line belongs to the host once it is stored.
        if (job.argv[1] != job.args[1].data()) std::free(job.argv[1]);
        if (h == nullptr) {
            bool clean = one_of(job.text(), {"syb_open: unable to allocate handle",
                                             "syb_open: hvdb_connect failed for stripe: 1",
                                             "syb_open: hvdb_sybmover_connect failed for stripe: 1",
                                             "syb_open: hvdb_handshake failed for stripe: 1",
                                             "syb_open: hvdb_syb_open failed for stripe: 1"});
            // A parameter file that cannot be applied fails the open without a message.
            bool param_file = job.text() == "host message before the call" &&
                              sqtest::protocol_log().find("readSybParamFile failed") != std::string::npos;
            EXPECT_TRUE(clean || param_file) << job.text();
            return false;
        }
        bool ok = true;
        for (uint32_t size : {4000u, 65536u, 100u}) {
            Bytes data = block_data(size);
            int64_t rc = mode != 0 ? syb_write(h, data.data(), size, &job.msg) : syb_read(h, data.data(), size, &job.msg);
            if (rc < 0) {
                EXPECT_EQ(job.text(), mode != 0 ? "syb_write: hvdb_syb_write failed " : "syb_read: hvdb_syb_read failed ");
                ok = false;
            }
        }
        if (syb_close(h, 0, &job.msg, nullptr) < 0) {
            EXPECT_EQ(job.text(), "syb_close: hvdb_syb_close failed ");
            EXPECT_GE(h->fd, 0);
            close(h->fd);  // a failed close leaves the socket to the host
            ok = false;
        }
        EXPECT_EQ(sybQuendaBuffer, nullptr);
        std::free(h);
        return ok;
    }

    Mover mover_;
    std::string params_;
};

TEST(AllocationFailures, NetworkDumpAndLoadStripes) {
    SQ_REQUIRE_SANDBOX();
    alarm(110);
    sqtest::enable_protocol_log();
    NetworkStripes stripes;
    ASSERT_TRUE(stripes.ready());
    const int fds = open_fd_count();
    long failed = fail_each_allocation([&] {
        bool ok = stripes.run();
        EXPECT_EQ(open_fd_count(), fds) << "descriptor leaked";
        return ok;
    });
    std::printf("[ alloc    ] network dump and load stripes: %ld allocations failed in turn\n", failed);
    // Each stripe: handle, parameter-file line, host list, transfer buffer,
    // digest context, the open request's own frame buffer; the dump's write
    // growth; the load's read growth and its receive growth for the answer.
    EXPECT_EQ(failed, 7 + 8);
}

TEST(AllocationFailures, DiskDumpStripe) {
    SQ_REQUIRE_SANDBOX();
    alarm(110);
    disktest::DumpArea area;
    sqtest::write_file("/tmp/netpath-disk.params", "-disk -vm Inst\n");
    long failed = fail_each_allocation([&] {
        syb_info_t info = disktest::make_info("SYB1", "pubs2", 1);
        std::string args = "-file /tmp/netpath-disk.params";
        char *argv[] = {args.data()};
        info.stripe_args = argv;
        syb_error_t msg = disktest::fresh_message();
        void *h = syb_open(0, &info, 1, &msg);
        if (argv[0] != args.data()) std::free(argv[0]);
        if (h == nullptr) {
            // Only the parameter file's line can fail here; that open has no message.
            EXPECT_STREQ(msg.msgtext, "untouched");
            return false;
        }
        Bytes block = block_data(8192);
        bool ok = syb_write(h, block.data(), 8192, &msg) == 0 && syb_write(h, block.data(), 100, &msg) == 0;
        ok = syb_close(h, 0, &msg, nullptr) == 0 && ok;
        return ok;
    });
    std::printf("[ alloc    ] disk dump stripe: %ld allocations failed in turn\n", failed);
    EXPECT_EQ(failed, 1) << "the parameter file's line is the disk path's only allocation";
}

// The smaller pieces that allocate: registry lookup, name resolution, the
// digest, a descriptor set growing past its inline bits, a decoded string.
TEST(AllocationFailures, LibraryPieces) {
    SQ_REQUIRE_SANDBOX();
    alarm(110);
    disktest::DumpArea area;
    struct Piece {
        const char *name;
        std::function<bool()> run;
        long expected;
    } pieces[] = {
        {"registry lookup",
         [] {
             char value[64] = {};
             return getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 63) > 0;
         },
         0},
        {"name resolution",
         [] {
             ZONET_hostent list{};
             int rc = ZONET_name2ip("localhost", &list, 0);
             bool ok = rc == 0 && list.count > 0;
             EXPECT_TRUE(ok || (rc != 0 && list.count == 0));
             ZONET_freehostent(&list);
             return ok;
         },
         1},
        {"response digest",
         [] {
             unsigned char challenge[16] = {1, 2, 3}, out[16] = {};
             const unsigned char untouched[16] = {};
             int rc = hvdb_compute_response(challenge, out);
             if (rc != 0) {
                 EXPECT_EQ(std::memcmp(out, untouched, 16), 0);
             }
             return rc == 0;
         },
         1},
        {"descriptor set growth",
         [] {
             hvfdset set;
             hvfdset_alloc(HVFDSET_INLINE_FDS * 2, &set);
             bool ok = hvfdset_set(HVFDSET_INLINE_FDS + 5, &set) == 0 && hvfdset_isset(HVFDSET_INLINE_FDS + 5, &set) == 1;
             hvfdset_free(&set);
             return ok;
         },
         1},
        {"decoded string",
         [] {
             unsigned char wire[] = {0, 3, 'a', 'b', 'c', 0};
             unsigned char *cur = wire;
             char *s = decode_string(&cur);
             bool ok = s != nullptr && std::strcmp(s, "abc") == 0;
             std::free(s);
             return ok;
         },
         1},
    };
    for (const Piece &p : pieces) {
        SCOPED_TRACE(p.name);
        long failed = fail_each_allocation(p.run);
        std::printf("[ alloc    ] %s: %ld allocations failed in turn\n", p.name, failed);
        EXPECT_EQ(failed, p.expected);
    }
}

}  // namespace
