// A connected librados client for the cluster named by the environment
// (CEPH_CONF, SQ_CEPH_ID, SQ_CEPH_POOL), as the throw-away test cluster's
// `env` command sets it up. Shared by the cluster check and the RADOS
// benchmark program.
#pragma once

#include <rados/librados.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sqceph {

inline const char *env_or(const char *name, const char *fallback) {
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// One client session and one I/O context on the pool. Every operation is
// bounded: a cluster that stops answering turns into -ETIMEDOUT, not a hang.
class Client {
public:
    Client() = default;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() {
        if (io_ != nullptr) rados_ioctx_destroy(io_);
        if (cluster_ != nullptr) rados_shutdown(cluster_);
    }

    // Returns 0 or a negative errno; `what` names the step that failed.
    int connect(const char *op_timeout_s = "30") {
        const char *id = env_or("SQ_CEPH_ID", "admin");
        int rc = rados_create(&cluster_, id);
        if (rc < 0) return fail("rados_create", rc);
        // NULL: the file CEPH_CONF names, else the usual places.
        if ((rc = rados_conf_read_file(cluster_, nullptr)) < 0) return fail("reading the configuration", rc);
        if ((rc = rados_conf_parse_env(cluster_, nullptr)) < 0) return fail("CEPH_ARGS", rc);
        if (const char *keyring = std::getenv("SQ_CEPH_KEYRING"); keyring != nullptr && *keyring != '\0')
            if ((rc = rados_conf_set(cluster_, "keyring", keyring)) < 0) return fail("keyring", rc);
        for (const char *opt : {"client_mount_timeout", "rados_mon_op_timeout", "rados_osd_op_timeout"})
            if ((rc = rados_conf_set(cluster_, opt, op_timeout_s)) < 0) return fail(opt, rc);
        if ((rc = rados_connect(cluster_)) < 0) return fail("rados_connect", rc);
        pool_ = env_or("SQ_CEPH_POOL", "sq-test");
        if ((rc = rados_ioctx_create(cluster_, pool_.c_str(), &io_)) < 0) return fail("opening the pool", rc);
        return 0;
    }

    rados_t cluster() const { return cluster_; }
    rados_ioctx_t io() const { return io_; }
    const std::string &pool() const { return pool_; }
    const std::string &failed_step() const { return step_; }

private:
    int fail(const char *step, int rc) {
        step_ = step;
        return rc;
    }

    rados_t cluster_ = nullptr;
    rados_ioctx_t io_ = nullptr;
    std::string pool_;
    std::string step_;
};

// Owners for the operation objects of the C interface.
struct WriteOp {
    rados_write_op_t op = rados_create_write_op();
    WriteOp() = default;
    WriteOp(const WriteOp &) = delete;
    WriteOp &operator=(const WriteOp &) = delete;
    ~WriteOp() { rados_release_write_op(op); }
};

struct ReadOp {
    rados_read_op_t op = rados_create_read_op();
    ReadOp() = default;
    ReadOp(const ReadOp &) = delete;
    ReadOp &operator=(const ReadOp &) = delete;
    ~ReadOp() { rados_release_read_op(op); }
};

struct Completion {
    rados_completion_t c = nullptr;
    Completion() { rados_aio_create_completion2(nullptr, nullptr, &c); }
    Completion(const Completion &) = delete;
    Completion &operator=(const Completion &) = delete;
    ~Completion() {
        if (c != nullptr) rados_aio_release(c);
    }
    int wait() {
        rados_aio_wait_for_complete(c);
        return rados_aio_get_return_value(c);
    }
};

}  // namespace sqceph
