// Bodies of the stripe commands (types 200..207): the four requests we send
// (open, read, write, close) and the four responses the data mover returns.
#include <cstring>

#include "protocol/wire.h"
#include "log/trace.h"

namespace sq {
namespace {

constexpr const char *kEnc = "sybase_encode_cmd";
constexpr const char *kDec = "sybase_decode_cmd";
// Stripe, mode, count, type, options; five names; days, time; min/max I/O.
constexpr std::size_t kOpenFixed = 5 * 4 + 5 * SYB_NAME_LEN + 2 * 4 + 2 * 4 + kMessageLen;
constexpr std::size_t kHandleAndSize = 8;

// The argument string as it travels. An absent array or entry goes out as
// the empty string, so the data mover still finds one entry per stripe.
const char *stripe_arg(const syb_info_t &info, std::uint32_t i) {
    if (info.stripe_args == nullptr || info.stripe_args[i] == nullptr) return "";
    return info.stripe_args[i];
}

// Entries follow the stripe count as it travels (its low 32 bits), so the
// frame always holds as many entries as it announces.
std::uint32_t wire_stripe_count(const syb_info_t &info) { return static_cast<std::uint32_t>(info.stripe_count); }

std::size_t open_body_size(const syb_open_req &req) {
    std::size_t size = kOpenFixed;
    std::uint32_t count = wire_stripe_count(req.info);
    for (std::uint32_t i = 0; i < count && size <= HVDB_MAX_FRAME; ++i) {
        size += 4 + std::strlen(stripe_arg(req.info, i)) + 1 + 4;
    }
    return size;
}

void encode_open(wire::Writer &w, const syb_open_req &req) {
    const syb_info_t &info = req.info;
    w.u32(req.stripe);
    w.u32(static_cast<std::uint32_t>(req.mode));
    w.u32(static_cast<std::uint32_t>(info.stripe_count));
    w.u32(static_cast<std::uint32_t>(info.dump_type));
    w.u32(static_cast<std::uint32_t>(info.dump_options));
    w.raw(info.server_name, SYB_NAME_LEN);
    w.raw(info.backup_server_name, SYB_NAME_LEN);
    w.raw(info.database_name, SYB_NAME_LEN);
    w.raw(info.fourth_name, SYB_NAME_LEN);
    w.raw(info.fifth_name, SYB_NAME_LEN);
    // The names need not hold a NUL within their 30 bytes.
    sq::trace(kEnc, "stripe num: %d mode: %d type: %d, options: %d, server: %.*s, bkup server: %.*s db: %.*s",
          static_cast<int>(req.stripe), req.mode, static_cast<int>(info.dump_type),
          static_cast<int>(info.dump_options), SYB_NAME_LEN, info.server_name, SYB_NAME_LEN,
          info.backup_server_name, SYB_NAME_LEN, info.database_name);
    w.u32(static_cast<std::uint32_t>(info.dump_days));
    w.u32(static_cast<std::uint32_t>(info.dump_time));
    sq::trace(kEnc, "days: %d, time: %d", static_cast<int>(info.dump_days), static_cast<int>(info.dump_time));

    std::uint32_t count = wire_stripe_count(info);
    for (std::uint32_t i = 0; i < count && w.ok(); ++i) {
        const char *arg = stripe_arg(info, i);
        auto len = static_cast<std::uint32_t>(std::strlen(arg) + 1);
        w.u32(len);
        w.raw(arg, len);
        sq::trace(kEnc, "index: %d size: %d, string: %s", static_cast<int>(i), static_cast<int>(len), arg);
    }
    for (std::uint32_t i = 0; i < count && w.ok(); ++i) {
        w.u32(info.stripe_values != nullptr ? info.stripe_values[i] : 0);
    }
    w.u32(req.props.min_io);
    w.u32(req.props.max_io);
    w.u32(static_cast<std::uint32_t>(req.err.msglen));
    sq::trace(kEnc, "Min IO: %d MAX io: %d", static_cast<int>(req.props.min_io), static_cast<int>(req.props.max_io));
    w.raw(req.err.msgtext, SYB_MSGTEXT_LEN);
}

// Open, write and close responses: result, then the message record.
void decode_plain_resp(wire::Reader &r, hvdb_cmd &rec, const char *what) {
    if (!r.has(4 + kMessageLen + 1)) return fail_bounds(rec, kDec);
    std::uint32_t retval = r.u32();
    syb_error_t *err;
    switch (rec.type) {
    case HVDB_CMD_SYBASE_OPEN_RESP:
        rec.body.open_resp.retval = retval;
        err = &rec.body.open_resp.err;
        break;
    case HVDB_CMD_SYBASE_WRITE_RESP:
        rec.body.write_resp.retval = retval;
        err = &rec.body.write_resp.err;
        break;
    default:
        rec.body.close_resp.retval = retval;
        err = &rec.body.close_resp.err;
        break;
    }
    get_message(r, *err);
    sq::trace(kDec, " <= %s (%u, %u)", what, retval, static_cast<std::uint32_t>(err->msglen));
    expect_end_signature(r, rec, kDec);
}

}  // namespace

void put_message(wire::Writer &w, const syb_error_t &err) {
    w.u32(static_cast<std::uint32_t>(err.msglen));
    w.raw(err.msgtext, SYB_MSGTEXT_LEN);
}

// The length is kept as sent; the text is all 1024 bytes as sent.
void get_message(wire::Reader &r, syb_error_t &err) {
    err.msglen = r.u32();
    r.copy(err.msgtext, SYB_MSGTEXT_LEN);
}

void fail_bounds(hvdb_cmd &rec, const char *name) {
    sq::trace(name, "%s", kBodyExceedsFrame);
    rec = hvdb_cmd{};
}

void expect_end_signature(wire::Reader &r, hvdb_cmd &rec, const char *name) {
    if (!r.has(1)) return fail_bounds(rec, name);
    if (r.u8() != HVDB_CMD_END_SIG) {
        sq::trace(name, "%s", kMissingEndSig);
        rec.type = HVDB_CMD_NONE;
        rec.length = 0;
    }
}

std::size_t stream_body_size(const hvdb_cmd &rec) {
    switch (rec.type) {
    case HVDB_CMD_SYBASE_OPEN: return open_body_size(rec.body.open_req);
    case HVDB_CMD_SYBASE_READ:
    case HVDB_CMD_SYBASE_CLOSE: return kHandleAndSize + kMessageLen;
    case HVDB_CMD_SYBASE_WRITE: return kHandleAndSize + std::size_t{rec.body.write_req.size} + kMessageLen;
    default: return 0;
    }
}

std::int32_t encode_stream_body(wire::Writer &w, const hvdb_cmd &rec) {
    const auto &b = rec.body;
    switch (rec.type) {
    case HVDB_CMD_SYBASE_OPEN: encode_open(w, b.open_req); break;
    case HVDB_CMD_SYBASE_READ:
        w.u32(static_cast<std::uint32_t>(b.read_req.handle));
        w.u32(b.read_req.size);
        put_message(w, b.read_req.err);
        break;
    case HVDB_CMD_SYBASE_WRITE: encode_write_body(w, b.write_req); break;
    case HVDB_CMD_SYBASE_CLOSE:
        w.u32(static_cast<std::uint32_t>(b.close_req.handle));
        w.u32(static_cast<std::uint32_t>(b.close_req.close_mode));
        put_message(w, b.close_req.err);
        break;
    default: sq::trace(kEnc, "unknown command to decode"); return -1;
    }
    return 0;
}

void decode_stream_body(wire::Reader &r, hvdb_cmd &rec) {
    switch (rec.type) {
    case HVDB_CMD_SYBASE_OPEN_RESP: return decode_plain_resp(r, rec, "SYBASE_OPEN_RESP");
    case HVDB_CMD_SYBASE_READ_RESP: return decode_read_resp_body(r, rec);
    case HVDB_CMD_SYBASE_WRITE_RESP: return decode_plain_resp(r, rec, "SYBASE_WRITE_RESP");
    case HVDB_CMD_SYBASE_CLOSE_RESP: return decode_plain_resp(r, rec, "SYBASE_CLOSE_RESP");
    default:
        sq::trace(kDec, "Received unknown command for decoding...");
        rec.type = HVDB_CMD_NONE;
        rec.length = 0;
        expect_end_signature(r, rec, kDec);
        return;
    }
}

}  // namespace sq

extern "C" {

// The caller guaranteed room for the body; it is written through a cursor
// bounded by the body's exact size all the same.
SQ_EXPORT int32_t sybase_encode_cmd(unsigned char **cur, unsigned char *frame, const struct hvdb_cmd *rec) {
    (void)frame;
    sq::wire::Writer w({*cur, sq::stream_body_size(*rec)});
    int32_t result = sq::encode_stream_body(w, *rec);
    *cur += w.written();
    return result;
}

// `rec` holds the decoded header; its frame length bounds the body.
SQ_EXPORT void sybase_decode_cmd(unsigned char *body, struct hvdb_cmd *rec) {
    std::size_t bound = rec->length > sq::kFrameHeaderLen ? rec->length - sq::kFrameHeaderLen : 0;
    sq::wire::Reader r({body, bound});
    sq::decode_stream_body(r, *rec);
}

SQ_EXPORT int32_t database_encode_cmd(unsigned char **cur, unsigned char *frame, const struct hvdb_cmd *rec) {
    return sybase_encode_cmd(cur, frame, rec);
}

SQ_EXPORT void database_decode_cmd(unsigned char *body, struct hvdb_cmd *rec) { sybase_decode_cmd(body, rec); }

}  // extern "C"
