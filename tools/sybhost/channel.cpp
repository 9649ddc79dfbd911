/*
 * Moves whole byte ranges and fixed 16-byte frame heads over a stripe's socket. Short transfers
 * are retried through move_whole_with, which gives up once g_interrupted is set. The head fields
 * are copied in host byte order, which both ends share because they are processes of one program.
 */
#include "channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/whole_transfer.h"

namespace sybhost {

// Written only by the signal handler; volatile sig_atomic_t keeps that write and the reads below
// well defined.
volatile std::sig_atomic_t g_interrupted = 0;

namespace {

bool interrupted() { return g_interrupted != 0; }

}  // namespace

bool write_all(int fd, std::span<const unsigned char> bytes) {
    size_t done = 0;
    // MSG_NOSIGNAL: a stripe process that died must surface as an error
    // here, not as SIGPIPE.
    return sq::move_whole_with(
               const_cast<unsigned char *>(bytes.data()), bytes.size(), done,
               [&](void *p, size_t n) { return send(fd, p, n, MSG_NOSIGNAL); }, interrupted) == 0;
}

IoResult read_exact(int fd, std::span<unsigned char> bytes) {
    size_t done = 0;
    const int rc = sq::move_whole_with(
        bytes.data(), bytes.size(), done, [&](void *p, size_t n) { return read(fd, p, n); }, interrupted);
    if (rc == 0) return IoResult::ok;
    // Nothing at all before the end: the peer closed between messages.
    return rc == sq::kNothingMoved && done == 0 ? IoResult::eof : IoResult::error;
}

bool send_frame(int fd, const FrameHead &head, std::span<const unsigned char> payload) {
    unsigned char raw[16];
    const auto type = static_cast<uint32_t>(head.type);
    // The layout is bytes 0-3 type, 4-7 payload length and 8-15 value, with no padding.
    std::memcpy(raw, &type, 4);
    std::memcpy(raw + 4, &head.len, 4);
    std::memcpy(raw + 8, &head.value, 8);
    // The head and the payload go as two writes; the receiver reads them with recv_head and then
    // read_exact of head.len bytes.
    return write_all(fd, raw) && write_all(fd, payload);
}

IoResult recv_head(int fd, FrameHead &head) {
    unsigned char raw[16];
    const IoResult r = read_exact(fd, raw);
    if (r != IoResult::ok) return r;
    uint32_t type = 0;
    std::memcpy(&type, raw, 4);
    std::memcpy(&head.len, raw + 4, 4);
    std::memcpy(&head.value, raw + 8, 8);
    // An unknown type is an error, not a skip: without knowing the frame, the reader cannot tell
    // where its payload ends in the stream.
    if (type != static_cast<uint32_t>(FrameType::data) && type != static_cast<uint32_t>(FrameType::end)) {
        return IoResult::error;
    }
    head.type = static_cast<FrameType>(type);
    return IoResult::ok;
}

bool send_byte(int fd, char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return write_all(fd, std::span(&b, 1));
}

char recv_byte(int fd) {
    unsigned char b = 0;
    // 0 stands for end or error and matches none of kReady, kCommit or kAbort.
    return read_exact(fd, std::span(&b, 1)) == IoResult::ok ? static_cast<char>(b) : 0;
}

}  // namespace sybhost
