// The RADOS store. Two namespaces of one pool:
//
//   quenda.meta  <server>/<database>/<days>-<time>/stripe-<k>   the stripe's manifest object:
//                    omap "manifest"   the manifest text (as the directory store writes it)
//                    data              the chunk digests, 32 bytes each
//                    xattr "token"     which attempt's data objects belong to it ("-": none)
//                    xattr "object_size"
//                    lock "writer"     held (with a lease) by the connection writing it
//                <server>/<database>/<days>-<time>/claim       which dump holds the moment
//                    xattr "identity"; lock "dump" guards decisions over the whole dump
//   quenda.data  <server>/<database>/<days>-<time>/stripe-<k>/<token>/<index>
//                    the stripe's bytes, object_size bytes per object (the last one shorter)
//
// Names are the directory store's reversible encoding, which never holds a
// '/'. Data objects of one attempt carry a fresh random token, so a new
// attempt never mixes its objects with the leftovers of an older one, and a
// manifest names exactly the objects that belong to it. Every change of a
// manifest after the start is conditional on the token being the writer's
// own: a writer whose lease lapsed and whose stripe was taken over can no
// longer declare it complete.
#include "rados_store.h"

#ifndef SQ_HAVE_RADOS

namespace qm {
// Without librados the RADOS store is never offered, and open_rados_store below fails every time
// with a message that says why.
bool rados_store_available() { return false; }
std::unique_ptr<Store> open_rados_store(const RadosSettings &, bool, std::string &why) {
    why = "this quenda-mover was built without librados: the RADOS store is not available";
    return nullptr;
}
}  // namespace qm

#else

#include <rados/librados.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <tuple>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "manifest.h"
#include "names.h"
#include "store_common.h"

namespace qm {
namespace {

// Manifest and claim objects go to kMetaNs and stripe bytes to kDataNs. Each I/O context of a
// Connection is bound to one of the two when it connects.
constexpr const char *kMetaNs = "quenda.meta";
constexpr const char *kDataNs = "quenda.data";
// Lock names on meta objects. kWriterLock is taken on a stripe's manifest object, with the
// writer's token or a random cookie as its cookie. kDumpLock is taken on the dump's claim object.
constexpr const char *kWriterLock = "writer";
constexpr const char *kDumpLock = "dump";
// Value of the "token" xattr once a stripe's data objects were removed; remove_data treats it like
// an empty token and touches nothing.
constexpr const char *kNoData = "-";
// Lease of the dump lock in seconds. DumpLock also waits this long plus five seconds for another
// holder before it gives up.
constexpr int kDumpLockSeconds = 30;
// Leftover objects of an attempt that did not record how far it got are
// removed until this many indexes in a row are missing (at most that many
// writes were in flight).
constexpr unsigned kMaxInflight = 16;

// librados returns negated errno values; either sign is accepted and turned into strerror text.
std::string rados_error(int rc) { return std::strerror(rc < 0 ? -rc : rc); }

// Sixteen random bytes rendered by hex(), used both as a data-object token and as a lock cookie.
// EINTR retries, and short reads keep filling the rest.
std::string random_token() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        ssize_t r = getrandom(b + got, sizeof b - got, 0);
        if (r > 0) got += static_cast<std::size_t>(r);
        else if (errno != EINTR) break;
    }
    return hex({b, sizeof b});
}

// Common prefix of every object of one dump: encoded server, encoded database and moment name
// joined by '/'. Encoded names hold no '/', so parse_oid can split the prefix back at the first
// three slashes.
std::string dump_prefix(const DumpId &id) {
    return encode_name(id.server) + "/" + encode_name(id.database) + "/" + moment_name(id.days, id.time);
}
std::string stripe_oid(const DumpId &id, std::uint32_t k) { return dump_prefix(id) + "/stripe-" + std::to_string(k); }
std::string claim_oid(const DumpId &id) { return dump_prefix(id) + "/claim"; }
// Data object name: the stripe's manifest name, then the attempt's token, then the decimal index
// from 0. The token segment keeps the objects of different attempts apart.
std::string data_oid(const DumpId &id, std::uint32_t k, const std::string &token, std::uint64_t index) {
    return stripe_oid(id, k) + "/" + token + "/" + std::to_string(index);
}

// One connection to the cluster and an I/O context per namespace.
class Connection {
public:
    explicit Connection(const RadosSettings &s) : s_(s) {}
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() { close(); }

    // Returns at once when this process already made the connection. A handle made by a parent
    // before fork is dropped without shutdown, and a new connection is made.
    bool ensure(std::string &why) {
        if (cluster_ != nullptr && owner_ == getpid()) return true;
        // Inherited through fork: the client library's threads stayed in
        // the parent, so its state here cannot be used or even shut down.
        cluster_ = nullptr;
        meta_ = data_ = nullptr;
        return connect(why);
    }

    // Does nothing when there is no connection or when another process owns it (after fork). Both
    // I/O contexts are destroyed before the cluster handle is shut down.
    void close() {
        if (cluster_ == nullptr || owner_ != getpid()) return;
        if (meta_ != nullptr) rados_ioctx_destroy(meta_);
        if (data_ != nullptr) rados_ioctx_destroy(data_);
        rados_shutdown(cluster_);
        cluster_ = nullptr;
        meta_ = data_ = nullptr;
    }

    rados_ioctx_t meta() const { return meta_; }
    rados_ioctx_t data() const { return data_; }
    const RadosSettings &settings() const { return s_; }
    // Prefix of every place name in messages: "rados:" followed by the pool.
    std::string where() const { return "rados:" + s_.pool; }

    // The message for a failed operation: a timeout says so in words the
    // DBA can act on.
    std::string failure(const std::string &what, int rc) const {
        // rc is a negative errno value from librados. -ETIMEDOUT names the configured timeout, and
        // full-pool or quota errors name the pool.
        if (rc == -ETIMEDOUT)
            return what + ": the Ceph cluster did not answer within " + std::to_string(s_.timeout_s) +
                   " s (pool " + s_.pool + ")";
        if (rc == -ENOSPC || rc == -EDQUOT) return what + ": the pool " + s_.pool + " is full (" + rados_error(rc) + ")";
        return what + ": " + rados_error(rc);
    }

private:
    bool connect(std::string &why) {
        // With no cluster name, the client id is used, or the library's default when the id is
        // empty. With a name, rados_create2 takes it as the full entity name in the "ceph"
        // cluster.
        int rc = s_.name.empty() ? rados_create(&cluster_, s_.id.empty() ? nullptr : s_.id.c_str())
                                 : rados_create2(&cluster_, "ceph", s_.name.c_str(), 0);
        if (rc < 0) {
            cluster_ = nullptr;
            why = "cannot create a Ceph client: " + rados_error(rc);
            return false;
        }
        // Recorded before any further step, so that close() inside fail below really shuts this
        // handle down.
        owner_ = getpid();
        const std::string t = std::to_string(s_.timeout_s);
        // Fills why, releases everything made so far and yields false, so each later step can
        // simply return through it.
        auto fail = [&](const std::string &step, int code) {
            why = "Ceph client, " + step + ": " + rados_error(code);
            close();
            return false;
        };
        // No path: the file CEPH_CONF names, then the usual places.
        if ((rc = rados_conf_read_file(cluster_, s_.conf.empty() ? nullptr : s_.conf.c_str())) < 0)
            return fail("reading " + (s_.conf.empty() ? std::string("the configuration (CEPH_CONF)") : s_.conf), rc);
        // CEPH_ARGS is read after the configuration file, so its settings override the file's. The
        // keyring and timeouts set next override both.
        if ((rc = rados_conf_parse_env(cluster_, nullptr)) < 0) return fail("CEPH_ARGS", rc);
        if (!s_.keyring.empty() && (rc = rados_conf_set(cluster_, "keyring", s_.keyring.c_str())) < 0)
            return fail("keyring", rc);
        // The same timeout in seconds applies to mount, monitor and OSD operations, which is why
        // failure() can name a single figure for -ETIMEDOUT.
        for (const char *opt : {"client_mount_timeout", "rados_mon_op_timeout", "rados_osd_op_timeout"})
            if ((rc = rados_conf_set(cluster_, opt, t.c_str())) < 0) return fail(opt, rc);
        if ((rc = rados_connect(cluster_)) < 0)
            return fail(rc == -ETIMEDOUT ? "connecting (no answer within " + t + " s)" : std::string("connecting"), rc);
        // Two I/O contexts on the one pool. Right after they open, one is bound to the meta
        // namespace and the other to the data namespace, so callers never switch namespaces.
        if ((rc = rados_ioctx_create(cluster_, s_.pool.c_str(), &meta_)) < 0)
            return fail("opening the pool " + s_.pool, rc);
        if ((rc = rados_ioctx_create(cluster_, s_.pool.c_str(), &data_)) < 0)
            return fail("opening the pool " + s_.pool, rc);
        rados_ioctx_set_namespace(meta_, kMetaNs);
        rados_ioctx_set_namespace(data_, kDataNs);
        return true;
    }

    RadosSettings s_;
    rados_t cluster_ = nullptr;
    rados_ioctx_t meta_ = nullptr;
    rados_ioctx_t data_ = nullptr;
    // Process that made cluster_. ensure and close compare it with getpid to recognise a handle
    // inherited through fork.
    pid_t owner_ = 0;
};

// Owns a librados compound write operation. Steps are added to op, run together by
// rados_write_op_operate, and the operation is released on scope exit.
struct WriteOp {
    rados_write_op_t op = rados_create_write_op();
    WriteOp() = default;
    WriteOp(const WriteOp &) = delete;
    WriteOp &operator=(const WriteOp &) = delete;
    ~WriteOp() { rados_release_write_op(op); }
};

// Owns a compound read operation in the same way. read_meta uses one to fetch stat, omap and
// xattrs in a single request.
struct ReadOp {
    rados_read_op_t op = rados_create_read_op();
    ReadOp() = default;
    ReadOp(const ReadOp &) = delete;
    ReadOp &operator=(const ReadOp &) = delete;
    ~ReadOp() { rados_release_read_op(op); }
};

class Completion {
public:
    // No callbacks are given, so results are collected only by waiting on the completion.
    Completion() { rados_aio_create_completion2(nullptr, nullptr, &c_); }
    Completion(const Completion &) = delete;
    Completion &operator=(const Completion &) = delete;
    ~Completion() {
        if (c_ != nullptr) {
            rados_aio_wait_for_complete(c_);  // the library may still write into our buffer
            rados_aio_release(c_);
        }
    }
    // wait() blocks until the operation ends and returns its result: a negative errno, or for a
    // read the number of bytes read.
    rados_completion_t get() const { return c_; }
    int wait() {
        rados_aio_wait_for_complete(c_);
        return rados_aio_get_return_value(c_);
    }

private:
    rados_completion_t c_ = nullptr;
};

// A whole-seconds timeval, used for lock leases.
struct TimeVal {
    timeval tv;
    explicit TimeVal(int s) : tv{s, 0} {}
};

// Stores the text under the single omap key "manifest", whose length of 8 bytes is given
// explicitly, on the object the operation targets.
void set_manifest(rados_write_op_t op, const std::string &text) {
    const char *key = "manifest";
    const char *val = text.data();
    std::size_t klen = 8, vlen = text.size();
    rados_write_op_omap_set2(op, &key, &val, &klen, &vlen, 1);
}

// A manifest object as read back.
struct MetaObject {
    // Stays false, with every other field at its default, when the object is absent. has_manifest
    // separately marks an object that lacks the omap key.
    bool exists = false;
    bool has_manifest = false;
    std::string manifest;
    std::string token;
    // Zero when the xattr is missing or is not decimal.
    std::uint64_t object_size = 0;
    std::uint64_t size = 0;  // of its data: the digests
    time_t mtime = 0;
};

// Stat, the "manifest" omap key and all xattrs come back from one compound read. An absent object
// returns 0 with out.exists false. Any other failure returns the negative errno and leaves out
// only partly filled.
int read_meta(rados_ioctx_t io, const std::string &oid, MetaObject &out) {
    ReadOp r;
    const char *key = "manifest";
    std::size_t klen = 8;
    rados_omap_iter_t omap = nullptr;
    rados_xattrs_iter_t xattrs = nullptr;
    int omap_rv = 0, x_rv = 0, st_rv = 0;
    rados_read_op_stat(r.op, &out.size, &out.mtime, &st_rv);
    rados_read_op_omap_get_vals_by_keys2(r.op, &key, 1, &klen, &omap, &omap_rv);
    rados_read_op_getxattrs(r.op, &xattrs, &x_rv);
    int rc = rados_read_op_operate(r.op, io, oid.c_str(), 0);
    // The iterators exist once the operation was built, whatever its result.
    struct EndIterators {
        rados_omap_iter_t &omap;
        rados_xattrs_iter_t &xattrs;
        ~EndIterators() {
            if (omap != nullptr) rados_omap_get_end(omap);
            if (xattrs != nullptr) rados_getxattrs_end(xattrs);
        }
    } end{omap, xattrs};
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    out.exists = true;
    if (omap != nullptr) {
        char *k = nullptr, *v = nullptr;
        std::size_t kl = 0, vl = 0;
        // Only the "manifest" key is looked for among the returned pairs; any other key is
        // ignored.
        while (rados_omap_get_next2(omap, &k, &v, &kl, &vl) == 0 && k != nullptr) {
            if (std::string_view(k, kl) == "manifest") {
                out.has_manifest = true;
                out.manifest.assign(v, vl);
            }
        }
    }
    if (xattrs != nullptr) {
        const char *n = nullptr, *v = nullptr;
        std::size_t len = 0;
        // Only the "token" and "object_size" xattrs are taken; all others are skipped.
        while (rados_getxattrs_next(xattrs, &n, &v, &len) == 0 && n != nullptr) {
            std::string value(v, len);
            if (std::strcmp(n, "token") == 0) out.token = value;
            if (std::strcmp(n, "object_size") == 0) out.object_size = parse_decimal(value).value_or(0);
        }
    }
    return 0;
}

// Whether a live (unexpired) holder has the named lock of `oid`.
bool lock_held(rados_ioctx_t io, const std::string &oid, const char *lock) {
    int exclusive = 0;
    char tag[256], clients[4096], cookies[4096], addrs[4096];
    std::size_t tl = sizeof tag, cl = sizeof clients, kl = sizeof cookies, al = sizeof addrs;
    // A positive count means lockers were listed. -ERANGE means the list did not fit the buffers,
    // which needs lockers to exist, so both count as held. Any other result, including an absent
    // object, counts as not held.
    ssize_t n = rados_list_lockers(io, oid.c_str(), lock, &exclusive, tag, &tl, clients, &cl, cookies, &kl, addrs, &al);
    return n > 0 || n == -ERANGE;
}

// Removes the data objects of one attempt: `count` known ones, or (count
// unknown) every index until kMaxInflight in a row are missing. Removals
// are in flight together, so a cluster that stopped answering costs one
// timeout, not one per object. False when some could not be removed.
bool remove_data(rados_ioctx_t io, const DumpId &id, std::uint32_t k, const std::string &token,
                 std::optional<std::uint64_t> count) {
    // An empty token means none was recorded or the object was absent. kNoData means the objects
    // were already removed. Neither names any objects.
    if (token.empty() || token == kNoData) return true;
    bool ok = true;
    std::uint64_t index = 0, missing_run = 0;
    // Up to 64 removals are sent before any of them is waited for.
    constexpr std::size_t kBatch = 64;
    while (true) {
        std::vector<std::unique_ptr<Completion>> batch;
        std::vector<int> results;
        // With a known count the loop stops at it. For example, count 100 gives batches 0–63 and
        // 64–99, then an empty batch that returns. A removal that cannot even be sent still
        // advances the index.
        for (std::size_t i = 0; i < kBatch; ++i, ++index) {
            if (count && index >= *count) break;
            auto c = std::make_unique<Completion>();
            if (rados_aio_remove(io, data_oid(id, k, token, index).c_str(), c->get()) < 0) {
                ok = false;
                continue;
            }
            batch.push_back(std::move(c));
        }
        if (batch.empty()) return ok;
        for (auto &c : batch) {
            int rc = c->wait();
            // Missing objects lengthen the run, and any other result resets it, so a gap shorter
            // than kMaxInflight is crossed.
            if (rc == -ENOENT) {
                ++missing_run;
            } else {
                missing_run = 0;
                if (rc < 0) ok = false;
            }
            if (rc == -ETIMEDOUT) return false;  // do not wait out every other one too
        }
        // With an unknown count the run is checked only after a whole batch. A batch of 64 missing
        // objects always ends the loop, since 64 exceeds kMaxInflight.
        if (!count && missing_run >= kMaxInflight) return ok;
    }
}

// A lock taken for a decision over a whole dump; a holder that dies frees
// it after its lease. Waits for another holder (bounded).
class DumpLock {
public:
    // Each lock gets a fresh cookie, so two DumpLocks in one process are different holders.
    DumpLock(Connection &c, const DumpId &id, const char *desc) : c_(c), oid_(claim_oid(id)), cookie_(random_token()) {
        TimeVal lease(kDumpLockSeconds);
        // A dead holder frees the lock at the latest when its 30 s lease lapses, so waiting 35 s
        // outlasts it. After that, rc_ keeps -EBUSY.
        const double give_up = monotonic_seconds() + kDumpLockSeconds + 5;
        while (true) {
            rc_ = rados_lock_exclusive(c_.meta(), oid_.c_str(), kDumpLock, cookie_.c_str(), desc, &lease.tv, 0);
            // Any result other than -EBUSY ends the loop at once, whether success or error.
            if (rc_ != -EBUSY || monotonic_seconds() > give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~DumpLock() {
        // Only a lock actually taken is released; if this never runs, the lease ends the lock
        // anyway.
        if (rc_ == 0) rados_unlock(c_.meta(), oid_.c_str(), kDumpLock, cookie_.c_str());
    }
    DumpLock(const DumpLock &) = delete;
    DumpLock &operator=(const DumpLock &) = delete;
    bool ok() const { return rc_ == 0; }
    int rc() const { return rc_; }

private:
    Connection &c_;
    std::string oid_;
    std::string cookie_;
    int rc_ = 0;
};

class RadosStripeWriter final : public StripeWriter {
public:
    // object_size_ is object_mib MiB; for example, 4 gives 4 << 20 = 4194304 bytes. base_ is built
    // from the request once, at construction, and every later manifest is derived from it through
    // ended_manifest.
    RadosStripeWriter(Connection &c, const OpenRequest &req, const std::string &peer, std::string token)
        : c_(c), id_{req.server, req.database, req.days, req.time}, stripe_(req.stripe), oid_(stripe_oid(id_, stripe_)),
          token_(std::move(token)), object_size_(std::size_t{c.settings().object_mib} << 20),
          base_(build_manifest(req, peer, local_time(::time(nullptr)))), started_(monotonic_seconds()),
          renewed_(started_) {
        // One buffer slot per write in flight, between 1 and kMaxInflight. This bound is what lets
        // remove_data stop after kMaxInflight missing indexes in a row.
        slots_.resize(std::clamp(c.settings().inflight, 1u, kMaxInflight));
    }

    ~RadosStripeWriter() override {
        // Close mode -1 marks an end reached without a CLOSE request.
        if (open_) abandon("cut-off", "the connection ended before the stripe was closed", -1);
    }

    // Under the dump lock and with the stripe's writer lock held.
    bool start(std::string &why) {
        // In one operation: creates the manifest object, or reuses an existing one (the exclusive
        // argument is 0), empties its digest data, and records the new token, the object size and
        // a "writing" manifest.
        WriteOp w;
        rados_write_op_create(w.op, 0, nullptr);
        rados_write_op_write_full(w.op, "", 0);
        rados_write_op_setxattr(w.op, "token", token_.data(), token_.size());
        const std::string os = std::to_string(object_size_);
        rados_write_op_setxattr(w.op, "object_size", os.data(), os.size());
        set_manifest(w.op, ended_manifest(base_, "writing", "", -1, nullptr, 0, 0, 0).text());
        int rc = rados_write_op_operate(w.op, c_.meta(), oid_.c_str(), nullptr, 0);
        if (rc < 0) {
            why = c_.failure("cannot record the new stripe " + place(), rc);
            return false;
        }
        // From here the destructor abandons the stripe unless commit succeeds.
        open_ = true;
        return true;
    }

    bool append(std::span<const unsigned char> block, std::string &why) override {
        if (!open_ || failed_) {
            why = "the stripe is not open for writing";
            return false;
        }
        // The writer lock is renewed once a third of the lease has passed since the last renewal;
        // with lease_s 60, that is the first append after 20 s. A failed renewal only marks the
        // writer failed, and abandon happens later.
        if (monotonic_seconds() - renewed_ > c_.settings().lease_s / 3.0 && !renew(why)) return fail(why);
        while (!block.empty()) {
            Slot &s = slots_[current_];
            // Buffers are sized to a full object on first use and then kept for reuse.
            if (s.buf.size() < object_size_) s.buf.resize(object_size_);
            // A block may span objects. With 4 MiB objects, 3 MiB already buffered and a 2 MiB
            // block, 1 MiB fills this slot and is sent, and the other 1 MiB starts the next slot.
            std::size_t take = std::min(block.size(), object_size_ - s.len);
            std::memcpy(s.buf.data() + s.len, block.data(), take);
            s.len += take;
            block = block.subspan(take);
            if (s.len == object_size_ && !submit(why)) return fail(why);
        }
        // Counts append calls, not data objects.
        ++writes_;
        return true;
    }

    bool commit(const StripeSeal &seal, std::string &why) override {
        if (!open_ || failed_) {
            why = "the stripe failed earlier";
            return false;
        }
        // The last, shorter object is sent only here. When the stripe's size is a multiple of
        // object_size_, append already sent it and this slot is empty.
        if (slots_[current_].len > 0 && !submit(why)) return fail_and_abandon(why);
        // Every data object acknowledged by the cluster before the
        // manifest may say complete.
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (!settle(slots_[i], why)) return fail_and_abandon(why);
        std::string sums;
        sums.reserve(seal.chunks.size() * 32);
        // The digests become the manifest object's data, 32 bytes each in chunk order;
        // examine_stripe later checks that size against the chunk count.
        for (const auto &d : seal.chunks) sums.append(reinterpret_cast<const char *>(d.data()), d.size());
        WriteOp w;
        // The whole operation applies only while the token xattr still equals ours. Otherwise
        // librados fails it with -ECANCELED and nothing is written.
        rados_write_op_cmpxattr(w.op, "token", LIBRADOS_CMPXATTR_OP_EQ, token_.data(), token_.size());
        rados_write_op_write_full(w.op, sums.data(), sums.size());
        set_manifest(w.op, ended_manifest(base_, "complete", "", 0, &seal, bytes_, writes_,
                                          monotonic_seconds() - started_)
                               .text());
        int rc = rados_write_op_operate(w.op, c_.meta(), oid_.c_str(), nullptr, 0);
        // Marks the cluster unreachable, so abandon below does not wait on it again.
        if (rc == -ETIMEDOUT) unreachable_ = true;
        if (rc < 0) {
            why = rc == -ECANCELED ? "the stripe " + place() + " was taken over by another mover while it was idle"
                                   : c_.failure("cannot record the stripe " + place() + " as complete", rc);
            return fail_and_abandon(why);
        }
        // Cleared before unlocking, so the destructor no longer abandons. The lock's cookie is the
        // token.
        open_ = false;
        rados_unlock(c_.meta(), oid_.c_str(), kWriterLock, token_.c_str());
        return true;
    }

    // Acts only once per writer. open_ is cleared first, so a second call, such as the
    // destructor's after fail_and_abandon, returns at once.
    void abandon(const char *state, const std::string &reason, int close_mode) override {
        if (!open_) return;
        open_ = false;
        failed_ = true;
        bool timed_out = unreachable_;
        // Every write still in flight is waited for before its buffer can go away. A timeout seen
        // here also stops any further requests.
        for (Slot &s : slots_) {
            if (s.c && s.c->wait() == -ETIMEDOUT) timed_out = true;
            s.c.reset();
        }
        // A cluster that does not answer is not asked again object by
        // object: the manifest stays "writing" and the sweep at a mover's
        // start (or expire) reclaims the data once it answers.
        bool reclaimed = !timed_out && remove_data(c_.data(), id_, stripe_, token_, next_index_);
        WriteOp w;
        // Both manifest updates below apply only while the token is ours, so a stripe taken over
        // by another writer keeps its manifest.
        rados_write_op_cmpxattr(w.op, "token", LIBRADOS_CMPXATTR_OP_EQ, token_.data(), token_.size());
        // Data removed: the digests are emptied, the token becomes kNoData, and the manifest
        // records state and reason. The operation's result is not checked.
        if (reclaimed) {
            rados_write_op_write_full(w.op, "", 0);
            rados_write_op_setxattr(w.op, "token", kNoData, 1);
            set_manifest(w.op, ended_manifest(base_, state, reason, close_mode, nullptr, bytes_, writes_,
                                              monotonic_seconds() - started_)
                                   .text());
            rados_write_op_operate(w.op, c_.meta(), oid_.c_str(), nullptr, 0);
        } else if (!timed_out) {
            Manifest m = ended_manifest(base_, state, reason, close_mode, nullptr, bytes_, writes_,
                                        monotonic_seconds() - started_);
            // Data still there: say so, so the sweep removes it.
            Manifest kept;
            // The manifest is copied without its "data" field. The token xattr stays as it is, so
            // the data objects remain named by it.
            for (const auto &[k, v] : m.fields())
                if (k != "data") kept.put(k, v);
            set_manifest(w.op, kept.text());
            rados_write_op_operate(w.op, c_.meta(), oid_.c_str(), nullptr, 0);
        }
        // With a timed-out cluster the writer lock is left to lapse with its lease.
        if (!timed_out) rados_unlock(c_.meta(), oid_.c_str(), kWriterLock, token_.c_str());
    }

    bool is_open() const override { return open_; }
    bool failed() const override { return failed_; }
    std::uint64_t bytes() const override { return bytes_; }
    std::string place() const override { return c_.where() + "/" + oid_; }

private:
    struct Slot {
        std::vector<unsigned char> buf;
        std::size_t len = 0;
        std::unique_ptr<Completion> c;
        std::uint64_t index = 0;
    };

    // The reason is ignored and only the flag is set. open_ stays as it was, so a later abandon
    // (at the latest the destructor's) still cleans up.
    bool fail(const std::string &) {
        failed_ = true;
        return false;
    }
    bool fail_and_abandon(const std::string &why) {
        failed_ = true;
        // Close mode 0, set apart from the destructor's -1.
        abandon("failed", why, 0);
        return false;
    }

    bool renew(std::string &why) {
        TimeVal lease(c_.settings().lease_s);
        // LIBRADOS_LOCK_FLAG_MAY_RENEW lets the holder of this cookie extend its lease. A lock now
        // held under another cookie gives -EBUSY.
        int rc = rados_lock_exclusive(c_.meta(), oid_.c_str(), kWriterLock, token_.c_str(), "writing", &lease.tv,
                                      LIBRADOS_LOCK_FLAG_MAY_RENEW);
        if (rc == -ETIMEDOUT) unreachable_ = true;
        if (rc < 0) {
            why = rc == -EBUSY ? "the stripe " + place() + " was taken over by another mover while it was idle"
                               : c_.failure("cannot renew the lease on " + place(), rc);
            return false;
        }
        // The lease may have lapsed and the stripe been taken, written and
        // released by another writer (or swept) meanwhile: then the token
        // is no longer ours, and nothing more of ours may go into it.
        char buf[64];
        // The token is 32 hex characters, so 64 bytes hold it; rc is the length of the value.
        rc = rados_getxattr(c_.meta(), oid_.c_str(), "token", buf, sizeof buf);
        if (rc < 0) {
            why = c_.failure("cannot check the lease on " + place(), rc);
            return false;
        }
        if (std::string_view(buf, static_cast<std::size_t>(rc)) != token_) {
            // The lock just renewed is given back, since the stripe is no longer this writer's to
            // hold.
            rados_unlock(c_.meta(), oid_.c_str(), kWriterLock, token_.c_str());
            why = "the stripe " + place() + " was taken over by another mover while it was idle";
            return false;
        }
        renewed_ = monotonic_seconds();
        return true;
    }

    // Waits for a slot's write, if any, and checks it.
    bool settle(Slot &s, std::string &why) {
        // A slot with no write in flight has nothing to settle.
        if (!s.c) return true;
        int rc = s.c->wait();
        s.c.reset();
        if (rc == -ETIMEDOUT) unreachable_ = true;
        if (rc < 0) {
            why = c_.failure("writing data object " + std::to_string(s.index) + " of " + place() + " after " +
                                 std::to_string(bytes_acked_) + " bytes",
                             rc);
            return false;
        }
        // Only after a successful acknowledgement is the slot's length counted and cleared for
        // reuse.
        bytes_acked_ += s.len;
        s.len = 0;
        return true;
    }

    // Sends the current slot and moves on to the next, waiting for that
    // one's earlier write first.
    bool submit(std::string &why) {
        Slot &s = slots_[current_];
        // Indexes follow send order, so data object n holds the stripe's bytes from n *
        // object_size_ on.
        s.index = next_index_++;
        s.c = std::make_unique<Completion>();
        const std::string oid = data_oid(id_, stripe_, token_, s.index);
        int rc = rados_aio_write_full(c_.data(), oid.c_str(), s.c->get(), reinterpret_cast<const char *>(s.buf.data()),
                                      s.len);
        if (rc < 0) {
            s.c.reset();
            why = c_.failure("cannot send data object " + std::to_string(s.index) + " of " + place(), rc);
            return false;
        }
        bytes_ += s.len;
        // Slots are used round robin. The next slot's earlier write must finish before its buffer
        // is refilled, so at most slots_.size() writes are in flight.
        current_ = (current_ + 1) % slots_.size();
        return settle(slots_[current_], why);
    }

    Connection &c_;
    DumpId id_;
    std::uint32_t stripe_;
    std::string oid_;
    std::string token_;
    std::size_t object_size_;
    Manifest base_;
    double started_;
    double renewed_;
    std::vector<Slot> slots_;
    std::size_t current_ = 0;
    std::uint64_t next_index_ = 0;
    bool open_ = false;
    bool failed_ = false;
    bool unreachable_ = false;       // an operation timed out: the cluster is not asked again
    std::uint64_t bytes_ = 0;        // taken from the connection (buffered or sent)
    std::uint64_t bytes_acked_ = 0;  // acknowledged by the cluster
    std::uint64_t writes_ = 0;
};

// Reads whole data objects, several ahead of the one being served, so a
// sequential load keeps the cluster busy.
class RadosStripeReader final : public StripeReader {
public:
    // size is the stripe's recorded byte count and object_size the one recorded at writing. depth_
    // is the read-ahead, clamped like the writer's slots.
    RadosStripeReader(Connection &c, DumpId id, std::uint32_t k, std::string token, std::uint64_t object_size,
                      std::uint64_t size)
        : c_(c), id_(std::move(id)), k_(k), token_(std::move(token)), object_size_(object_size), size_(size),
          depth_(std::clamp(c.settings().inflight, 1u, kMaxInflight)) {}

    std::uint64_t size() const override { return size_; }

    bool read_at(std::uint64_t offset, std::span<unsigned char> dest, std::string &why) override {
        // The second test catches offset + size wrapping past 64 bits.
        if (offset + dest.size() > size_ || offset + dest.size() < offset) {
            why = "read past the end of the stripe";
            return false;
        }
        while (!dest.empty()) {
            // For example, with 4 MiB objects, offset 5 MiB gives index 1, and at is 1 MiB within
            // that object.
            const std::uint64_t index = offset / object_size_;
            Piece *p = fetch(index, why);
            if (p == nullptr) return false;
            const std::size_t at = static_cast<std::size_t>(offset - index * object_size_);
            // The last object may be shorter, so take is bounded by the piece's own length.
            const std::size_t take = std::min(dest.size(), p->buf.size() - at);
            std::memcpy(dest.data(), p->buf.data() + at, take);
            dest = dest.subspan(take);
            offset += take;
        }
        return true;
    }

private:
    struct Piece {
        std::uint64_t index = 0;
        std::vector<unsigned char> buf;
        std::unique_ptr<Completion> c;  // set while the read is in flight
    };

    // Ceiling of size over object size: 10 MiB in 4 MiB objects gives 3.
    std::uint64_t objects() const { return (size_ + object_size_ - 1) / object_size_; }
    std::size_t length_of(std::uint64_t index) const {
        // The last object gets the remainder: with 10 MiB in 4 MiB objects, index 2 is 2 MiB long.
        return static_cast<std::size_t>(std::min<std::uint64_t>(object_size_, size_ - index * object_size_));
    }

    void request(std::uint64_t index) {
        auto p = std::make_unique<Piece>();
        p->index = index;
        p->buf.resize(length_of(index));
        p->c = std::make_unique<Completion>();
        const std::string oid = data_oid(id_, k_, token_, index);
        // On a failed send the piece still joins the window, but with no completion and an empty
        // buffer.
        if (rados_aio_read(c_.data(), oid.c_str(), p->c->get(), reinterpret_cast<char *>(p->buf.data()),
                           p->buf.size(), 0) < 0)
            p->c.reset(), p->buf.clear();  // seen as short when waited for
        window_.push_back(std::move(p));
    }

    Piece *fetch(std::uint64_t index, std::string &why) {
        while (!window_.empty() && window_.front()->index != index) window_.pop_front();
        if (window_.empty()) request(index);
        while (window_.size() < depth_ && window_.back()->index + 1 < objects()) request(window_.back()->index + 1);
        Piece &p = *window_.front();
        if (p.c) {
            int rc = p.c->wait();
            p.c.reset();
            // A successful read must return exactly the expected length; fewer bytes mean the
            // object is shorter than recorded.
            if (rc < 0 || static_cast<std::size_t>(rc) != p.buf.size()) {
                why = rc == -ENOENT ? "data object " + std::to_string(index) + " of the stripe is missing"
                      : rc < 0      ? c_.failure("reading data object " + std::to_string(index), rc)
                                    : std::string("the stripe's data is shorter than recorded (object ") +
                                     std::to_string(index) + ")";
                // The whole window is dropped so that a later call starts fresh. The Completion
                // destructors wait for its outstanding reads.
                window_.clear();
                return nullptr;
            }
        } else if (p.buf.size() != length_of(index)) {
            why = "data object " + std::to_string(index) + " could not be read";
            window_.clear();
            return nullptr;
        }
        return &p;
    }

    Connection &c_;
    DumpId id_;
    std::uint32_t k_;
    std::string token_;
    std::uint64_t object_size_;
    std::uint64_t size_;
    unsigned depth_;
    std::deque<std::unique_ptr<Piece>> window_;
};

class RadosStore final : public Store {
public:
    explicit RadosStore(const RadosSettings &s) : c_(s) {}

    // Reconnects in a forked child, and otherwise returns at once when connected.
    bool connect(std::string &why) override { return c_.ensure(why); }
    void disconnect() override { c_.close(); }
    std::string describe() const override { return c_.where(); }
    std::string listing_error() const override { return listing_error_; }

    std::unique_ptr<StripeWriter> create_stripe(const OpenRequest &req, const std::string &peer,
                                                std::string &why) override {
        // The stripe number is checked against the request before anything touches the cluster.
        if (!stripe_in_range(req, "dump", why)) return nullptr;
        if (!c_.ensure(why)) return nullptr;
        const DumpId id{req.server, req.database, req.days, req.time};
        const std::string place = c_.where() + "/" + stripe_oid(id, req.stripe);
        // Held until create_stripe returns, so the claim and the writer's start do not interleave
        // with other opens or removals of the same dump.
        DumpLock lock(c_, id, "opening a stripe");
        if (!lock.ok()) {
            why = c_.failure("cannot lock the dump of " + place, lock.rc());
            return nullptr;
        }
        // Fails when another dump identity still holds this moment.
        if (!claim(id, dump_identity(req, peer), why)) return nullptr;

        const std::string token = random_token();
        const std::string oid = stripe_oid(id, req.stripe);
        TimeVal lease(c_.settings().lease_s);
        // The token is also the lock cookie, so renew, commit and abandon use it to renew or
        // unlock. There is no waiting: a stripe locked by anyone else is refused at once.
        int rc = rados_lock_exclusive(c_.meta(), oid.c_str(), kWriterLock, token.c_str(), "writing", &lease.tv, 0);
        if (rc == -EBUSY) {
            why = place + " is being written by another connection";
            return nullptr;
        }
        if (rc < 0) {
            why = c_.failure("cannot lock " + place, rc);
            return nullptr;
        }
        auto unlock = [&] { rados_unlock(c_.meta(), oid.c_str(), kWriterLock, token.c_str()); };
        MetaObject old;
        if ((rc = read_meta(c_.meta(), oid, old)) < 0) {
            why = c_.failure("cannot read " + place, rc);
            unlock();
            return nullptr;
        }
        Manifest m;
        std::string err;
        // Only a manifest that parses and says complete "yes" protects the stripe. Any other
        // manifest, whether writing, failed or unparsable, is overwritten.
        if (old.has_manifest && m.parse(old.manifest, err) && m.get("complete") == "yes") {
            why = place + " is already stored complete; not overwriting it";
            unlock();
            return nullptr;
        }
        // The leftovers of an attempt that ended (or of a writer that died).
        remove_data(c_.data(), id, req.stripe, old.token, std::nullopt);
        auto w = std::make_unique<RadosStripeWriter>(c_, req, peer, token);
        if (!w->start(why)) {
            unlock();
            return nullptr;
        }
        // The returned writer keeps holding the writer lock until commit or abandon.
        return w;
    }

    std::vector<DumpState> dumps(const std::string *server, const std::string *database) override {
        std::vector<DumpState> out;
        listing_error_.clear();
        if (!c_.ensure(listing_error_)) return out;
        // Key: server, database, days, time. Value: the stripe numbers seen. A dump seen only
        // through its claim object gets an empty set.
        std::map<std::tuple<std::string, std::string, std::uint32_t, std::uint32_t>, std::set<std::uint32_t>> found;
        rados_list_ctx_t ctx = nullptr;
        if (int rc = rados_nobjects_list_open(c_.meta(), &ctx); rc < 0) {
            listing_error_ = c_.failure("cannot list " + c_.where(), rc);
            return out;
        }
        const char *entry = nullptr;
        int rc = 0;
        // Every object in the meta namespace is listed; names that parse as neither stripe nor
        // claim objects are skipped.
        while ((rc = rados_nobjects_list_next(ctx, &entry, nullptr, nullptr)) == 0) {
            DumpId id;
            std::uint32_t k = 0;
            bool is_claim = false;
            if (!parse_oid(entry, id, k, is_claim)) continue;
            if ((server != nullptr && id.server != *server) || (database != nullptr && id.database != *database))
                continue;
            auto &stripes = found[{id.server, id.database, id.days, id.time}];
            if (!is_claim) stripes.insert(k);
        }
        rados_nobjects_list_close(ctx);
        // -ENOENT from list_next marks the end. Any other result means the listing broke off, and
        // nothing is returned.
        if (rc != -ENOENT) {  // the end of the listing
            listing_error_ = c_.failure("cannot list " + c_.where(), rc);
            return {};
        }
        for (const auto &[key, numbers] : found) {
            DumpId id{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key)};
            if (numbers.empty()) continue;  // a claim alone: nothing of that dump is kept
            out.push_back(examine_dump(id, numbers));
        }
        return out;
    }

    std::unique_ptr<StripeReader> open_stripe(const DumpId &id, std::uint32_t stripe, std::string &why) override {
        if (!c_.ensure(why)) return nullptr;
        MetaObject meta;
        const std::string oid = stripe_oid(id, stripe);
        int rc = read_meta(c_.meta(), oid, meta);
        Manifest m;
        std::string err;
        // A failed read, an absent object, a missing manifest key and an unparsable manifest are
        // all refused.
        if (rc < 0 || !meta.exists || !meta.has_manifest || !m.parse(meta.manifest, err)) {
            why = rc < 0 ? c_.failure("cannot read " + c_.where() + "/" + oid, rc)
                         : "cannot open " + c_.where() + "/" + oid + ": no valid manifest";
            return nullptr;
        }
        auto bytes = m.number("bytes");
        // A stripe of zero bytes needs no data objects. A larger one needs an object size and a
        // token other than kNoData.
        if (!bytes || (*bytes > 0 && (meta.object_size == 0 || meta.token.empty() || meta.token == kNoData))) {
            why = c_.where() + "/" + oid + " records no data objects";
            return nullptr;
        }
        // The object size is raised to at least 1 so the reader never divides by zero; it can only
        // be 0 here when bytes is 0.
        return std::make_unique<RadosStripeReader>(c_, id, stripe, meta.token, std::max<std::uint64_t>(meta.object_size, 1),
                                                   *bytes);
    }

    bool read_digests(const DumpId &id, std::uint32_t stripe, std::vector<Digest> &out, std::string &why) override {
        out.clear();
        if (!c_.ensure(why)) return false;
        const std::string oid = stripe_oid(id, stripe);
        std::uint64_t size = 0;
        time_t mtime = 0;
        int rc = rados_stat(c_.meta(), oid.c_str(), &size, &mtime);
        if (rc < 0) {
            why = c_.failure("cannot read the digests of " + oid, rc);
            return false;
        }
        // Each digest is 32 bytes, so 96 bytes give 3 digests; any remainder is refused.
        if (size % 32 != 0) {
            why = "the digests of " + oid + " are not a whole number of digests";
            return false;
        }
        std::string text(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            // Reads at most 64 MiB at a time from offset got. A read of 0 bytes before the stat
            // size ends the loop as short.
            rc = rados_read(c_.meta(), oid.c_str(), text.data() + got, std::min<std::uint64_t>(size - got, 64u << 20), got);
            if (rc <= 0) {
                why = rc < 0 ? c_.failure("cannot read the digests of " + oid, rc)
                             : "the digests of " + oid + " are shorter than their object";
                return false;
            }
            got += static_cast<std::size_t>(rc);
        }
        out.resize(size / 32);
        for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), text.data() + 32 * i, 32);
        return true;
    }

    bool remove_dump(const DumpId &id, std::string &why) override {
        if (!c_.ensure(why)) return false;
        // Two removals of one dump at once (two expire runs): the second
        // waits for the dump lock and then finds nothing left to remove.
        DumpLock lock(c_, id, "removing the dump");
        if (!lock.ok()) {
            why = c_.failure("cannot lock " + c_.where() + "/" + dump_prefix(id), lock.rc());
            return false;
        }
        // Writer locks taken so far, with their cookies, so that a failure part way through
        // releases all of them.
        std::vector<std::pair<std::uint32_t, std::string>> held;  // stripe, cookie
        auto release = [&] {
            for (const auto &[k, cookie] : held)
                rados_unlock(c_.meta(), stripe_oid(id, k).c_str(), kWriterLock, cookie.c_str());
        };
        // The listing resets listing_error_ and sets it on failure, so it is checked right after.
        std::set<std::uint32_t> numbers = stripe_numbers(id);
        if (!listing_error_.empty()) {
            why = listing_error_;
            return false;
        }
        // Every stripe is locked before any is removed, so one stripe being written refuses the
        // whole removal with nothing removed.
        for (std::uint32_t k : numbers) {
            const std::string cookie = random_token();
            TimeVal lease(c_.settings().lease_s);
            int rc = rados_lock_exclusive(c_.meta(), stripe_oid(id, k).c_str(), kWriterLock, cookie.c_str(),
                                          "removing", &lease.tv, 0);
            if (rc < 0) {
                release();
                why = rc == -EBUSY ? "stripe " + std::to_string(k) + " of it is being written"
                                   : c_.failure("cannot lock stripe " + std::to_string(k), rc);
                return false;
            }
            held.emplace_back(k, cookie);
        }
        for (std::uint32_t k : numbers) {
            MetaObject meta;
            const std::string oid = stripe_oid(id, k);
            int rc = read_meta(c_.meta(), oid, meta);
            if (rc < 0) {
                release();
                why = c_.failure("cannot read " + oid, rc);
                return false;
            }
            // Data goes first, then the manifest object, so a failure leaves a manifest naming
            // whatever data is still there.
            if (!remove_data(c_.data(), id, k, meta.token, std::nullopt)) {
                release();
                why = "some data objects of stripe " + std::to_string(k) + " could not be removed";
                return false;
            }
            // Removing the object drops its lock with it.
            rc = rados_remove(c_.meta(), oid.c_str());
            if (rc < 0 && rc != -ENOENT) {
                release();
                why = c_.failure("cannot remove " + oid, rc);
                return false;
            }
        }
        // The claim goes last; its result is not checked.
        rados_remove(c_.meta(), claim_oid(id).c_str());
        return true;
    }

    // Returns how many stripes had their manifests rewritten.
    int sweep_interrupted() override {
        int swept = 0;
        for (const DumpState &d : dumps(nullptr, nullptr)) {
            for (const StripeState &s : d.stripes) {
                // Skips stripes whose manifest did not parse, whose writer still holds its lock,
                // or which are complete.
                if (!s.manifest_valid || s.being_written || s.state == "complete") continue;
                const std::string oid = stripe_oid(d.id, s.stripe);
                const std::string cookie = random_token();
                TimeVal lease(c_.settings().lease_s);
                // Any other holder, such as a writer that just took the stripe, means the stripe
                // is skipped this time.
                if (rados_lock_exclusive(c_.meta(), oid.c_str(), kWriterLock, cookie.c_str(), "sweeping", &lease.tv,
                                         0) < 0)
                    continue;
                MetaObject meta;
                Manifest m;
                std::string err;
                // The manifest is read again under the lock, since it may have changed after the
                // listing.
                if (read_meta(c_.meta(), oid, meta) == 0 && meta.has_manifest && m.parse(meta.manifest, err)) {
                    const bool writing = m.get("state") == "writing";
                    const bool has_data = !meta.token.empty() && meta.token != kNoData;
                    // Two cases: a manifest still "writing", or an ended, incomplete one whose
                    // token still names data. The manifest is rewritten only when all of its data
                    // objects were removed.
                    if ((writing || (m.get("complete") == "no" && has_data)) &&
                        remove_data(c_.data(), d.id, s.stripe, meta.token, std::nullopt)) {
                        Manifest next = writing ? cut_off_manifest(m, "the mover ended before the stripe was closed "
                                                                      "(found at start-up)")
                                                : m;
                        // An ended manifest gains "data" "reclaimed" unless it already has a
                        // "data" field.
                        if (!writing && !next.has("data")) next.put("data", "reclaimed");
                        WriteOp w;
                        rados_write_op_write_full(w.op, "", 0);
                        rados_write_op_setxattr(w.op, "token", kNoData, 1);
                        set_manifest(w.op, next.text());
                        if (rados_write_op_operate(w.op, c_.meta(), oid.c_str(), nullptr, 0) == 0) ++swept;
                    }
                }
                // The lock is given back whether or not anything was swept.
                rados_unlock(c_.meta(), oid.c_str(), kWriterLock, cookie.c_str());
            }
        }
        return swept;
    }

private:
    // "<server>/<database>/<days>-<time>/stripe-<k>" or ".../claim"
    static bool parse_oid(const char *oid, DumpId &id, std::uint32_t &k, bool &is_claim) {
        // Splits at the first three slashes; the remainder, such as "stripe-2" or "claim", is the
        // last part.
        std::string_view n(oid);
        std::string_view parts[4];
        for (int i = 0; i < 3; ++i) {
            auto slash = n.find('/');
            if (slash == std::string_view::npos) return false;
            parts[i] = n.substr(0, slash);
            n = n.substr(slash + 1);
        }
        parts[3] = n;
        if (!decode_name(parts[0], id.server) || !decode_name(parts[1], id.database)) return false;
        auto dash = parts[2].find('-');
        if (dash == std::string_view::npos) return false;
        auto d = parse_decimal(parts[2].substr(0, dash));
        auto t = parse_decimal(parts[2].substr(dash + 1));
        // For example, "45000-1234" gives days 45000 and time 1234. Values above 32 bits are
        // refused.
        if (!d || !t || *d > UINT32_MAX || *t > UINT32_MAX) return false;
        id.days = static_cast<std::uint32_t>(*d);
        id.time = static_cast<std::uint32_t>(*t);
        if (parts[3] == "claim") {
            is_claim = true;
            return true;
        }
        // What follows "stripe-" must be decimal; for example, "stripe-12" gives 12.
        if (parts[3].substr(0, 7) != "stripe-") return false;
        auto v = parse_decimal(parts[3].substr(7));
        if (!v || *v > UINT32_MAX) return false;
        k = static_cast<std::uint32_t>(*v);
        return true;
    }

    // Lists this server's and database's dumps and keeps the stripes of the one equal to id. On a
    // listing failure the set is empty and listing_error_ says why.
    std::set<std::uint32_t> stripe_numbers(const DumpId &id) {
        std::set<std::uint32_t> out;
        for (const DumpState &d : dumps(&id.server, &id.database))
            if (d.id == id)
                for (const StripeState &s : d.stripes) out.insert(s.stripe);
        return out;
    }

    // Called under the dump lock. The claim object's "identity" xattr names which dump holds the
    // moment, and a matching identity passes at once.
    bool claim(const DumpId &id, const std::string &identity, std::string &why) {
        const std::string oid = claim_oid(id);
        char buf[128];
        int rc = rados_getxattr(c_.meta(), oid.c_str(), "identity", buf, sizeof buf);
        if (rc >= 0 && std::string_view(buf, static_cast<std::size_t>(rc)) == identity) return true;
        if (rc >= 0) {
            std::set<std::uint32_t> numbers = stripe_numbers(id);
            if (!listing_error_.empty()) {
                why = listing_error_;
                return false;
            }
            DumpState held = examine_dump(id, numbers);
            // moment_still_held judges, from the examined stripes, whether the other dump still
            // holds this moment, and fills why when it does.
            if (moment_still_held(held, id, why)) return false;
            // The other dump ended without any stripe stored: its records go.
            for (const StripeState &s : held.stripes) {
                MetaObject meta;
                if (read_meta(c_.meta(), stripe_oid(id, s.stripe), meta) == 0)
                    remove_data(c_.data(), id, s.stripe, meta.token, std::nullopt);
                // Each stripe object of the other dump is removed after its data, whatever the
                // data removal returned.
                rados_remove(c_.meta(), stripe_oid(id, s.stripe).c_str());
            }
        } else if (rc != -ENODATA && rc != -ENOENT) {
            why = c_.failure("cannot read the claim of " + dump_prefix(id), rc);
            return false;
        }
        // Written over any older identity.
        rc = rados_setxattr(c_.meta(), oid.c_str(), "identity", identity.data(), identity.size());
        if (rc < 0) {
            why = c_.failure("cannot claim " + dump_prefix(id), rc);
            return false;
        }
        return true;
    }

    // Builds one stripe's state for listings. problem holds the first reason the stripe is not
    // complete and is cleared only when every check passes.
    StripeState examine_stripe(const DumpId &id, std::uint32_t k) {
        StripeState s;
        s.stripe = k;
        const std::string oid = stripe_oid(id, k);
        MetaObject meta;
        int rc = read_meta(c_.meta(), oid, meta);
        if (rc < 0 || !meta.exists || !meta.has_manifest) {
            s.problem = rc < 0 ? "manifest unreadable: " + rados_error(rc) : "manifest unreadable: it has none";
            return s;
        }
        s.changed_unix = meta.mtime;
        if (!judge_manifest(meta.manifest, id, k, s)) return s;
        // A "writing" stripe with no holder of its writer lock is not counted as being written, so
        // the sweep may reclaim it.
        s.being_written = s.state == "writing" && lock_held(c_.meta(), oid, kWriterLock);
        if (s.state != "complete") return s;
        const bool has_data = !meta.token.empty() && meta.token != kNoData && meta.object_size > 0;
        if (s.bytes > 0) {
            // The last data object, exactly as long as the size recorded
            // says it must be; verify reads all the others.
            if (!has_data) {
                s.problem = "stripe " + std::to_string(k) + ": its manifest names no data objects";
                return s;
            }
            // For example, 10 MiB in 4 MiB objects gives last = (10485760 - 1) / 4194304 = 2 and
            // want = 10485760 - 2 * 4194304 = 2097152.
            const std::uint64_t last = (s.bytes - 1) / meta.object_size;
            const std::uint64_t want = s.bytes - last * meta.object_size;
            std::uint64_t size = 0;
            time_t mtime = 0;
            rc = rados_stat(c_.data(), data_oid(id, k, meta.token, last).c_str(), &size, &mtime);
            if (rc < 0 || size != want) {
                s.problem = "stripe " + std::to_string(k) + ": its last data object is " +
                            (rc < 0 ? "missing (" + rados_error(rc) + ")"
                                    : "of " + std::to_string(size) + " bytes, not " + std::to_string(want));
                return s;
            }
        }
        // Format-2 manifests carry chunk digests, and the meta object's data must be exactly 32
        // bytes per chunk the seal records.
        if (s.manifest.get("format") == kManifestFormat2) {
            std::uint64_t chunks = 0;
            if (!judge_seal(s, chunks)) return s;
            if (meta.size != chunks * 32) {
                s.problem = "stripe " + std::to_string(k) + ": its chunk digests are missing or of the wrong size";
                return s;
            }
            s.checksummed = true;
        }
        s.complete = true;
        s.problem.clear();
        return s;
    }

    // Examines each stripe in ascending number, then summarise_dump judges the dump against the
    // set of numbers found.
    DumpState examine_dump(const DumpId &id, const std::set<std::uint32_t> &numbers) {
        DumpState d;
        d.id = id;
        d.place = c_.where() + "/" + dump_prefix(id);
        for (std::uint32_t k : numbers) d.stripes.push_back(examine_stripe(id, k));
        summarise_dump(d, numbers);
        return d;
    }

    Connection c_;
    std::string listing_error_;
};

}  // namespace

bool rados_store_available() { return true; }

// Settings are checked before any cluster contact. With connect_now false, the first operation
// connects.
std::unique_ptr<Store> open_rados_store(const RadosSettings &settings, bool connect_now, std::string &why) {
    if (settings.pool.empty()) {
        why = "the RADOS store needs a pool: rados:POOL";
        return nullptr;
    }
    // The object size is in MiB, 1 to 64; each writer slot buffers one whole object.
    if (settings.object_mib < 1 || settings.object_mib > 64) {
        why = "the RADOS data object size must be 1 to 64 MiB";
        return nullptr;
    }
    auto store = std::make_unique<RadosStore>(settings);
    if (connect_now && !store->connect(why)) return nullptr;
    return store;
}

}  // namespace qm

#endif
