// The directory store:
//
//   STORE/<server>/<database>/<days>-<time>/stripe-<k>.data      the stripe's bytes
//   STORE/<server>/<database>/<days>-<time>/stripe-<k>.sums      SHA-256 of each chunk
//   STORE/<server>/<database>/<days>-<time>/stripe-<k>.manifest  what happened, key=value
//   STORE/<server>/<database>/<days>-<time>/dump.claim           which dump holds the moment
//
// Names are encoded reversibly (names.h). Everything below the root is
// opened relative to its directory with O_NOFOLLOW. A writer holds an
// exclusive flock on its data file for the stripe's whole life, and the
// decisions that look at several stripes of a dump (who holds the moment,
// whether a stripe may be written) are taken under a lock on the dump
// directory's ".lock" file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>

#include "fs_util.h"
#include "names.h"
#include "store.h"
#include "store_common.h"

namespace qm {
namespace {

// Read cap for every manifest and for a stripe's .sums file. A .sums file holds 32 bytes per
// chunk, so this limit also caps the digests one stripe can have at 2,097,152.
constexpr std::size_t kMaxManifest = 64u << 20;  // far beyond any real one; bounds a planted file
// Both names count as the mover's own files in ours(). remove_dump deletes the lock file last,
// after every other file.
constexpr const char *kClaim = "dump.claim";
constexpr const char *kLock = ".lock";

// k is written in plain decimal, so stripe 7 is stripe-7.data. examine_dump keeps a manifest only
// when its name equals manifest_name(k) exactly, so this form is the only one that counts.
std::string data_name(std::uint32_t k) { return "stripe-" + std::to_string(k) + ".data"; }
std::string sums_name(std::uint32_t k) { return "stripe-" + std::to_string(k) + ".sums"; }
std::string manifest_name(std::uint32_t k) { return "stripe-" + std::to_string(k) + ".manifest"; }

// "stripe-<k>.manifest" -> k
bool manifest_stripe(const char *name, std::uint32_t &k) {
    std::string_view n(name);
    constexpr std::string_view pre = "stripe-", post = ".manifest";
    // The size test requires at least one character between prefix and suffix, so
    // "stripe-.manifest" is not a manifest name.
    if (n.size() <= pre.size() + post.size() || n.substr(0, pre.size()) != pre ||
        n.substr(n.size() - post.size()) != post)
        return false;
    // The middle must parse as a decimal that fits 32 bits. Callers that need the exact spelling
    // compare the name with manifest_name(k) afterwards.
    auto v = parse_decimal(n.substr(pre.size(), n.size() - pre.size() - post.size()));
    if (!v || *v > UINT32_MAX) return false;
    k = static_cast<std::uint32_t>(*v);
    return true;
}

// Splits a "<days>-<time>" directory name at its first dash, and both halves must parse within 32
// bits. dumps() then rebuilds the name with moment_name and skips it unless identical.
bool parse_moment(const char *name, std::uint32_t &days, std::uint32_t &time) {
    std::string_view n(name);
    auto dash = n.find('-');
    if (dash == std::string_view::npos) return false;
    auto d = parse_decimal(n.substr(0, dash));
    auto t = parse_decimal(n.substr(dash + 1));
    if (!d || !t || *d > UINT32_MAX || *t > UINT32_MAX) return false;
    days = static_cast<std::uint32_t>(*d);
    time = static_cast<std::uint32_t>(*t);
    return true;
}

// Entries of a directory, without "." and "..".
std::vector<std::string> entries(int dir) {
    std::vector<std::string> out;
    // A description of its own: a dup would share the read position with
    // every other process that inherited `dir`.
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be read yields an empty list, not an error, and every caller treats
    // it as holding nothing.
    if (fd < 0) return out;
    DIR *d = fdopendir(fd);
    // If fdopendir fails, the descriptor is still ours to close. On success, closedir closes it.
    if (d == nullptr) {
        close(fd);
        return out;
    }
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
    closedir(d);
    return out;
}

// The dump directory's lock, held while a decision looks at several of its
// files.
class DirLock {
public:
    // Creates .lock if it is missing, then waits for an exclusive flock, retrying only on EINTR.
    // The lock lasts until release() or destruction closes the descriptor.
    explicit DirLock(int dir) : fd_(openat(dir, kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)) {
        if (fd_.ok()) {
            while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    bool ok() const { return fd_.ok(); }
    // Closing drops the flock. Locks taken through separate opens of one file conflict even within
    // one process, so code that will lock again itself must release first.
    void release() { fd_.reset(); }

private:
    Fd fd_;
};

// One stripe being stored: append streams bytes to the data file, commit seals it, and abandon
// deletes the data and records why. The open data descriptor holds the writer's flock, which is
// how other processes tell a live stripe.
class DirStripeWriter final : public StripeWriter {
public:
    // base_ fixes the request, peer and wall-clock start time once. Every later manifest is
    // derived from it, so all of them agree on these fields.
    DirStripeWriter(Fd dir, Fd data, std::string place, const OpenRequest &req, const std::string &peer)
        : dir_(std::move(dir)), data_(std::move(data)), place_(std::move(place)), stripe_(req.stripe),
          base_(build_manifest(req, peer, local_time(::time(nullptr)))), started_(monotonic_seconds()) {}

    ~DirStripeWriter() override {
        // Still open at destruction means neither commit nor abandon finished, so the stripe is
        // recorded as cut-off with close mode -1.
        if (data_.ok()) abandon("cut-off", "the connection ended before the stripe was closed", -1);
    }

    // Writes the "writing" manifest without fsync. create_stripe calls it under the dump lock,
    // before any byte arrives.
    bool start(std::string &why) { return write_manifest("writing", "", -1, nullptr, false, why); }

    bool append(std::span<const unsigned char> block, std::string &why) override {
        // Once a write has failed, the file's length may no longer match bytes_, so every later
        // append is refused.
        if (!data_.ok() || failed_) {
            why = "the stripe is not open for writing";
            return false;
        }
        // bytes_ still counts only the earlier blocks here, so the message says how far the stripe
        // got before this block failed.
        if (!write_all(data_.get(), block.data(), block.size())) {
            failed_ = true;
            if (errno == ENOSPC || errno == EDQUOT)
                why = "the store is full (" + errno_text() + ") after " + std::to_string(bytes_) + " bytes of " +
                      place_;
            else
                why = "write to " + place_ + " failed after " + std::to_string(bytes_) + " bytes: " + errno_text();
            return false;
        }
        // writes_ counts blocks and, with bytes_, goes into every manifest written after this.
        bytes_ += block.size();
        ++writes_;
        return true;
    }

    // The steps must run in order: fsync the data, then write the digests, then write the durable
    // "complete" manifest. Only then is the data descriptor closed, so no one sees the writer's
    // lock gone before the stripe is recorded whole.
    bool commit(const StripeSeal &seal, std::string &why) override {
        if (!data_.ok() || failed_) {
            why = "the stripe failed earlier";
            return false;
        }
        if (fsync(data_.get()) != 0) {
            why = "fsync of " + place_ + " failed: " + errno_text();
            // A failed fsync abandons the stripe with close mode 0.
            abandon("failed", why, 0);
            return false;
        }
        std::string sums;
        sums.reserve(seal.chunks.size() * 32);
        // Chunk digests go end to end in chunk order with no separator. read_digests cuts the file
        // back into 32-byte pieces, so 3 chunks make a 96-byte file.
        for (const auto &d : seal.chunks) sums.append(reinterpret_cast<const char *>(d.data()), d.size());
        std::string err;
        // Both the digests and the manifest are written durably. If either fails, the stripe is
        // abandoned as failed.
        if (!replace_file_at(dir_.get(), sums_name(stripe_), sums, true, err) ||
            !write_manifest("complete", "", 0, &seal, true, err)) {
            why = err;
            failed_ = true;
            abandon("failed", why, 0);
            return false;
        }
        data_.reset();  // releases the writer's lock only now that the manifest says complete
        return true;
    }

    void abandon(const char *state, const std::string &reason, int close_mode) override {
        // After commit or an earlier abandon, data_ is closed and nothing more is recorded. A
        // later abandon or the destructor therefore does nothing.
        if (!data_.ok()) return;
        {
            // The data goes first: on a full store that is what makes room
            // for the manifest that records the failure.
            // (an unlinked file that is still open keeps its blocks).
            DirLock lock(dir_.get());
            unlinkat(dir_.get(), data_name(stripe_).c_str(), 0);
            unlinkat(dir_.get(), sums_name(stripe_).c_str(), 0);
            // Closing data_ drops the writer's flock under the dump lock. create_stripe and
            // sweep_interrupted, which check that flock under the same lock, never see a dropped
            // flock with the data file still present.
            data_.reset();
            std::string ignored;
            // The manifest is written last and not durably, and its failure is ignored, since the
            // data is already gone either way.
            write_manifest(state, reason, close_mode, nullptr, false, ignored);
        }
    }

    bool is_open() const override { return data_.ok(); }
    bool failed() const override { return failed_; }
    std::uint64_t bytes() const override { return bytes_; }
    std::string place() const override { return place_; }

private:
    // Each manifest is base_ plus the end state, reason, close mode, optional seal, byte and write
    // counts, and elapsed seconds, written as a whole by replace_file_at. Only commit asks for it
    // to be durable.
    bool write_manifest(const char *state, const std::string &reason, int close_mode, const StripeSeal *seal,
                        bool durable, std::string &why) {
        Manifest m = ended_manifest(base_, state, reason, close_mode, seal, bytes_, writes_,
                                    monotonic_seconds() - started_);
        return replace_file_at(dir_.get(), manifest_name(stripe_), m.text(), durable, why);
    }

    // The writer's own descriptor for the dump directory, so it outlives the one create_stripe
    // opened.
    Fd dir_;
    // Open from creation until commit or abandon. The flock on it and is_open() both rest on this.
    Fd data_;
    std::string place_;
    std::uint32_t stripe_;
    Manifest base_;
    // Monotonic seconds at construction; the manifest's elapsed time is measured from here.
    double started_;
    // Set by a failed append or a failed commit, and never cleared.
    bool failed_ = false;
    std::uint64_t bytes_ = 0;
    std::uint64_t writes_ = 0;
};

// Serves reads by offset from a data file opened by open_stripe. Its size is fixed by fstat at
// open.
class DirStripeReader final : public StripeReader {
public:
    DirStripeReader(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, std::span<unsigned char> dest, std::string &why) override {
        std::size_t got = 0;
        while (got < dest.size()) {
            // pread keeps no file position, so reads at different offsets never disturb one
            // another. The loop retries EINTR and continues after short reads.
            ssize_t r = pread(fd_.get(), dest.data() + got, dest.size() - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            // A zero read means the file ended early. Asking for 4096 bytes at offset 10000 of a
            // 12000-byte file gets 2000 bytes, then 0.
            if (r <= 0) {
                why = r == 0 ? std::string("the stripe's data is shorter than recorded")
                             : "read failed: " + errno_text();
                return false;
            }
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

private:
    Fd fd_;
    std::uint64_t size_;
};

// All paths are opened relative to root_fd_. root_ is used only to name places in messages and in
// describe().
class DirStore final : public Store {
public:
    DirStore(std::string root, Fd fd) : root_(std::move(root)), root_fd_(std::move(fd)) {}

    std::string describe() const override { return root_; }

    std::unique_ptr<StripeWriter> create_stripe(const OpenRequest &req, const std::string &peer,
                                                std::string &why) override {
        // A stripe number out of range is refused before anything on disk is created or changed.
        if (!stripe_in_range(req, "dump", why)) return nullptr;
        const DumpId id{req.server, req.database, req.days, req.time};
        Fd dir = dump_dir(id, true, why);
        if (!dir.ok()) return nullptr;
        const std::string place = place_of(id) + "/" + data_name(req.stripe);
        // Everything from the claim to the first manifest happens under the dump lock, so two
        // connections for one stripe cannot both pass the checks below.
        DirLock lock(dir.get());
        if (!lock.ok()) {
            why = "cannot lock " + place_of(id) + ": " + errno_text();
            return nullptr;
        }
        if (!claim(dir.get(), id, dump_identity(req, peer), why)) return nullptr;

        std::string text, err;
        Manifest old;
        // A manifest that is missing, unreadable or unparsable counts as not complete, so the
        // stripe may be written again.
        if (read_file_at(dir.get(), manifest_name(req.stripe), text, kMaxManifest, err) && old.parse(text, err) &&
            old.get("complete") == "yes") {
            why = place + " is already stored complete; not overwriting it";
            return nullptr;
        }
        // A live writer still holds the flock on the data file. Its stripe is refused rather than
        // replaced.
        if (locked_by_writer(dir.get(), data_name(req.stripe))) {
            why = place + " is being written by another connection";
            return nullptr;
        }
        // Whatever is there now is a leftover of an attempt that ended (or
        // something planted): it goes, and the data file is created afresh.
        if (unlinkat(dir.get(), data_name(req.stripe).c_str(), 0) != 0 && errno != ENOENT) {
            why = "cannot remove the leftover " + place + ": " + errno_text();
            return nullptr;
        }
        // Old digests go too, with failure ignored, since they would describe the old data.
        unlinkat(dir.get(), sums_name(req.stripe).c_str(), 0);
        // With O_EXCL and O_NOFOLLOW, anything that reappears at this name makes the create fail
        // instead of being written through.
        Fd data(openat(dir.get(), data_name(req.stripe).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!data.ok()) {
            why = "cannot create " + place + ": " + errno_text();
            return nullptr;
        }
        // The file is new and made under the dump's lock, so no writer can
        // hold it; `list` or `expire` may, for a moment, to see whether it
        // is being written. So this waits instead of giving up.
        int rc;
        while ((rc = flock(data.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            why = "cannot lock " + place + ": " + errno_text();
            return nullptr;
        }
        // The writer gets its own directory descriptor, because dir closes when this function
        // returns.
        Fd dir_copy(dup(dir.get()));
        auto w = std::make_unique<DirStripeWriter>(std::move(dir_copy), std::move(data), place, req, peer);
        // If the first manifest cannot be written, the new stripe is abandoned at once with close
        // mode -1.
        if (!w->start(why)) {
            lock.release();  // abandoning takes the lock itself
            w->abandon("failed", why, -1);
            return nullptr;
        }
        return w;
    }

    // Walks root, then server, then database, then moment. A null filter matches every name. Names
    // that do not decode or do not match a filter are skipped, and so are directories that cannot
    // be opened, so a partly unreadable store still lists what it can.
    std::vector<DumpState> dumps(const std::string *server, const std::string *database) override {
        std::vector<DumpState> out;
        std::string why;
        for (const std::string &s_enc : entries(root_fd_.get())) {
            std::string s_name;
            if (!decode_name(s_enc, s_name) || (server != nullptr && s_name != *server)) continue;
            Fd s_dir = open_dir_at(root_fd_.get(), s_enc, false, why);
            if (!s_dir.ok()) continue;
            for (const std::string &d_enc : entries(s_dir.get())) {
                std::string d_name;
                if (!decode_name(d_enc, d_name) || (database != nullptr && d_name != *database)) continue;
                Fd d_dir = open_dir_at(s_dir.get(), d_enc, false, why);
                if (!d_dir.ok()) continue;
                for (const std::string &m_name : entries(d_dir.get())) {
                    DumpId id{s_name, d_name, 0, 0};
                    // A directory is kept only if its name equals moment_name(days, time), so any
                    // name not in the store's own form is skipped.
                    if (!parse_moment(m_name.c_str(), id.days, id.time) || m_name != moment_name(id.days, id.time))
                        continue;
                    Fd m_dir = open_dir_at(d_dir.get(), m_name, false, why);
                    if (m_dir.ok()) out.push_back(examine_dump(m_dir.get(), id));
                }
            }
        }
        return out;
    }

    std::unique_ptr<StripeReader> open_stripe(const DumpId &id, std::uint32_t stripe, std::string &why) override {
        Fd dir = dump_dir(id, false, why);
        if (!dir.ok()) return nullptr;
        // O_NONBLOCK keeps the open from waiting on a special file planted at this name, and the
        // S_ISREG check then refuses it.
        Fd fd(openat(dir.get(), data_name(stripe).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            why = "cannot open " + place_of(id) + "/" + data_name(stripe) + ": " +
                  (fd.ok() ? std::string("not a regular file") : errno_text());
            return nullptr;
        }
        // Completeness is not checked here, only that a regular file exists. The reader's size is
        // taken from fstat.
        return std::make_unique<DirStripeReader>(std::move(fd), static_cast<std::uint64_t>(st.st_size));
    }

    bool read_digests(const DumpId &id, std::uint32_t stripe, std::vector<Digest> &out, std::string &why) override {
        out.clear();
        Fd dir = dump_dir(id, false, why);
        std::string text;
        // why is set by whichever step failed: opening the dump directory or reading the file.
        if (!dir.ok() || !read_file_at(dir.get(), sums_name(stripe), text, kMaxManifest, why)) return false;
        // A length that is not a multiple of 32, such as 100 bytes, is refused rather than cut
        // short.
        if (text.size() % 32 != 0) {
            why = sums_name(stripe) + " is not a whole number of digests";
            return false;
        }
        out.resize(text.size() / 32);
        for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), text.data() + 32 * i, 32);
        return true;
    }

    bool remove_dump(const DumpId &id, std::string &why) override {
        // A dump already gone was removed by another run (two expire runs
        // at once): that is what was asked for.
        Fd server = open_dir_at(root_fd_.get(), encode_name(id.server), false, why);
        // Only a missing directory counts as success. Any other failure returns false with why
        // set.
        if (!server.ok()) return errno == ENOENT;
        Fd db = open_dir_at(server.get(), encode_name(id.database), false, why);
        if (!db.ok()) return errno == ENOENT;
        const std::string moment = moment_name(id.days, id.time);
        Fd dir = open_dir_at(db.get(), moment, false, why);
        if (!dir.ok()) return errno == ENOENT;
        {
            // Under the dump lock, any stripe with a live writer stops the removal before anything
            // is deleted.
            DirLock lock(dir.get());
            for (const std::string &name : entries(dir.get())) {
                std::uint32_t k = 0;
                // Only numbers taken from manifest names are checked for a writer.
                if (manifest_stripe(name.c_str(), k) && locked_by_writer(dir.get(), data_name(k))) {
                    why = "stripe " + std::to_string(k) + " of it is being written";
                    return false;
                }
            }
            for (const std::string &name : entries(dir.get())) {
                // Only names ours() recognises are deleted. Anything else stays, so the rmdir
                // below fails with ENOTEMPTY and says so.
                if (ours(name) && name != kLock) unlinkat(dir.get(), name.c_str(), 0);
            }
            // The lock file goes last, while this process still holds its flock.
            unlinkat(dir.get(), kLock, 0);
        }
        if (unlinkat(db.get(), moment.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            why = "cannot remove " + place_of(id) + ": " + errno_text() +
                  (errno == ENOTEMPTY ? " (it holds files quenda-mover did not write; they are kept)" : "");
            return false;
        }
        // Empty database and server directories go too; full ones stay.
        unlinkat(server.get(), encode_name(id.database).c_str(), AT_REMOVEDIR);
        unlinkat(root_fd_.get(), encode_name(id.server).c_str(), AT_REMOVEDIR);
        return true;
    }

    // For each stripe whose manifest says writing, failed, abandoned or cut-off and has no live
    // writer, this deletes the data and digests and rewrites the manifest. It returns how many
    // manifests it rewrote.
    int sweep_interrupted() override {
        int swept = 0;
        for (const DumpState &d : dumps(nullptr, nullptr)) {
            std::string why;
            Fd dir = dump_dir(d.id, false, why);
            if (!dir.ok()) continue;
            for (const StripeState &s : d.stripes) {
                // being_written was judged without the lock while listing. The check that counts
                // is the one under the lock below.
                if (!s.manifest_valid || s.being_written) continue;
                const bool writing = s.state == "writing";
                const bool ended_incomplete = s.state == "failed" || s.state == "abandoned" || s.state == "cut-off";
                if (!writing && !ended_incomplete) continue;
                // The dump lock is taken separately for each stripe and held until the end of this
                // loop body.
                DirLock lock(dir.get());
                if (locked_by_writer(dir.get(), data_name(s.stripe))) continue;
                bool had_data = unlinkat(dir.get(), data_name(s.stripe).c_str(), 0) == 0;
                unlinkat(dir.get(), sums_name(s.stripe).c_str(), 0);
                // An ended stripe whose data was already gone keeps its manifest unchanged. A
                // writing stripe is always rewritten as cut-off.
                if (!writing && !had_data) continue;
                Manifest m = without_end(s.manifest);
                if (writing) {
                    m = cut_off_manifest(s.manifest, "the mover ended before the stripe was closed (found at start-up)");
                } else {
                    // For an ended stripe, every field that without_end dropped is copied back
                    // except data, which becomes "reclaimed". The end state and reason survive.
                    for (const auto &[k, v] : s.manifest.fields())
                        if (!m.has(k) && k != "data") m.put(k, v);
                    m.put("data", "reclaimed");
                }
                // Written without fsync, with failure ignored. The stripe is counted either way.
                replace_file_at(dir.get(), manifest_name(s.stripe), m.text(), false, why);
                ++swept;
            }
        }
        return swept;
    }

private:
    // Recognises names the mover itself creates in a dump directory: the claim, the lock, stripe
    // manifests, any "stripe-" name ending in .data or .sums, and temporary files starting with
    // ".stripe-" or ".dump.claim".
    static bool ours(const std::string &name) {
        std::uint32_t k = 0;
        if (name == kClaim || name == kLock || manifest_stripe(name.c_str(), k)) return true;
        if (name.rfind("stripe-", 0) == 0 &&
            (name.size() > 5 && (name.ends_with(".data") || name.ends_with(".sums"))))
            return true;
        return name.rfind(".stripe-", 0) == 0 || name.rfind(".dump.claim", 0) == 0;  // temporary files
    }

    // A path for messages only; nothing is opened through it.
    std::string place_of(const DumpId &id) const {
        return root_ + "/" + encode_name(id.server) + "/" + encode_name(id.database) + "/" +
               moment_name(id.days, id.time);
    }

    // Opens, or with create makes, each level in turn. The first failure returns an empty Fd, with
    // why as open_dir_at left it.
    Fd dump_dir(const DumpId &id, bool create, std::string &why) {
        Fd server = open_dir_at(root_fd_.get(), encode_name(id.server), create, why);
        if (!server.ok()) return Fd();
        Fd db = open_dir_at(server.get(), encode_name(id.database), create, why);
        if (!db.ok()) return Fd();
        return open_dir_at(db.get(), moment_name(id.days, id.time), create, why);
    }

    // One dump holds a moment. Another dump with the same moment (two dumps
    // started within the same tick) is refused whole, on every one of its
    // stripes, while the first one has any stripe stored or being written.
    bool claim(int dir, const DumpId &id, const std::string &identity, std::string &why) {
        // The claim file holds exactly this one line. A byte-for-byte match means this dump
        // already holds the moment, as when its second stripe arrives.
        const std::string line = "identity=" + identity + "\n";
        if (faccessat(dir, kClaim, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
            std::string text;
            if (!read_file_at(dir, kClaim, text, 4096, why)) return false;
            if (text == line) return true;
            // A different identity: the holder's stripes are examined, and moment_still_held
            // decides whether it keeps the moment.
            DumpState held = examine_dump(dir, id);
            if (moment_still_held(held, id, why)) return false;
            // The other dump ended without any stripe stored: its records
            // go, or its stripes (another count, say) would keep this dump
            // from ever being complete.
            for (const StripeState &s : held.stripes) {
                unlinkat(dir, manifest_name(s.stripe).c_str(), 0);
                unlinkat(dir, data_name(s.stripe).c_str(), 0);
                unlinkat(dir, sums_name(s.stripe).c_str(), 0);
            }
        }
        // Written without fsync, whether the claim is new or taken over.
        return replace_file_at(dir, kClaim, line, false, why);
    }

    // Judges one stripe from its manifest and, if that says complete, from the files behind it.
    // The first failing check leaves problem set and returns, and complete is set only once all
    // checks pass.
    StripeState examine_stripe(int dir, const DumpId &id, std::uint32_t k) {
        StripeState s;
        s.stripe = k;
        std::string text, why;
        if (!read_file_at(dir, manifest_name(k), text, kMaxManifest, why)) {
            s.problem = "manifest unreadable: " + why;
            return s;
        }
        struct stat ms {};
        // The manifest's modification time is recorded if fstatat succeeds. Otherwise changed_unix
        // keeps its default.
        if (fstatat(dir, manifest_name(k).c_str(), &ms, AT_SYMLINK_NOFOLLOW) == 0) s.changed_unix = ms.st_mtime;
        if (!judge_manifest(text, id, k, s)) return s;
        // Only a "writing" stripe whose data file is flock-held counts as being written.
        s.being_written = s.state == "writing" && locked_by_writer(dir, data_name(k));
        if (s.state != "complete") return s;
        const Manifest &m = s.manifest;
        // Complete: the data must be there, exactly as long as recorded.
        Fd data(openat(dir, data_name(k).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (!data.ok() || fstat(data.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            s.problem = "stripe " + std::to_string(k) + ": its data file is missing or not a regular file";
            return s;
        }
        // Sizes must match exactly. A manifest recording 1048576 bytes with 1048000 on disk is a
        // problem.
        if (static_cast<std::uint64_t>(st.st_size) != s.bytes) {
            s.problem = "stripe " + std::to_string(k) + ": its data file holds " + std::to_string(st.st_size) +
                        " bytes, the manifest records " + std::to_string(s.bytes);
            return s;
        }
        // Only format-2 manifests record chunk digests. Their .sums file must hold 32 bytes per
        // chunk, so 10 chunks need 320 bytes. Other formats can be complete without being
        // checksummed.
        if (m.get("format") == kManifestFormat2) {
            std::uint64_t chunks = 0;
            if (!judge_seal(s, chunks)) return s;
            struct stat ss {};
            Fd sums(openat(dir, sums_name(k).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            if (!sums.ok() || fstat(sums.get(), &ss) != 0 || !S_ISREG(ss.st_mode) ||
                static_cast<std::uint64_t>(ss.st_size) != chunks * 32) {
                s.problem = "stripe " + std::to_string(k) + ": its chunk digests are missing or of the wrong size";
                return s;
            }
            s.checksummed = true;
        }
        s.complete = true;
        // Any note left by the earlier steps is cleared once every check has passed.
        s.problem.clear();
        return s;
    }

    DumpState examine_dump(int dir, const DumpId &id) {
        DumpState d;
        d.id = id;
        d.place = place_of(id);
        // A std::set gives each stripe number once, in ascending order. Data files without a
        // manifest are not looked at.
        std::set<std::uint32_t> numbers;
        for (const std::string &name : entries(dir)) {
            std::uint32_t k = 0;
            if (manifest_stripe(name.c_str(), k) && name == manifest_name(k)) numbers.insert(k);
        }
        for (std::uint32_t k : numbers) d.stripes.push_back(examine_stripe(dir, id, k));
        summarise_dump(d, numbers);
        return d;
    }

    std::string root_;
    Fd root_fd_;
};

}  // namespace

std::unique_ptr<Store> open_dir_store(const std::string &root, std::string &why) {
    std::string partial;
    // Creates each prefix of root in turn: for "/a/b" it tries "/a", then "/a/b". i > 0 skips the
    // empty prefix of an absolute path, and directories that already exist are fine.
    for (std::size_t i = 0; i <= root.size(); ++i) {
        if (i == root.size() || (root[i] == '/' && i > 0)) {
            partial = root.substr(0, i);
            if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
                why = "cannot create the store " + partial + ": " + errno_text();
                return nullptr;
            }
        }
    }
    // The root itself is the operator's choice and may be a link; below it
    // nothing is followed.
    Fd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) {
        why = "cannot open the store " + root + ": " + errno_text();
        return nullptr;
    }
    std::string real = root;
    // The resolved path is used only in messages and describe(). If realpath fails, the path as
    // given is kept.
    if (char *r = realpath(root.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    return std::make_unique<DirStore>(real, std::move(fd));
}

}  // namespace qm
