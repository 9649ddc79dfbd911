// A data mover that does nothing but answer, for the network benchmark: it
// shows what the plug-in costs next to the ideal client when the peer's own
// work per block is close to nil (quenda-mover writes every block to its
// store, which hides part of a client's cost on a shared CPU).
//
// Per connection (one process each, like quenda-mover, so that the runner
// can count their CPU time): the handshake, then per request one answer,
// sent with one sendmsg. A SYBASE_WRITE is received into a buffer reused for
// every frame and dropped; a SYBASE_READ is served from a buffer prepared
// once, as many bytes as were asked for. Nothing is stored, so a load
// returns the prepared bytes, not what a dump sent. TCP_NODELAY is on.
//
//   lean_peer [--listen-port P] --port-file FILE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "frame_helpers.h"
#include "peer_codec.h"
#include "sybquenda/protocol.h"

namespace {

using bench::get32;
using bench::kHead;
using bench::kTail;
// The largest block served: what one frame can carry.
constexpr std::uint32_t kMaxBlock = sq::kMaxDataBlock;

[[noreturn]] void die(const char *what) { bench::die("lean_peer", what); }

bool send_frame(int fd, const unsigned char *p, std::size_t n) {
    iovec v{const_cast<unsigned char *>(p), n};
    return bench::send_all(fd, std::span<iovec>(&v, 1));
}

// Frames in from one connection, into one buffer reused for all of them. A
// receive takes whatever has come, so a whole request usually comes in one
// call; bytes of a following frame, should a client send ahead, are kept.
class Frames {
public:
    explicit Frames(int fd) : fd_(fd), buf_(HVDB_MAX_FRAME + 64) {}

    // The next frame, or nullptr at the end of the connection or on a bad one.
    const unsigned char *next(std::uint32_t &length) {
        if (consumed_ > 0) {
            std::memmove(buf_.data(), buf_.data() + consumed_, have_ - consumed_);
            have_ -= consumed_;
            consumed_ = 0;
        }
        if (!fill(5)) return nullptr;
        length = sq::frame_length(buf_.data());
        if (buf_[0] != HVDB_CMD_BEGIN_SIG || length < sq::kMinFrameLen || length > HVDB_MAX_FRAME) return nullptr;
        if (!fill(length)) return nullptr;
        if (buf_[length - 1] != HVDB_CMD_END_SIG) return nullptr;
        consumed_ = length;
        return buf_.data();
    }

private:
    bool fill(std::size_t want) {
        while (have_ < want) {
            ssize_t n = recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            have_ += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    std::vector<unsigned char> buf_;
    std::size_t have_ = 0;
    std::size_t consumed_ = 0;
};

std::vector<unsigned char> encoded(const hvdb_cmd &cmd) {
    std::vector<unsigned char> out(4096);
    int32_t n = encode_cmd(out.data(), &cmd);
    if (n <= 0) die("cannot encode an answer");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<unsigned char> answer(int type, std::uint32_t result) {
    qm::ResponseFrame frame;
    frame.message("%s", "");
    std::vector<unsigned char> out;
    for (const iovec &part : frame.build(type, result)) {
        const auto *p = static_cast<const unsigned char *>(part.iov_base);
        out.insert(out.end(), p, p + part.iov_len);
    }
    return out;
}

bool handshake(int fd, Frames &in) {
    std::uint32_t length = 0;
    const unsigned char *f = in.next(length);
    if (f == nullptr || f[6] != HVDB_CMD_HELLO) return false;
    hvdb_cmd welcome{};
    welcome.type = HVDB_CMD_WELCOME;
    hvdb_cmd challenge{};
    challenge.type = HVDB_CMD_AUTH_CHALLENGE;
    for (int i = 0; i < HVDB_CHALLENGE_LEN; ++i) challenge.body.challenge[i] = static_cast<unsigned char>(rand());
    std::vector<unsigned char> out = encoded(welcome);
    std::vector<unsigned char> two = encoded(challenge);
    out.insert(out.end(), two.begin(), two.end());
    if (!send_frame(fd, out.data(), out.size())) return false;

    f = in.next(length);
    if (f == nullptr || f[6] != HVDB_CMD_AUTH_RESPONSE) return false;
    std::vector<unsigned char> copy(f, f + length);
    hvdb_cmd answer = decode_cmd(copy.data());
    unsigned char wanted[HVDB_CHALLENGE_LEN];
    if (hvdb_compute_response(challenge.body.challenge, wanted) != 0 ||
        std::memcmp(wanted, answer.body.response, sizeof wanted) != 0) {
        std::fprintf(stderr, "lean_peer: wrong AUTH_RESPONSE\n");
        return false;
    }
    hvdb_cmd confirm{};
    confirm.type = HVDB_CMD_AUTH_CONFIRM;
    std::vector<unsigned char> c = encoded(confirm);
    return send_frame(fd, c.data(), c.size());
}

void serve(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Frames in(fd);
    if (!handshake(fd, in)) return;

    // Every answer is made once (with quenda-mover's encoder, so the bytes
    // are a real mover's); a read answer's head is patched per request.
    constexpr std::uint32_t kHandle = 1;
    const std::vector<unsigned char> open_resp = answer(HVDB_CMD_SYBASE_OPEN_RESP, kHandle);
    const std::vector<unsigned char> write_resp = answer(HVDB_CMD_SYBASE_WRITE_RESP, 0);
    const std::vector<unsigned char> close_resp = answer(HVDB_CMD_SYBASE_CLOSE_RESP, 0);
    std::vector<unsigned char> data;  // grown to the largest block asked for, once
    unsigned char read_head[kHead] = {};
    unsigned char read_tail[kTail] = {};
    read_tail[kTail - 1] = HVDB_CMD_END_SIG;

    for (;;) {
        std::uint32_t length = 0;
        const unsigned char *f = in.next(length);
        if (f == nullptr) return;
        switch (f[6]) {
        case HVDB_CMD_SYBASE_OPEN:
            if (!send_frame(fd, open_resp.data(), open_resp.size())) return;
            break;
        case HVDB_CMD_SYBASE_WRITE:  // dropped
            if (!send_frame(fd, write_resp.data(), write_resp.size())) return;
            break;
        case HVDB_CMD_SYBASE_READ: {
            if (length < kHead) return;
            std::uint32_t want = get32(f + 11);
            if (want > kMaxBlock) want = kMaxBlock;
            if (data.size() < want) {
                data.resize(want);
                bench::fill_block(data.data(), data.size(), 7);
            }
            bench::head(read_head, static_cast<std::uint32_t>(kHead + want + kTail), HVDB_CMD_SYBASE_READ_RESP, 0,
                        want);
            iovec out[] = {{read_head, kHead}, {data.data(), want}, {read_tail, kTail}};
            if (!bench::send_all(fd, out)) return;
            break;
        }
        case HVDB_CMD_SYBASE_CLOSE:
            send_frame(fd, close_resp.data(), close_resp.size());
            return;
        case HVDB_CMD_KEEP_ALIVE: break;
        default: return;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt{argc, argv};
    const char *port_file = opt.require("--port-file");
    const auto port = static_cast<std::uint16_t>(opt.number("--listen-port", 0));

    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(l, 16) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        die("cannot listen");
    // Written whole under another name first, so the runner never reads half a number.
    std::string tmp = std::string(port_file) + ".tmp";
    std::FILE *pf = std::fopen(tmp.c_str(), "w");
    if (pf == nullptr) die("cannot write the port file");
    std::fprintf(pf, "%u\n", ntohs(a.sin_port));
    std::fclose(pf);
    std::rename(tmp.c_str(), port_file);

    // Connections are reaped as they end, so that their CPU time is counted
    // in this process's children's time at once.
    struct sigaction sa {};
    sa.sa_handler = [](int) {
        const int saved = errno;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        errno = saved;
    };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, nullptr);
    for (;;) {
        int fd = accept(l, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            die("accept failed");
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(l);
            serve(fd);
            _exit(0);
        }
        close(fd);
    }
}
