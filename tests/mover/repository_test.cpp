// quenda-mover as a backup repository: loads get exactly the dump they ask
// for, nothing incomplete is kept or offered, the store refuses tampering
// and keeps names apart, every byte is checksummed, connections cannot
// stall it, and the operator's list, verify and expire work on its store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "names.h"

namespace {

using mvtest::Dump;
using mvtest::Mover;

// Upper bound in milliseconds for every polling helper used here (wait_for, peer_closes,
// log_shows, stop). Tests poll up to this limit instead of sleeping a fixed time, so a slow
// machine only slows them down rather than failing them.
constexpr int kWaitMs = 10000;

// Returns an absolute wall-clock second 1200 s from now. It is computed afresh for each hvdb_syb_*
// call, so every request gets its own full window rather than sharing one from the start of the
// test.
int64_t deadline() { return static_cast<int64_t>(::time(nullptr)) + 1200; }

// Rebuilds the path the mover uses for a dump: store/encoded server/encoded database/days-time.
// For example, days 45000 and time 1234567 give the leaf "45000-1234567", the same form the log,
// list and verify print. Names go through qm::encode_name so odd server or database names land
// where the mover put them.
std::string dump_dir(const std::string &store, const Dump &d) {
    return store + "/" + qm::encode_name(d.server) + "/" + qm::encode_name(d.database) + "/" +
           std::to_string(d.days) + "-" + std::to_string(d.time);
}

// The three per-stripe files used below are stripe-N.data, stripe-N.manifest and stripe-N.sums,
// all directly inside the dump directory.
std::string stripe_path(const Mover &m, const Dump &d, std::uint32_t stripe, const char *ext) {
    return dump_dir(m.store(), d) + "/stripe-" + std::to_string(stripe) + "." + ext;
}

// Tests index the result with operator[], which yields an empty string for a missing key or an
// unreadable manifest. A wait on a "state" value therefore keeps polling until the file exists.
std::map<std::string, std::string> manifest(const Mover &m, const Dump &d, std::uint32_t stripe) {
    return mvtest::read_manifest(stripe_path(m, d, stripe, "manifest"));
}

// Uses lstat, so a symbolic link counts as present even when its target does not exist, and the
// link is never followed.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// An open dump stripe on its own connection.
struct OpenStripe {
    int fd = -1;
    // Taken from the open response's retval. Tests also use it as the process id of the
    // connection's server-side process and send signals to it.
    std::uint32_t handle = 0;
    ~OpenStripe() {
        if (fd >= 0) close(fd);
    }
    // True only when both the transport call succeeds and the mover's retval is 0. The request
    // borrows block.data(), so the vector must stay alive for the call.
    bool write(const std::vector<unsigned char> &block) {
        syb_write_req w{handle, static_cast<std::uint32_t>(block.size()), block.data(), {}};
        syb_write_resp wr{};
        return hvdb_syb_write(fd, deadline(), &w, &wr) == 0 && wr.retval == 0;
    }
    // Mode 0 is the normal close in these tests. Mode 1 is a close the mover still acknowledges
    // but reports as "NOT stored". The message is filled from cr.err whether or not the close
    // succeeded.
    bool close_stripe(int mode, std::string *message = nullptr) {
        syb_close_req c{handle, mode, {}};
        syb_close_resp cr{};
        bool ok = hvdb_syb_close(fd, deadline(), &c, &cr) == 0 && cr.retval == 0;
        if (message != nullptr) *message = mvtest::message_of(cr.err);
        return ok;
    }
};

// Only transport results are checked. A refused open must therefore show up as a nonzero return
// from hvdb_syb_open, which the interleaved-open test relies on. On failure s.fd stays set, so the
// destructor still closes it.
bool open_stripe(const Mover &m, Dump &d, std::uint32_t stripe, OpenStripe &s) {
    s.fd = mvtest::connect_and_handshake(m.port());
    if (s.fd < 0) return false;
    syb_open_req req = d.request(stripe, 1);
    syb_open_resp resp{};
    if (hvdb_syb_open(s.fd, deadline(), &req, &resp) != 0) return false;
    s.handle = static_cast<std::uint32_t>(resp.retval);
    return true;
}

// True when process `pid` has ended (gone, or a zombie nobody reaped yet).
// Read with plain system calls: the process may be reaped between the open
// and the read, which then fails with ESRCH (and an ifstream would throw).
bool process_ended(pid_t pid) {
    // Reads /proc/<pid>/stat, whose fields are "pid (comm) state ...". A failed open means no such
    // process exists, which counts as ended.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return true;
    const std::string_view all(buf, static_cast<std::size_t>(n));
    // comm may itself contain ')', so the last one is searched. In "123 (x) Z 1" the last paren is
    // at index 6, and index 8 holds the state letter 'Z'.
    auto paren = all.rfind(')');
    // A buffer cut short before the state letter reads as still running, because the bounds check
    // fails.
    return paren != std::string_view::npos && paren + 2 < all.size() && all[paren + 2] == 'Z';
}

// ---- loads get exactly what they ask for -----------------------------------

TEST(Repository, AFutureDatedDumpDoesNotWinLaterLoadsAndTheLoadSaysWhichDumpItGot) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump future, today;
    future.days = 2958463;  // 9999-12-31: a host clock gone wrong
    today.days = 45001;
    // The two dumps share stripe 0 but use different stripe_bytes seeds (1 and 2), so the bytes a
    // load returns show which dump it came from.
    ASSERT_EQ(mvtest::dump_stripe(m.port(), future, 0, mvtest::stripe_bytes(0, 5000, 1), 65536), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // completion times one second apart
    ASSERT_EQ(mvtest::dump_stripe(m.port(), today, 0, mvtest::stripe_bytes(0, 5000, 2), 65536), 0);

    Dump load;
    load.days = 46000;  // names no stored dump: the latest is wanted
    int step = 0;
    std::string message;
    // step reports where the load stopped. As used in this file, 0 means it got everything, 2
    // means no stripe was offered, and 3 means it broke off while reading.
    auto got = mvtest::load_stripe(m.port(), load, 0, 65536, 5000, step, &message);
    ASSERT_EQ(step, 0);
    EXPECT_EQ(got, mvtest::stripe_bytes(0, 5000, 2)) << message;
    // The message must name 45001, the dump completed last, and not the future-dated one with the
    // larger day number. So a load that names no stored dump is matched by completion and not by
    // the dump's own date.
    EXPECT_NE(message.find("opened from dump 45001-1234567 (taken 2023-03-18 01:08:35.223, completed "),
              std::string::npos)
        << message;
    EXPECT_TRUE(m.log_shows("from dump 45001-1234567: opened by "));
}

TEST(Repository, AStripeNumberOutsideTheCountIsRefused) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    d.stripes = 2;
    // The return value 2 is a refusal at open. The stripe number 7 is not below the dump's count
    // of 2, so nothing may be created for it.
    EXPECT_EQ(mvtest::dump_stripe(m.port(), d, 7, mvtest::stripe_bytes(7, 1000), 65536), 2);
    EXPECT_FALSE(exists(stripe_path(m, d, 7, "manifest")));
    EXPECT_TRUE(m.log_shows("stripe 7 is outside the dump's 2 stripes"));
}

TEST(Repository, TwoDumpsInTheSameTickOneWinsWholeTheOtherIsRefused) {
    Mover m;
    ASSERT_TRUE(m.started());
    // Default Dumps share server, database, days and time, so a and b claim the same moment and
    // differ only in type.
    Dump a, b;
    a.stripes = b.stripes = 2;
    // A database dump and a transaction log dump of the same database.
    a.type = 1;
    b.type = 2;
    // Their stripes open interleaved: a0, b1, b0, a1.
    OpenStripe a0, b1, b0, a1;
    // a0 opens first and holds the moment. Both stripes of b must then be refused, while a's
    // second stripe is still accepted after them.
    ASSERT_TRUE(open_stripe(m, a, 0, a0));
    EXPECT_FALSE(open_stripe(m, b, 1, b1));
    EXPECT_FALSE(open_stripe(m, b, 0, b0));
    ASSERT_TRUE(open_stripe(m, a, 1, a1));
    auto d0 = mvtest::stripe_bytes(0, 3000, 5), d1 = mvtest::stripe_bytes(1, 3000, 5);
    ASSERT_TRUE(a0.write(d0));
    ASSERT_TRUE(a1.write(d1));
    EXPECT_TRUE(a0.close_stripe(0));
    EXPECT_TRUE(a1.close_stripe(0));
    EXPECT_TRUE(m.log_shows("with the same moment 45000-1234567 (another stripe count, type, options, stripe values "
                            "or host) holds it; this dump is refused"));
    // Loading with a's description returns a's own bytes for each stripe, so the refused dump left
    // nothing mixed in.
    for (std::uint32_t k = 0; k < 2; ++k) {
        int step = 0;
        Dump load = a;
        auto got = mvtest::load_stripe(m.port(), load, k, 65536, 3000, step);
        EXPECT_EQ(step, 0);
        EXPECT_EQ(got, k == 0 ? d0 : d1);
    }
}

// A stripe that names a parameter file sends the file's line as its own
// argument string, and the plain "-file" option for the others: the stripes
// of one dump need not send the same array.
TEST(Repository, StripesOfOneDumpWithParameterFilesAreOneDump) {
    Mover m;
    ASSERT_TRUE(m.started());
    // Stripe 0 sends its own line plus "-file" for stripe 1, and stripe 1 does the reverse. The
    // two argument arrays differ, yet both must join one dump.
    const std::vector<std::string> as_sent_by[2] = {
        {"-hn localhost -s 8400 -j 100", "-file /etc/quenda/stripe1"},
        {"-file /etc/quenda/stripe0", "-hn localhost -s 8400 -j 101"},
    };
    std::vector<unsigned char> data[2];
    for (std::uint32_t k = 0; k < 2; ++k) {
        Dump d;
        d.stripes = 2;
        d.args = as_sent_by[k];
        data[k] = mvtest::stripe_bytes(k, 2000);
        ASSERT_EQ(mvtest::dump_stripe(m.port(), d, k, data[k], 65536), 0) << "stripe " << k;
    }
    // A load with default arguments and a count of 2 finds both stripes, each with its own bytes.
    for (std::uint32_t k = 0; k < 2; ++k) {
        Dump load;
        load.stripes = 2;
        int step = 0;
        EXPECT_EQ(mvtest::load_stripe(m.port(), load, k, 65536, 2000, step), data[k]);
        EXPECT_EQ(step, 0);
    }
}

TEST(Repository, AMomentLeftByAFailedDumpCanBeTakenByAnotherWithOtherStripes) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump failed, next;
    failed.stripes = 3;
    next.stripes = 2;
    for (std::uint32_t k = 0; k < 3; ++k)
        ASSERT_EQ(mvtest::dump_stripe(m.port(), failed, k, mvtest::stripe_bytes(k, 100), 65536, 1), 0);
    for (std::uint32_t k = 0; k < 2; ++k)
        ASSERT_EQ(mvtest::dump_stripe(m.port(), next, k, mvtest::stripe_bytes(k, 200), 65536), 0);
    int step = 0;
    EXPECT_EQ(mvtest::load_stripe(m.port(), next, 1, 65536, 200, step), mvtest::stripe_bytes(1, 200));
    EXPECT_EQ(step, 0);
}

// ---- nothing is kept that should not be -------------------------------------

TEST(Repository, StripesThatEndIncompleteKeepTheirManifestButNotTheirData) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    d.stripes = 2;
    auto block = mvtest::stripe_bytes(0, 65536);
    {
        OpenStripe s;  // abandoned by the host
        ASSERT_TRUE(open_stripe(m, d, 0, s));
        ASSERT_TRUE(s.write(block));
        std::string message;
        // A mode-1 close is still acknowledged as a success, but its message must say the data was
        // not stored.
        EXPECT_TRUE(s.close_stripe(1, &message));
        EXPECT_NE(message.find("NOT stored"), std::string::npos) << message;
    }
    {
        // No close request is sent. The socket is just closed when the scope ends.
        OpenStripe s;  // cut off: the connection just ends
        ASSERT_TRUE(open_stripe(m, d, 1, s));
        ASSERT_TRUE(s.write(block));
    }
    for (std::uint32_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        // The mover marks stripes after the connection ends, so the state is polled rather than
        // read once.
        EXPECT_TRUE(mvtest::wait_for([&] { return manifest(m, d, k)["state"] == (k == 0 ? "abandoned" : "cut-off"); },
                                     kWaitMs))
            << manifest(m, d, k)["state"];
        // The byte count received is kept in the manifest even though the data file itself is
        // removed.
        EXPECT_EQ(manifest(m, d, k)["bytes"], "65536");
        EXPECT_EQ(manifest(m, d, k)["data"], "reclaimed");
        EXPECT_FALSE(exists(stripe_path(m, d, k, "data")));
    }
}

TEST(Repository, AStripeLeftBeingWrittenByAKilledMoverIsCutOffAtTheNextStart) {
    std::string dir = mvtest::make_temp_dir();
    Mover::Options options;
    // Both Mover instances below use this one store, so the second one starts on whatever the
    // first left behind.
    options.store = dir + "/store";
    Dump d;
    {
        Mover m(options);
        ASSERT_TRUE(m.started());
        OpenStripe s;
        ASSERT_TRUE(open_stripe(m, d, 0, s));
        ASSERT_TRUE(s.write(mvtest::stripe_bytes(0, 65536)));
        // The connection's process dies at once (its handle is its pid), as
        // in a crash: nothing gets to mark the stripe.
        ASSERT_EQ(kill(static_cast<pid_t>(s.handle), SIGKILL), 0);
        // process_ended also accepts a zombie, so the wait does not depend on who reaps the child.
        EXPECT_TRUE(mvtest::wait_for([&] { return process_ended(static_cast<pid_t>(s.handle)); }, kWaitMs));
        // Right after the kill nothing has updated the manifest, so it still says "writing".
        EXPECT_EQ(manifest(m, d, 0)["state"], "writing");
        // The listener is killed too, so nothing during this run can mark the stripe. Only the
        // next start can.
        EXPECT_EQ(m.stop(SIGKILL, kWaitMs) != -1, true);
    }
    // On start-up the new mover must find the "writing" stripe, mark it cut-off with a start-up
    // reason, and remove its data.
    Mover again(options);
    ASSERT_TRUE(again.started());
    auto man = manifest(again, d, 0);
    EXPECT_EQ(man["state"], "cut-off");
    EXPECT_EQ(man["complete"], "no");
    EXPECT_EQ(man["data"], "reclaimed");
    EXPECT_NE(man["reason"].find("found at start-up"), std::string::npos);
    EXPECT_FALSE(exists(stripe_path(again, d, 0, "data")));
    EXPECT_TRUE(again.log_shows("start-up: 1 stripe(s) left by an earlier run marked cut-off"));
    // And the moment can be dumped again.
    EXPECT_EQ(mvtest::dump_stripe(again.port(), d, 0, mvtest::stripe_bytes(0, 1000), 65536), 0);
    mvtest::remove_tree(dir);
}

TEST(Repository, AFullStoreSaysSoAndIsFreeAgainForTheNextDump) {
    std::string dir = mvtest::make_temp_dir();
    std::string store = dir + "/store";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    // A 1 MiB tmpfs gives a store that fills quickly. Mounting needs privileges, so the test is
    // skipped where it fails.
    if (mount("tmpfs", store.c_str(), "tmpfs", 0, "size=1m") != 0) {
        mvtest::remove_tree(dir);
        GTEST_SKIP() << "SKIPPED: cannot mount a small tmpfs for a full store here (" << std::strerror(errno)
                     << "); needs root in a private mount namespace";
    }
    {
        Mover::Options options;
        options.store = store;
        Mover m(options);
        ASSERT_TRUE(m.started());
        Dump d;
        OpenStripe s;
        ASSERT_TRUE(open_stripe(m, d, 0, s));
        auto block = mvtest::stripe_bytes(0, 65536);
        bool failed = false;
        // Forty 64 KiB blocks make 2.5 MiB, more than the 1 MiB store can hold, so some write must
        // fail. The loop stops at the first failure.
        for (int i = 0; i < 40 && !failed; ++i) failed = !s.write(block);  // 2.5 MiB into 1 MiB
        EXPECT_TRUE(failed);
        std::string message;
        // After the failed write the stripe is closed with mode 1, and the message must give the
        // reason, with the system error text in parentheses.
        EXPECT_TRUE(s.close_stripe(1, &message));
        EXPECT_NE(message.find("NOT stored: the store is full (No space left on device)"), std::string::npos)
            << message;
        EXPECT_EQ(manifest(m, d, 0)["state"], "failed");
        EXPECT_FALSE(exists(stripe_path(m, d, 0, "data")));
        // The failed stripe's data is gone, so the next dump fits.
        Dump next;
        next.days = 45001;
        // A 300000-byte stripe, about 293 KiB, only fits if the failed stripe's data, close to 1
        // MiB, was really freed.
        EXPECT_EQ(mvtest::dump_stripe(m.port(), next, 0, mvtest::stripe_bytes(0, 300000), 65536), 0);
    }
    // MNT_DETACH unmounts lazily, so the unmount does not fail if anything still holds the mount
    // open.
    umount2(store.c_str(), MNT_DETACH);
    mvtest::remove_tree(dir);
}

// ---- nothing runs forever -----------------------------------------------------

TEST(Repository, AHandshakeFrameThatStallsOrTricklesIsClosedWithinTheHelloTimeout) {
    Mover::Options options;
    // Two seconds is allowed for the whole handshake. The checks below use it as their time bound.
    options.extra_args = {"--hello-timeout", "2"};
    Mover m(options);
    ASSERT_TRUE(m.started());
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };

    // One byte of a frame, then silence.
    int one_byte = mvtest::connect_raw(m.port());
    ASSERT_GE(one_byte, 0);
    const unsigned char begin = 0xEA;
    ASSERT_EQ(send(one_byte, &begin, 1, MSG_NOSIGNAL), 1);
    // A header announcing a 1 MiB HELLO, then one byte every 200 ms.
    int trickle = mvtest::connect_raw(m.port());
    ASSERT_GE(trickle, 0);
    const unsigned char header[] = {0xEA, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(send(trickle, header, sizeof header, MSG_NOSIGNAL), 7);
    bool trickle_closed = false;
    // Up to 40 bytes are trickled 200 ms apart, 8 s in all. Each gap is shorter than the timeout,
    // so only a limit on the whole handshake can close this connection in time. A failing send
    // means the peer has closed. MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE in the
    // test.
    for (int i = 0; i < 40 && !trickle_closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        trickle_closed = send(trickle, &begin, 1, MSG_NOSIGNAL) != 1;
    }
    // A send may still succeed after the peer has closed, because the data is only buffered, so
    // peer_closes checks the closure directly as well.
    EXPECT_TRUE(trickle_closed || mvtest::peer_closes(trickle, 1000)) << "a trickled frame kept its connection";
    EXPECT_TRUE(mvtest::peer_closes(one_byte, 3000)) << "one byte kept its connection";
    // Both connections must be closed well before the 8 s the trickle would take on its own.
    EXPECT_LT(seconds(), 8.0);
    close(one_byte);
    close(trickle);
}

TEST(Repository, AnIdleStripeConnectionIsClosedAndItsStripeCutOff) {
    Mover::Options options;
    // Both the idle and the per-frame limits are 2 s, so a host that goes quiet after a write is
    // dropped quickly.
    options.extra_args = {"--idle-timeout", "2", "--frame-timeout", "2"};
    Mover m(options);
    ASSERT_TRUE(m.started());
    // A dump stripe whose host goes quiet after the open.
    Dump d;
    OpenStripe s;
    ASSERT_TRUE(open_stripe(m, d, 0, s));
    ASSERT_TRUE(s.write(mvtest::stripe_bytes(0, 1000)));
    // 6 s leaves room for the 2 s timeout plus the time the mover needs to act on it.
    EXPECT_TRUE(mvtest::peer_closes(s.fd, 6000));
    EXPECT_TRUE(mvtest::wait_for([&] { return manifest(m, d, 0)["state"] == "cut-off"; }, kWaitMs));
    // The manifest's reason must name the idle timeout, not just say the stripe was cut off.
    EXPECT_NE(manifest(m, d, 0)["reason"].find("idle timeout"), std::string::npos) << manifest(m, d, 0)["reason"];
}

TEST(Repository, ConnectionsBeyondTheCapAreRefusedAndLogged) {
    Mover::Options options;
    options.extra_args = {"--max-connections", "2"};
    Mover m(options);
    ASSERT_TRUE(m.started());
    int idle1 = mvtest::connect_raw(m.port());
    int idle2 = mvtest::connect_raw(m.port());
    ASSERT_GE(idle1, 0);
    ASSERT_GE(idle2, 0);
    // Waiting for the "connected" log line makes sure the first connections have been accepted
    // before the third one tries.
    ASSERT_TRUE(m.log_shows("connected", kWaitMs));
    int third = mvtest::connect_raw(m.port());
    ASSERT_GE(third, 0);
    // The third connection is accepted at socket level and then closed by the mover, instead of
    // being left waiting.
    EXPECT_TRUE(mvtest::peer_closes(third, kWaitMs));
    EXPECT_TRUE(m.log_shows("refused: 2 connections already open (--max-connections 2)"));
    close(third);
    // Closing idle1 frees one place while idle2 still holds the other. wait_for retries a whole
    // dump with a fresh default Dump until that place is taken.
    close(idle1);
    // A place is free again once a connection ends.
    EXPECT_TRUE(mvtest::wait_for(
        [&] {
            return mvtest::dump_stripe(m.port(), *std::make_unique<Dump>(), 0, mvtest::stripe_bytes(0, 100), 65536) == 0;
        },
        kWaitMs));
    close(idle2);
}

TEST(Repository, KillingTheListenerEndsItsConnectionsAndCutsTheirStripesOff) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    OpenStripe s;
    ASSERT_TRUE(open_stripe(m, d, 0, s));
    ASSERT_TRUE(s.write(mvtest::stripe_bytes(0, 65536)));
    // Saved before stop, since it is the process id of the connection's own process, which must
    // not outlive the listener.
    const auto child = static_cast<pid_t>(s.handle);
    m.stop(SIGKILL, kWaitMs);
    EXPECT_TRUE(mvtest::wait_for([&] { return process_ended(child); }, kWaitMs)) << "an orphan kept running";
    // After the listener dies, the stripe's manifest must still reach cut-off and the host's
    // socket must be closed.
    EXPECT_TRUE(mvtest::wait_for([&] { return manifest(m, d, 0)["state"] == "cut-off"; }, kWaitMs))
        << manifest(m, d, 0)["state"];
    EXPECT_TRUE(mvtest::peer_closes(s.fd, kWaitMs));
}

// ---- the store refuses tampering and keeps names apart -------------------------

mode_t mode_of(const std::string &path) {
    // Masks with 07777, so setuid, setgid and sticky bits count too. A failed lstat returns 0,
    // which never matches an expected mode.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Repository, FilesArePrivateUnlessTheUmaskSaysOtherwise) {
    struct Case {
        std::vector<std::string> args;
        mode_t file, dir;
    } cases[] = {{{}, 0600, 0700}, {{"--umask", "027"}, 0640, 0750}};
    for (const Case &c : cases) {
        Mover::Options options;
        options.extra_args = c.args;
        Mover m(options);
        ASSERT_TRUE(m.started());
        Dump d;
        ASSERT_EQ(mvtest::dump_stripe(m.port(), d, 0, mvtest::stripe_bytes(0, 1000), 65536), 0);
        for (const char *ext : {"data", "manifest", "sums"})
            EXPECT_EQ(mode_of(stripe_path(m, d, 0, ext)), c.file) << ext;
        EXPECT_EQ(mode_of(dump_dir(m.store(), d)), c.dir);
        // SYB1 is the server directory of a default Dump, as the SYB1.pubs2 names in the expected
        // outputs show.
        EXPECT_EQ(mode_of(m.store() + "/SYB1"), c.dir);
    }
}

TEST(Repository, PlantedSymbolicLinksAreNeverFollowed) {
    std::string outside = mvtest::make_temp_dir();
    const std::string victim = outside + "/victim";
    { std::ofstream(victim) << "precious"; }
    Mover m;
    ASSERT_TRUE(m.started());

    // A data file planted as a link to another file.
    Dump d;
    // The dump directory is created ahead of the mover so a link can sit where stripe-0.data will
    // go.
    ASSERT_EQ(std::filesystem::create_directories(dump_dir(m.store(), d)), true);
    ASSERT_EQ(symlink(victim.c_str(), stripe_path(m, d, 0, "data").c_str()), 0);
    ASSERT_EQ(mvtest::dump_stripe(m.port(), d, 0, mvtest::stripe_bytes(0, 1000), 65536), 0);
    // The file the link pointed at must be untouched, and the data path must now hold a regular
    // file instead of the link.
    EXPECT_EQ(mvtest::slurp(victim), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(stripe_path(m, d, 0, "data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // A server directory planted as a link to a directory outside the store.
    Dump linked;
    linked.server = "LINKED";
    // The link stands in for the server directory, so a store that followed it would create pubs2
    // in the outside directory.
    ASSERT_EQ(symlink(outside.c_str(), (m.store() + "/LINKED").c_str()), 0);
    // Return value 2 means the open is refused, and the log must say why.
    EXPECT_EQ(mvtest::dump_stripe(m.port(), linked, 0, mvtest::stripe_bytes(0, 1000), 65536), 2);
    EXPECT_FALSE(exists(outside + "/pubs2"));
    EXPECT_TRUE(m.log_shows("LINKED is a symbolic link or not a directory; refused"));
    mvtest::remove_tree(outside);
}

TEST(Repository, AStripeWhoseManifestCannotBeWrittenIsRefusedAndTheDumpStaysUsable) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    d.stripes = 2;
    // Something that is not a file where stripe 0's manifest goes.
    ASSERT_TRUE(std::filesystem::create_directories(stripe_path(m, d, 0, "manifest")));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mvtest::dump_stripe(m.port(), d, 0, mvtest::stripe_bytes(0, 100), 65536), 2);
    // The refusal must come within 5 s, so no lock or timeout is waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(m.log_shows("cannot write stripe-0.manifest"));
    // The dump's lock was let go: its other stripe is served at once.
    EXPECT_EQ(mvtest::dump_stripe(m.port(), d, 1, mvtest::stripe_bytes(1, 100), 65536), 0);
}

TEST(Repository, NamesThatLookAlikeKeepTheirOwnDumps) {
    Mover m;
    ASSERT_TRUE(m.started());
    // Each pair holds two different database names. Distinct seeds per name mean a load that
    // returned the other name's bytes would fail the compare.
    const std::pair<const char *, const char *> pairs[] = {{"a/b", "a_b"}, {"", "."}, {"..", "_."}};
    std::uint32_t seed = 1;
    for (const auto &[x, y] : pairs) {
        Dump dx, dy;
        dx.database = x;
        dy.database = y;
        ASSERT_EQ(mvtest::dump_stripe(m.port(), dx, 0, mvtest::stripe_bytes(0, 3000, seed), 65536), 0) << x;
        ASSERT_EQ(mvtest::dump_stripe(m.port(), dy, 0, mvtest::stripe_bytes(0, 3000, seed + 1), 65536), 0) << y;
        int step = 0;
        EXPECT_EQ(mvtest::load_stripe(m.port(), dx, 0, 65536, 3000, step), mvtest::stripe_bytes(0, 3000, seed)) << x;
        EXPECT_EQ(mvtest::load_stripe(m.port(), dy, 0, 65536, 3000, step), mvtest::stripe_bytes(0, 3000, seed + 1))
            << y;
        seed += 2;
    }
    // Nothing was written outside the store's own tree.
    for (const auto &e : std::filesystem::recursive_directory_iterator(m.store()))
        EXPECT_EQ(e.path().string().find("/../"), std::string::npos);
}

TEST(Repository, NamesCannotForgeLogLinesOrReachTheTerminal) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    // The server name carries a newline followed by text shaped like a log line. The database name
    // carries an escape sequence.
    d.server = "S\n2030-01-01 00:00:00 [1] x";
    d.database = "db\x1b[2J";
    ASSERT_EQ(mvtest::dump_stripe(m.port(), d, 0, mvtest::stripe_bytes(0, 100), 65536), 0);
    ASSERT_TRUE(m.log_shows("complete, 100 bytes"));
    std::string log = m.log();
    EXPECT_EQ(log.find("\n2030-01-01"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // The logged name joins server and database with '.', and writes control bytes as \x with two
    // upper-case hex digits, so no raw newline or escape byte reaches the log.
    EXPECT_NE(log.find("S\\x0A2030-01-01 00:00:00 [1] x.db\\x1B[2J"), std::string::npos) << log;
}

// ---- checksums and tampering -------------------------------------------------

void flip_byte(const std::string &path, off_t at) {
    int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    unsigned char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, at), 1);
    c ^= 0x01;
    ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
    close(fd);
}

TEST(Repository, AFlippedStoredByteIsNeverServedAndVerifyNamesTheStripe) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    d.stripes = 2;
    // With 1 MiB chunks, 3 MiB + 777 bytes needs 4 chunks: three full ones and one of 777 bytes.
    const std::size_t size = 3 * 1048576 + 777;
    ASSERT_EQ(mvtest::dump_stripe(m.port(), d, 0, mvtest::stripe_bytes(0, size), 65536), 0);
    ASSERT_EQ(mvtest::dump_stripe(m.port(), d, 1, mvtest::stripe_bytes(1, size), 65536), 0);
    auto man = manifest(m, d, 1);
    EXPECT_EQ(man["sha256"].size(), 64u);
    EXPECT_EQ(man["chunks"], "4");

    // The clean store must verify with exit code 0 before anything is altered.
    auto ok = mvtest::run_cli({"verify", "--store", m.store()});
    EXPECT_EQ(ok.exit_code(), 0) << ok.output;

    // The offset 2 MiB + 5000 lies in the chunk covering bytes 2097152 to 3145727, the range the
    // log and verify must name.
    const off_t at = 2 * 1048576 + 5000;  // inside the third chunk
    flip_byte(stripe_path(m, d, 1, "data"), at);

    int step = 0;
    auto got = mvtest::load_stripe(m.port(), d, 1, 65536, size, step);
    EXPECT_EQ(step, 3) << "the load read the whole damaged stripe";
    // The load may send only bytes that come before the flipped byte, and those must match the
    // original from the start.
    ASSERT_LE(got.size(), static_cast<std::size_t>(at)) << "bytes of the damaged chunk were sent";
    auto want = mvtest::stripe_bytes(1, size);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    EXPECT_TRUE(m.log_shows("bytes 2097152 to 3145727 of the stored stripe do not match their SHA-256"));
    // The undamaged stripe still loads.
    got = mvtest::load_stripe(m.port(), d, 0, 65536, size, step);
    EXPECT_EQ(step, 0);

    auto bad = mvtest::run_cli({"verify", "--store", m.store()});
    EXPECT_EQ(bad.exit_code(), 1) << bad.output;
    EXPECT_NE(bad.output.find("DAMAGED SYB1.pubs2 dump 45000-1234567 (2023-03-17 01:08:35.223) stripe 1/2: bytes "
                              "2097152 to 3145727 do not match their recorded SHA-256"),
              std::string::npos)
        << bad.output;
    // Only the damaged stripe is reported, and stripe 0 of the same dump is not listed.
    EXPECT_EQ(bad.output.find("stripe 0/2"), std::string::npos) << bad.output;
}

TEST(Repository, StripesOfEveryLengthAroundAChunkLoadBackAndVerify) {
    Mover m;
    ASSERT_TRUE(m.started());
    const std::size_t chunk = 1048576;
    // The sizes run from empty to one byte past a 1 MiB chunk. The expected chunk counts are 0, 1,
    // 1, 1 and 2, from (size + chunk - 1) / chunk.
    const std::size_t sizes[] = {0, 1, chunk - 1, chunk, chunk + 1};
    Dump d;
    d.stripes = 5;
    for (std::uint32_t k = 0; k < 5; ++k)
        ASSERT_EQ(mvtest::dump_stripe(m.port(), d, k, mvtest::stripe_bytes(k, sizes[k]), 65536 + 7), 0) << k;
    for (std::uint32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(sizes[k]);
        EXPECT_EQ(manifest(m, d, k)["chunks"], std::to_string((sizes[k] + chunk - 1) / chunk));
        int step = 0;
        // Blocks that straddle the chunk boundary.
        auto got = mvtest::load_stripe(m.port(), d, k, 65536 + 7, sizes[k], step);
        EXPECT_EQ(step, 0);
        EXPECT_EQ(got, mvtest::stripe_bytes(k, sizes[k]));
    }
    auto v = mvtest::run_cli({"verify", "--store", m.store()});
    EXPECT_EQ(v.exit_code(), 0) << v.output;
    // Verify prints a line starting with OK for the dump, and the whole run exits 0.
    EXPECT_NE(v.output.find("OK      SYB1.pubs2 dump 45000-1234567"), std::string::npos) << v.output;
}

TEST(Repository, AStripeWhoseManifestOrFilesWereAlteredIsNotOffered) {
    struct Case {
        const char *name;
        std::function<void(const std::string &manifest, const std::string &data, const std::string &sums)> alter;
    } cases[] = {
        {"a key given twice", [](const std::string &m, const std::string &, const std::string &) {
             std::ofstream(m, std::ios::app) << "bytes=1\n";
         }},
        {"an unknown key", [](const std::string &m, const std::string &, const std::string &) {
             std::ofstream(m, std::ios::app) << "verified=yes\n";
         }},
        {"data one byte short", [](const std::string &, const std::string &d, const std::string &) {
             // This cuts the 5000-byte data file to 4999 bytes.
             ASSERT_EQ(truncate(d.c_str(), 4999), 0);
         }},
        {"chunk digests altered", [](const std::string &, const std::string &, const std::string &s) {
             // This flips one bit in the stored chunk digests, while the data itself stays as it
             // was.
             flip_byte(s, 3);
         }},
        {"data replaced by a link", [](const std::string &, const std::string &d, const std::string &) {
             std::string copy = d + ".copy";
             std::filesystem::copy_file(d, copy);
             ASSERT_EQ(unlink(d.c_str()), 0);
             ASSERT_EQ(symlink(copy.c_str(), d.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh mover and store, so the alterations never mix.
        Mover m;
        ASSERT_TRUE(m.started());
        Dump d;
        ASSERT_EQ(mvtest::dump_stripe(m.port(), d, 0, mvtest::stripe_bytes(0, 5000), 65536), 0);
        c.alter(stripe_path(m, d, 0, "manifest"), stripe_path(m, d, 0, "data"), stripe_path(m, d, 0, "sums"));
        int step = 0;
        mvtest::load_stripe(m.port(), d, 0, 65536, 5000, step);
        // Step 2 means no stripe was offered, so the load must stop before any data is sent.
        EXPECT_EQ(step, 2) << "an altered stripe was offered";
        auto v = mvtest::run_cli({"verify", "--store", m.store()});
        EXPECT_EQ(v.exit_code(), 1) << v.output;
        EXPECT_NE(v.output.find("DAMAGED SYB1.pubs2 dump 45000-1234567 (2023-03-17 01:08:35.223) stripe 0/"),
                  std::string::npos)
            << v.output;
    }
}

TEST(Repository, AnArgumentStringThatWouldSplitAShortLineCannotMakeACutStripeComplete) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    // "stripe_arg.0=" and 8,178 characters fill an 8 KiB line buffer; what
    // follows would start a line of its own.
    d.args = {std::string(8178, 'x') + "complete=yes"};
    {
        OpenStripe s;
        ASSERT_TRUE(open_stripe(m, d, 0, s));
        ASSERT_TRUE(s.write(mvtest::stripe_bytes(0, 65536)));
    }  // cut off
    ASSERT_TRUE(mvtest::wait_for([&] { return manifest(m, d, 0)["state"] == "cut-off"; }, kWaitMs));
    // The whole argument must come back as one value, which shows the manifest kept it on a single
    // line.
    EXPECT_EQ(manifest(m, d, 0)["stripe_arg.0"], d.args[0]);
    int step = 0;
    mvtest::load_stripe(m.port(), d, 0, 65536, 65536, step);
    EXPECT_EQ(step, 2) << "a cut-off stripe was offered to a load";
}

TEST(Repository, AStoreWrittenBeforeChecksumsStillLoadsAndVerifySaysItIsUnchecked) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    const std::string dir = dump_dir(m.store(), d);
    std::filesystem::create_directories(dir);
    auto data = mvtest::stripe_bytes(0, 70000, 9);
    { std::ofstream(dir + "/stripe-0.data", std::ios::binary).write(reinterpret_cast<const char *>(data.data()), 70000); }
    // A manifest as the mover wrote them before it kept checksums.
    std::ofstream(dir + "/stripe-0.manifest")
        << "format=quenda-mover stripe manifest 1\nstate=complete\ncomplete=yes\nserver=SYB1\n"
           "backup_server=SYB1_BS\ndatabase=pubs2\nfourth_name=\nfifth_name=\nstripe=0\nstripe_count=1\nmode=1\n"
           "dump_type=1\ndump_options=3\ndump_days=45000\ndump_time=1234567\n"
           "dump_moment_utc=2023-03-17 01:08:35.223\nmin_io=2048\nmax_io=65536\n"
           "stripe_arg.0=-hn localhost -s 8400 -j 100\nstripe_value.0=1000\nopen_message=\npeer=127.0.0.1:5000\n"
           "opened=2026-01-02 03:04:05 +0000\nbytes=70000\nwrites=2\nclosed=2026-01-02 03:04:06 +0000\n"
           "seconds=0.100\nclose_mode=0\n";
    int step = 0;
    std::string message;
    EXPECT_EQ(mvtest::load_stripe(m.port(), d, 0, 65536, 70000, step, &message), data);
    EXPECT_EQ(step, 0);
    // The load must succeed and say the stripe was not checked, instead of refusing it.
    EXPECT_NE(message.find("written without checksums by an older quenda-mover, not checked"), std::string::npos)
        << message;
    auto v = mvtest::run_cli({"verify", "--store", m.store()});
    // An unchecked stripe does not fail verify, which exits 0, but it is reported as UNCHECKED.
    EXPECT_EQ(v.exit_code(), 0) << v.output;
    EXPECT_NE(v.output.find("UNCHECKED SYB1.pubs2 dump 45000-1234567 (2023-03-17 01:08:35.223) stripe 0/1"),
              std::string::npos)
        << v.output;
    auto l = mvtest::run_cli({"list", "--store", m.store()});
    // The list line shows the stripe's bytes, its state and when it completed, taken from the
    // manifest's closed key.
    EXPECT_NE(l.output.find("70000  complete  2026-01-02 "), std::string::npos) << l.output;
}

TEST(Repository, DataThatAnOlderMoverKeptForIncompleteStripesIsReclaimedAtStart) {
    std::string dir = mvtest::make_temp_dir();
    Dump d;
    const std::string dump = dump_dir(dir + "/store", d);
    std::filesystem::create_directories(dump);
    { std::ofstream(dump + "/stripe-0.data") << std::string(5000, 'x'); }
    std::ofstream(dump + "/stripe-0.manifest")
        << "format=quenda-mover stripe manifest 1\nstate=abandoned\ncomplete=no\nserver=SYB1\ndatabase=pubs2\n"
           "stripe=0\nstripe_count=1\ndump_days=45000\ndump_time=1234567\nbytes=5000\n"
           "closed=2026-01-02 03:04:06 +0000\nclose_mode=1\nreason=the host closed the stripe with close mode 1\n";
    Mover::Options options;
    options.store = dir + "/store";
    {
        Mover m(options);
        ASSERT_TRUE(m.started());
        // At start-up the data file is removed, and the manifest keeps its state, reason and byte
        // count with data=reclaimed added.
        EXPECT_FALSE(exists(dump + "/stripe-0.data"));
        auto man = manifest(m, d, 0);
        EXPECT_EQ(man["state"], "abandoned");
        EXPECT_EQ(man["data"], "reclaimed");
        EXPECT_EQ(man["reason"], "the host closed the stripe with close mode 1");
        EXPECT_EQ(man["bytes"], "5000");
    }
    mvtest::remove_tree(dir);
}

// ---- the operator's commands ---------------------------------------------------

TEST(Repository, ListShowsEveryDumpAsATableAndAsJson) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump done, cut;
    done.stripes = 2;
    cut.days = 45001;
    ASSERT_EQ(mvtest::dump_stripe(m.port(), done, 0, mvtest::stripe_bytes(0, 1000), 65536), 0);
    ASSERT_EQ(mvtest::dump_stripe(m.port(), done, 1, mvtest::stripe_bytes(1, 2000), 65536), 0);
    // A dump with one stripe closed with mode 1, so list shows it as incomplete with 500 bytes.
    ASSERT_EQ(mvtest::dump_stripe(m.port(), cut, 0, mvtest::stripe_bytes(0, 500), 65536, 1), 0);

    auto table = mvtest::run_cli({"list", "--store", m.store()});
    ASSERT_EQ(table.exit_code(), 0) << table.output;
    EXPECT_NE(table.output.find("SERVER  DATABASE  MOMENT"), std::string::npos) << table.output;
    // The complete dump's 1000 + 2000 bytes over its two stripes are listed as 3000.
    EXPECT_NE(table.output.find("2023-03-17 01:08:35.223  45000-1234567  2        3000   complete"),
              std::string::npos)
        << table.output;
    EXPECT_NE(table.output.find("45001-1234567  1        500    incomplete  -"), std::string::npos) << table.output;
    EXPECT_NE(table.output.find("2 dumps, 1 complete"), std::string::npos);

    auto json = mvtest::run_cli({"list", "--json", "--store", m.store()});
    ASSERT_EQ(json.exit_code(), 0) << json.output;
    EXPECT_NE(json.output.find("{\"server\": \"SYB1\", \"database\": \"pubs2\", \"dump\": \"45000-1234567\", "
                               "\"days\": 45000, \"time\": 1234567, \"moment\": \"2023-03-17 01:08:35.223\", "
                               "\"stripes\": 2, \"bytes\": 3000, \"state\": \"complete\", \"complete\": true, "
                               "\"checksummed\": true, \"completed_at\": \""),
              std::string::npos)
        << json.output;
    EXPECT_NE(json.output.find("\"state\": \"incomplete\", \"complete\": false"), std::string::npos);
    EXPECT_NE(json.output.find("\"problem\": \"stripe 0 is abandoned"), std::string::npos);
    // The JSON form is one array of objects, one per dump.
    EXPECT_EQ(json.output.front(), '[');
}

TEST(Repository, ExpireKeepsTheNewestCompleteDumpsAndRemovesLeftovers) {
    Mover m;
    ASSERT_TRUE(m.started());
    std::vector<Dump> dumps(4);
    for (std::uint32_t i = 0; i < 4; ++i) {
        // The four dumps are on days 45000 to 45003 with seeds 0 to 3. The 1050 ms pauses give
        // each a different completion second, so their order is clear.
        dumps[i].days = 45000 + i;
        ASSERT_EQ(mvtest::dump_stripe(m.port(), dumps[i], 0, mvtest::stripe_bytes(0, 1000, i), 65536), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));  // distinct completion seconds
    }
    Dump cut;
    cut.days = 45010;
    ASSERT_EQ(mvtest::dump_stripe(m.port(), cut, 0, mvtest::stripe_bytes(0, 500), 65536, 1), 0);
    Dump other;  // another database: its only dump stays
    other.database = "other";
    other.days = 40000;
    ASSERT_EQ(mvtest::dump_stripe(m.port(), other, 0, mvtest::stripe_bytes(0, 100), 65536), 0);

    // With --keep-last 2 and --incomplete-grace 0, the two oldest complete dumps and the
    // incomplete one are due. --dry-run only prints them.
    auto dry = mvtest::run_cli({"expire", "--keep-last", "2", "--incomplete-grace", "0", "--dry-run", "--store",
                                m.store()});
    ASSERT_EQ(dry.exit_code(), 0) << dry.output;
    EXPECT_NE(dry.output.find("would remove SYB1.pubs2 dump 45000-1234567"), std::string::npos) << dry.output;
    EXPECT_NE(dry.output.find("would remove SYB1.pubs2 dump 45010-1234567"), std::string::npos) << dry.output;
    for (const Dump &d : dumps) EXPECT_TRUE(exists(dump_dir(m.store(), d)));  // a dry run removes nothing

    // Completed within the last day: --older-than 1 spares them all.
    auto young = mvtest::run_cli({"expire", "--keep-last", "1", "--older-than", "1", "--store", m.store()});
    ASSERT_EQ(young.exit_code(), 0) << young.output;
    for (const Dump &d : dumps) EXPECT_TRUE(exists(dump_dir(m.store(), d)));

    // The real run removes days 45000, 45001 and the incomplete 45010. It keeps 45002, 45003 and
    // the other database's only dump.
    auto real = mvtest::run_cli({"expire", "--keep-last", "2", "--incomplete-grace", "0", "--store", m.store()});
    ASSERT_EQ(real.exit_code(), 0) << real.output;
    EXPECT_FALSE(exists(dump_dir(m.store(), dumps[0])));
    EXPECT_FALSE(exists(dump_dir(m.store(), dumps[1])));
    EXPECT_TRUE(exists(dump_dir(m.store(), dumps[2])));
    EXPECT_TRUE(exists(dump_dir(m.store(), dumps[3])));
    EXPECT_FALSE(exists(dump_dir(m.store(), cut)));
    EXPECT_TRUE(exists(dump_dir(m.store(), other)));

    // Whatever is asked, the newest complete dump of each database stays.
    auto all = mvtest::run_cli({"expire", "--older-than", "0", "--store", m.store()});
    ASSERT_EQ(all.exit_code(), 0) << all.output;
    EXPECT_FALSE(exists(dump_dir(m.store(), dumps[2])));
    EXPECT_TRUE(exists(dump_dir(m.store(), dumps[3])));
    EXPECT_TRUE(exists(dump_dir(m.store(), other)));
    int step = 0;
    Dump load;
    load.days = 46000;
    // A load naming no stored dump gets seed 3's bytes, which belong to the surviving 45003 dump.
    EXPECT_EQ(mvtest::load_stripe(m.port(), load, 0, 65536, 1000, step), mvtest::stripe_bytes(0, 1000, 3));
    EXPECT_EQ(step, 0);

    // Expire with no criteria at all is rejected with exit code 2.
    auto none = mvtest::run_cli({"expire", "--store", m.store()});
    EXPECT_EQ(none.exit_code(), 2) << none.output;
}

TEST(Repository, TheExampleConfigurationIsReadByTheMover) {
    // SQ_SOURCE_DIR must be defined by the build so the configuration file shipped in the source
    // tree can be read.
    std::string conf = mvtest::slurp(std::string(SQ_SOURCE_DIR) + "/dist/quenda-mover.conf");
    ASSERT_FALSE(conf.empty());
    std::string dir = mvtest::make_temp_dir();
    // The example's store, pointed at a place of this test's own.
    auto at = conf.find("store = /var/lib/quenda-mover");
    ASSERT_NE(at, std::string::npos) << conf;
    // Only the store line is changed, so every other setting in the example must still be accepted
    // as it is.
    conf.replace(at, std::strlen("store = /var/lib/quenda-mover"), "store = " + dir + "/store");
    { std::ofstream(dir + "/test.conf") << conf; }
    // --config comes before the subcommand, and the store comes only from the file.
    auto r = mvtest::run_cli({"--config", dir + "/test.conf", "list"});
    EXPECT_EQ(r.exit_code(), 0) << r.output;
    // The new store is empty, so list must report zero dumps and succeed.
    EXPECT_NE(r.output.find("0 dumps, 0 complete"), std::string::npos) << r.output;
    mvtest::remove_tree(dir);
}

}  // namespace
