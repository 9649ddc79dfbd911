// syb_open: the parameter file, the choice between disk mode and the data
// mover, and the network open with its connection and handshake.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "api/call_helpers.h"
#include "api/options.h"
#include "api/param_file.h"
#include "common/alloc.h"
#include "common/message.h"
#include "disk/disk.h"
#include "log/trace.h"
#include "protocol/protocol.h"
#include "registry/registry.h"
#include "sybquenda/api.h"

namespace sq {
namespace {

constexpr const char *kOp = "syb_open";

// The stripe's argument string, or null when the host gave none. The
// per-stripe array is bounded by stripe_count.
char *stripe_args_of(const syb_info_t *info, int64_t stripe) {
    if (info == nullptr || info->stripe_args == nullptr) return nullptr;
    if (stripe < 0 || stripe >= info->stripe_count) return nullptr;
    return info->stripe_args[stripe];
}

void *open_disk_load(const char *after_disk, syb_error_t *msg) {
    if (*after_disk == '\0') {
        set_message(msg, "syb_open: Dump file not passed in parameter for restoring from disk");
        return nullptr;
    }
    // The character right after "-disk" is a separator, whatever it is; the
    // path runs to the first ':' (blanks included) or the end.
    const char *start = after_disk + 1;
    std::size_t len = std::strcspn(start, ":");
    std::array<char, SYB_PATH_MAX> path{};
    if (len >= path.size()) len = path.size() - 1;
    std::memcpy(path.data(), start, len);

    if (access(path.data(), F_OK) != 0) {
        set_message(msg, "syb_open: Unable to access dump file [%s]", path.data());
        return nullptr;
    }
    return open_load(path.data());
}

void *open_disk(int64_t stripe, syb_info_t *info, int32_t mode, syb_error_t *msg, const char *args,
                const char *disk) {
    diskBasedBackupRestore = 1;
    sq::disk_trace(kOp, "Entering .. Mode = [%d] Database Name %.*s , Stripe Num %d ", mode,
           static_cast<int>(sizeof info->database_name), info->database_name, static_cast<int>(stripe));
    if (mode != 0) {
        set_registry_root(args);
        return open_dump(*info, static_cast<int32_t>(stripe), msg);
    }
    return open_disk_load(disk + std::strlen("-disk"), msg);
}

// The stripe handle until it is handed to the host; freed if the open fails.
class HandleGuard {
public:
    HandleGuard() : h_(static_cast<syb_stripe_handle *>(mem_calloc(1, sizeof(syb_stripe_handle)))) {}
    ~HandleGuard() { mem_free(h_); }
    HandleGuard(const HandleGuard &) = delete;
    HandleGuard &operator=(const HandleGuard &) = delete;
    syb_stripe_handle *get() const { return h_; }
    syb_stripe_handle *release() {
        syb_stripe_handle *h = h_;
        h_ = nullptr;
        return h;
    }

private:
    syb_stripe_handle *h_;
};

void *fail_open(syb_error_t *msg, int64_t stripe, const char *trace_fmt, const char *step) {
    // trace_fmt holds the step's own trace text; both end in the stripe number.
    sq::trace(kOp, trace_fmt, static_cast<int>(stripe));
    set_message(msg, "syb_open: %s failed for stripe: %ld", step, static_cast<long>(stripe));
    return nullptr;
}

struct StripeOptions {
    std::array<char, kTextField> host{};
    std::array<char, kTextField> addr{};
    int32_t port = -1;
};

void *open_network(int64_t stripe, const syb_info_t *info, int32_t mode, syb_error_t *msg, const char *args) {
    sq::trace(kOp, "Entering...stripenum: %ld", static_cast<long>(stripe));
    HandleGuard handle;
    if (handle.get() == nullptr) {
        sq::trace(kOp, "unable to allocate handle");
        set_message(msg, "syb_open: unable to allocate handle");
        return nullptr;
    }
    sq::trace(kOp, "Args = %s... fd=[%d] handle=[%d]", args != nullptr ? args : "", handle.get()->fd,
          static_cast<int>(handle.get()->handle));

    StripeOptions opt;
    if (!read_host_name(args, opt.host))
        return fail_open(msg, stripe, "get_hostname failed for stripe: %d", "get_hostname");
    sq::trace(kOp, "hostname = %s...", opt.host.data());

    if (!read_ip_address(args, opt.addr)) {
        // Not fatal: the host name serves as the address, and the message
        // stays in the record so the open request carries it to the mover.
        set_message(msg, "syb_open: get_ipaddr failed for stripe: %ld", static_cast<long>(stripe));
        sq::trace("::main", "get_ipaddr failed. Use hostname");
        opt.addr = opt.host;
    }
    sq::trace(kOp, "HostAddr [%s]", opt.addr.data());

    opt.port = read_port(args);
    if (opt.port < 0) return fail_open(msg, stripe, "get_port failed for stripe: %d", "get_port");
    sq::trace(kOp, "port = %d...", opt.port);

    // Job id and application type are checked, not used.
    int64_t job = read_jobid(args);
    if (job < 0) return fail_open(msg, stripe, "get_jobid failed for stripe: %d", "get_jobid");
    sq::trace(kOp, "JobID = %lld...", static_cast<long long>(job));

    int32_t apptype = read_apptype(args);
    if (apptype < 0) return fail_open(msg, stripe, " get_apptype failed for stripe: %d", "get_apptype");
    sq::trace(kOp, "apptype = %u...", static_cast<unsigned>(apptype));

    // A first connection to the address proves the data mover is reachable
    // there; nothing is sent on it, so it is closed once the stripe's own
    // connection is open.
    Socket first(connect_host("hvdb_connect", opt.addr.data(), opt.port, Deadline::none()));
    if (first.get() < 0) return fail_open(msg, stripe, "hvdb_connect failed for stripe: %d", "hvdb_connect");

    Socket conn(connect_host("hvdb_dbmover_connect", opt.host.data(), opt.port, Deadline::none()));
    if (conn.get() < 0)
        return fail_open(msg, stripe, "hvdb_sybmover_connect failed for stripe: %d", "hvdb_sybmover_connect");
    sq::trace(kOp, "DBMover connection succeded, fd=%d", conn.get());
    // Each request is one send and waits for its answer: Nagle would hold a
    // frame's last small segment back until the data mover acknowledged the
    // rest, a round trip per block. The bytes on the wire are the same.
    int on = 1;
    (void)setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A link that goes dead must fail the stripe in minutes, not after the
    // system's quarter of an hour of retransmissions or never at all.
    configure_stripe_link(conn.get());
    close_socket(first.release());

    if (handshake(conn.get(), exchange_deadline()) < 0)
        return fail_open(msg, stripe, "hvdb_handshake failed for stripe: %d", "hvdb_handshake");
    sq::trace(kOp, "DBMover handshake succeded, fd=%d", conn.get());

    syb_open_req req{};
    req.stripe = static_cast<uint32_t>(stripe);
    req.mode = mode;
    std::memcpy(&req.info, info, sizeof req.info);
    req.props = g_syb_props;
    copy_message(&req.err, msg);
    syb_open_resp resp{};
    if (syb_open_exchange(conn.get(), exchange_deadline(), req, resp) < 0)
        return fail_open(msg, stripe, "hvdb_syb_open failed for stripe: %d", "hvdb_syb_open");
    sq::trace(kOp, "DBMover syb_open succeded, fd=%d", conn.get());

    syb_stripe_handle *h = handle.release();
    h->fd = conn.release();
    h->handle = static_cast<uint32_t>(resp.retval);
    take_mover_message(msg, resp.err);
    return h;
}

void *open_stripe(int64_t stripe, syb_info_t *info, int32_t mode, syb_error_t *msg) {
    // Dump files and directories made later inherit a group-writable mask.
    umask(2);

    if (stripe_args_of(info, stripe) != nullptr &&
        apply_param_file(info->stripe_args, static_cast<int32_t>(stripe)) != 0) {
        sq::trace(kOp, "readSybParamFile failed");
        return nullptr;
    }

    // Read again: the parameter file may have replaced the entry.
    const char *args = stripe_args_of(info, stripe);
    if (args != nullptr) {
        if (const char *disk = std::strstr(args, "-disk"); disk != nullptr)
            return open_disk(stripe, info, mode, msg, args, disk);
    }
    return open_network(stripe, info, mode, msg, args);
}

}  // namespace
}  // namespace sq

extern "C" SQ_EXPORT void *syb_open(int64_t stripe, struct Syb_info *info, int32_t mode, struct Error *msg) {
    return sq::open_stripe(stripe, info, mode, msg);
}
