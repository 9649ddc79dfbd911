// The library's own entries into the frame codec. The exported encode_cmd /
// decode_cmd trust the caller for room and data; these take the bounds
// explicitly, and the transport and stream operations use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/frame_io.h"
#include "protocol/frame_layout.h"
#include "sybquenda/protocol.h"

namespace sq {

// The exact length of the frame encode_cmd would produce for `rec`, so that
// a caller can size its buffer first. 0 for a type that cannot be encoded.
// A frame above HVDB_MAX_FRAME is reported as some length above that limit
// (the count stops early rather than walking a huge stripe list); such a
// command is never encoded.
std::size_t encoded_frame_size(const hvdb_cmd &rec);

// Encodes `rec` into `out`, writing nothing past it. Returns the frame length,
// or -1 (traced) for a type that cannot be encoded, a frame above
// HVDB_MAX_FRAME or a buffer smaller than encoded_frame_size(rec).
std::int32_t encode_frame(std::span<unsigned char> out, const hvdb_cmd &rec);

// Decodes one frame. Nothing outside `frame` is read; the frame's own length
// field narrows the bound further when it is shorter than the span. A body
// that does not fit gives a type-0 record. Pointers in the result (a read
// response's data) point into `frame`.
hvdb_cmd decode_frame(std::span<const unsigned char> frame);

// Decodes a frame as the receive path holds it: whole, as far as its length
// field announces (and always the five header bytes), so that length bounds
// every read.
hvdb_cmd decode_received(const unsigned char *frame);

// Stream command bodies (types 200..207), shared by the frame codec and the
// exported stream codec.
std::size_t stream_body_size(const hvdb_cmd &rec);  // 0: not a request this side sends
std::int32_t encode_stream_body(wire::Writer &w, const hvdb_cmd &rec);
void decode_stream_body(wire::Reader &r, hvdb_cmd &rec);

// Zero-copy data path. A SYBASE_WRITE frame is head + the host's data +
// tail (protocol/frame_layout.h), so a transport can send the three pieces
// with one sendmsg without copying the data; the bytes equal those
// encode_cmd writes.

// Fills the head for `req` (its size decides the frame length). Returns the
// whole frame's length, or -1 (traced) when it would exceed HVDB_MAX_FRAME.
std::int32_t encode_write_head(std::span<unsigned char, kWriteHeadLen> out, const syb_write_req &req);
void encode_write_tail(std::span<unsigned char, kWriteTailLen> out, const syb_error_t &err);

// A SYBASE_READ_RESP received in pieces: the fixed head (begin signature,
// length, type, result, data size), the data wherever the transport put it,
// and the fixed tail (message length, text, end signature). A frame longer
// than head + size + tail carries trailing bytes that decode_cmd would skip;
// the transport must skip them as well.

struct ReadRespHead {
    bool ok;          // a SYBASE_READ_RESP head whose data and tail fit its length
    std::uint32_t length;
    std::uint32_t retval;
    std::uint32_t size;
};
// Looks at a head without tracing, so the transport can decide where the data goes.
ReadRespHead peek_read_resp_head(std::span<const unsigned char, kReadRespHeadLen> head);
// The record decode_cmd would return for the whole frame, with `data` as the
// data pointer. A head that peek_read_resp_head refuses gives type 0.
hvdb_cmd decode_read_resp(std::span<const unsigned char, kReadRespHeadLen> head, unsigned char *data,
                          std::span<const unsigned char, kReadRespTailLen> tail);

// Shared pieces of the stream codec.
void put_message(wire::Writer &w, const syb_error_t &err);
void get_message(wire::Reader &r, syb_error_t &err);
void encode_write_body(wire::Writer &w, const syb_write_req &req);
void decode_read_resp_body(wire::Reader &r, hvdb_cmd &rec);
// Reads the end signature; on failure traces under `name` and clears the
// record's header (a frame too short for the signature clears it all).
void expect_end_signature(wire::Reader &r, hvdb_cmd &rec, const char *name);
// A body that does not fit its frame: traced, and nothing of it is kept.
void fail_bounds(hvdb_cmd &rec, const char *name);

// Trace line for a body that does not fit its frame.
inline constexpr const char *kBodyExceedsFrame = "ERROR: Failed to decode incoming command: body exceeds frame length.";
inline constexpr const char *kMissingEndSig = "ERROR: Failed to decode incoming command: missing end signature.";

}  // namespace sq
