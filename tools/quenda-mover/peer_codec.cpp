/*
 * Decodes the plug-in's SYBASE_OPEN, SYBASE_WRITE, SYBASE_READ and SYBASE_CLOSE request frames
 * into plain structures, and builds response frames. Decoders walk the frame body with one bounded
 * reader and read every field in wire order without checking each step. They test the reader once
 * at the end through finish. ResponseFrame keeps a message text between calls: message sets it,
 * and build lays out the header and tail around optional read data and returns a gather list that
 * points into the object.
 */
#include "peer_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "protocol/frame_io.h"
#include "protocol/frame_layout.h"
#include "sybquenda/protocol.h"

namespace qm {
namespace {

constexpr std::size_t kNameLen = SYB_NAME_LEN;

// The library's bounded cursor over the frame's body, which never moves
// past the end signature: the first item that does not fit fails it, and
// later items read nothing.
using BodyReader = sq::wire::Reader;

BodyReader body_reader(std::span<const unsigned char> frame) { return BodyReader(sq::frame_body(frame)); }

// A null pointer, which the reader yields for an item that did not fit, gives an empty text.
// Otherwise the text ends at the first NUL within max bytes, or takes all max bytes.
std::string text_of(const unsigned char *p, std::size_t max) {
    if (p == nullptr) return {};
    const void *nul = std::memchr(p, 0, max);
    std::size_t len = nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - p) : max;
    return std::string(reinterpret_cast<const char *>(p), len);
}

void read_message(BodyReader &r, WireMessage &m) {
    // The full fixed-size text record is always consumed to stay aligned with the layout. Only the
    // first length bytes, capped at the record size, become the text.
    m.length = r.u32();
    const unsigned char *text = r.take(SYB_MSGTEXT_LEN);
    m.text = text_of(text, m.length < SYB_MSGTEXT_LEN ? m.length : SYB_MSGTEXT_LEN);
}

// The body must end exactly at the end signature: trailing bytes mean the
// peer and we disagree about the layout.
bool finish(const BodyReader &r, const char *what, std::span<unsigned char> frame, std::string &why) {
    // A reader that failed and bytes left after the last field both mean a layout mismatch.
    if (r.ok() && r.remaining() == 0) return true;
    why = std::string(what) + " body does not match its frame length of " + std::to_string(frame.size()) +
          (r.ok() ? " (bytes left over)" : " (body runs past the frame)");
    return false;
}

}  // namespace

bool decode_open(std::span<unsigned char> frame, OpenRequest &out, std::string &why) {
    BodyReader r = body_reader(frame);
    out.stripe = r.u32();
    out.mode = r.u32();
    out.stripe_count = r.u32();
    out.dump_type = r.u32();
    out.options = r.u32();
    out.server = text_of(r.take(kNameLen), kNameLen);
    out.backup_server = text_of(r.take(kNameLen), kNameLen);
    out.database = text_of(r.take(kNameLen), kNameLen);
    out.fourth_name = text_of(r.take(kNameLen), kNameLen);
    out.fifth_name = text_of(r.take(kNameLen), kNameLen);
    out.days = r.u32();
    out.time = r.u32();
    // Each stripe needs at least 8 bytes (string length and value): a count
    // the frame cannot hold is refused before anything is reserved for it.
    if (!r.ok() || out.stripe_count > r.remaining() / 8) {
        why = "SYBASE_OPEN stripe count " + std::to_string(out.stripe_count) + " does not fit its frame of " +
              std::to_string(frame.size()) + " bytes";
        return false;
    }
    out.args.clear();
    out.values.clear();
    out.args.reserve(out.stripe_count);
    out.values.reserve(out.stripe_count);
    // The loops stop as soon as the reader fails; finish then reports the failure.
    for (std::uint32_t i = 0; i < out.stripe_count && r.ok(); ++i) {
        std::uint32_t len = r.u32();
        out.args.push_back(text_of(r.take(len), len));
    }
    for (std::uint32_t i = 0; i < out.stripe_count && r.ok(); ++i) out.values.push_back(r.u32());
    out.min_io = r.u32();
    out.max_io = r.u32();
    read_message(r, out.message);
    return finish(r, "SYBASE_OPEN", frame, why);
}

bool decode_stream_request(std::span<unsigned char> frame, int type, StreamRequest &out, std::string &why) {
    BodyReader r = body_reader(frame);
    out.handle = r.u32();
    out.value = r.u32();
    out.data = {};
    // Only a write carries data, value bytes long; for a read or a close, value is only a number.
    if (type == HVDB_CMD_SYBASE_WRITE) {
        const unsigned char *data = r.take(out.value);
        // When the data does not fit, out.data stays empty and finish reports the failure.
        if (data != nullptr) out.data = {data, out.value};
    }
    read_message(r, out.message);
    // Any type other than write or read is named as a close in messages.
    const char *name = type == HVDB_CMD_SYBASE_WRITE ? "SYBASE_WRITE"
                       : type == HVDB_CMD_SYBASE_READ ? "SYBASE_READ"
                                                      : "SYBASE_CLOSE";
    return finish(r, name, frame, why);
}

void ResponseFrame::message(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text_, sizeof text_, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    // On truncation vsnprintf returns the length it wanted, so n is cut to what text_ holds.
    if (n > static_cast<int>(sizeof text_) - 1) n = sizeof text_ - 1;
    // The whole record travels: no bytes of an older, longer text behind it.
    std::memset(text_ + n, 0, sizeof text_ - static_cast<std::size_t>(n));
    text_len_ = static_cast<std::uint32_t>(n);
}

std::span<const iovec> ResponseFrame::build(int type, std::uint32_t result, std::span<const unsigned char> data) {
    const bool with_data = type == HVDB_CMD_SYBASE_READ_RESP;
    // Only the read response carries the 4-byte data length in its header; other types use a
    // header 4 bytes shorter.
    const std::size_t head_len = with_data ? kHeadMax : kHeadMax - 4;
    const std::size_t data_len = with_data ? data.size() : 0;
    // The length field counts the whole frame: for a read response with 100 data bytes it is
    // kHeadMax + 100 + kTailLen.
    const auto length = static_cast<std::uint32_t>(head_len + data_len + kTailLen);

    unsigned char *h = head_;
    encode_uchar(&h, HVDB_CMD_BEGIN_SIG);
    encode_uint32(&h, length);
    encode_uint16(&h, static_cast<std::uint16_t>(type));
    encode_uint32(&h, result);
    if (with_data) encode_uint32(&h, static_cast<std::uint32_t>(data_len));

    unsigned char *t = tail_;
    encode_uint32(&t, text_len_);
    encode_raw(&t, text_, SYB_MSGTEXT_LEN);
    encode_uchar(&t, HVDB_CMD_END_SIG);

    std::size_t n = 0;
    parts_[n++] = iovec{head_, head_len};
    // Empty data adds no gather entry, so the list has two or three parts. iovec needs a non-const
    // pointer, though the bytes are only read.
    if (data_len > 0) parts_[n++] = iovec{const_cast<unsigned char *>(data.data()), data_len};
    parts_[n++] = iovec{tail_, kTailLen};
    // The span refers into parts_, head_ and tail_, so it is valid only until the next build on
    // this object or the object's destruction.
    return {parts_.data(), n};
}

std::uint32_t max_read_block() { return sq::kMaxDataBlock; }

}  // namespace qm
