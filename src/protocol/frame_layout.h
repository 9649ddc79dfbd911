// Where things sit in a frame: a header (begin signature, big-endian 32-bit
// length of the whole frame, big-endian 16-bit command type), the body, and
// an end signature; and the fixed pieces around a data block. The library
// and the data mover read and build frames through these same constants, so
// the two ends cannot come to disagree about an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/byte_order.h"
#include "sybquenda/protocol.h"

namespace sq {

// Begin signature, frame length, command type.
inline constexpr std::size_t kFrameHeaderLen = 7;
// The shortest well-formed frame: a header and the end signature.
inline constexpr std::uint32_t kMinFrameLen = kFrameHeaderLen + 1;
// Message length and the 1024 bytes of message text.
inline constexpr std::size_t kMessageLen = 4 + SYB_MSGTEXT_LEN;

// A SYBASE_WRITE frame is head + the host's data + tail.
inline constexpr std::size_t kWriteHeadLen = kFrameHeaderLen + 8;  // + handle, size
inline constexpr std::size_t kWriteTailLen = kMessageLen + 1;      // + end signature
inline constexpr std::size_t kWriteOverhead = kWriteHeadLen + kWriteTailLen;

// A SYBASE_READ_RESP is head (header, result, data size) + data + tail
// (message length, text, end signature).
inline constexpr std::size_t kReadRespHeadLen = kFrameHeaderLen + 8;  // + result, size
inline constexpr std::size_t kReadRespTailLen = kMessageLen + 1;
inline constexpr std::size_t kReadRespOverhead = kReadRespHeadLen + kReadRespTailLen;

// The largest data block one frame carries, in either direction.
inline constexpr std::uint32_t kMaxDataBlock = HVDB_MAX_FRAME - kWriteOverhead;
static_assert(kWriteOverhead == kReadRespOverhead, "a block that can be written can be read back");

// The header's fields of a frame whose first kFrameHeaderLen bytes are there.
inline std::uint32_t frame_length(const unsigned char *frame) { return wire::load_be32(frame + 1); }
inline int frame_type(const unsigned char *frame) {
    return static_cast<std::int16_t>(wire::load_be16(frame + 5));
}

// The body of a whole frame: what lies between the header and the end
// signature. Empty when the frame is too short to have one.
inline std::span<const unsigned char> frame_body(std::span<const unsigned char> frame) {
    if (frame.size() < kMinFrameLen) return {};
    return frame.subspan(kFrameHeaderLen, frame.size() - kMinFrameLen);
}

}  // namespace sq
