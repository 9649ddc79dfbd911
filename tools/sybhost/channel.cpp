#include "channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sybhost {

volatile std::sig_atomic_t g_interrupted = 0;

bool write_all(int fd, std::span<const unsigned char> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a stripe process that died must surface as an error
        // here, not as SIGPIPE.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR && g_interrupted == 0) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

IoResult read_exact(int fd, std::span<unsigned char> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR && g_interrupted == 0) continue;
            return IoResult::error;
        }
        if (n == 0) {
            return done == 0 ? IoResult::eof : IoResult::error;
        }
        done += static_cast<size_t>(n);
    }
    return IoResult::ok;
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
