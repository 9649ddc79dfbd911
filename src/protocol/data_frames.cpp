// The two commands that carry stripe data, SYBASE_WRITE and
// SYBASE_READ_RESP, in pieces: a transport can send the host's bytes, or
// receive them, where they lie, around a small fixed head and tail. The
// frame codec builds the whole frames from the same pieces.
#include "protocol/wire.h"
#include "log/trace.h"

namespace sq {
namespace {

constexpr const char *kDec = "sybase_decode_cmd";

// Everything after the data: message record and end signature.
void finish_read_resp(wire::Reader &tail, hvdb_cmd &rec, std::uint32_t retval, std::uint32_t size,
                      const unsigned char *data) {
    syb_read_resp &resp = rec.body.read_resp;
    resp.retval = retval;
    resp.size = size;
    // The record's member is writable for the host's sake; the decoder itself
    // never writes through it.
    resp.data = const_cast<unsigned char *>(data);
    get_message(tail, resp.err);
    sq::trace(kDec, " <= SYBASE_READ_RESP (%u, %u %u)", retval, size, static_cast<std::uint32_t>(resp.err.msglen));
    expect_end_signature(tail, rec, kDec);
}

}  // namespace

void encode_write_body(wire::Writer &w, const syb_write_req &req) {
    w.u32(static_cast<std::uint32_t>(req.handle));
    w.u32(req.size);
    w.raw(req.data, req.size);
    put_message(w, req.err);
}

std::int32_t encode_write_head(std::span<unsigned char, kWriteHeadLen> out, const syb_write_req &req) {
    std::size_t length = kWriteOverhead + std::size_t{req.size};
    if (length > HVDB_MAX_FRAME) {
        sq::trace("encode_cmd", "=> Command exceeds the frame limit of %u bytes", HVDB_MAX_FRAME);
        return -1;
    }
    wire::Writer w(out);
    w.u8(HVDB_CMD_BEGIN_SIG);
    w.u32(static_cast<std::uint32_t>(length));
    w.u16(HVDB_CMD_SYBASE_WRITE);
    w.u32(static_cast<std::uint32_t>(req.handle));
    w.u32(req.size);
    return static_cast<std::int32_t>(length);
}

void encode_write_tail(std::span<unsigned char, kWriteTailLen> out, const syb_error_t &err) {
    wire::Writer w(out);
    put_message(w, err);
    w.u8(HVDB_CMD_END_SIG);
}

void decode_read_resp_body(wire::Reader &r, hvdb_cmd &rec) {
    if (!r.has(8)) return fail_bounds(rec, kDec);
    std::uint32_t retval = r.u32();
    std::uint32_t size = r.u32();
    // Check data, message and end signature at once, so that nothing is
    // filled in from a frame that turns out too short.
    if (!r.has(std::size_t{size} + kReadRespTailLen)) return fail_bounds(rec, kDec);
    const unsigned char *data = r.take(size);
    finish_read_resp(r, rec, retval, size, data);
}

ReadRespHead peek_read_resp_head(std::span<const unsigned char, kReadRespHeadLen> head) {
    wire::Reader r(head);
    ReadRespHead h{};
    bool begins = r.u8() == HVDB_CMD_BEGIN_SIG;
    h.length = r.u32();
    bool is_read_resp = static_cast<std::int16_t>(r.u16()) == HVDB_CMD_SYBASE_READ_RESP;
    h.retval = r.u32();
    h.size = r.u32();
    h.ok = begins && is_read_resp && kReadRespOverhead + std::size_t{h.size} <= h.length;
    return h;
}

hvdb_cmd decode_read_resp(std::span<const unsigned char, kReadRespHeadLen> head, unsigned char *data,
                          std::span<const unsigned char, kReadRespTailLen> tail) {
    ReadRespHead h = peek_read_resp_head(head);
    hvdb_cmd rec{};
    if (!h.ok) {
        sq::trace(kDec, "ERROR: Failed to decode incoming command: not a SYBASE_READ_RESP that fits its frame.");
        return rec;
    }
    rec.type = HVDB_CMD_SYBASE_READ_RESP;
    rec.length = h.length;
    wire::Reader r(tail);
    finish_read_resp(r, rec, h.retval, h.size, data);
    return rec;
}

}  // namespace sq
