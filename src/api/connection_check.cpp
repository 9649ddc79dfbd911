// The connection check behind the shared library's `main`.
#include "api/connection_check.h"

#include <array>
#include <cstdio>

#include "api/call_helpers.h"
#include "api/options.h"
#include "common/alloc.h"
#include "common/message.h"
#include "protocol/protocol.h"
#include "sybquenda/api.h"

namespace sq {
namespace {

// Follows "-vm " in the built argument string; nothing on this path reads it.
constexpr const char *kProbeHost = "quenda-conncheck";
constexpr long kStripe = 1;
// An operator waits for the check; 30 s is plenty for a data mover that is up.
constexpr int kCheckSeconds = 30;

int probe(const char *target) {
    std::array<char, 2048> args{};
    std::snprintf(args.data(), args.size(), "-s %s -vm %s", target != nullptr ? target : "", kProbeHost);

    // The messages syb_open would give go to a record nobody reads; the
    // traces are what tells an operator which step failed.
    syb_error_t msg{};
    auto *handle = static_cast<syb_stripe_handle *>(mem_calloc(1, sizeof(syb_stripe_handle)));
    if (handle == nullptr) {
        set_message(&msg, "syb_open: unable to allocate handle");
        return 1;
    }
    // The handle only mirrors what a stripe would hold; it is not handed
    // out, so it is freed here rather than left behind.
    struct Free {
        syb_stripe_handle *h;
        ~Free() { mem_free(h); }
    } owner{handle};

    std::array<char, 4096> host{};
    if (!read_host_name(args.data(), host)) {
        set_message(&msg, "syb_open: get_hostname failed for stripe: %ld", kStripe);
        return 1;
    }
    int32_t port = read_port(args.data());
    if (port < 0) {
        set_message(&msg, "syb_open: get_port failed for stripe: %ld", kStripe);
        return 1;
    }
    // The connect waits no longer than the check as a whole may.
    Socket conn(connect_host("hvdb_connect", host.data(), port, Deadline::at(exchange_deadline(kCheckSeconds))));
    if (conn.get() < 0) {
        set_message(&msg, "syb_open: hvdb_connect failed for stripe: %ld", kStripe);
        return 1;
    }
    if (handshake(conn.get(), exchange_deadline(kCheckSeconds)) < 0) {
        set_message(&msg, "syb_open: hvdb_handshake failed for stripe: %ld", kStripe);
        return 1;
    }
    // Left open on success: the caller's process is expected to end.
    handle->fd = conn.release();
    return 0;
}

}  // namespace

int check_connection(int argc, char **argv) {
    const char *target = (argc > 1 && argv != nullptr) ? argv[1] : nullptr;
    return probe(target);
}

}  // namespace sq
