#include "channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/whole_transfer.h"

namespace sybhost {

volatile std::sig_atomic_t g_interrupted = 0;

namespace {

bool interrupted() { return g_interrupted != 0; }

// What an attempt answers when the peer went away (read: end of file).
constexpr int kEnded = 1;
constexpr int kFailed = 2;

}  // namespace

bool write_all(int fd, std::span<const unsigned char> bytes) {
    auto once = [&](std::span<iovec> rest, size_t &n) {
        // MSG_NOSIGNAL: a stripe process that died must surface as an error
        // here, not as SIGPIPE.
        const ssize_t r =
            sq::retry_interrupted([&] { return send(fd, rest[0].iov_base, rest[0].iov_len, MSG_NOSIGNAL); }, interrupted);
        if (r <= 0) return kFailed;
        n = static_cast<size_t>(r);
        return 0;
    };
    size_t done = 0;
    return sq::move_whole(const_cast<unsigned char *>(bytes.data()), bytes.size(), done, once) == 0;
}

IoResult read_exact(int fd, std::span<unsigned char> bytes) {
    size_t done = 0;
    auto once = [&](std::span<iovec> rest, size_t &n) {
        const ssize_t r = sq::retry_interrupted([&] { return read(fd, rest[0].iov_base, rest[0].iov_len); }, interrupted);
        if (r < 0) return kFailed;
        if (r == 0) return kEnded;
        n = static_cast<size_t>(r);
        return 0;
    };
    const int rc = sq::move_whole(bytes.data(), bytes.size(), done, once);
    if (rc == 0) return IoResult::ok;
    // Nothing at all before the end: the peer closed between messages.
    return rc == kEnded && done == 0 ? IoResult::eof : IoResult::error;
}

bool send_frame(int fd, const FrameHead &head, std::span<const unsigned char> payload) {
    unsigned char raw[16];
    const auto type = static_cast<uint32_t>(head.type);
    std::memcpy(raw, &type, 4);
    std::memcpy(raw + 4, &head.len, 4);
    std::memcpy(raw + 8, &head.value, 8);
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
    return read_exact(fd, std::span(&b, 1)) == IoResult::ok ? static_cast<char>(b) : 0;
}

}  // namespace sybhost
