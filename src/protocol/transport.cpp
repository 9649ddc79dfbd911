// Moving whole frames over the stripe's socket. Every exchange is one send
// of a finished frame and one receive of exactly one frame.
#include "protocol/transport.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "protocol/transfer_buffer.h"
#include "sybquenda/log.h"
#include "sybquenda/net.h"
#include "sybquenda/protocol.h"

namespace sq {

namespace {

constexpr const char *kWriteAll = "hvdb_write_all";

std::uint32_t load_be32(const unsigned char *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void trace_write_failure(int fd, std::size_t len, std::size_t sent, int rc) {
    Debug(kWriteAll, " Failed to write to socket fd [%d] len = [%d] sentLen=[%d] retCode=[%d] errno=[%d]", fd,
          static_cast<int>(len), static_cast<int>(sent), rc, errno);
}

}  // namespace

int write_all(int fd, std::span<const unsigned char> bytes) {
    int sent = 0;
    // MSG_NOSIGNAL: a data mover that went away must fail the stripe with
    // EPIPE, not kill the Backup Server with SIGPIPE.
    int rc = ZONET_send(fd, bytes.data(), static_cast<int>(bytes.size()), &sent, MSG_NOSIGNAL);
    if (rc != 0) {
        trace_write_failure(fd, bytes.size(), static_cast<std::size_t>(sent), rc);
        return -1;
    }
    return 0;
}

int write_all(int fd, std::span<const iovec> parts) {
    constexpr std::size_t kMaxParts = 4;
    if (parts.size() > kMaxParts) return -1;
    iovec local[kMaxParts];
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        local[i] = parts[i];
        total += parts[i].iov_len;
    }

    // One sendmsg per frame in the normal case; the loop only resumes after a
    // signal or a partial send, walking the vector past what already went.
    std::size_t first = 0;
    std::size_t sent = 0;
    while (sent < total) {
        msghdr msg{};
        msg.msg_iov = local + first;
        msg.msg_iovlen = parts.size() - first;
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            trace_write_failure(fd, total, sent, errno);
            return -1;
        }
        if (n == 0) break;  // the connection accepts no more bytes
        sent += static_cast<std::size_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (first < parts.size() && left >= local[first].iov_len) {
            left -= local[first].iov_len;
            ++first;
        }
        if (left > 0) {
            local[first].iov_base = static_cast<char *>(local[first].iov_base) + left;
            local[first].iov_len -= left;
        }
    }
    return 0;
}

int read_all(int fd, std::span<unsigned char> dest) {
    int got = 0;
    int want = static_cast<int>(dest.size());
    int rc = ZONET_recv(fd, dest.data(), want, &got, 0);
    if (rc != 0) {
        Debug("hvdb_read_all", "Failed to read from socket, errno: %d, return code: %d", errno, rc);
        return -1;
    }
    if (got < want) {
        Debug("hvdb_read_all", "EOF in socket: Closed by the other side. Length [%d] , received length [%d]", want,
              got);
        return -1;
    }
    return 0;
}

int read_all(int fd, std::span<iovec> parts) {
    std::size_t total = 0;
    for (const iovec &p : parts) total += p.iov_len;
    std::size_t first = 0;
    std::size_t got = 0;
    while (got < total) {
        msghdr msg{};
        msg.msg_iov = parts.data() + first;
        msg.msg_iovlen = parts.size() - first;
        ssize_t n = recvmsg(fd, &msg, MSG_WAITALL);
        if (n < 0) {
            if (errno == EINTR) continue;
            Debug("hvdb_read_all", "Failed to read from socket, errno: %d, return code: %d", errno, errno);
            return -1;
        }
        if (n == 0) {
            Debug("hvdb_read_all", "EOF in socket: Closed by the other side. Length [%d] , received length [%d]",
                  static_cast<int>(total), static_cast<int>(got));
            return -1;
        }
        got += static_cast<std::size_t>(n);
        auto left = static_cast<std::size_t>(n);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (left > 0) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return 0;
}

namespace {
constexpr const char *kRecvCommand = "hvdb_recvCommand";
}

namespace {

// Checks the length of a frame whose first five bytes are in the transfer
// buffer and grows the buffer (keeping what it holds) to take the frame.
std::uint32_t accept_frame_length() {
    std::uint32_t length = load_be32(sybQuendaBuffer + 1);
    if (length == 0 || length > HVDB_MAX_FRAME) {
        Debug(kRecvCommand, "Invalid packet size received from ZIZirAdore");
        return 0;
    }
    if (!grow_transfer_buffer(length + HVDB_BUFFER_HEADROOM)) {
        Debug(kRecvCommand, " failed to allocate memory");
        return 0;
    }
    return length;
}

void trace_length_failure(const unsigned char (&length_bytes)[4]) {
    int32_t raw;
    std::memcpy(&raw, length_bytes, sizeof raw);  // shown as received, unconverted
    Debug(kRecvCommand, "hvdb_readl_all failed when reading the size of the command, size=%d", raw);
}

}  // namespace

std::uint32_t receive_frame_header(int fd) {
    if (!ensure_transfer_buffer()) {
        Debug(kRecvCommand, " failed to allocate memory");
        return 0;
    }
    unsigned char signature = 0;
    if (read_all(fd, std::span<unsigned char>(&signature, 1)) != 0) {
        Debug(kRecvCommand, "hvdb_read_all failed");
        return 0;
    }
    if (signature != HVDB_CMD_BEGIN_SIG) {
        Debug(kRecvCommand, "Beginning of the packet is not HVDB_CMD_BEGIN_SIG");
        return 0;
    }
    unsigned char length_bytes[4] = {};
    if (read_all(fd, std::span<unsigned char>(length_bytes)) != 0) {
        trace_length_failure(length_bytes);
        return 0;
    }
    sybQuendaBuffer[0] = signature;
    std::memcpy(sybQuendaBuffer + 1, length_bytes, 4);
    return accept_frame_length();
}

std::uint32_t receive_frame_start(int fd, std::uint32_t first, std::uint32_t &have) {
    have = 0;
    if (!ensure_transfer_buffer()) {
        Debug(kRecvCommand, " failed to allocate memory");
        return 0;
    }
    if (first < 5) first = 5;
    if (first > sybQuendaBufferSize) first = sybQuendaBufferSize;
    ssize_t n;
    do {
        n = recv(fd, sybQuendaBuffer, first, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        if (n < 0)
            Debug("hvdb_read_all", "Failed to read from socket, errno: %d, return code: %d", errno, errno);
        else
            Debug("hvdb_read_all", "EOF in socket: Closed by the other side. Length [%d] , received length [%d]", 1, 0);
        Debug(kRecvCommand, "hvdb_read_all failed");
        return 0;
    }
    if (sybQuendaBuffer[0] != HVDB_CMD_BEGIN_SIG) {
        Debug(kRecvCommand, "Beginning of the packet is not HVDB_CMD_BEGIN_SIG");
        return 0;
    }
    have = static_cast<std::uint32_t>(n);
    if (have < 5) {
        // The rest of the length, traced as if the four bytes were read alone.
        unsigned char length_bytes[4] = {};
        std::memcpy(length_bytes, sybQuendaBuffer + 1, have - 1);
        int got = 0;
        int want = static_cast<int>(5 - have);
        int rc = ZONET_recv(fd, length_bytes + (have - 1), want, &got, 0);
        if (rc != 0) {
            Debug("hvdb_read_all", "Failed to read from socket, errno: %d, return code: %d", errno, rc);
        } else if (got < want) {
            Debug("hvdb_read_all", "EOF in socket: Closed by the other side. Length [%d] , received length [%d]", 4,
                  static_cast<int>(have - 1) + got);
        }
        if (rc != 0 || got < want) {
            trace_length_failure(length_bytes);
            return 0;
        }
        std::memcpy(sybQuendaBuffer + 1, length_bytes, 4);
        have = 5;
    }
    std::uint32_t length = accept_frame_length();
    if (length == 0) return 0;
    if (have > length) have = length;  // a frame shorter than `first`: it fails its checks
    return length;
}

int receive_frame_rest(int fd, std::uint32_t length, std::uint32_t have) {
    if (length > have && read_all(fd, std::span<unsigned char>(sybQuendaBuffer + have, length - have)) != 0) {
        Debug(kRecvCommand, "failed when reading the command body");
        return -1;
    }
    if (sybQuendaBuffer[length - 1] != HVDB_CMD_END_SIG) {
        Debug(kRecvCommand, "Packet received is corrupt.");
        return -1;
    }
    return 0;
}

std::uint32_t receive_frame(int fd) {
    std::uint32_t length = receive_frame_header(fd);
    if (length == 0 || receive_frame_rest(fd, length, 5) != 0) return 0;
    return length;
}

}  // namespace sq

extern "C" SQ_EXPORT int hvdb_write_all(int fd, const void *buf, int32_t count) {
    if (count < 0) count = 0;
    return sq::write_all(fd, std::span<const unsigned char>(static_cast<const unsigned char *>(buf),
                                                            static_cast<std::size_t>(count)));
}

extern "C" SQ_EXPORT int hvdb_read_all(int fd, void *buf, int32_t count, int64_t /*deadline: never enforced*/) {
    if (count <= 0) return 0;
    return sq::read_all(fd, std::span<unsigned char>(static_cast<unsigned char *>(buf),
                                                     static_cast<std::size_t>(count)));
}

extern "C" SQ_EXPORT struct hvdb_cmd hvdb_recvCommand(int fd, int64_t /*deadline: never enforced*/) {
    if (sq::receive_frame(fd) == 0) return hvdb_cmd{};
    return decode_cmd(sybQuendaBuffer);
}
