// Checks, against a running cluster, the client behaviours a RADOS store
// builds on, through the C interface of librados:
//   - one write operation creates an object exclusively and sets its data,
//     omap keys and an xattr together; a second exclusive create is refused
//     and changes nothing;
//   - an exclusive lock held by one client is refused to a second client
//     until it is released, and a lock taken for a limited time lapses;
//   - several 4 MiB asynchronous writes in flight all land intact;
//   - an object does not grow past the cluster's object size limit.
// With --pause-osd PID it instead stops the OSD (SIGSTOP) under a client
// whose operation timeout is 3 s, checks that writes then fail with
// ETIMEDOUT in bounded time instead of hanging, and that they work again
// once the OSD continues.
// Prints one line per check and exits 1 when any failed.
#include "rados_client.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char *what, const std::string &detail = {}) {
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what, detail.empty() ? "" : ": ", detail.c_str());
    if (!ok) ++failures;
}

std::string rc_text(int rc) {
    return rc < 0 ? "rc=" + std::to_string(rc) + " (" + std::strerror(-rc) + ")" : "rc=" + std::to_string(rc);
}

// Unique per run, so that a check never meets an object from an earlier one.
std::string name(const char *base) { return std::string(base) + "." + std::to_string(getpid()); }

std::map<std::string, std::string> omap_get(rados_ioctx_t io, const std::string &oid,
                                            const std::vector<const char *> &keys, int &rc) {
    std::map<std::string, std::string> out;
    sqceph::ReadOp op;
    rados_omap_iter_t iter = nullptr;
    int prval = 0;
    rados_read_op_omap_get_vals_by_keys(op.op, keys.data(), keys.size(), &iter, &prval);
    rc = rados_read_op_operate(op.op, io, oid.c_str(), 0);
    if (rc == 0) rc = prval;
    if (rc == 0) {
        char *key = nullptr;
        char *val = nullptr;
        size_t len = 0;
        while (rados_omap_get_next(iter, &key, &val, &len) == 0 && key != nullptr) out[key] = std::string(val, len);
    }
    if (iter != nullptr) rados_omap_get_end(iter);
    return out;
}

std::string read_all(rados_ioctx_t io, const std::string &oid, size_t size, int &rc) {
    std::string buf(size + 1, '\0');  // one more: a longer object shows up
    rc = rados_read(io, oid.c_str(), buf.data(), buf.size(), 0);
    if (rc >= 0) buf.resize(static_cast<size_t>(rc));
    return buf;
}

// Exclusive create + data + omap + xattr in one operation.
void check_atomic_create(rados_ioctx_t io) {
    const std::string oid = name("sq-check.manifest");
    const std::string data = "stripe manifest body";
    const char *keys[] = {"state", "bytes"};
    const char *vals[] = {"complete", "4096"};
    const size_t lens[] = {8, 4};

    sqceph::WriteOp first;
    rados_write_op_create(first.op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
    rados_write_op_write_full(first.op, data.data(), data.size());
    rados_write_op_omap_set(first.op, keys, vals, lens, 2);
    rados_write_op_setxattr(first.op, "sq.version", "1", 1);
    int rc = rados_write_op_operate(first.op, io, oid.c_str(), nullptr, 0);
    check(rc == 0, "exclusive create with data, omap and xattr in one operation", rc_text(rc));

    sqceph::WriteOp second;
    const char *other_vals[] = {"writing", "0"};
    const size_t other_lens[] = {7, 1};
    rados_write_op_create(second.op, LIBRADOS_CREATE_EXCLUSIVE, nullptr);
    rados_write_op_write_full(second.op, "other", 5);
    rados_write_op_omap_set(second.op, keys, other_vals, other_lens, 2);
    rc = rados_write_op_operate(second.op, io, oid.c_str(), nullptr, 0);
    check(rc == -EEXIST, "a second exclusive create is refused with EEXIST", rc_text(rc));

    // Nothing of the refused operation may have landed.
    int read_rc = 0;
    const std::string back = read_all(io, oid, data.size(), read_rc);
    check(read_rc >= 0 && back == data, "the data is the first writer's", "read \"" + back + "\"");
    int omap_rc = 0;
    auto omap = omap_get(io, oid, {"state", "bytes", "absent"}, omap_rc);
    check(omap_rc == 0 && omap.size() == 2 && omap["state"] == "complete" && omap["bytes"] == "4096",
          "the omap keys are the first writer's", rc_text(omap_rc) + ", " + std::to_string(omap.size()) + " keys");
    char xattr[16] = {};
    rc = rados_getxattr(io, oid.c_str(), "sq.version", xattr, sizeof xattr);
    check(rc == 1 && xattr[0] == '1', "the xattr was set by the same operation", rc_text(rc));

    rc = rados_remove(io, oid.c_str());
    check(rc == 0, "remove", rc_text(rc));
    rc = rados_stat(io, oid.c_str(), nullptr, nullptr);
    check(rc == -ENOENT, "a removed object is gone", rc_text(rc));
}

// Two clients (two movers) contend for one stripe's lock.
void check_locks(rados_ioctx_t a, rados_ioctx_t b) {
    const std::string oid = name("sq-check.lock");
    int rc = rados_lock_exclusive(a, oid.c_str(), "stripe", "mover-a", "", nullptr, 0);
    check(rc == 0, "client A takes the exclusive lock", rc_text(rc));
    rc = rados_lock_exclusive(b, oid.c_str(), "stripe", "mover-b", "", nullptr, 0);
    check(rc == -EBUSY, "client B is refused while A holds it", rc_text(rc));
    rc = rados_lock_exclusive(a, oid.c_str(), "stripe", "mover-a", "", nullptr, 0);
    check(rc == -EEXIST, "A taking it again is told it already holds it", rc_text(rc));
    rc = rados_unlock(b, oid.c_str(), "stripe", "mover-b");
    check(rc == -ENOENT, "B cannot release A's lock", rc_text(rc));
    rc = rados_unlock(a, oid.c_str(), "stripe", "mover-a");
    check(rc == 0, "A releases it", rc_text(rc));
    rc = rados_lock_exclusive(b, oid.c_str(), "stripe", "mover-b", "", nullptr, 0);
    check(rc == 0, "then B takes it", rc_text(rc));
    rados_unlock(b, oid.c_str(), "stripe", "mover-b");

    // A lock with a duration lapses by itself: a mover that died does not
    // block the stripe for ever.
    timeval one_second{1, 0};
    rc = rados_lock_exclusive(a, oid.c_str(), "lease", "mover-a", "", &one_second, 0);
    check(rc == 0, "A takes a one-second lock", rc_text(rc));
    rc = rados_lock_exclusive(b, oid.c_str(), "lease", "mover-b", "", nullptr, 0);
    check(rc == -EBUSY, "B is refused at once", rc_text(rc));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rc = rados_lock_exclusive(b, oid.c_str(), "lease", "mover-b", "", nullptr, 0);
    } while (rc == -EBUSY && std::chrono::steady_clock::now() < give_up);
    check(rc == 0, "B takes it once A's lock has lapsed", rc_text(rc));
    rados_unlock(b, oid.c_str(), "lease", "mover-b");
    rados_remove(a, oid.c_str());
}

// Several large writes in flight, each acknowledged, then read back.
void check_aio(rados_ioctx_t io) {
    constexpr int objects = 4;
    constexpr size_t size = 4u << 20;
    std::vector<std::string> data(objects);
    std::vector<std::unique_ptr<sqceph::Completion>> done;
    for (int i = 0; i < objects; ++i) {
        data[i].resize(size);
        for (size_t j = 0; j < size; j += 8) {
            const std::uint64_t word = (static_cast<std::uint64_t>(i) << 56) ^ (j * 0x9E3779B97F4A7C15ull);
            std::memcpy(&data[i][j], &word, 8);
        }
        done.push_back(std::make_unique<sqceph::Completion>());
        const std::string oid = name("sq-check.chunk") + "." + std::to_string(i);
        const int rc = rados_aio_write_full(io, oid.c_str(), done.back()->c, data[i].data(), size);
        check(rc == 0, "4 MiB asynchronous write queued", rc_text(rc));
    }
    int acked = 0;
    for (auto &c : done) acked += c->wait() == 0 ? 1 : 0;
    check(acked == objects, "every asynchronous write acknowledged", std::to_string(acked) + " of 4");
    int intact = 0;
    for (int i = 0; i < objects; ++i) {
        const std::string oid = name("sq-check.chunk") + "." + std::to_string(i);
        int rc = 0;
        intact += read_all(io, oid, size, rc) == data[i] ? 1 : 0;
        rados_remove(io, oid.c_str());
    }
    check(intact == objects, "every object reads back as written", std::to_string(intact) + " of 4");
}

// Writing at the limit fails rather than growing the object; the limit is
// read from the cluster's configuration so the check follows it.
void check_object_size_limit(rados_t cluster, rados_ioctx_t io) {
    char value[32] = {};
    int rc = rados_conf_get(cluster, "osd_max_object_size", value, sizeof value);
    const std::uint64_t limit = rc == 0 ? std::strtoull(value, nullptr, 10) : 128ull << 20;
    const std::string oid = name("sq-check.big");
    rc = rados_write(io, oid.c_str(), "x", 1, limit);
    check(rc == -EFBIG, "a write past the object size limit is refused with EFBIG",
          rc_text(rc) + ", limit " + std::to_string(limit));
    rc = rados_write(io, oid.c_str(), "x", 1, limit - 1);
    check(rc == 0, "a write ending at the limit is taken", rc_text(rc));
    rados_remove(io, oid.c_str());
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sends SIGCONT to the paused OSD on every way out of the check.
struct PausedProcess {
    pid_t pid;
    bool paused = false;
    explicit PausedProcess(pid_t p) : pid(p) { paused = kill(pid, SIGSTOP) == 0; }
    PausedProcess(const PausedProcess &) = delete;
    PausedProcess &operator=(const PausedProcess &) = delete;
    void resume() {
        if (paused) kill(pid, SIGCONT);
        paused = false;
    }
    ~PausedProcess() { resume(); }
};

// A cluster that stops answering turns into an error within the client's
// operation timeout, for synchronous and asynchronous writes alike.
int check_paused_osd(pid_t osd) {
    sqceph::Client c;
    int rc = c.connect("3");
    check(rc == 0, "client with a 3 s operation timeout connects", rc == 0 ? c.pool() : rc_text(rc));
    if (rc != 0) return 1;
    const std::string oid = name("sq-check.paused");
    const std::string data(1 << 20, 'p');
    rc = rados_write_full(c.io(), oid.c_str(), data.data(), data.size());
    check(rc == 0, "a write before the pause", rc_text(rc));
    {
        PausedProcess paused(osd);
        check(paused.paused, "OSD paused", "pid " + std::to_string(osd));
        if (!paused.paused) return 1;
        auto t0 = std::chrono::steady_clock::now();
        rc = rados_write_full(c.io(), oid.c_str(), data.data(), data.size());
        double took = seconds_since(t0);
        check(rc == -ETIMEDOUT && took < 15, "a write to the paused OSD fails with ETIMEDOUT",
              rc_text(rc) + " after " + std::to_string(took) + " s");
        sqceph::Completion done;
        t0 = std::chrono::steady_clock::now();
        rc = rados_aio_write_full(c.io(), oid.c_str(), done.c, data.data(), data.size());
        if (rc == 0) rc = done.wait();
        took = seconds_since(t0);
        check(rc == -ETIMEDOUT && took < 15, "an asynchronous write fails the same way",
              rc_text(rc) + " after " + std::to_string(took) + " s");
        paused.resume();
    }
    // The same client works again once the OSD answers.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        rc = rados_write_full(c.io(), oid.c_str(), data.data(), data.size());
    } while (rc == -ETIMEDOUT && std::chrono::steady_clock::now() < give_up);
    check(rc == 0, "writes work again after the OSD continues", rc_text(rc));
    rados_remove(c.io(), oid.c_str());
    std::printf("%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--pause-osd") == 0)
        return check_paused_osd(static_cast<pid_t>(std::atol(argv[2])));

    sqceph::Client a;
    sqceph::Client b;
    int rc = a.connect();
    check(rc == 0, "client A connects", rc == 0 ? a.pool() : a.failed_step() + ": " + rc_text(rc));
    if (rc != 0) return 1;
    rc = b.connect();
    check(rc == 0, "client B connects", rc == 0 ? b.pool() : b.failed_step() + ": " + rc_text(rc));
    if (rc != 0) return 1;
    check(rados_get_instance_id(a.cluster()) != rados_get_instance_id(b.cluster()),
          "the two clients are distinct cluster clients");

    check_atomic_create(a.io());
    check_locks(a.io(), b.io());
    check_aio(a.io());
    check_object_size_limit(a.cluster(), a.io());

    std::printf("%d check(s) failed\n", failures);
    return failures == 0 ? 0 : 1;
}
