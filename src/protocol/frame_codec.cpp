// The frame: begin signature, big-endian length of the whole frame, 16-bit
// type, body, end signature. This unit owns the handshake and control
// commands and hands the stream commands to the stream codec.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "protocol/wire.h"
#include "log/trace.h"
#include "sybquenda/log.h"

namespace sq {
namespace {

constexpr const char *kEnc = "encode_cmd";
constexpr const char *kDec = "decode_cmd";
constexpr std::string_view kLogFile = "/zududav.log";

// Body length of the commands this unit encodes itself; -1 for the others.
std::ptrdiff_t own_body_size(std::int32_t type) {
    switch (type) {
    case HVDB_CMD_HELLO:
    case HVDB_CMD_WELCOME: return 1;
    case HVDB_CMD_AUTH_CHALLENGE:
    case HVDB_CMD_AUTH_RESPONSE: return HVDB_CHALLENGE_LEN;
    case HVDB_CMD_AUTH_CONFIRM:
    case HVDB_CMD_KEEP_ALIVE: return 0;
    case HVDB_CMD_DB_MOVER_PORT_REQ: return 3 * 4 + 8;
    default: return -1;
    }
}

// "<prefix>00 01 ... 0F)": the 16 bytes as upper-case hex pairs.
void trace_hex(const char *name, const char *prefix, const unsigned char (&bytes)[HVDB_CHALLENGE_LEN]) {
    // 16 pairs, 15 blanks and the NUL.
    char hex[3 * HVDB_CHALLENGE_LEN + 1];
    std::size_t n = 0;
    for (int i = 0; i < HVDB_CHALLENGE_LEN; ++i) {
        n += static_cast<std::size_t>(
            std::snprintf(hex + n, sizeof hex - n, i == 0 ? "%02X" : " %02X", static_cast<unsigned>(bytes[i])));
    }
    sq::trace(name, "%s%s)", prefix, hex);
}

// The data mover names the directory for our trace log. A directory too long
// for gLogPath keeps the old path: a cut path would send the log to some
// unrelated file.
void move_trace_log(std::string_view dir) {
    if (dir.size() + kLogFile.size() >= sizeof gLogPath) {
        sq::trace(kDec, "log directory of %zu bytes is too long; the trace log stays at %s", dir.size(), gLogPath);
        return;
    }
    char path[sizeof gLogPath];
    std::memcpy(path, dir.data(), dir.size());
    std::memcpy(path + dir.size(), kLogFile.data(), kLogFile.size());
    path[dir.size() + kLogFile.size()] = '\0';
    std::memcpy(gLogPath, path, sizeof path);
}

bool encode_own_body(wire::Writer &w, const hvdb_cmd &rec) {
    const auto &b = rec.body;
    switch (rec.type) {
    case HVDB_CMD_HELLO:
        sq::trace(kEnc, "=> HELLO(%d)", b.version);
        w.u8(static_cast<unsigned char>(b.version));
        return true;
    case HVDB_CMD_WELCOME:
        sq::trace(kEnc, "=> WELCOME(%d)", b.version);
        w.u8(static_cast<unsigned char>(b.version));
        return true;
    case HVDB_CMD_AUTH_CHALLENGE:
        w.raw(b.challenge, HVDB_CHALLENGE_LEN);
        trace_hex(kEnc, "=> AUTH_CHALLENGE(", b.challenge);
        return true;
    case HVDB_CMD_AUTH_RESPONSE:
        w.raw(b.response, HVDB_CHALLENGE_LEN);
        trace_hex(kEnc, "=> AUTH_RESPONSE(", b.response);
        return true;
    case HVDB_CMD_AUTH_CONFIRM: sq::trace(kEnc, "=> AUTH_CONFIRM"); return true;
    case HVDB_CMD_KEEP_ALIVE: sq::trace(kEnc, "=> KEEP_ALIVE"); return true;
    case HVDB_CMD_DB_MOVER_PORT_REQ:
        w.u32(b.port_req.value1);
        w.u32(b.port_req.value2);
        w.u32(b.port_req.value3);
        w.i64(b.port_req.value4);
        sq::trace(kEnc, "=> DB_MOVER_PORT_REQ (%u %u %u %lld)", b.port_req.value1, b.port_req.value2,
              b.port_req.value3, static_cast<long long>(b.port_req.value4));
        return true;
    default: return false;
    }
}

// Decodes the body of a command this unit owns; false when `type` is not one.
// The body and its end signature must fit the bound.
bool decode_own_body(wire::Reader &r, hvdb_cmd &rec) {
    auto &b = rec.body;
    std::size_t body;
    switch (rec.type) {
    case HVDB_CMD_HELLO:
    case HVDB_CMD_WELCOME: body = 1; break;
    case HVDB_CMD_AUTH_CHALLENGE:
    case HVDB_CMD_AUTH_RESPONSE: body = HVDB_CHALLENGE_LEN; break;
    case HVDB_CMD_AUTH_CONFIRM:
    case HVDB_CMD_KEEP_ALIVE: body = 0; break;
    case HVDB_CMD_DB_MOVER_PORT_RESP: body = 4 + sizeof b.port_resp.log_dir; break;
    default: return false;
    }
    if (!r.has(body + 1)) {
        sq::trace(kDec, "%s", kBodyExceedsFrame);
        rec = hvdb_cmd{};
        return true;
    }
    switch (rec.type) {
    case HVDB_CMD_HELLO:
        b.version = r.u8();
        sq::trace(kDec, "<= HELLO(%d)", b.version);
        break;
    case HVDB_CMD_WELCOME:
        b.version = r.u8();
        sq::trace(kDec, "<= WELCOME(%d)", b.version);
        break;
    case HVDB_CMD_AUTH_CHALLENGE:
        r.copy(b.challenge, HVDB_CHALLENGE_LEN);
        trace_hex(kDec, "<= AUTH_CHALLENGE(", b.challenge);
        break;
    case HVDB_CMD_AUTH_RESPONSE:
        r.copy(b.response, HVDB_CHALLENGE_LEN);
        trace_hex(kDec, "<= AUTH_RESPONSE(", b.response);
        break;
    case HVDB_CMD_AUTH_CONFIRM: sq::trace(kDec, "<= AUTH_CONFIRM"); break;
    case HVDB_CMD_KEEP_ALIVE: sq::trace(kDec, "<= KEEP_ALIVE"); break;
    case HVDB_CMD_DB_MOVER_PORT_RESP: {
        b.port_resp.port = r.u32();
        r.copy(b.port_resp.log_dir, sizeof b.port_resp.log_dir);
        std::string_view dir(b.port_resp.log_dir, strnlen(b.port_resp.log_dir, sizeof b.port_resp.log_dir));
        move_trace_log(dir);
        sq::trace(kDec, "<= DB_MOVER_PORT_RESP (%u %.*s)", b.port_resp.port, static_cast<int>(dir.size()), dir.data());
        break;
    }
    }
    if (r.u8() != HVDB_CMD_END_SIG) {
        sq::trace(kDec, "%s", kMissingEndSig);
        rec = hvdb_cmd{};
    }
    return true;
}

}  // namespace

std::size_t encoded_frame_size(const hvdb_cmd &rec) {
    std::ptrdiff_t own = own_body_size(rec.type);
    if (own >= 0) return kFrameHeaderLen + static_cast<std::size_t>(own) + 1;
    std::size_t body = stream_body_size(rec);
    return body == 0 ? 0 : kFrameHeaderLen + body + 1;
}

std::int32_t encode_frame(std::span<unsigned char> out, const hvdb_cmd &rec) {
    std::size_t need = encoded_frame_size(rec);
    if (need > HVDB_MAX_FRAME) {
        sq::trace(kEnc, "=> Command exceeds the frame limit of %u bytes", HVDB_MAX_FRAME);
        return -1;
    }
    if (need > out.size()) {
        sq::trace(kEnc, "=> Command of %zu bytes does not fit its buffer of %zu", need, out.size());
        return -1;
    }
    wire::Writer w(out);
    w.u8(HVDB_CMD_BEGIN_SIG);
    w.u32(0);  // the length goes in once the frame is complete
    w.u16(static_cast<std::uint16_t>(rec.type));
    if (!encode_own_body(w, rec) && encode_stream_body(w, rec) < 0) {
        sq::trace(kEnc, "=> Invalid command encountered");
        return -1;
    }
    w.u8(HVDB_CMD_END_SIG);
    if (!w.ok()) {  // cannot happen while the sizes above agree; never send a short frame
        sq::trace(kEnc, "=> Invalid command encountered");
        return -1;
    }
    auto length = static_cast<std::uint32_t>(w.written());
    wire::store_be32(out.data() + 1, length);
    return static_cast<std::int32_t>(length);
}

hvdb_cmd decode_frame(std::span<const unsigned char> frame) {
    hvdb_cmd rec{};
    if (frame.empty() || frame[0] != HVDB_CMD_BEGIN_SIG) {
        sq::trace(kDec, "ERROR: Failed to decode incoming command: missing begin signature.");
        return hvdb_cmd{};
    }
    if (frame.size() >= 5) {
        std::uint32_t declared = frame_length(frame.data());
        if (declared < frame.size()) frame = frame.first(declared);
    }
    wire::Reader r(frame);
    r.u8();
    rec.length = r.u32();
    rec.type = static_cast<std::int16_t>(r.u16());
    if (!r.ok()) {
        sq::trace(kDec, "%s", kBodyExceedsFrame);
        return hvdb_cmd{};
    }
    if (!decode_own_body(r, rec)) decode_stream_body(r, rec);
    return rec;
}

hvdb_cmd decode_received(const unsigned char *frame) {
    if (frame[0] != HVDB_CMD_BEGIN_SIG) return decode_frame({frame, 1});
    std::uint32_t declared = frame_length(frame);
    return decode_frame({frame, declared < 5 ? 5 : declared});
}

}  // namespace sq

extern "C" {

// The caller sized `buf` for the frame (sq::encoded_frame_size); nothing past
// that size is written.
SQ_EXPORT int32_t encode_cmd(unsigned char *buf, const struct hvdb_cmd *rec) {
    std::size_t size = sq::encoded_frame_size(*rec);
    return sq::encode_frame({buf, size != 0 ? size : sq::kFrameHeaderLen}, *rec);
}

SQ_EXPORT struct hvdb_cmd decode_cmd(unsigned char *frame) { return sq::decode_received(frame); }

}  // extern "C"
