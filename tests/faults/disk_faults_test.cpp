// Disk faults met by whole stripe processes calling the entry points: the
// file system filling up mid-dump or at the close, directories an ordinary
// user may not write, a rename the directory refuses, and stripes killed
// with SIGKILL at any moment. Whatever happens, no metadata file may name a
// dump that is not complete, and every dump whose close returned 0 must
// load back byte for byte.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>

#include "stripe_process.h"
#include "sybquenda/registry.h"

using namespace faults;

namespace {

constexpr uid_t kNobody = 65534;
const std::string kArgs = "-disk -vm Inst";

// A dump directory under the sandbox's /tmp named by the registry, open to
// every user; optionally on a small file system of its own.
struct Area {
    std::string root = "/tmp/faults";
    std::string backups = root + "/backups";
    bool mounted = false;

    explicit Area(const char *tmpfs_size = nullptr) {
        fs::create_directories(root);
        if (tmpfs_size != nullptr) {
            std::string opts = std::string("size=") + tmpfs_size + ",mode=0777";
            mounted = mount("sqfaults", root.c_str(), "tmpfs", 0, opts.c_str()) == 0;
            EXPECT_TRUE(mounted) << strerror(errno);
        }
        fs::create_directories(backups);
        chmod(root.c_str(), 0777);
        chmod(backups.c_str(), 0777);
        std::string props = std::string(HV_REGISTRY_BASE) + "/Inst/SybaseAgent";
        fs::create_directories(props);
        sqtest::write_file(props + "/.properties", "sDiskDumpDir " + backups + "\n");
    }
    ~Area() {
        if (mounted) umount2(root.c_str(), MNT_DETACH);
    }
    std::string db_dir(const std::string &db) const { return backups + "/SYB1/" + db; }
};

// Fills the file system that holds `dir` to the last byte.
void fill(const std::string &dir) {
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(4096, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

StripeJob job(const std::string &db, int stripe, int blocks, std::size_t block_size = 4096) {
    StripeJob j;
    j.args = kArgs;
    j.db = db;
    j.stripe = stripe;
    j.stripes = 1;
    j.blocks = blocks;
    j.block_size = block_size;
    return j;
}

bool starts_with(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }

TEST(DiskFaults, FileSystemFillsDuringTheDump) {
    SQ_REQUIRE_SANDBOX();
    Area area("256k");

    {
        SCOPED_TRACE("full in the middle of the writes: the host closes with a failure mode");
        Stripe s(job("middle", 0, 200));  // 800 KiB for 256 KiB
        EXPECT_EQ(WEXITSTATUS(s.finish()), 11);
        EXPECT_GT(std::count(s.got.events.begin(), s.got.events.end(), 'b'), 10) << s.got.events;
        EXPECT_TRUE(starts_with(s.got.message, "Error writing to dumpFile [" + area.db_dir("middle") + "/middle-1.DB."))
            << s.got.message;
        EXPECT_NE(s.got.message.find(", errno=[28]"), std::string::npos) << s.got.message;
        EXPECT_EQ(files_under(area.backups), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("full before a small block: its own write fails, nothing is held back for the close");
        StripeJob j = job("atclose", 0, 1, 512);
        j.pause_after = 0;
        Stripe s(j);
        ASSERT_TRUE(s.wait_for('p'));
        fill(area.root);
        s.resume();
        EXPECT_EQ(WEXITSTATUS(s.finish()), 11);
        EXPECT_TRUE(starts_with(s.got.message, "Error writing to dumpFile [" + area.db_dir("atclose") + "/"))
            << s.got.message;
        EXPECT_NE(s.got.message.find("bufferSize=[512], errno=[28]"), std::string::npos) << s.got.message;
        EXPECT_EQ(files_under(area.backups), std::vector<std::string>{});
        fs::remove(area.root + "/filler");
    }
    {
        SCOPED_TRACE("room again: a dump that fits commits and loads back");
        Stripe s(job("fits", 0, 40));
        EXPECT_EQ(s.finish(), 0) << s.got.message;
        EXPECT_EQ(s.got.close_rc, 0);
    }
    auto committed = committed_dumps(area.backups, 4096, [](int) { return 40; });
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(load_back(committed[0].dump, 0, 40, 4096), "");
}

TEST(DiskFaults, DirectoriesAnOrdinaryUserMayNotWrite) {
    SQ_REQUIRE_SANDBOX();
    Area area;
    const std::string server = area.backups + "/SYB1";
    struct Case {
        const char *what;
        std::string locked;   // made read-only (0555) before the open
        std::string db;
        std::string message;  // the open's message, or its start when it ends in '*'
    } cases[] = {
        {"dump directory", area.backups, "dba", "Unable to create directory [" + server + "] errno [13]"},
        {"data server directory", server, "dbb", "Unable to create directory [" + server + "/dbb] errno [13]"},
        {"database directory", server + "/dbc", "dbc", "Error opening metadatafile [" + server + "/dbc/*"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(c.locked);
        chmod(c.locked.c_str(), 0555);
        StripeJob j = job(c.db, 0, 2);
        j.uid = kNobody;
        Stripe s(j);
        EXPECT_EQ(WEXITSTATUS(s.finish()), 10);
        if (c.message.back() == '*') {
            EXPECT_TRUE(starts_with(s.got.message, c.message.substr(0, c.message.size() - 1))) << s.got.message;
            EXPECT_NE(s.got.message.find("_s0-1_DB.tmp] errno =[13]"), std::string::npos) << s.got.message;
        } else {
            EXPECT_EQ(s.got.message, c.message);
        }
        EXPECT_EQ(files_under(area.backups), std::vector<std::string>{});
        chmod(c.locked.c_str(), 0777);
    }
    // With every directory writable again the same user's dump commits.
    StripeJob j = job("dbc", 0, 3);
    j.uid = kNobody;
    Stripe s(j);
    EXPECT_EQ(s.finish(), 0) << s.got.message;
    auto committed = committed_dumps(area.backups, 4096, [](int) { return 3; });
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(load_back(committed[0].dump, 0, 3, 4096), "");
}

// The database directory turns read-only between the open and the close:
// the rename that commits the metadata is refused, so is the rollback's
// unlink. The close fails and no metadata file exists; the temporary file
// and the dump file stay for the DBA (nothing can remove them).
TEST(DiskFaults, RefusedRenameCommitsNothing) {
    SQ_REQUIRE_SANDBOX();
    Area area;
    StripeJob j = job("pubs2", 0, 3);
    j.uid = kNobody;
    j.pause_after = 3;
    Stripe s(j);
    ASSERT_TRUE(s.wait_for('p'));
    const std::string dir = area.db_dir("pubs2");
    chmod(dir.c_str(), 0555);
    s.resume();
    EXPECT_EQ(WEXITSTATUS(s.finish()), 12);
    EXPECT_EQ(s.got.close_rc, -1);
    EXPECT_TRUE(starts_with(s.got.message, "Unable to rename the temp file [" + dir + "/")) << s.got.message;
    EXPECT_NE(s.got.message.find(".metadata] errno=[13]"), std::string::npos) << s.got.message;
    chmod(dir.c_str(), 0777);
    EXPECT_TRUE(committed_dumps(area.backups, 4096, [](int) { return 3; }).empty());
    std::vector<std::string> left = files_under(dir);
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_NE(left[0].find(".tmp"), std::string::npos);
    EXPECT_NE(left[1].find("pubs2-1.DB."), std::string::npos);
}

// Stripes killed at fixed points (right after the open, after one block,
// halfway, after the last block) and at spread-out moments that reach into
// the close. Killed stripes may leave a temporary file and a partial dump,
// never a metadata file for it; every stripe that reported a successful
// close loads back byte for byte.
TEST(DiskFaults, KilledStripesNeverCommitAnIncompleteDump) {
    SQ_REQUIRE_SANDBOX();
    Area area;
    constexpr int kBlocks = 16;
    constexpr std::size_t kBlockSize = 65536;
    constexpr int kStripes = 32;
    std::vector<int> closed_ok;
    int stripe = 0;
    for (int pause : {0, 1, kBlocks / 2, kBlocks}) {
        StripeJob j = job("pubs2", stripe++, kBlocks, kBlockSize);
        j.stripes = kStripes;
        j.pause_after = pause;
        Stripe s(j);
        ASSERT_TRUE(s.wait_for('p'));
        s.kill_now();
        EXPECT_EQ(s.got.close_rc, 99) << "killed before its close";
    }
    for (int round = 0; round < 12; ++round) {
        StripeJob j = job("pubs2", stripe++, kBlocks, kBlockSize);
        j.stripes = kStripes;
        Stripe s(j);
        ASSERT_TRUE(s.wait_for('o'));
        usleep(static_cast<useconds_t>(round * 150));
        s.kill_now();
        if (s.got.close_rc == 0) closed_ok.push_back(j.stripe);
    }
    {
        StripeJob j = job("pubs2", stripe++, kBlocks, kBlockSize);
        j.stripes = kStripes;
        Stripe s(j);
        EXPECT_EQ(s.finish(), 0) << s.got.message;
        closed_ok.push_back(j.stripe);
    }
    auto committed = committed_dumps(area.backups, kBlockSize, [](int) { return kBlocks; });
    for (const auto &c : committed) EXPECT_GE(c.stripe, 4) << "a stripe killed before its close committed";
    for (int k : closed_ok) {
        SCOPED_TRACE("stripe " + std::to_string(k));
        auto it = std::find_if(committed.begin(), committed.end(), [k](const Committed &c) { return c.stripe == k; });
        ASSERT_NE(it, committed.end()) << "close returned 0 but nothing was committed";
        EXPECT_EQ(load_back(it->dump, k, kBlocks, kBlockSize), "");
    }
    std::printf("killed stripes: %d, committed: %zu, closes that returned 0: %zu\n", stripe - 1, committed.size(),
                closed_ok.size());
}

}  // namespace
