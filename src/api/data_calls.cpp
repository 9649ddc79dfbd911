// The per-stripe data calls: each is one exchange with the data mover, or
// the disk path once the process has seen a "-disk" stripe.
#include <cstring>

#include "api/call_helpers.h"
#include "common/message.h"
#include "disk/disk.h"
#include "log/trace.h"
#include "protocol/protocol.h"
#include "sybquenda/api.h"

namespace sq {
namespace {

// A handle closed by a successful syb_close keeps fd -1; I/O on it (or a
// length the wire cannot carry) fails like a failed exchange instead of
// reaching a socket that may since belong to someone else.
bool usable(const syb_stripe_handle &h, const void *buf, int64_t len) {
    return h.fd >= 0 && len >= 0 && len <= UINT32_MAX && (buf != nullptr || len == 0);
}

int64_t write_stripe(syb_stripe_handle *h, const void *buf, int64_t len, syb_error_t *msg) {
    if (h == nullptr) {
        sq::trace("syb_write", "NULL handle specified");
        set_message(msg, "syb_write: NULL handle specified");
        return -1;
    }
    syb_write_req req{};
    req.handle = h->handle;
    req.size = static_cast<uint32_t>(len);
    req.data = static_cast<const unsigned char *>(buf);
    copy_message(&req.err, msg);
    syb_write_resp resp{};
    if (!usable(*h, buf, len) || syb_write_exchange(h->fd, exchange_deadline(), req, resp) < 0) {
        sq::trace("syb_write", "hvdb_syb_write failed ");
        set_message(msg, "syb_write: hvdb_syb_write failed ");
        return -1;
    }
    take_mover_message(msg, resp.err);
    return resp.retval;
}

int64_t read_stripe(syb_stripe_handle *h, void *buf, int64_t len, syb_error_t *msg) {
    if (h == nullptr) {
        sq::trace("syb_read", "NULL handle specified");
        set_message(msg, "syb_read: NULL handle specified");
        return -1;
    }
    syb_read_req req{};
    req.handle = h->handle;
    req.size = static_cast<uint32_t>(len);
    copy_message(&req.err, msg);
    syb_read_resp resp{};
    auto *out = static_cast<unsigned char *>(buf);
    std::uint32_t delivered = 0;
    // The block is received straight into the host's buffer.
    if (!usable(*h, buf, len) ||
        syb_read_into(h->fd, exchange_deadline(), req, resp,
                      std::span<unsigned char>(out, static_cast<std::size_t>(len)), delivered) < 0) {
        sq::trace("syb_read", "hvdb_syb_read failed  size=[%d] ", static_cast<int>(len));
        set_message(msg, "syb_read: hvdb_syb_read failed ");
        return -1;
    }
    take_mover_message(msg, resp.err);
    // A response shorter than the request leaves the rest of the host's
    // buffer zeroed, never filled from beyond the response's data.
    if (out != nullptr) std::memset(out + delivered, 0, static_cast<std::size_t>(len) - delivered);
    return resp.retval;
}

int64_t close_stripe(syb_stripe_handle *h, int32_t close_mode, syb_error_t *msg) {
    if (h == nullptr) {
        sq::trace("syb_close", "NULL handle specified");
        set_message(msg, "syb_close: NULL handle specified");
        return -1;
    }
    syb_close_req req{};
    req.handle = h->handle;
    req.close_mode = close_mode;
    copy_message(&req.err, msg);
    syb_close_resp resp{};
    const int limit = close_mode != 0 ? link_limits().abort_close_seconds : kExchangeSeconds;
    if (!usable(*h, nullptr, 0) || syb_close_exchange(h->fd, exchange_deadline(limit), req, resp) < 0) {
        // The socket stays open and the handle keeps its values.
        sq::trace("syb_close", "hvdb_syb_close failed ");
        set_message(msg, "syb_close: hvdb_syb_close failed ");
        return -1;
    }
    close_socket(h->fd);
    take_mover_message(msg, resp.err);
    h->fd = -1;
    h->handle = 0;
    return resp.retval;
}

}  // namespace
}  // namespace sq

extern "C" {

SQ_EXPORT int64_t syb_write(void *h, const void *buf, int64_t len, struct Error *msg) {
    if (diskBasedBackupRestore == 1) return sq::write_dump(buf, len, msg);
    return sq::write_stripe(static_cast<syb_stripe_handle *>(h), buf, len, msg);
}

SQ_EXPORT int64_t syb_read(void *h, void *buf, int64_t len, struct Error *msg) {
    if (diskBasedBackupRestore != 0) return sq::read_load(buf, len, msg);
    return sq::read_stripe(static_cast<syb_stripe_handle *>(h), buf, len, msg);
}

SQ_EXPORT int64_t syb_close(void *h, int32_t close_mode, struct Error *msg, void * /*extra*/) {
    if (diskBasedBackupRestore != 0) return sq::close_disk_stripe(close_mode, msg);
    int64_t result = sq::close_stripe(static_cast<syb_stripe_handle *>(h), close_mode, msg);
    // The transfer buffer goes with every network close, whatever its outcome.
    sq::release_transfer_buffer();
    return result;
}

}  // extern "C"
