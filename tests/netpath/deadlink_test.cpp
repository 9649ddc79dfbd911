// A link that starts dropping every packet in the middle of a stripe. The
// test makes two network namespaces of its own (the test process moves into
// a fresh one, the scripted data mover runs in a child in another), joins
// them with a veth pair, and, mid-stripe, adds an nftables rule that drops
// everything arriving over the pair. The stripe must fail in bounded time:
// through keep-alive or the unacknowledged-data limit when those are short,
// through the exchange deadline when they are not, and a connect to an
// address that never answers gives up at the connect limit. Needs root, ip
// and nft; otherwise each case says why and is skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "mover.h"
#include "protocol/link.h"
#include "sandbox.h"
#include "sybquenda/api.h"

namespace {

using namespace nettest;
using sqtest::Bytes;

constexpr const char *kOurAddr = "10.231.0.1";
constexpr const char *kMoverAddr = "10.231.0.2";

int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string missing_prerequisite() {
    if (geteuid() != 0) return "needs root to make network namespaces";
    if (sh("command -v ip") != 0) return "needs ip (iproute2)";
    if (sh("command -v nft") != 0) return "needs nft (nftables)";
    return "";
}

// Every packet that arrives over the veth pair is dropped from now on: our
// segments still leave, but no answer and no acknowledgement comes back.
bool drop_the_link() {
    return sh("nft add table inet sqdeadlink && "
              "nft add chain inet sqdeadlink in '{ type filter hook input priority 0; policy accept; }' && "
              "nft add rule inet sqdeadlink in iifname sqv0 drop") == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The scripted data mover in a child process inside a network namespace of
// its own, reached at kMoverAddr over a veth pair from ours. It answers
// `writes` write requests, then none.
class MoverInNamespace {
public:
    explicit MoverInNamespace(int writes) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(sv[0]);
            child(sv[1], writes);
        }
        close(sv[1]);
        ctl_ = sv[0];
        char c = 0;
        if (pid_ < 0 || read(ctl_, &c, 1) != 1) return;  // the child is in its namespace
        const std::string pair = "ip link add sqv0 type veth peer name sqv1 && ip link set sqv1 netns " +
                                 std::to_string(pid_) + " && ip addr add " + kOurAddr +
                                 "/24 dev sqv0 && ip link set sqv0 up";
        if (sh(pair) != 0 || write(ctl_, "g", 1) != 1) return;
        int port = 0;
        if (read(ctl_, &port, sizeof port) == static_cast<ssize_t>(sizeof port)) port_ = port;
    }
    ~MoverInNamespace() {
        if (ctl_ >= 0) close(ctl_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    MoverInNamespace(const MoverInNamespace &) = delete;
    MoverInNamespace &operator=(const MoverInNamespace &) = delete;

    int port() const { return port_; }
    std::string stripe_args() const {
        return std::string("-hn ") + kMoverAddr + " -ip " + kMoverAddr + " -s " + std::to_string(port_) +
               " -j 4711 -at 3";
    }

private:
    [[noreturn]] static void child(int ctl, int writes) {
        char c = 0;
        if (unshare(CLONE_NEWNET) != 0 || write(ctl, "r", 1) != 1 || read(ctl, &c, 1) != 1) _exit(1);
        if (sh(std::string("ip link set lo up && ip addr add ") + kMoverAddr + "/24 dev sqv1 && ip link set sqv1 up") !=
            0)
            _exit(1);
        // Never destroyed: the child ends with _exit, away from the test's
        // bookkeeping, and the system closes what the mover holds.
        auto *mover = new Mover(kMoverAddr);
        if (!mover->ok()) _exit(1);
        mover->script([writes, seen = 0](const Request &r, Answer &a) mutable {
            if (r.type == HVDB_CMD_SYBASE_WRITE && ++seen > writes) a.bytes.clear();
        });
        int port = mover->port();
        if (write(ctl, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(1);
        while (read(ctl, &c, 1) > 0) {
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int ctl_ = -1;
    int port_ = 0;
};

enum class Drop {
    BeforeOpen,     // the address never answers a connect
    BeforeWrite,    // the write's bytes are never acknowledged
    WhileWaiting,   // the write arrived; the link dies while the mover works
};

struct DeadLink {
    const char *name;
    Drop drop;
    bool short_probes;   // keep-alive and unacknowledged-data limits of seconds
    int exchange_seconds;
    const char *trace;   // what the protocol trace must say
    double earliest;     // seconds the failing call takes at least
    double latest;       // and at most
};

void PrintTo(const DeadLink &d, std::ostream *os) { *os << d.name; }

const DeadLink kCases[] = {
    {"BlackholedConnect", Drop::BeforeOpen, false, 30, "connect timed out after 2 s", 1.95, 5.0},
    {"UnacknowledgedWrite", Drop::BeforeWrite, true, 60, "timed out after [0-9]+ s: the link to the data mover is dead",
     1.0, 12.0},
    {"SilentLinkWhileWaiting", Drop::WhileWaiting, true, 60,
     "timed out after [0-9]+ s: the link to the data mover is dead", 1.0, 12.0},
    {"DeadlineOnADeadLink", Drop::BeforeWrite, false, 3, "receive timed out after 3 s: the data mover did not answer",
     2.95, 6.0},
};

class DeadLinkTest : public ::testing::TestWithParam<DeadLink> {};

TEST_P(DeadLinkTest, TheStripeFailsInBoundedTime) {
    SQ_REQUIRE_SANDBOX();
    if (std::string why = missing_prerequisite(); !why.empty()) GTEST_SKIP() << why;
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace: " << std::strerror(errno);
    // Inside our own namespace, so the probes touch nothing of the machine's.
    if (sh("ip link add sqprobe0 type veth peer name sqprobe1 && ip link del sqprobe0") != 0)
        GTEST_SKIP() << "this kernel cannot make a veth pair";
    if (sh("nft add table inet sqprobe && nft delete table inet sqprobe") != 0)
        GTEST_SKIP() << "nftables does not work in this kernel";
    alarm(110);
    const DeadLink &c = GetParam();

    sq::LinkLimits &limits = sq::link_limits();
    limits.exchange_seconds = c.exchange_seconds;
    limits.connect_seconds = 2;
    if (c.short_probes) {
        limits.keepalive_idle_seconds = 1;
        limits.keepalive_interval_seconds = 1;
        limits.keepalive_probes = 2;
        limits.user_timeout_ms = 3000;
    }
    sqtest::enable_protocol_log();
    const int fds_before = open_fd_count();
    {
        const int answered = 3;
        MoverInNamespace mover(c.drop == Drop::WhileWaiting ? answered : 1000);
        ASSERT_GT(mover.port(), 0) << "the namespaces or the mover could not be set up";
        HostJob job(1, mover.stripe_args());

        if (c.drop == Drop::BeforeOpen) {
            ASSERT_TRUE(drop_the_link());
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(syb_open(0, &job.info, 1, &job.msg), nullptr);
            const double took = seconds_since(start);
            EXPECT_EQ(job.text(), "syb_open: hvdb_connect failed for stripe: 0");
            EXPECT_GE(took, c.earliest);
            EXPECT_LE(took, c.latest);
        } else {
            auto *h = static_cast<syb_stripe_handle *>(syb_open(0, &job.info, 1, &job.msg));
            ASSERT_NE(h, nullptr) << job.text();
            Bytes block = block_data(65536);
            for (int i = 0; i < answered; ++i)
                ASSERT_GE(syb_write(h, block.data(), 65536, &job.msg), 0) << "write " << i << ": " << job.text();

            std::thread dropper;
            if (c.drop == Drop::BeforeWrite) {
                ASSERT_TRUE(drop_the_link());
            } else {
                // The mover holds its answer; the link dies while we wait.
                dropper = std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    if (!drop_the_link()) ADD_FAILURE() << "the drop rule could not be added";
                });
            }
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(syb_write(h, block.data(), 65536, &job.msg), -1);
            const double took = seconds_since(start);
            if (dropper.joinable()) dropper.join();
            EXPECT_EQ(job.text(), "syb_write: hvdb_syb_write failed ");
            EXPECT_GE(took, c.earliest);
            EXPECT_LE(took, c.latest);

            // The host aborts the stripe; the failure close cannot hang either.
            start = std::chrono::steady_clock::now();
            EXPECT_EQ(syb_close(h, 1, &job.msg, nullptr), -1);
            EXPECT_LE(seconds_since(start), c.exchange_seconds < 10 ? c.exchange_seconds + 3.0 : 12.0);
            EXPECT_EQ(job.text(), "syb_close: hvdb_syb_close failed ");
            close(h->fd);  // a failed close leaves the socket to the host
            std::free(h);
        }
        const std::string log = sqtest::protocol_log();
        EXPECT_TRUE(std::regex_search(log, std::regex(c.trace))) << "trace lacks '" << c.trace << "':\n" << log;
    }
    EXPECT_EQ(open_fd_count(), fds_before) << "descriptor leaked";
}

INSTANTIATE_TEST_SUITE_P(Links, DeadLinkTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
