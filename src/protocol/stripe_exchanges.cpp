// One stripe's exchanges with the data mover: each operation sends one
// request frame and takes the next frame as its answer.
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "common/alloc.h"
#include "protocol/protocol.h"
#include "protocol/stripe_exchanges.h"
#include "protocol/transfer_buffer.h"
#include "protocol/transport.h"
#include "protocol/wire.h"
#include "log/trace.h"
#include "sybquenda/log.h"
#include "sybquenda/protocol.h"

namespace sq {
namespace {

// Sends an open or close request from a frame buffer of the call's own. The
// usual 4096 bytes hold any close and an open of a few stripes; an open
// whose argument strings need more gets a buffer that fits it exactly.
int send_small_request(int fd, const hvdb_cmd &cmd, const char *trace_name, const Deadline &deadline) {
    std::size_t size = encoded_frame_size(cmd);
    if (size == 0 || size > HVDB_MAX_FRAME) {
        trace(trace_name, "request of %zu bytes exceeds the frame limit of %u bytes", size, HVDB_MAX_FRAME);
        return -1;
    }
    unsigned char local[4096];
    unsigned char *frame = local;
    if (size > sizeof local) {
        frame = static_cast<unsigned char *>(mem_malloc(size));
        if (frame == nullptr) {
            trace(trace_name, "malloc of size: %d failed", static_cast<int>(size));
            return -1;
        }
    }
    int32_t len = encode_frame({frame, size}, cmd);
    int rc = len > 0 ? write_all(fd, std::span<const unsigned char>(frame, static_cast<std::size_t>(len)), deadline)
                     : -1;
    if (frame != local) mem_free(frame);
    if (rc != 0) trace(trace_name, "hvdb_write_all failed");
    return rc;
}

// Open, write and close answers: header, result, message record and end
// signature; a read answer is at least that plus the data size field.
constexpr std::uint32_t kSimpleAnswerLen = kFrameHeaderLen + 4 + kMessageLen + 1;

// The answer to a request, usually in one receive: the first takes what has
// arrived of the frame, up to the shortest answer the caller can accept.
// Checks, traces and result are those of hvdb_recvCommand.
hvdb_cmd receive_answer(int fd, const Deadline &deadline, std::uint32_t shortest) {
    std::uint32_t have = 0;
    std::uint32_t length = receive_frame_start(fd, shortest, have, deadline);
    if (length == 0 || receive_frame_rest(fd, length, have, deadline) != 0) return hvdb_cmd{};
    return decode_received(sybQuendaBuffer);
}

bool expect(const hvdb_cmd &answer, int32_t type, const char *trace_name, const char *expected_name) {
    if (answer.type == type) return true;
    trace(trace_name, "Didn't get expected %s command.", expected_name);
    return false;
}

bool grow_for(std::uint32_t size, const char *trace_name, const char *alloc_name) {
    std::uint32_t needed = size + HVDB_BUFFER_HEADROOM;
    if (size > kMaxDataBlock) {
        trace(trace_name, "block of %u bytes exceeds the frame limit of %u bytes", size, HVDB_MAX_FRAME);
        return false;
    }
    if (!grow_transfer_buffer(needed)) {
        trace(trace_name, "%s of size: %d failed", alloc_name, static_cast<int>(needed));
        return false;
    }
    return true;
}

// Grows the transfer buffer for the answer to a read of req.size bytes and
// sends the (small) request frame from it.
int send_read_request(int fd, const syb_read_req &req, const char *trace_name, const Deadline &deadline) {
    if (!grow_for(req.size, trace_name, "calloc")) return -1;
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_READ;
    cmd.body.read_req = req;
    int32_t len = encode_frame({sybQuendaBuffer, sybQuendaBufferSize}, cmd);
    if (len <= 0 ||
        write_all(fd, std::span<const unsigned char>(sybQuendaBuffer, static_cast<std::size_t>(len)), deadline) != 0) {
        trace(trace_name, "hvdb_write_all failed");
        return -1;
    }
    return 0;
}

// Open and close: the request goes out from a frame buffer of the call's
// own, the answer must be of `answer_type`; both are traced alike.
bool small_exchange(int fd, const Deadline &deadline, const hvdb_cmd &cmd, int32_t answer_type, const char *trace_name,
                    const char *answer_name, hvdb_cmd &answer) {
    if (send_small_request(fd, cmd, trace_name, deadline) != 0) return false;
    answer = receive_answer(fd, deadline, kSimpleAnswerLen);
    return expect(answer, answer_type, trace_name, answer_name);
}

void trace_answer(const char *trace_name, const char *answer_name, std::uint32_t retval, int64_t msglen) {
    trace(trace_name, "Got the %s command, retval=%u, msglen=%u", answer_name, retval, static_cast<unsigned>(msglen));
}

using Body = decltype(hvdb_cmd::body);

// An open or a close: the request out, the answer checked and traced, and
// its body (the `answer_body` member) handed back.
template <typename Resp>
int plain_exchange(int fd, int64_t deadline, const hvdb_cmd &cmd, int32_t answer_type, Resp Body::*answer_body,
                   const char *trace_name, const char *answer_name, Resp &resp) {
    hvdb_cmd answer;
    if (!small_exchange(fd, Deadline::at(deadline), cmd, answer_type, trace_name, answer_name, answer)) return -1;
    const Resp &got = answer.body.*answer_body;
    trace_answer(trace_name, answer_name, static_cast<std::uint32_t>(got.retval), got.err.msglen);
    resp = got;
    return 0;
}

// The request records of an open and a close.
hvdb_cmd request(const syb_open_req &req) {
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_OPEN;
    cmd.body.open_req = req;
    return cmd;
}

hvdb_cmd request(const syb_close_req &req) {
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_SYBASE_CLOSE;
    cmd.body.close_req = req;
    return cmd;
}

}  // namespace

int syb_open_exchange(int fd, int64_t deadline, const syb_open_req &req, syb_open_resp &resp) {
    return plain_exchange(fd, deadline, request(req), HVDB_CMD_SYBASE_OPEN_RESP, &Body::open_resp, "hvdb_syb_open",
                          "SYBASE_OPEN_RESP", resp);
}

int syb_close_exchange(int fd, int64_t deadline, const syb_close_req &req, syb_close_resp &resp) {
    return plain_exchange(fd, deadline, request(req), HVDB_CMD_SYBASE_CLOSE_RESP, &Body::close_resp, "hvdb_syb_close",
                          "SYBASE_CLOSE_RESP", resp);
}

int syb_write_exchange(int fd, int64_t deadline, const syb_write_req &req, syb_write_resp &resp) {
    constexpr const char *kName = "hvdb_syb_write";
    const Deadline limit = Deadline::at(deadline);
    if (!grow_for(req.size, kName, "malloc")) return -1;

    // The frame goes out as head, the host's own bytes and tail in one send:
    // the block is never copied on its way to the socket. Head and tail are
    // built in the transfer buffer.
    std::span<unsigned char, kWriteHeadLen> head(sybQuendaBuffer, kWriteHeadLen);
    std::span<unsigned char, kWriteTailLen> tail(sybQuendaBuffer + kWriteHeadLen, kWriteTailLen);
    if (encode_write_head(head, req) < 0) {
        trace(kName, "encode_cmd faild: %d", -1);
        return -1;
    }
    encode_write_tail(tail, req.err);
    const iovec parts[] = {
        {head.data(), head.size()},
        {const_cast<unsigned char *>(req.data), req.size},
        {tail.data(), tail.size()},
    };
    if (write_all(fd, parts, limit) != 0) {
        trace(kName, "hvdb_write_all failed");
        return -1;
    }
    hvdb_cmd answer = receive_answer(fd, limit, kSimpleAnswerLen);
    if (!expect(answer, HVDB_CMD_SYBASE_WRITE_RESP, kName, "SYBASE_WRITE_RESP")) return -1;
    resp = answer.body.write_resp;
    return 0;
}

int syb_read_exchange(int fd, int64_t deadline, const syb_read_req &req, syb_read_resp &resp) {
    constexpr const char *kName = "hvdb_syb_read";
    const Deadline limit = Deadline::at(deadline);
    if (send_read_request(fd, req, kName, limit) != 0) return -1;
    hvdb_cmd answer = receive_answer(fd, limit, static_cast<std::uint32_t>(kReadRespOverhead));
    if (!expect(answer, HVDB_CMD_SYBASE_READ_RESP, kName, "SYBASE_READ_RESP")) return -1;
    resp = answer.body.read_resp;
    return 0;
}

namespace {

// The answer to a read request, received with its data going to `dest` when
// the frame is a well-formed read response, and into the transfer buffer
// like any other frame otherwise (so malformed answers fail exactly as in
// the ordinary exchange).
//
// The first receive takes what has arrived of the frame up to the shortest
// read response (head, no data, tail): never a byte beyond a good answer,
// and with a full block usually the head and the first data bytes at once.
// Once the head shows a well-formed read response, the rest comes in one
// receive: its length tells where the data would lie in a read response
// without trailing bytes (the usual answer), so the host's part of the data
// and the remainder are read straight to their places. Should the head show
// any other frame, the frame is received, checked and decoded whole in the
// transfer buffer.
hvdb_cmd receive_read_answer(int fd, std::span<unsigned char> dest, std::uint32_t &delivered,
                             const Deadline &deadline) {
    delivered = 0;
    std::uint32_t have = 0;
    std::uint32_t length =
        receive_frame_start(fd, static_cast<std::uint32_t>(kReadRespOverhead), have, deadline);
    if (length == 0) return hvdb_cmd{};
    if (length < kReadRespOverhead) {
        if (receive_frame_rest(fd, length, have, deadline) != 0) return hvdb_cmd{};
        return decode_received(sybQuendaBuffer);
    }
    if (have < kReadRespHeadLen) {
        if (read_all(fd, std::span<unsigned char>(sybQuendaBuffer + have, kReadRespHeadLen - have), deadline) != 0) {
            trace("hvdb_recvCommand", "failed when reading the command body");
            return hvdb_cmd{};
        }
        have = kReadRespHeadLen;
    }
    // Only once the head shows a well-formed read response does anything go
    // to the host's buffer: no other frame's bytes may ever land there.
    std::span<const unsigned char, kReadRespHeadLen> head(sybQuendaBuffer, kReadRespHeadLen);
    ReadRespHead peek = peek_read_resp_head(head);
    if (!peek.ok) {
        if (receive_frame_rest(fd, length, have, deadline) != 0) return hvdb_cmd{};
        return decode_received(sybQuendaBuffer);
    }

    // The data for the host goes to its buffer; data beyond what the host
    // asked for, the tail and any trailing bytes go where they would lie in
    // the transfer buffer (grown to hold the whole frame). What the first
    // receive took past the head is already at its place in the transfer
    // buffer; the host's share of it is copied over (at most the shortest
    // answer's size, a thousand bytes: cheaper than a receive of its own).
    const std::uint32_t to_host = peek.size < dest.size() ? peek.size : static_cast<std::uint32_t>(dest.size());
    unsigned char *after_head = sybQuendaBuffer + kReadRespHeadLen;
    const std::uint32_t body_end = length - static_cast<std::uint32_t>(kReadRespHeadLen);
    const std::uint32_t early = have - static_cast<std::uint32_t>(kReadRespHeadLen);  // at most body_end
    // Where each part's missing bytes begin, counted from the end of the head.
    const std::uint32_t host_from = std::clamp(early, 0u, to_host);
    const std::uint32_t extra_from = std::clamp(early, to_host, peek.size);
    const std::uint32_t tail_from = std::clamp(early, peek.size, body_end);
    if (host_from > 0) std::memcpy(dest.data(), after_head, host_from);
    iovec parts[] = {
        {dest.data() + host_from, to_host - host_from},
        {after_head + extra_from, peek.size - extra_from},
        {after_head + tail_from, body_end - tail_from},
    };
    if (read_all(fd, parts, deadline) != 0) {
        trace("hvdb_recvCommand", "failed when reading the command body");
        return hvdb_cmd{};
    }
    if (sybQuendaBuffer[length - 1] != HVDB_CMD_END_SIG) {
        trace("hvdb_recvCommand", "Packet received is corrupt.");
        return hvdb_cmd{};
    }
    std::span<const unsigned char, kReadRespTailLen> tail(after_head + peek.size, kReadRespTailLen);
    hvdb_cmd answer = decode_read_resp(head, dest.data(), tail);
    if (answer.type == HVDB_CMD_SYBASE_READ_RESP) delivered = to_host;
    return answer;
}

}  // namespace

int syb_read_into(int fd, std::int64_t deadline, const syb_read_req &req, syb_read_resp &resp,
                  std::span<unsigned char> dest, std::uint32_t &delivered) {
    constexpr const char *kName = "hvdb_syb_read";
    const Deadline limit = Deadline::at(deadline);
    if (send_read_request(fd, req, kName, limit) != 0) return -1;
    std::uint32_t in_dest = 0;
    hvdb_cmd answer = receive_read_answer(fd, dest, in_dest, limit);
    if (!expect(answer, HVDB_CMD_SYBASE_READ_RESP, kName, "SYBASE_READ_RESP")) return -1;
    resp = answer.body.read_resp;
    if (resp.data != dest.data()) {
        // An unusual frame took the ordinary path: its data is in the transfer buffer.
        in_dest = resp.size < dest.size() ? resp.size : static_cast<std::uint32_t>(dest.size());
        if (in_dest > 0) std::memmove(dest.data(), resp.data, in_dest);
    }
    delivered = in_dest;
    return 0;
}

}  // namespace sq

extern "C" {

SQ_EXPORT int hvdb_syb_open(int fd, int64_t deadline, const struct syb_open_req *req, struct syb_open_resp *resp) {
    if (req == nullptr || resp == nullptr) return -1;
    return sq::syb_open_exchange(fd, deadline, *req, *resp);
}

SQ_EXPORT int hvdb_syb_write(int fd, int64_t deadline, const struct syb_write_req *req, struct syb_write_resp *resp) {
    if (req == nullptr || resp == nullptr || (req->data == nullptr && req->size > 0)) return -1;
    return sq::syb_write_exchange(fd, deadline, *req, *resp);
}

SQ_EXPORT int hvdb_syb_read(int fd, int64_t deadline, const struct syb_read_req *req, struct syb_read_resp *resp) {
    if (req == nullptr || resp == nullptr) return -1;
    return sq::syb_read_exchange(fd, deadline, *req, *resp);
}

SQ_EXPORT int hvdb_syb_close(int fd, int64_t deadline, const struct syb_close_req *req, struct syb_close_resp *resp) {
    if (req == nullptr || resp == nullptr) return -1;
    return sq::syb_close_exchange(fd, deadline, *req, *resp);
}

}
