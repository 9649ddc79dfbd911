// The yardstick of the network benchmark: the least any client can do to
// move one stripe through a data mover with this protocol. It speaks the
// very exchange the plug-in speaks (connection, handshake, SYBASE_OPEN, one
// SYBASE_WRITE or SYBASE_READ per block with one request in flight,
// SYBASE_CLOSE) but owes nothing to the host: per block it makes one
// writev (head, the caller's block, tail) or one send of a prepared read
// request, and one receive of the whole answer, the data landing straight
// in the caller's buffer. Set-up (connect, handshake, open, close) goes
// through the library, as it costs the same either way.
//
//   ideal_client --mode dump|load --host H --port P --stripe K --stripes N
//                --block B --bytes X [--server S] [--db D] [--days N] [--time N]
//                [--no-nodelay] [--recv waitall|loop]
//
// --recv loop takes each answer with a plain loop of receives (no
// MSG_WAITALL) into head, caller's buffer and tail: one receive per answer
// when the answer has all arrived, more when it comes in pieces.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "bench_common.h"
#include "frame_helpers.h"
#include "sybquenda/protocol.h"

namespace {

using bench::get32;
using bench::kHead;
using bench::kTail;
using bench::kWriteResp;

[[noreturn]] void die(const char *what) { bench::die("ideal_client", what); }

int g_recv_flags = 0;

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt{argc, argv};
    const bool dump = std::string_view(opt.require("--mode")) == "dump";
    const char *host = opt.get("--host", "127.0.0.1");
    const auto port = static_cast<std::int32_t>(opt.number("--port", 0));
    const auto stripe = static_cast<std::uint32_t>(opt.number("--stripe", 0));
    const auto stripes = static_cast<std::int64_t>(opt.number("--stripes", 1));
    const auto block = static_cast<std::uint32_t>(opt.number("--block", 65536));
    const std::uint64_t blocks = opt.number("--bytes", 0) / block;
    g_recv_flags = std::string_view(opt.get("--recv", "waitall")) == "loop" ? 0 : MSG_WAITALL;

    std::vector<unsigned char> buf(block);
    bench::fill_block(buf.data(), buf.size(), stripe + 1);

    std::string args = std::string("-hn ") + host + " -s " + std::to_string(port) + " -j 1 -at 1";
    std::vector<char *> stripe_args(static_cast<std::size_t>(stripes), args.data());
    syb_open_req open{};
    open.stripe = stripe;
    open.mode = dump ? 1 : 0;
    open.info.stripe_count = stripes;
    open.info.dump_type = 1;
    std::snprintf(open.info.server_name, sizeof open.info.server_name, "%s", opt.get("--server", "BENCH"));
    std::snprintf(open.info.database_name, sizeof open.info.database_name, "%s", opt.get("--db", "ideal"));
    open.info.dump_days = static_cast<std::int64_t>(opt.number("--days", 46000));
    open.info.dump_time = static_cast<std::int64_t>(opt.number("--time", 1));
    open.info.stripe_args = stripe_args.data();
    open.props = syb_props{block, block};

    bench::wait_for_go();
    const double start = bench::monotonic();
    const std::int64_t deadline = std::time(nullptr) + 1200;

    int fd = hvdb_dbmover_connect(&port, host);
    if (fd < 0) die("connect failed");
    if (!opt.flag("--no-nodelay")) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (hvdb_handshake(fd, deadline) != 0) die("handshake failed");
    syb_open_resp opened{};
    if (hvdb_syb_open(fd, deadline, &open, &opened) != 0) die("open failed");
    const auto handle = static_cast<std::uint32_t>(opened.retval);

    // The frames' fixed parts are made once: the head only changes with the
    // block size, the tail carries an empty message record.
    unsigned char h[kHead];
    unsigned char tail[kTail] = {};
    tail[kTail - 1] = HVDB_CMD_END_SIG;
    unsigned char answer_head[kHead];
    unsigned char answer_tail[kTail];
    std::uint64_t moved = 0;

    if (dump) {
        bench::head(h, static_cast<std::uint32_t>(kHead + block + kTail), HVDB_CMD_SYBASE_WRITE, handle, block);
        unsigned char resp[kWriteResp];
        for (std::uint64_t i = 0; i < blocks; ++i) {
            iovec out[] = {{h, kHead}, {buf.data(), block}, {tail, kTail}};
            if (!bench::send_all(fd, out)) die("send failed");
            iovec in[] = {{resp, kWriteResp}};
            if (!bench::recv_all(fd, in, g_recv_flags)) die("receive failed");
            if (resp[0] != HVDB_CMD_BEGIN_SIG || get32(resp + 1) != kWriteResp || resp[6] != 205 ||
                resp[kWriteResp - 1] != HVDB_CMD_END_SIG)
                die("not a SYBASE_WRITE_RESP");
            moved += block;
        }
    } else {
        // A read request is the same head shape without data.
        unsigned char req[kHead + kTail];
        bench::head(req, static_cast<std::uint32_t>(kHead + kTail), HVDB_CMD_SYBASE_READ, handle, block);
        std::memcpy(req + kHead, tail, kTail);
        const std::uint32_t want = static_cast<std::uint32_t>(kHead + block + kTail);
        for (std::uint64_t i = 0; i < blocks; ++i) {
            iovec out[] = {{req, sizeof req}};
            if (!bench::send_all(fd, out)) die("send failed");
            iovec in[] = {{answer_head, kHead}, {buf.data(), block}, {answer_tail, kTail}};
            if (!bench::recv_all(fd, in, g_recv_flags)) die("receive failed");
            if (answer_head[0] != HVDB_CMD_BEGIN_SIG || get32(answer_head + 1) != want || answer_head[6] != 203 ||
                get32(answer_head + 11) != block || answer_tail[kTail - 1] != HVDB_CMD_END_SIG)
                die("not a full SYBASE_READ_RESP");
            moved += block;
        }
    }

    syb_close_req close{};
    close.handle = handle;
    syb_close_resp closed{};
    if (hvdb_syb_close(fd, deadline, &close, &closed) != 0) die("close failed");
    ::close(fd);
    const double end = bench::monotonic();
    bench::report(moved, start, end);
    return 0;
}
