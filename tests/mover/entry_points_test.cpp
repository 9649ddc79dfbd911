// The plug-in's own entry points against quenda-mover: each stripe in its
// own process, as the Backup Server runs them, dumped and loaded back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "sybquenda/api.h"

namespace {

// Three stripes of five 64 KiB blocks each, 327680 bytes per stripe, so every write and read in
// run_stripe moves exactly one full block.
constexpr std::uint32_t kStripes = 3;
constexpr std::size_t kBlock = 65536;
constexpr std::size_t kStripeSize = 5 * kBlock;

// info.stripe_args and info.stripe_values point into this object's own args and values, so the
// host description is valid only while this Host lives.
struct Host {
    std::vector<std::string> args;
    std::vector<char *> ptrs;
    std::vector<std::uint32_t> values;
    syb_info_t info{};

    explicit Host(int port) {
        for (std::uint32_t k = 0; k < kStripes; ++k) {
            // Every stripe's argument string carries the mover's port after -s.
            args.push_back("-hn 127.0.0.1 -ip 127.0.0.1 -s " + std::to_string(port) + " -j 7 -at 1");
            values.push_back(320);
        }
        for (auto &a : args) ptrs.push_back(a.data());
        info.stripe_count = kStripes;
        info.dump_type = 1;
        std::strcpy(info.server_name, "SYB1");
        std::strcpy(info.backup_server_name, "SYB1_BS");
        std::strcpy(info.database_name, "pubs2");
        info.dump_days = 45100;
        info.dump_time = 777;
        info.stripe_args = ptrs.data();
        info.stripe_values = values.data();
    }
};

// One stripe, as the host drives it; the exit code says which step failed.
int run_stripe(int port, std::uint32_t stripe, bool dump) {
    Host host(port);
    appl_info_t appl{};
    syb_queryapi(&appl);
    // max_io is kBlock here, which is the value the test later expects in each stripe's manifest.
    syb_props props{2048, static_cast<std::uint32_t>(kBlock)};
    syb_defineapi(0, 0, nullptr, &props);
    syb_error_t msg{};
    // Mode 1 opens the stripe for dumping and 0 for loading; the return codes after this say which
    // step failed: 2 open, 3 no mover message, 4 write, 5 read, 6 mismatch, 7 close.
    void *h = syb_open(stripe, &host.info, dump ? 1 : 0, &msg);
    if (h == nullptr) return 2;
    if (std::strstr(msg.msgtext, "Quenda:") == nullptr) return 3;  // the mover's message reached the host
    // The load pass regenerates the same bytes from stripe number and seed 9 to compare with what
    // it reads back.
    auto expect = mvtest::stripe_bytes(stripe, kStripeSize, 9);
    std::vector<unsigned char> buf(kBlock);
    for (std::size_t off = 0; off < kStripeSize; off += kBlock) {
        if (dump) {
            if (syb_write(h, expect.data() + off, kBlock, &msg) != 0) return 4;
        } else {
            if (syb_read(h, buf.data(), kBlock, &msg) != 0) return 5;
            if (std::memcmp(buf.data(), expect.data() + off, kBlock) != 0) return 6;
        }
    }
    if (syb_close(h, 0, &msg, nullptr) != 0) return 7;
    return 0;
}

// The load pass starts only after every dump child has been reaped, so all stripes are closed
// before any is read.
TEST(EntryPoints, MultiStripeDumpAndLoadInParallelProcessesAreByteIdentical) {
    mvtest::Mover m;
    ASSERT_TRUE(m.started());
    for (bool dump : {true, false}) {
        SCOPED_TRACE(dump ? "dump" : "load");
        std::vector<pid_t> kids;
        for (std::uint32_t k = 0; k < kStripes; ++k) {
            pid_t pid = fork();
            // _exit leaves the forked child without running the test framework's exit handlers and
            // destructors copied from the parent.
            if (pid == 0) _exit(run_stripe(m.port(), k, dump));
            kids.push_back(pid);
        }
        for (pid_t pid : kids) {
            // A child that outlives 60 s is killed and yields -1, which fails the WIFEXITED check.
            int status = mvtest::wait_child(pid, 60000);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stripe process status " << status;
        }
    }
    for (std::uint32_t k = 0; k < kStripes; ++k) {
        // The path follows the open request: store/server/database/days-time/stripe-k.manifest.
        auto manifest = mvtest::read_manifest(m.store() + "/SYB1/pubs2/45100-777/stripe-" + std::to_string(k) +
                                              ".manifest");
        EXPECT_EQ(manifest["complete"], "yes");
        EXPECT_EQ(manifest["bytes"], std::to_string(kStripeSize));
        EXPECT_EQ(manifest["max_io"], std::to_string(kBlock));
    }
}

}  // namespace
