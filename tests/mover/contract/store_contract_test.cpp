// What a site relies on from the data mover's store, checked the same way on
// every kind of store: the directory store and the RADOS store. Each case
// runs real quenda-mover processes (several on one store where the case is
// about more than one mover) and drives them through the library's client
// operations and the operator's commands.
//
// The RADOS instance needs a cluster: tests/ceph/with-cluster.sh starts a
// throw-away one and sets CEPH_CONF and SQ_CEPH_POOL; without them the RADOS
// cases are skipped with a line that says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using mvtest::Dump;
using mvtest::Mover;

constexpr std::size_t kMiB = 1048576;

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr ? v : "";
}

// Output of a shell command (standard output only), for the rados tool.
std::string shell(const std::string &cmd) {
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// SIGKILL to every process whose parent is `parent`.
void kill_children(pid_t parent) {
    const std::string all = shell("ps -o pid= --ppid " + std::to_string(parent));
    for (std::size_t at = 0; at < all.size();) {
        auto nl = all.find('\n', at);
        std::string line = all.substr(at, nl - at);
        at = nl == std::string::npos ? all.size() : nl + 1;
        long pid = std::atol(line.c_str());
        if (pid > 1) kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

class StoreContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        kind_ = GetParam();
        if (kind_ == "rados") {
            pool_ = env("SQ_CEPH_POOL");
            if (pool_.empty() || env("CEPH_CONF").empty())
                GTEST_SKIP() << "SKIPPED: no Ceph cluster (CEPH_CONF and SQ_CEPH_POOL unset; "
                                "tests/ceph/with-cluster.sh starts one)";
            spec_ = "rados:" + pool_;
            // Small data objects so that stripes of a few MiB span several;
            // short timeouts so that faults show within the test's time.
            opts_ = {"--rados-object-size", "1", "--rados-inflight", "3", "--ceph-timeout", "4", "--ceph-lease", "4"};
        } else {
            dir_ = mvtest::make_temp_dir();
            spec_ = dir_ + "/store";
        }
        // Every case has its own server name (server names are short): the
        // RADOS cases share a pool.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        server_ = "C" + std::to_string(getpid()) + "-" + std::to_string(std::hash<std::string>{}(info->name()) % 100000);
    }
    void TearDown() override {
        if (!dir_.empty()) mvtest::remove_tree(dir_);
    }

    std::unique_ptr<Mover> mover(std::vector<std::string> extra = {}) {
        Mover::Options o;
        o.store = spec_;
        o.extra_args = opts_;
        o.extra_args.insert(o.extra_args.end(), extra.begin(), extra.end());
        auto m = std::make_unique<Mover>(o);
        EXPECT_TRUE(m->started()) << m->log();
        return m;
    }

    mvtest::CliResult cli(const std::vector<std::string> &sub) {
        std::vector<std::string> args = {"--store", spec_};
        args.insert(args.end(), opts_.begin(), opts_.end());
        args.insert(args.end(), sub.begin(), sub.end());
        return mvtest::run_cli(args);
    }

    Dump dump(std::uint32_t stripes, std::uint32_t time = 1000) {
        Dump d;
        d.server = server_;
        d.database = "db";
        d.stripes = stripes;
        d.time = time;
        return d;
    }

    // Changes one stored byte of stripe `k`'s data at `offset`.
    void flip_byte(const Dump &d, std::uint32_t k, std::size_t offset) {
        const std::string moment = std::to_string(d.days) + "-" + std::to_string(d.time);
        if (kind_ == "dir") {
            const std::string path = spec_ + "/" + d.server + "/" + d.database + "/" + moment + "/stripe-" +
                                     std::to_string(k) + ".data";
            FILE *f = fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr) << path;
            fseek(f, static_cast<long>(offset), SEEK_SET);
            int c = fgetc(f);
            fseek(f, static_cast<long>(offset), SEEK_SET);
            fputc(c ^ 0x40, f);
            fclose(f);
            return;
        }
        // The data object holding `offset` (1 MiB objects), found by its
        // name's prefix; changed through the rados tool.
        const std::string prefix = d.server + "/" + d.database + "/" + moment + "/stripe-" + std::to_string(k) + "/";
        const std::string index = std::to_string(offset / kMiB);
        std::string names = shell("rados -p " + pool_ + " -N quenda.data ls");
        std::string oid;
        for (std::size_t at = 0; at < names.size();) {
            auto nl = names.find('\n', at);
            std::string line = names.substr(at, nl - at);
            at = nl == std::string::npos ? names.size() : nl + 1;
            if (line.rfind(prefix, 0) == 0 && line.size() > index.size() &&
                line.compare(line.size() - index.size() - 1, std::string::npos, "/" + index) == 0)
                oid = line;
        }
        ASSERT_FALSE(oid.empty()) << "no data object " << prefix << "*/" << index << " in\n" << names;
        const std::string tmp = mvtest::make_temp_dir();
        const std::string file = tmp + "/obj";
        ASSERT_EQ(std::system(("rados -p " + pool_ + " -N quenda.data get '" + oid + "' " + file).c_str()), 0);
        FILE *f = fopen(file.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const long at = static_cast<long>(offset % kMiB);
        fseek(f, at, SEEK_SET);
        int c = fgetc(f);
        fseek(f, at, SEEK_SET);
        fputc(c ^ 0x40, f);
        fclose(f);
        ASSERT_EQ(std::system(("rados -p " + pool_ + " -N quenda.data put '" + oid + "' " + file).c_str()), 0);
        mvtest::remove_tree(tmp);
    }

    std::string kind_, pool_, spec_, dir_, server_;
    std::vector<std::string> opts_;
};

// Sizes around the RADOS store's 1 MiB objects and the 1 MiB checksum
// chunks, written in blocks that straddle them.
TEST_P(StoreContract, ADumpThroughOneMoverLoadsExactlyThroughAnotherAndVerifies) {
    auto a = mover();
    auto b = mover();
    ASSERT_TRUE(a->started() && b->started());
    const std::vector<std::size_t> sizes = {3 * kMiB + 17, kMiB, 1, 0};
    Dump d = dump(static_cast<std::uint32_t>(sizes.size()));
    for (std::uint32_t k = 0; k < sizes.size(); ++k)
        ASSERT_EQ(mvtest::dump_stripe(a->port(), d, k, mvtest::stripe_bytes(k, sizes[k]), 100000), 0) << a->log();
    for (std::uint32_t k = 0; k < sizes.size(); ++k) {
        SCOPED_TRACE("stripe " + std::to_string(k));
        int step = -1;
        auto got = mvtest::load_stripe(b->port(), d, k, 65536, sizes[k], step);
        EXPECT_EQ(step, 0) << b->log();
        EXPECT_TRUE(got == mvtest::stripe_bytes(k, sizes[k]));
    }
    auto list = cli({"list", "--json", "--server", server_});
    EXPECT_EQ(list.exit_code(), 0) << list.output;
    EXPECT_NE(list.output.find("\"state\": \"complete\""), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("\"bytes\": " + std::to_string(4 * kMiB + 18)), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("\"checksummed\": true"), std::string::npos) << list.output;
    auto verify = cli({"verify", "--server", server_});
    EXPECT_EQ(verify.exit_code(), 0) << verify.output;
    EXPECT_NE(verify.output.find("4 stripes, " + std::to_string(4 * kMiB + 18) + " bytes"), std::string::npos)
        << verify.output;
}

TEST_P(StoreContract, AStripeHasOneWriterAcrossMoversAndAStoredStripeIsNeverOverwritten) {
    auto a = mover();
    auto b = mover();
    ASSERT_TRUE(a->started() && b->started());
    Dump d = dump(1);
    // A connection of mover A holds stripe 0 open.
    int fd = mvtest::connect_and_handshake(a->port());
    ASSERT_GE(fd, 0);
    syb_open_req open = d.request(0, 1);
    syb_open_resp opened{};
    ASSERT_EQ(hvdb_syb_open(fd, ::time(nullptr) + 60, &open, &opened), 0) << a->log();
    const auto data = mvtest::stripe_bytes(0, 2 * kMiB + 5);
    // Mover B may not write it meanwhile.
    EXPECT_EQ(mvtest::dump_stripe(b->port(), d, 0, data, 65536), 2);
    EXPECT_TRUE(b->log_shows("is being written by another connection")) << b->log();
    // A's connection goes without closing the stripe: it is cut off, and
    // the stripe may be written again, now through B.
    close(fd);
    ASSERT_TRUE(a->log_shows("cut off", 15000)) << a->log();
    ASSERT_EQ(mvtest::dump_stripe(b->port(), d, 0, data, 65536), 0) << b->log();
    // Stored complete: neither mover overwrites it.
    EXPECT_EQ(mvtest::dump_stripe(a->port(), d, 0, mvtest::stripe_bytes(9, 100), 65536), 2);
    EXPECT_TRUE(a->log_shows("is already stored complete; not overwriting it")) << a->log();
    int step = -1;
    EXPECT_TRUE(mvtest::load_stripe(a->port(), d, 0, 65536, data.size(), step) == data);
    EXPECT_EQ(step, 0);
}

TEST_P(StoreContract, TwoDumpsOfOneMomentThroughTwoMoversOneWinsWhole) {
    auto a = mover();
    auto b = mover();
    ASSERT_TRUE(a->started() && b->started());
    Dump first = dump(2), second = dump(2);
    second.type = 2;  // a transaction dump of the same moment: another dump
    const auto bytes = mvtest::stripe_bytes(0, 300000);
    ASSERT_EQ(mvtest::dump_stripe(a->port(), first, 0, bytes, 65536), 0);
    EXPECT_EQ(mvtest::dump_stripe(b->port(), second, 1, bytes, 65536), 2);
    EXPECT_TRUE(b->log_shows("with the same moment")) << b->log();
    ASSERT_EQ(mvtest::dump_stripe(b->port(), first, 1, bytes, 65536), 0) << b->log();
    auto list = cli({"list", "--json", "--server", server_});
    EXPECT_EQ(count_of(list.output, "\"state\": \"complete\""), 1u) << list.output;
}

TEST_P(StoreContract, AnIncompleteDumpIsNeverOfferedAndItsStripesDataIsReclaimed) {
    auto m = mover();
    ASSERT_TRUE(m->started());
    Dump d = dump(2);
    const auto bytes = mvtest::stripe_bytes(0, 3 * kMiB);
    ASSERT_EQ(mvtest::dump_stripe(m->port(), d, 0, bytes, 65536), 0);
    // Stripe 1 is abandoned by the host after 3 MiB (close mode 1).
    EXPECT_EQ(mvtest::dump_stripe(m->port(), d, 1, bytes, 65536, 1), 0);
    int step = -1;
    mvtest::load_stripe(m->port(), d, 0, 65536, bytes.size(), step);
    EXPECT_EQ(step, 2) << "a stripe of an incomplete dump was offered";
    auto list = cli({"list", "--json", "--server", server_});
    EXPECT_NE(list.output.find("\"state\": \"incomplete\""), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("stripe 1 is abandoned"), std::string::npos) << list.output;
    if (kind_ == "rados") {
        // Of stripe 1 only its manifest is left; stripe 0 keeps its three objects.
        const std::string moment = std::to_string(d.days) + "-" + std::to_string(d.time);
        std::string data = shell("rados -p " + pool_ + " -N quenda.data ls");
        EXPECT_EQ(count_of(data, server_ + "/db/" + moment + "/stripe-1/"), 0u) << data;
        EXPECT_EQ(count_of(data, server_ + "/db/" + moment + "/stripe-0/"), 3u) << data;
    } else {
        const std::string dir = spec_ + "/" + server_ + "/db/" + std::to_string(d.days) + "-" + std::to_string(d.time);
        EXPECT_NE(access((dir + "/stripe-1.manifest").c_str(), F_OK), -1);
        EXPECT_EQ(access((dir + "/stripe-1.data").c_str(), F_OK), -1);
    }
    // Verify passes over it (nothing complete to check) and expire removes it.
    auto expire = cli({"expire", "--keep-last", "1", "--incomplete-grace", "0", "--server", server_});
    EXPECT_EQ(expire.exit_code(), 0) << expire.output;
    EXPECT_NE(expire.output.find("removed 1 dumps"), std::string::npos) << expire.output;
    list = cli({"list", "--json", "--server", server_});
    EXPECT_EQ(list.output, "[]\n");
}

TEST_P(StoreContract, AFlippedStoredByteIsNamedByVerifyAndNeverServed) {
    auto m = mover();
    ASSERT_TRUE(m->started());
    Dump d = dump(1);
    const std::size_t size = 3 * kMiB + 777;
    const auto bytes = mvtest::stripe_bytes(0, size);
    ASSERT_EQ(mvtest::dump_stripe(m->port(), d, 0, bytes, 65536), 0);
    ASSERT_EQ(cli({"verify", "--server", server_}).exit_code(), 0);
    const std::size_t at = 2 * kMiB + 5000;
    flip_byte(d, 0, at);
    auto bad = cli({"verify", "--server", server_});
    EXPECT_EQ(bad.exit_code(), 1) << bad.output;
    EXPECT_NE(bad.output.find("bytes 2097152 to 3145727 do not match their recorded SHA-256"), std::string::npos)
        << bad.output;
    int step = -1;
    auto got = mvtest::load_stripe(m->port(), d, 0, 65536, size, step);
    EXPECT_EQ(step, 3);
    EXPECT_LE(got.size(), at) << "bytes of the damaged chunk were sent";
}

TEST_P(StoreContract, TwoExpireRunsAtOnceLeaveExactlyWhatOneWouldLeave) {
    auto m = mover();
    ASSERT_TRUE(m->started());
    const auto bytes = mvtest::stripe_bytes(0, kMiB + 3);
    for (std::uint32_t t = 1; t <= 4; ++t) {
        Dump d = dump(2, 1000 + t);
        ASSERT_EQ(mvtest::dump_stripe(m->port(), d, 0, bytes, 65536), 0);
        ASSERT_EQ(mvtest::dump_stripe(m->port(), d, 1, bytes, 65536), 0);
    }
    Dump leftover = dump(2, 2000);
    ASSERT_EQ(mvtest::dump_stripe(m->port(), leftover, 0, bytes, 65536), 0);
    ASSERT_EQ(mvtest::dump_stripe(m->port(), leftover, 1, bytes, 65536, 1), 0);  // abandoned
    const std::vector<std::string> args = {"expire", "--keep-last", "1", "--incomplete-grace", "0", "--server", server_};
    auto one = std::async(std::launch::async, [&] { return cli(args); });
    auto two = std::async(std::launch::async, [&] { return cli(args); });
    auto r1 = one.get(), r2 = two.get();
    // The run that finds a dump already gone counts it as removed.
    EXPECT_EQ(r1.exit_code(), 0) << r1.output;
    EXPECT_EQ(r2.exit_code(), 0) << r2.output;
    auto list = cli({"list", "--json", "--server", server_});
    EXPECT_EQ(count_of(list.output, "\"server\""), 1u) << list.output << r1.output << r2.output;
    EXPECT_NE(list.output.find("\"dump\": \"45000-1004\""), std::string::npos) << list.output;
    auto verify = cli({"verify", "--server", server_});
    EXPECT_EQ(verify.exit_code(), 0) << verify.output;
    int step = -1;
    Dump newest = dump(2, 1004);
    EXPECT_TRUE(mvtest::load_stripe(m->port(), newest, 1, 65536, bytes.size(), step) == bytes);
    EXPECT_EQ(step, 0);
    if (kind_ == "rados") {
        std::string data = shell("rados -p " + pool_ + " -N quenda.data ls");
        EXPECT_EQ(count_of(data, server_ + "/"), 4u) << "only the kept dump's 2 x 2 objects" << data;
    }
}

TEST_P(StoreContract, AStripeLeftBeingWrittenByAKilledMoverIsCutOffByTheNextOne) {
    auto a = mover();
    ASSERT_TRUE(a->started());
    Dump d = dump(1);
    int fd = mvtest::connect_and_handshake(a->port());
    ASSERT_GE(fd, 0);
    syb_open_req open = d.request(0, 1);
    syb_open_resp opened{};
    ASSERT_EQ(hvdb_syb_open(fd, ::time(nullptr) + 60, &open, &opened), 0);
    const auto block = mvtest::stripe_bytes(0, 65536);
    for (int i = 0; i < 40; ++i) {
        syb_write_req w{};
        w.handle = opened.retval;
        w.size = static_cast<std::uint32_t>(block.size());
        w.data = block.data();
        syb_write_resp wr{};
        ASSERT_EQ(hvdb_syb_write(fd, ::time(nullptr) + 60, &w, &wr), 0);
    }
    // The whole mover dies at once: its connection process first, so that
    // it gets no chance to mark its stripe itself.
    kill_children(a->pid());
    a->stop(SIGKILL, 5000);
    close(fd);
    mvtest::wait_for([] { return false; }, kind_ == "rados" ? 5000 : 200);  // the writer's lease lapses
    auto b = mover();
    ASSERT_TRUE(b->log_shows("stripe(s) left by an earlier run marked cut-off", 10000)) << b->log();
    auto list = cli({"list", "--json", "--server", server_});
    EXPECT_NE(list.output.find("cut-off"), std::string::npos) << list.output;
    // The stripe can be written again.
    EXPECT_EQ(mvtest::dump_stripe(b->port(), d, 0, block, 65536), 0) << b->log();
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("dir", "rados"),
                         [](const auto &info) { return info.param; });

// The cluster stops answering in the middle of a dump: the stripe fails
// within the configured time with a message the DBA sees, nothing says it
// is complete, and the mover goes on serving other connections.
TEST(RadosFaults, AClusterThatStopsAnsweringFailsTheStripeInBoundedTime) {
    const std::string pool = env("SQ_CEPH_POOL"), osd = env("SQ_CEPH_OSD_PID");
    if (pool.empty() || osd.empty() || env("CEPH_CONF").empty())
        GTEST_SKIP() << "SKIPPED: no Ceph cluster (tests/ceph/with-cluster.sh starts one)";
    const pid_t osd_pid = static_cast<pid_t>(std::atol(osd.c_str()));
    Mover::Options o;
    o.store = "rados:" + pool;
    o.extra_args = {"--rados-object-size", "1", "--ceph-timeout", "3", "--ceph-lease", "4"};
    Mover m(o);
    ASSERT_TRUE(m.started()) << m.log();
    Dump d;
    d.server = "FAULT" + std::to_string(getpid());
    d.stripes = 1;
    int fd = mvtest::connect_and_handshake(m.port());
    ASSERT_GE(fd, 0);
    syb_open_req open = d.request(0, 1);
    syb_open_resp opened{};
    ASSERT_EQ(hvdb_syb_open(fd, ::time(nullptr) + 60, &open, &opened), 0) << m.log();
    const auto block = mvtest::stripe_bytes(0, 65536);
    auto write_block = [&] {
        syb_write_req w{};
        w.handle = opened.retval;
        w.size = static_cast<std::uint32_t>(block.size());
        w.data = block.data();
        syb_write_resp wr{};
        return hvdb_syb_write(fd, ::time(nullptr) + 60, &w, &wr) == 0 && wr.retval == 0;
    };
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(write_block());

    ASSERT_EQ(kill(osd_pid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{osd_pid};
    const auto start = std::chrono::steady_clock::now();
    bool refused = false;
    for (int i = 0; i < 2000 && !refused; ++i) refused = !write_block();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(refused) << "the dump went on with the cluster paused";
    EXPECT_LT(waited, 3 * 3 + 5) << "the stripe took too long to fail";
    EXPECT_TRUE(m.log_shows("the Ceph cluster did not answer within 3 s", 5000)) << m.log();

    // Meanwhile the mover serves other connections.
    int other = mvtest::connect_and_handshake(m.port());
    EXPECT_GE(other, 0) << "the mover stopped serving";
    if (other >= 0) close(other);
    // An operator's list meanwhile fails and says why; it does not pass an
    // unreachable store off as an empty one.
    auto blind = mvtest::run_cli({"--store", o.store, "--ceph-timeout", "3", "list"}, 30000);
    EXPECT_EQ(blind.exit_code(), 2) << blind.output;
    EXPECT_NE(blind.output.find("did not answer within 3 s"), std::string::npos) << blind.output;
    EXPECT_EQ(blind.output.find("0 dumps"), std::string::npos) << blind.output;
    // The host closes the failed stripe and its DBA reads why.
    syb_close_req c{};
    c.handle = opened.retval;
    c.close_mode = 1;
    syb_close_resp cr{};
    const auto closing = std::chrono::steady_clock::now();
    ASSERT_EQ(hvdb_syb_close(fd, ::time(nullptr) + 60, &c, &cr), 0);
    // The close does not wait out the timeout again for every object.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count(), 3 + 2);
    const std::string said = mvtest::message_of(cr.err);
    EXPECT_NE(said.find("NOT stored"), std::string::npos) << said;
    EXPECT_NE(said.find("the Ceph cluster did not answer within 3 s"), std::string::npos) << said;
    close(fd);
    kill(osd_pid, SIGCONT);

    // Nothing says complete; once the lease lapses a new mover cuts the
    // stripe off and reclaims the data the failed writer left.
    auto list = mvtest::run_cli({"--store", o.store, "list", "--json", "--server", d.server});
    EXPECT_EQ(list.output.find("\"state\": \"complete\""), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("\"server\""), std::string::npos) << list.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    Mover next(o);
    ASSERT_TRUE(next.started()) << next.log();
    EXPECT_TRUE(next.log_shows("stripe(s) left by an earlier run marked cut-off")) << next.log();
    const std::string data = shell("rados -p " + pool + " -N quenda.data ls");
    EXPECT_EQ(count_of(data, d.server + "/"), 0u) << data;
    list = mvtest::run_cli({"--store", o.store, "list", "--json", "--server", d.server});
    EXPECT_NE(list.output.find("cut-off"), std::string::npos) << list.output;
}

// A mover whose pool or cluster cannot be used says so and does not start,
// instead of failing every dump later.
TEST(RadosFaults, AMoverThatCannotUseItsPoolRefusesToStart) {
    if (env("SQ_CEPH_POOL").empty() || env("CEPH_CONF").empty())
        GTEST_SKIP() << "SKIPPED: no Ceph cluster (tests/ceph/with-cluster.sh starts one)";
    struct Case {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"--store", "rados:no-such-pool-here"}, "opening the pool no-such-pool-here"},
        {{"--store", "rados:" + env("SQ_CEPH_POOL"), "--ceph-id", "nobody"}, "Ceph client, connecting"},
        {{"--store", "rados:" + env("SQ_CEPH_POOL"), "--ceph-conf", "/nonexistent/ceph.conf"}, "/nonexistent/ceph.conf"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--ceph-timeout", "5", "--listen", "127.0.0.1:0"});
        auto r = mvtest::run_cli(args, 30000);
        EXPECT_EQ(r.exit_code(), 1) << r.output;
        EXPECT_NE(r.output.find("cannot be used"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

// The client settings come from the configuration file as well; a wrong
// one there is what the mover reports.
TEST(RadosFaults, TheConfigurationFileNamesThePoolAndTheCephClient) {
    if (env("SQ_CEPH_POOL").empty() || env("CEPH_CONF").empty() || env("SQ_CEPH_KEYRING").empty())
        GTEST_SKIP() << "SKIPPED: no Ceph cluster (tests/ceph/with-cluster.sh starts one)";
    const std::string dir = mvtest::make_temp_dir();
    auto write_conf = [&](const std::string &id) {
        FILE *f = fopen((dir + "/mover.conf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "store = rados:%s\nceph-conf = %s\nceph-id = %s\nkeyring = %s\nceph-timeout = 5\n",
                     env("SQ_CEPH_POOL").c_str(), env("CEPH_CONF").c_str(), id.c_str(),
                     env("SQ_CEPH_KEYRING").c_str());
        fclose(f);
    };
    write_conf("admin");
    auto ok = mvtest::run_cli({"--config", dir + "/mover.conf", "list", "--json", "--server", "NOBODY"});
    EXPECT_EQ(ok.exit_code(), 0) << ok.output;
    EXPECT_EQ(ok.output, "[]\n");
    write_conf("intruder");
    auto bad = mvtest::run_cli({"--config", dir + "/mover.conf", "list"});
    EXPECT_EQ(bad.exit_code(), 2) << bad.output;
    EXPECT_NE(bad.output.find("Ceph client, connecting"), std::string::npos) << bad.output;
    mvtest::remove_tree(dir);
}

// A writer that sat silent past its lease loses its stripe to another
// mover; it finds out at its next write, never marks the stripe complete
// over the other's data, and leaves none of its own objects behind.
TEST(RadosScaleOut, AWriterWhoseLeaseLapsedCannotCompleteOverTheMoverThatTookOver) {
    const std::string pool = env("SQ_CEPH_POOL");
    if (pool.empty() || env("CEPH_CONF").empty())
        GTEST_SKIP() << "SKIPPED: no Ceph cluster (tests/ceph/with-cluster.sh starts one)";
    Mover::Options o;
    o.store = "rados:" + pool;
    o.extra_args = {"--rados-object-size", "1", "--ceph-timeout", "10", "--ceph-lease", "2"};
    Mover a(o), b(o);
    ASSERT_TRUE(a.started() && b.started());
    Dump d;
    d.server = "LEASE" + std::to_string(getpid());
    d.stripes = 1;
    int fd = mvtest::connect_and_handshake(a.port());
    ASSERT_GE(fd, 0);
    syb_open_req open = d.request(0, 1);
    syb_open_resp opened{};
    ASSERT_EQ(hvdb_syb_open(fd, ::time(nullptr) + 60, &open, &opened), 0);
    const auto mine = mvtest::stripe_bytes(7, 65536);
    auto write_block = [&] {
        syb_write_req w{};
        w.handle = opened.retval;
        w.size = static_cast<std::uint32_t>(mine.size());
        w.data = mine.data();
        syb_write_resp wr{};
        return hvdb_syb_write(fd, ::time(nullptr) + 60, &w, &wr) == 0 && wr.retval == 0;
    };
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(write_block());  // 2.5 MiB: objects of A's on the cluster
    // A stays silent past its lease; B takes the stripe and stores it whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const auto theirs = mvtest::stripe_bytes(0, 3 * kMiB + 11);
    ASSERT_EQ(mvtest::dump_stripe(b.port(), d, 0, theirs, 65536), 0) << b.log();
    // A's next write finds the stripe gone, and its close says why.
    EXPECT_FALSE(write_block());
    syb_close_req c{};
    c.handle = opened.retval;
    c.close_mode = 0;
    syb_close_resp cr{};
    hvdb_syb_close(fd, ::time(nullptr) + 60, &c, &cr);
    close(fd);
    EXPECT_TRUE(a.log_shows("was taken over by another mover while it was idle")) << a.log();
    // B's stripe is what the store holds, and only its objects are there.
    int step = -1;
    EXPECT_TRUE(mvtest::load_stripe(a.port(), d, 0, 65536, theirs.size(), step) == theirs);
    EXPECT_EQ(step, 0);
    ASSERT_TRUE(mvtest::wait_for(
        [&] { return count_of(shell("rados -p " + pool + " -N quenda.data ls"), d.server + "/") == 4u; }, 10000))
        << shell("rados -p " + pool + " -N quenda.data ls");
    auto verify = mvtest::run_cli({"--store", o.store, "verify", "--server", d.server});
    EXPECT_EQ(verify.exit_code(), 0) << verify.output;
}

}  // namespace
