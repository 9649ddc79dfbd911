// The receive path as a hostile data mover drives it: the fuzz input is what
// the peer sends down a socket pair, ending in a half-close. The first byte
// chooses the path: the plain receive (hvdb_recvCommand, called until it
// fails, as a session would) or the zero-copy read exchange that puts the
// data straight into the host's buffer. Both must stay inside their
// buffers, and the host's buffer must get nothing but response data.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protocol/stripe_exchanges.h"
#include "protocol/transfer_buffer.h"
#include "protocol/wire.h"
#include "sybquenda/protocol.h"

namespace {

constexpr std::size_t kMaxInput = 256 * 1024;
constexpr unsigned char kUntouched = 0xEE;

struct Pair {
    int plugin = -1, peer = -1;
    Pair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        plugin = fds[0];
        peer = fds[1];
        int big = 4 * 1024 * 1024;
        // As root the buffer may go past the system's limit; otherwise the
        // write below simply stops early and the input is skipped.
        if (setsockopt(peer, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
            setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        fcntl(peer, F_SETFL, O_NONBLOCK);
    }
    ~Pair() {
        close(plugin);
        close(peer);
    }
    // Sends everything the peer has to say, then half-closes. False when the
    // socket buffers cannot hold it all.
    bool say(const uint8_t *data, size_t size) {
        size_t done = 0;
        while (done < size) {
            ssize_t n = send(peer, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        shutdown(peer, SHUT_WR);
        return true;
    }
};

bool inside_transfer_buffer(const unsigned char *p, uint32_t size) {
    if (size == 0) return true;
    const unsigned char *begin = sybQuendaBuffer;
    return begin != nullptr && p >= begin && size <= sybQuendaBufferSize &&
           static_cast<size_t>(p - begin) <= sybQuendaBufferSize - size;
}

void plain_receive(Pair &pair) {
    for (int i = 0; i < 64; ++i) {
        hvdb_cmd rec = hvdb_recvCommand(pair.plugin, 0);
        if (rec.type == 0) return;
        if (rec.type == HVDB_CMD_SYBASE_READ_RESP) {
            const syb_read_resp &r = rec.body.read_resp;
            if (!inside_transfer_buffer(r.data, r.size)) __builtin_trap();
            unsigned sum = 0;
            for (uint32_t k = 0; k < r.size; ++k) sum += r.data[k];
            __asm__ volatile("" : : "r"(sum));
        }
    }
}

void read_into(Pair &pair, uint32_t asked, const uint8_t *stream, size_t stream_size) {
    syb_read_req req{};
    req.handle = 7;
    req.size = asked;
    syb_read_resp resp{};
    std::unique_ptr<unsigned char[]> dest(new unsigned char[asked == 0 ? 1 : asked]);
    std::memset(dest.get(), kUntouched, asked);
    uint32_t delivered = 0;
    int rc = sq::syb_read_into(pair.plugin, 0, req, resp, {dest.get(), asked}, delivered);
    if (rc != 0) return;
    if (delivered > asked || delivered > resp.size) __builtin_trap();
    // The response's data starts right after its fixed head, and the
    // exchange's frame is the first thing the peer sent.
    if (sq::kReadRespHeadLen + delivered > stream_size) __builtin_trap();
    if (std::memcmp(dest.get(), stream + sq::kReadRespHeadLen, delivered) != 0) __builtin_trap();
    for (uint32_t k = delivered; k < asked; ++k)
        if (dest[k] != kUntouched) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > kMaxInput) return 0;
    const bool zero_copy = (data[0] & 1) != 0;
    const uint32_t asked = (static_cast<uint32_t>(data[1]) << 8 | data[2]) * 17u;  // 0 .. ~1.1 MB
    const uint8_t *stream = data + 3;
    const size_t stream_size = size - 3;

    {
        Pair pair;
        if (pair.say(stream, stream_size)) {
            if (zero_copy) read_into(pair, asked, stream, stream_size);
            else plain_receive(pair);
        }
    }
    // The network close releases the buffer; do the same between inputs so
    // each input starts as a fresh stripe would.
    sq::release_transfer_buffer();
    return 0;
}
