// The disk commit under failing file operations: every file operation of a
// stripe (registry read, directory creation, the temporary metadata file,
// the dump's writes, the close's flush, syncs, rename and removals) is made
// to fail in turn through the file-I/O hook, and the operations' order is
// watched as it happens. Whatever fails, a .metadata file may only ever name
// a dump that was complete and synced when the rename made it visible.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "disk_support.h"

using namespace disktest;
using sq::FileOp;

namespace {

const char *op_name(FileOp op) {
    switch (op) {
        case FileOp::open: return "open";
        case FileOp::write: return "write";
        case FileOp::flush: return "flush";
        case FileOp::fsync: return "fsync";
        case FileOp::rename: return "rename";
        case FileOp::close: return "close";
        case FileOp::unlink: return "unlink";
        case FileOp::mkdir: return "mkdir";
    }
    return "?";
}

struct Event {
    FileOp op;
    std::string path, target;
};

// Records every file operation. At the rename that commits the metadata it
// checks what is on disk and what was synced at that very moment.
struct Recorder {
    std::vector<Event> events;
    std::vector<std::string> broken;  // promises found broken at the rename
    std::string want_dump;            // the complete dump's bytes
    // A planned failure: `op` on `path` fails with `error`.
    FileOp fail_op = FileOp::open;
    std::string fail_path;
    int fail_error = 0;

    // Index of the last `op` on `path` before `end`, or -1.
    long last(FileOp op, const std::string &path, std::size_t end) const {
        for (std::size_t i = std::min(end, events.size()); i-- > 0;)
            if (events[i].op == op && events[i].path == path) return static_cast<long>(i);
        return -1;
    }

    void check_commit() {
        const std::size_t now = events.size() - 1;
        const std::string dump = dumpFile, tmp = tempFile;
        if (sqtest::read_file(dump) != want_dump) broken.push_back("dump incomplete at the rename");
        long dump_sync = last(FileOp::fsync, dump, now);
        if (dump_sync < 0 || dump_sync < last(FileOp::write, dump, now) || dump_sync < last(FileOp::flush, dump, now))
            broken.push_back("dump not synced after its last write before the rename");
        std::string meta = sqtest::read_file(tmp);
        if (meta.find("\nCloseTime=") == std::string::npos) broken.push_back("metadata without CloseTime");
        long meta_sync = last(FileOp::fsync, tmp, now);
        if (meta_sync < 0 || meta_sync < last(FileOp::write, tmp, now))
            broken.push_back("metadata not synced after its last write before the rename");
    }

    static int hook(void *context, FileOp op, const char *path, const char *target) {
        auto *self = static_cast<Recorder *>(context);
        self->events.push_back({op, path, target != nullptr ? target : ""});
        if (op == FileOp::rename && target != nullptr && std::string(target) == metadataFile) self->check_commit();
        if (self->fail_error != 0 && op == self->fail_op && self->fail_path == path) return self->fail_error;
        return 0;
    }

    std::string describe(std::size_t i) const {
        if (i >= events.size()) return "(none)";
        return std::string(op_name(events[i].op)) + " " + events[i].path;
    }
};

struct Hooked {
    explicit Hooked(Recorder &r, long fail_at = 0, int error = 0) {
        auto &f = sq::file_faults();
        f.decide = &Recorder::hook;
        f.context = &r;
        f.fail_at = fail_at;
        f.seen = 0;
        f.error = error;
    }
    ~Hooked() { sq::file_faults() = sq::FileFaults{}; }
    Hooked(const Hooked &) = delete;
    Hooked &operator=(const Hooked &) = delete;
};

std::string block(int i) { return std::string(4096, static_cast<char>('A' + i)); }
constexpr int kBlocks = 3;

std::vector<std::string> regular_files(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(dir, ec))
        if (!e.is_directory()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct StripeRun {
    bool opened = false, wrote = false;
    int close_rc = 1;  // 1: not closed
    std::string failure_message;
    bool failed = false;
};

// One stripe as the host drives it: open, kBlocks writes, close with
// `close_mode` (or with 1 after a failed write); no close after a failed open.
StripeRun drive(const std::string &db, int32_t close_mode) {
    StripeRun r;
    syb_info_t info = make_info("SYB1", db, 1);
    syb_error_t msg = fresh_message();
    FILE *h = syb_open_dumpFile(&info, 0, &msg);
    auto failure = [&] {
        r.failed = true;
        r.failure_message = message(msg);
    };
    if (h == nullptr) {
        failure();
        return r;
    }
    r.opened = true;
    for (int i = 0; i < kBlocks; ++i) {
        std::string b = block(i);
        if (syb_write_disk(h, b.data(), static_cast<int64_t>(b.size()), &msg) != 0) {
            failure();
            syb_error_t ignored = fresh_message();
            r.close_rc = syb_close_disk(h, 1, &ignored, nullptr);
            return r;
        }
    }
    r.wrote = true;
    r.close_rc = syb_close_disk(h, close_mode, &msg, nullptr);
    if (r.close_rc != 0) failure();
    return r;
}

void walk(int32_t close_mode) {
    DumpArea area;
    std::string want;
    for (int i = 0; i < kBlocks; ++i) want += block(i);
    long n = 1;
    for (; n < 200; ++n) {
        const std::string db = "walk" + std::to_string(n);
        const int error = n % 2 != 0 ? EIO : ENOSPC;
        Recorder rec;
        rec.want_dump = want;
        StripeRun r;
        bool injected;
        {
            Hooked hooked(rec, n, error);
            r = drive(db, close_mode);
            injected = sq::file_faults().fail_at == 0;
        }
        const std::string where = rec.describe(static_cast<std::size_t>(n - 1));
        SCOPED_TRACE("failing operation " + std::to_string(n) + ": " + where);
        for (const std::string &b : rec.broken) ADD_FAILURE() << b;

        const std::string dir = area.backups + "/SYB1/" + db;
        std::vector<std::string> left = regular_files(dir);
        bool committed = r.wrote && close_mode == 0 && r.close_rc == 0;
        if (r.failed) {
            EXPECT_NE(r.failure_message, "untouched") << "a failure the host sees carries its message";
            EXPECT_FALSE(r.failure_message.empty());
        }
        if (committed) {
            ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
            EXPECT_EQ(sqtest::read_file(dumpFile), want);
            EXPECT_NE(sqtest::read_file(metadataFile).find("\nCloseTime=1700000000"), std::string::npos);
        } else {
            // Nothing of the stripe stays, except a file whose own removal
            // was the operation made to fail; never a metadata file.
            std::vector<std::string> allowed;
            const Event *failed_op = injected ? &rec.events[static_cast<std::size_t>(n - 1)] : nullptr;
            if (failed_op != nullptr && failed_op->op == FileOp::unlink) allowed.push_back(failed_op->path);
            for (const std::string &f : left) {
                EXPECT_EQ(f.find(".metadata"), std::string::npos) << f;
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), f), allowed.end()) << "left behind: " << f;
            }
        }
        EXPECT_EQ(fp, nullptr);
        if (!injected) {
            // Every operation of a whole stripe has now failed once.
            EXPECT_EQ(r.close_rc, 0);
            EXPECT_EQ(committed, close_mode == 0);
            break;
        }
    }
    EXPECT_GT(n, 15) << "too few file operations seen for a whole stripe";
    EXPECT_LT(n, 200) << "the walk never reached a clean run";
}

TEST(CommitFaults, EachFailingFileOperationOfACommittedStripe) {
    SQ_REQUIRE_SANDBOX();
    walk(0);
}

TEST(CommitFaults, EachFailingFileOperationOfAnAbortedStripe) {
    SQ_REQUIRE_SANDBOX();
    walk(1);
}

// The commit's order, seen directly: the dump is flushed and synced, then
// the close time is appended to the temporary metadata file and synced, then
// the rename, then the directory is synced; the dump stream is closed last.
TEST(CommitFaults, CommitOrder) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    Recorder rec;
    for (int i = 0; i < kBlocks; ++i) rec.want_dump += block(i);
    StripeRun r;
    {
        Hooked hooked(rec);
        r = drive("order", 0);
    }
    ASSERT_EQ(r.close_rc, 0) << r.failure_message;
    for (const std::string &b : rec.broken) ADD_FAILURE() << b;
    const std::string dump = dumpFile, tmp = tempFile, meta = metadataFile;
    const std::string dir = fs::path(meta).parent_path().string();
    const std::size_t end = rec.events.size();

    long rename = -1;
    for (std::size_t i = 0; i < end; ++i)
        if (rec.events[i].op == FileOp::rename && rec.events[i].path == tmp && rec.events[i].target == meta)
            rename = static_cast<long>(i);
    ASSERT_GE(rename, 0);
    long last_block = rec.last(FileOp::write, dump, end);
    long dump_sync = rec.last(FileOp::fsync, dump, end);
    long close_time = rec.last(FileOp::write, tmp, end);
    long meta_sync = rec.last(FileOp::fsync, tmp, end);
    long dir_sync = rec.last(FileOp::fsync, dir, end);
    long dump_close = rec.last(FileOp::close, dump, end);
    std::string seen;
    for (std::size_t i = 0; i < end; ++i) seen += rec.describe(i) + "\n";
    SCOPED_TRACE(seen);

    // Every block is its own write, and nothing is written after the sync.
    EXPECT_EQ(std::count_if(rec.events.begin(), rec.events.end(),
                            [&](const Event &e) { return e.op == FileOp::write && e.path == dump; }),
              kBlocks);
    EXPECT_LT(last_block, dump_sync);
    EXPECT_LT(dump_sync, close_time);
    EXPECT_LT(close_time, meta_sync);
    EXPECT_LT(meta_sync, rename);
    EXPECT_LT(rename, dir_sync);
    EXPECT_LT(dir_sync, dump_close);
    EXPECT_EQ(rec.last(FileOp::write, dump, end), last_block);
}

// The dump's close fails after the metadata was committed, and the rollback
// cannot remove the metadata file: the dump it names stays with it.
TEST(CommitFaults, MetadataThatCannotBeRemovedKeepsItsDump) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    struct Case {
        const char *what;
        bool metadata_stays;
    } cases[] = {
        {"metadata removable: everything goes", false},
        {"metadata unlink refused: the dump stays with it", true},
    };
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string db = "keep" + std::to_string(k++);
        syb_info_t info = make_info("SYB1", db, 1);
        syb_error_t msg = fresh_message();
        FILE *h = syb_open_dumpFile(&info, 0, &msg);
        ASSERT_NE(h, nullptr) << msg.msgtext;
        std::string want = block(0) + block(1);
        ASSERT_EQ(syb_write_disk(h, want.data(), static_cast<int64_t>(want.size()), &msg), 0);

        // Fail the dump's close; when asked, refuse the metadata unlink too.
        struct Plan {
            std::string dump, meta;
            bool refuse_unlink;
        } plan{dumpFile, metadataFile, c.metadata_stays};
        auto &f = sq::file_faults();
        f.context = &plan;
        f.decide = [](void *ctx, FileOp op, const char *path, const char *) {
            auto *p = static_cast<Plan *>(ctx);
            if (op == FileOp::close && p->dump == path) return EIO;
            if (op == FileOp::unlink && p->refuse_unlink && p->meta == path) return EACCES;
            return 0;
        };
        int rc = syb_close_disk(h, 0, &msg, nullptr);
        sq::file_faults() = sq::FileFaults{};
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(message(msg), "Closing the dump file [" + plan.dump + "] failed with an error errno [5]");
        EXPECT_EQ(exists(plan.meta), c.metadata_stays);
        if (c.metadata_stays) EXPECT_EQ(sqtest::read_file(plan.dump), want);
        else EXPECT_FALSE(exists(plan.dump));
        EXPECT_FALSE(exists(tempFile));
    }
}

}  // namespace
