// quenda-mover as a daemon: started as a child process on loopback with
// port 0, driven through the library's own client operations, stopped at
// the end of every test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "harness.h"

namespace {

using mvtest::Dump;
using mvtest::Mover;

// Upper bound for the polling checks below (mover exits, peer closes, manifest states). Real hangs
// are caught sooner by the 10 s receive timeout on the harness's sockets.
constexpr int kWaitMs = 10000;

// An absolute deadline in seconds since the epoch, 20 minutes from now, handed to every hvdb_*
// call. It is far enough away never to be the limit that ends a test.
int64_t deadline() { return static_cast<int64_t>(::time(nullptr)) + 1200; }

// Builds the stripe file path the mover is expected to use:
// store/server/database/days-time/stripe-N.ext. With the Dump defaults, stripe 0's manifest is
// <store>/SYB1/pubs2/45000-1234567/stripe-0.manifest.
std::string stripe_path(const Mover &m, const Dump &d, std::uint32_t stripe, const char *ext) {
    return m.store() + "/" + d.server + "/" + d.database + "/" + std::to_string(d.days) + "-" +
           std::to_string(d.time) + "/stripe-" + std::to_string(stripe) + "." + ext;
}

std::string manifest_state(const Mover &m, const Dump &d, std::uint32_t stripe) {
    // Indexes the returned map with operator[], so a manifest without a "state" key yields an
    // empty string rather than failing. The wait_for polls rely on that while the file is still
    // being written.
    return mvtest::read_manifest(stripe_path(m, d, stripe, "manifest"))["state"];
}

void send_bytes(int fd, const std::vector<unsigned char> &bytes) {
    // MSG_NOSIGNAL makes a send to a peer that already closed fail with EPIPE instead of raising
    // SIGPIPE in the test process. The ASSERT only returns from this helper, so callers keep
    // running after a failed send.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::vector<unsigned char> frame_of(const hvdb_cmd &cmd, std::size_t room = 4096) {
    std::vector<unsigned char> out(room);
    int32_t len = encode_cmd(out.data(), &cmd);
    // A non-positive length from encode_cmd leaves an empty frame instead of resizing to a huge
    // size_t.
    out.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
    return out;
}

// Opens a dump stripe on a fresh, authenticated connection; the socket, or -1.
int open_dump_stripe(const Mover &m, Dump &d, std::uint32_t stripe, syb_open_resp &resp) {
    // Each stripe gets its own connection, as the mover serves one open stripe per connection in
    // these tests.
    int fd = mvtest::connect_and_handshake(m.port());
    if (fd < 0) return -1;
    // Mode 1 is a dump and mode 0 a load, as the tests use them. resp.retval is the handle that
    // later write and close requests must carry.
    syb_open_req req = d.request(stripe, 1);
    if (hvdb_syb_open(fd, deadline(), &req, &resp) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The rest of this test inspects the raw handshake: a plain connection, HELLO, then WELCOME and
// AUTH_CHALLENGE are read without ever answering.
TEST(Mover, HandshakeWithTheSharedKeyIsConfirmedAndEachConnectionGetsItsOwnChallenge) {
    Mover m;
    ASSERT_TRUE(m.started());
    int fd = mvtest::connect_and_handshake(m.port());
    ASSERT_GE(fd, 0);
    close(fd);

    // The challenge of two connections in the same second must differ.
    unsigned char seen[2][HVDB_CHALLENGE_LEN];
    // Each pass opens a fresh raw connection and closes it before the next, so the two challenges
    // come from back-to-back connections.
    for (auto &challenge : seen) {
        int raw = mvtest::connect_raw(m.port());
        ASSERT_GE(raw, 0);
        hvdb_cmd hello{};
        hello.type = HVDB_CMD_HELLO;
        send_bytes(raw, frame_of(hello));
        ASSERT_EQ(hvdb_recvCommand(raw, deadline()).type, HVDB_CMD_WELCOME);
        hvdb_cmd c = hvdb_recvCommand(raw, deadline());
        ASSERT_EQ(c.type, HVDB_CMD_AUTH_CHALLENGE);
        std::memcpy(challenge, c.body.challenge, HVDB_CHALLENGE_LEN);
        close(raw);
    }
    EXPECT_NE(0, std::memcmp(seen[0], seen[1], HVDB_CHALLENGE_LEN));
}

// Does the first half of the handshake by hand so that a chosen AUTH_RESPONSE can be sent.
TEST(Mover, WrongAuthResponseClosesTheConnectionAndIsLogged) {
    Mover m;
    ASSERT_TRUE(m.started());
    int fd = mvtest::connect_raw(m.port());
    ASSERT_GE(fd, 0);
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_HELLO;
    send_bytes(fd, frame_of(cmd));
    ASSERT_EQ(hvdb_recvCommand(fd, deadline()).type, HVDB_CMD_WELCOME);
    hvdb_cmd challenge = hvdb_recvCommand(fd, deadline());
    ASSERT_EQ(challenge.type, HVDB_CMD_AUTH_CHALLENGE);
    // The digest of the bare challenge: right digest, missing key.
    cmd = {};
    cmd.type = HVDB_CMD_AUTH_RESPONSE;
    // The MD5 is computed over the challenge bytes alone. The mover must close the connection and
    // log the mismatch rather than answer.
    ASSERT_EQ(hvdb_md5_compute(challenge.body.challenge, HVDB_CHALLENGE_LEN, cmd.body.response), 0);
    send_bytes(fd, frame_of(cmd));
    EXPECT_TRUE(mvtest::peer_closes(fd, kWaitMs));
    close(fd);
    EXPECT_TRUE(m.log_shows("wrong AUTH_RESPONSE"));
}

// Three stripes of one dump are written concurrently by forked children and then read back
// concurrently. Each child checks its stripe against stripe_bytes.
TEST(Mover, StripesDumpedInParallelLoadBackByteForByte) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    d.stripes = 3;
    // Sizes that end on, just past and well inside a block.
    const std::size_t sizes[] = {4 * 65536, 4 * 65536 + 1, 3 * 65536 + 12345};
    std::vector<pid_t> kids;
    for (std::uint32_t k = 0; k < d.stripes; ++k) {
        pid_t pid = fork();
        // The child's exit code is dump_stripe's result (0, or the failing step 1..5). _exit skips
        // destructors, so the child's copy of Mover m never stops the mover.
        if (pid == 0) _exit(mvtest::dump_stripe(m.port(), d, k, mvtest::stripe_bytes(k, sizes[k]), 65536));
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        // A child still running after 60 s is killed and yields -1, which fails the WIFEXITED
        // check.
        int status = mvtest::wait_child(pid, 60000);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "dump child status " << status;
    }
    for (std::uint32_t k = 0; k < d.stripes; ++k) {
        auto manifest = mvtest::read_manifest(stripe_path(m, d, k, "manifest"));
        EXPECT_EQ(manifest["state"], "complete");
        EXPECT_EQ(manifest["complete"], "yes");
        EXPECT_EQ(manifest["bytes"], std::to_string(sizes[k]));
        EXPECT_EQ(manifest["stripe_count"], "3");
        // The manifest keeps the host's argument strings per index. Index 2 holds the third of
        // Dump's usual strings.
        EXPECT_EQ(manifest["stripe_arg.2"], "-hn localhost -s 8400 -j 102");
        EXPECT_EQ(manifest["close_mode"], "0");
    }
    EXPECT_TRUE(m.log_shows("stripe 2/3: complete, " + std::to_string(sizes[2]) + " bytes in "));
    EXPECT_TRUE(m.log_shows("MB/s"));

    kids.clear();
    for (std::uint32_t k = 0; k < d.stripes; ++k) {
        pid_t pid = fork();
        if (pid == 0) {
            int step = 0;
            auto got = mvtest::load_stripe(m.port(), d, k, 65536, sizes[k], step);
            // Child exit codes: 0 for a byte-exact stripe, 11..14 when load_stripe failed at step
            // 1..4, and 20 when the bytes differ.
            _exit(step != 0 ? 10 + step : got == mvtest::stripe_bytes(k, sizes[k]) ? 0 : 20);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = mvtest::wait_child(pid, 60000);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "load child status " << status;
    }
}

// A 100000-byte stripe read in 65536-byte asks gives 65536 bytes, then 34464 bytes with a notice,
// then a failed read. The close afterwards must still succeed.
TEST(Mover, LoadReadsEndWithAShortBlockThenARefusalAndTheCloseStillAnswers) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    auto data = mvtest::stripe_bytes(0, 100000);
    ASSERT_EQ(mvtest::dump_stripe(m.port(), d, 0, data, 65536), 0);

    int fd = mvtest::connect_and_handshake(m.port());
    ASSERT_GE(fd, 0);
    // Mode 0 opens the stripe for a load, and the open's message names the dump and stripe.
    syb_open_req open = d.request(0, 0);
    syb_open_resp opened{};
    ASSERT_EQ(hvdb_syb_open(fd, deadline(), &open, &opened), 0);
    EXPECT_NE(mvtest::message_of(opened.err).find("Quenda: load SYB1.pubs2 stripe 0 of 1 opened"), std::string::npos)
        << mvtest::message_of(opened.err);

    const std::uint32_t asks[] = {65536, 65536};
    const std::uint32_t expect[] = {65536, 100000 - 65536};
    for (int i = 0; i < 2; ++i) {
        // Fields are handle, requested size and the error block.
        syb_read_req r{opened.retval, asks[i], {}};
        syb_read_resp rr{};
        ASSERT_EQ(hvdb_syb_read(fd, deadline(), &r, &rr), 0);
        EXPECT_EQ(rr.retval, 0u);
        ASSERT_EQ(rr.size, expect[i]);
        // Block i starts at byte 65536 * i of the dumped data: offsets 0 and 65536.
        EXPECT_EQ(0, std::memcmp(rr.data, data.data() + 65536 * i, rr.size));
        if (i == 1) {
            EXPECT_NE(mvtest::message_of(rr.err).find("the stripe holds no more"), std::string::npos);
        }
    }
    syb_read_req past{opened.retval, 65536, {}};
    syb_read_resp pr{};
    // Reading past the end makes hvdb_syb_read return -1, yet the connection stays usable for the
    // close below.
    EXPECT_EQ(hvdb_syb_read(fd, deadline(), &past, &pr), -1);

    syb_close_req c{opened.retval, 0, {}};
    syb_close_resp cr{};
    ASSERT_EQ(hvdb_syb_close(fd, deadline(), &c, &cr), 0);
    EXPECT_EQ(cr.retval, 0u);
    EXPECT_NE(mvtest::message_of(cr.err).find("100000 of 100000 bytes sent"), std::string::npos);
    close(fd);
}

// Two ways a dump stripe ends without a successful close, each on its own stripe of one 2-stripe
// dump: the connection dropping, and the host closing with mode 1.
TEST(Mover, StripeEndedWithoutASuccessfulCloseIsNeverComplete) {
    struct Case {
        const char *name;
        // cut-off and abandoned are the manifest state strings the mover is expected to write for
        // these endings.
        int close_mode;  // -1: the peer just closes the connection
        const char *state;
    } cases[] = {{"peer closes mid-dump", -1, "cut-off"}, {"host closes with a failure", 1, "abandoned"}};
    Mover m;
    ASSERT_TRUE(m.started());
    // Incremented per case, so the first case uses stripe 0 and the second stripe 1 of the same
    // dump.
    std::uint32_t stripe = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dump d;
        d.stripes = 2;
        syb_open_resp opened{};
        int fd = open_dump_stripe(m, d, stripe, opened);
        ASSERT_GE(fd, 0);
        auto block = mvtest::stripe_bytes(stripe, 65536);
        for (int i = 0; i < 2; ++i) {
            // Two full 64 KiB blocks are written before the stripe ends, hence the 131072 bytes
            // checked below.
            syb_write_req w{opened.retval, 65536, block.data(), {}};
            syb_write_resp wr{};
            ASSERT_EQ(hvdb_syb_write(fd, deadline(), &w, &wr), 0);
            EXPECT_EQ(wr.retval, 0u);
        }
        // Only the close_mode 1 case sends a close. The other case just closes the socket, which
        // the mover sees as the peer vanishing.
        if (c.close_mode >= 0) {
            syb_close_req cl{opened.retval, c.close_mode, {}};
            syb_close_resp cr{};
            ASSERT_EQ(hvdb_syb_close(fd, deadline(), &cl, &cr), 0);
            EXPECT_NE(mvtest::message_of(cr.err).find("abandoned"), std::string::npos);
        }
        close(fd);
        // The state is polled because the mover updates the manifest after the connection ends,
        // not before the test continues.
        EXPECT_TRUE(mvtest::wait_for([&] { return manifest_state(m, d, stripe) == c.state; }, kWaitMs))
            << manifest_state(m, d, stripe);
        auto manifest = mvtest::read_manifest(stripe_path(m, d, stripe, "manifest"));
        EXPECT_EQ(manifest["complete"], "no");
        EXPECT_EQ(manifest["bytes"], "131072");
        ++stripe;
    }
    // Neither stripe counts for a load.
    Dump d;
    d.stripes = 2;
    int step = 0;
    // A load of stripe 0 of that same dump must fail at step 2, the open. Its return value is
    // ignored.
    mvtest::load_stripe(m.port(), d, 0, 65536, 65536, step);
    EXPECT_EQ(step, 2);
}

// Three dumps of stripe 0 on consecutive days with different seeds, so their bytes differ. The
// newest is ended with close_mode 1 and therefore abandoned.
TEST(Mover, LoadTakesTheDumpOfItsMomentElseTheLastCompletedAndNeverASubstitute) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump older, newer, newest_cut;
    older.days = 45000;
    newer.days = 45001;
    newest_cut.days = 45002;
    ASSERT_EQ(mvtest::dump_stripe(m.port(), older, 0, mvtest::stripe_bytes(0, 70000, 1), 65536), 0);
    ASSERT_EQ(mvtest::dump_stripe(m.port(), newer, 0, mvtest::stripe_bytes(0, 70000, 2), 65536), 0);
    // dump_stripe still returns 0 here because the failure close itself is answered; what changes
    // is the stripe's state.
    ASSERT_EQ(mvtest::dump_stripe(m.port(), newest_cut, 0, mvtest::stripe_bytes(0, 70000, 3), 65536, 1), 0);

    struct Case {
        std::uint32_t days;
        std::uint32_t seed;  // 0: the load is refused
        const char *dump;
    } cases[] = {{45000, 1, "45000-1234567"}, {45001, 2, "45001-1234567"}, {47000, 2, "45001-1234567"},
                 // The dump of day 45002 exists but was abandoned: a load that
                 // names it gets a refusal, not another dump.
                 {45002, 0, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.days);
        Dump load;
        load.days = c.days;
        int step = 0;
        std::string message;
        auto got = mvtest::load_stripe(m.port(), load, 0, 65536, 70000, step, &message);
        if (c.seed == 0) {
            EXPECT_EQ(step, 2) << "a load naming an incomplete dump was served: " << message;
            continue;
        }
        ASSERT_EQ(step, 0);
        // The seed identifies which dump's bytes came back: 1 for 45000, 2 for 45001.
        EXPECT_EQ(got, mvtest::stripe_bytes(0, 70000, c.seed));
        EXPECT_NE(message.find(std::string("opened from dump ") + c.dump), std::string::npos) << message;
    }
    EXPECT_TRUE(m.log_shows("load SYB1.pubs2 stripe 0/1: open refused, connection closed: dump 45002-1234567 "));
    EXPECT_TRUE(m.log_shows("is not complete: stripe 0 is abandoned"));
}

// A load naming a database with no dump must fail the open (-1) and log the reason.
TEST(Mover, LoadOfAMissingDumpFailsTheOpenAndTheLogSaysWhy) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    d.database = "nosuchdb";
    int fd = mvtest::connect_and_handshake(m.port());
    ASSERT_GE(fd, 0);
    syb_open_req req = d.request(0, 0);
    syb_open_resp resp{};
    EXPECT_EQ(hvdb_syb_open(fd, deadline(), &req, &resp), -1);
    close(fd);
    EXPECT_TRUE(m.log_shows("load SYB1.nosuchdb stripe 0/1: open refused, connection closed: no dump of SYB1.nosuchdb"));
}

// Two connections stay silent without even sending HELLO. A dump on a third connection must still
// finish, showing the mover does not wait on one connection's handshake before serving others.
TEST(Mover, AnIdleFirstConnectionDoesNotHoldUpTheStripeConnection) {
    Mover m;
    ASSERT_TRUE(m.started());
    int idle = mvtest::connect_raw(m.port());
    ASSERT_GE(idle, 0);
    int idle2 = mvtest::connect_raw(m.port());
    ASSERT_GE(idle2, 0);
    Dump d;
    // The stripe's receives time out after 10 s: a blocked mover fails here.
    EXPECT_EQ(mvtest::dump_stripe(m.port(), d, 0, mvtest::stripe_bytes(0, 1000), 65536), 0);
    close(idle);
    close(idle2);
}

// Each malformed frame is sent on its own authenticated connection and must get that connection
// closed, while the mover keeps serving others.
TEST(Mover, MalformedFramesCloseOnlyTheirOwnConnection) {
    Mover m;
    ASSERT_TRUE(m.started());
    Dump d;
    d.stripes = 2;
    hvdb_cmd open{};
    open.type = HVDB_CMD_SYBASE_OPEN;
    open.body.open_req = d.request(0, 1);
    // Real encodings are corrupted in place so that everything but the targeted field stays valid.
    auto huge_count = frame_of(open);
    // Bytes 15..18 hold the stripe count (after the 7-byte header, stripe and mode), now
    // 0x7F7F7F7F, about 2.1 billion. The frame length is unchanged.
    huge_count[15] = huge_count[16] = huge_count[17] = huge_count[18] = 0x7F;
    std::vector<unsigned char> block(100, 1);
    hvdb_cmd write{};
    write.type = HVDB_CMD_SYBASE_WRITE;
    write.body.write_req = {1, 100, block.data(), {}};
    auto lying_size = frame_of(write);
    // Byte 11 is the high byte of the size field, which follows the 7-byte header and the 4-byte
    // handle.
    lying_size[11] = 0x7F;  // the size field now claims ~2 GB inside a 1 KB frame

    struct Case {
        const char *name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"bad begin signature", {0x00, 0, 0, 0, 8, 0, 100, 0xEB}},
        {"length 0", {0xEA, 0, 0, 0, 0, 0, 100, 0xEB}},
        {"length over the limit", {0xEA, 0, 0x10, 0x10, 0x01, 0, 100, 0xEB}},
        {"bad end signature", {0xEA, 0, 0, 0, 8, 0, 100, 0x00}},
        {"unknown type", {0xEA, 0, 0, 0, 8, 0, 7, 0xEB}},
        {"open with a huge stripe count", huge_count},
        {"write whose size overruns its frame", lying_size},
    };
    // The mover must drop the connection within kWaitMs. Anything it sends before that is skipped
    // by peer_closes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = mvtest::connect_and_handshake(m.port());
        ASSERT_GE(fd, 0);
        send_bytes(fd, c.bytes);
        EXPECT_TRUE(mvtest::peer_closes(fd, kWaitMs));
        close(fd);
    }
    // A well-formed request out of turn is refused without losing the
    // connection: the write fails, the connection goes on.
    int fd = mvtest::connect_and_handshake(m.port());
    ASSERT_GE(fd, 0);
    syb_write_req w{1, 100, block.data(), {}};
    syb_write_resp wr{};
    // Handle 1 was never opened on this connection, so the write is refused with -1, yet the open
    // that follows on the same socket succeeds.
    EXPECT_EQ(hvdb_syb_write(fd, deadline(), &w, &wr), -1);
    syb_open_req req = d.request(0, 1);
    syb_open_resp resp{};
    EXPECT_EQ(hvdb_syb_open(fd, deadline(), &req, &resp), 0);
    close(fd);
    // And the mover still serves whole stripes. (Another stripe: the
    // connection just dropped may still hold stripe 0's lock for a moment.)
    EXPECT_EQ(mvtest::dump_stripe(m.port(), d, 1, mvtest::stripe_bytes(1, 5000), 65536), 0);
    // WNOHANG returns 0 while the mover child is still running, so none of the bad frames ended
    // the process.
    EXPECT_EQ(waitpid(m.pid(), nullptr, WNOHANG), 0);
}

// An RLIMIT_FSIZE of 100000 bytes lets the first 65536-byte block through, but the second would
// make the file 131072 bytes, so the mover's write fails.
TEST(Mover, AFailedWriteFailsTheHostCallAndTheStripeIsNotStored) {
    Mover::Options options;
    options.file_size_limit = 100000;  // the second 64 KiB block does not fit: EFBIG, as a full disk would
    Mover m(options);
    ASSERT_TRUE(m.started());
    Dump d;
    syb_open_resp opened{};
    int fd = open_dump_stripe(m, d, 0, opened);
    ASSERT_GE(fd, 0);
    auto block = mvtest::stripe_bytes(0, 65536);
    syb_write_req w{opened.retval, 65536, block.data(), {}};
    syb_write_resp wr{};
    EXPECT_EQ(hvdb_syb_write(fd, deadline(), &w, &wr), 0);
    // The same block sent again is the write that exceeds the limit. The host call must see it as
    // -1.
    EXPECT_EQ(hvdb_syb_write(fd, deadline(), &w, &wr), -1);

    // A close that claims success is refused; one that reports the failure
    // is answered with the reason.
    syb_close_req c{opened.retval, 1, {}};
    syb_close_resp cr{};
    ASSERT_EQ(hvdb_syb_close(fd, deadline(), &c, &cr), 0);
    EXPECT_NE(mvtest::message_of(cr.err).find("NOT stored"), std::string::npos) << mvtest::message_of(cr.err);
    close(fd);
    auto manifest = mvtest::read_manifest(stripe_path(m, d, 0, "manifest"));
    EXPECT_EQ(manifest["state"], "failed");
    EXPECT_EQ(manifest["complete"], "no");
    EXPECT_TRUE(m.log_shows("NOT stored"));
}

// Each signal gets a fresh mover with one stripe mid-dump and one silent connection. Stopping must
// exit with status 0 and mark the stripe cut-off.
TEST(Mover, ShutdownSignalAbandonsOpenStripesAndEndsTheMover) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Mover m;
        ASSERT_TRUE(m.started());
        Dump d;
        syb_open_resp opened{};
        int fd = open_dump_stripe(m, d, 0, opened);
        ASSERT_GE(fd, 0);
        auto block = mvtest::stripe_bytes(0, 65536);
        syb_write_req w{opened.retval, 65536, block.data(), {}};
        syb_write_resp wr{};
        ASSERT_EQ(hvdb_syb_write(fd, deadline(), &w, &wr), 0);
        int idle = mvtest::connect_raw(m.port());  // a silent connection must not delay the stop either
        ASSERT_GE(idle, 0);

        // Returns the waitpid status, or -1 if the mover is still running after kWaitMs.
        int status = m.stop(sig, kWaitMs);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(manifest_state(m, d, 0), "cut-off");
        EXPECT_EQ(mvtest::read_manifest(stripe_path(m, d, 0, "manifest"))["complete"], "no");
        // The mover closes the stripe's connection as part of the shutdown, so the host side sees
        // it end.
        EXPECT_TRUE(mvtest::peer_closes(fd, kWaitMs));
        std::string log = m.log();
        EXPECT_NE(log.find("the mover was shut down"), std::string::npos) << log;
        EXPECT_NE(log.find("quenda-mover stopped"), std::string::npos) << log;
        close(fd);
        close(idle);
    }
}

// "[::1]:0" asks for an ephemeral port on IPv6 loopback. A host without IPv6 loopback makes the
// mover fail to start, and the test is skipped, not failed.
TEST(Mover, ListensOnIpv6Loopback) {
    Mover::Options options;
    options.listen = "[::1]:0";
    Mover m(options);
    if (!m.started()) GTEST_SKIP() << "no IPv6 loopback here: " << m.log();
    int fd = mvtest::connect_and_handshake(m.port(), "::1");
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

}  // namespace
