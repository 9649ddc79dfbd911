// A scripted data mover for exchange tests: the test writes the peer's
// answers into one end of a socket pair and reads back what the plug-in sent.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "trace_capture.h"

namespace sqtest {

using Bytes = std::vector<unsigned char>;

// Both ends give up a send or receive after 10 s, so that a plug-in that
// waits for an answer the script does not hold, or a test reader waiting
// for bytes the plug-in never sends, fails instead of hanging.
struct SocketPair {
    int plugin = -1;
    int peer = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            plugin = fds[0];
            peer = fds[1];
            timeval limit{10, 0};
            for (int fd : fds) {
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            }
        }
    }
    ~SocketPair() {
        if (plugin >= 0) close(plugin);
        if (peer >= 0) close(peer);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    void close_peer() {
        close(peer);
        peer = -1;
    }
};

inline void put_be32(Bytes &b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}
inline void put_be16(Bytes &b, uint16_t v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

// A well-formed frame around `body`.
inline Bytes frame(uint16_t type, const Bytes &body) {
    Bytes f{234};
    put_be32(f, static_cast<uint32_t>(body.size() + 8));
    put_be16(f, type);
    f.insert(f.end(), body.begin(), body.end());
    f.push_back(235);
    return f;
}

// The message record part of every response: u32 length, 1024 bytes of text.
inline void put_message(Bytes &b, const std::string &text) {
    put_be32(b, static_cast<uint32_t>(text.size()));
    Bytes field(1024, 0);
    std::memcpy(field.data(), text.data(), std::min<size_t>(text.size(), field.size()));
    b.insert(b.end(), field.begin(), field.end());
}

inline Bytes simple_response(uint16_t type, uint32_t retval, const std::string &text) {
    Bytes body;
    put_be32(body, retval);
    put_message(body, text);
    return frame(type, body);
}

inline Bytes read_response(uint32_t retval, const Bytes &data, const std::string &text) {
    Bytes body;
    put_be32(body, retval);
    put_be32(body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    put_message(body, text);
    return frame(203, body);
}

inline bool send_bytes(int fd, const Bytes &b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Everything readable on fd right now (the plug-in has finished its call).
inline Bytes drain(int fd) {
    Bytes out;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// The protocol log's lines, captured by a trace sink (no file, no root).
inline std::string protocol_log() { return captured_traces(); }
inline void enable_protocol_log() { capture_traces(); }

}  // namespace sqtest
