// Whole stripes through the exported entry points against a scripted data
// mover on loopback: what goes on the wire, what the host gets back, and the
// resources each call leaves behind.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/alloc.h"
#include "mover.h"
#include "sandbox.h"
#include "sybquenda/api.h"

namespace {

using namespace nettest;
using sqtest::Bytes;

// The two values are the plug-in's I/O properties; expected_open_frame writes min_io (512) and
// then max_io (65536) near the end of every open request, so the open tests depend on exactly
// these numbers.
const syb_props kProps{512, 65536};
// The whole first frame the plug-in must send on the stripe connection: start byte 0xEA, a
// big-endian length of 9 that counts the whole frame, type field 0x0001 in bytes 5 and 6, then two
// more bytes. A length of 9 passes the mover's check of at least 8.
const Bytes kHello{0xEA, 0, 0, 0, 9, 0, 1, 0, 0xEB};

// The watchdog of last resort: a hung plug-in call ends the process.
void start_watchdog() { alarm(100); }

// "00 01 ... 0F": 16 bytes as the trace shows them.
std::string hex_line(const unsigned char *bytes) {
    std::string out;
    // Room for " XX" and the NUL that snprintf writes.
    char pair[4];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += pair;
    }
    return out;
}

// F_GETFD fails with -1 only when the descriptor is not open, so the descriptor's flags don't
// matter.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Allocations made by `f`, counted through the allocation seam.
template <class F>
long allocations_during(F &&f) {
    // The seam is armed just before f runs and read and reset right after it, so `seen` counts
    // only the allocations made inside f and the next test starts from the seam's default.
    sq::alloc_faults() = {LONG_MAX, 0};
    f();
    long n = sq::alloc_faults().seen;
    sq::alloc_faults() = {};
    return n;
}

// The common start of every stripe: both connections accepted, the first
// never used and closed by the plug-in, the handshake answered with the digest.
void expect_connections_and_handshake(Mover &mover, std::size_t first) {
    // `first` is the index of the idle connection, so the stripe connection is `first + 1`; both
    // must exist before the records are copied below.
    ASSERT_TRUE(mover.wait_for([&](const auto &rs) { return rs.size() >= first + 2 && rs[first].closed_by_plugin; }))
        << "the first connection was never closed by the plug-in";
    std::vector<ConnectionRecord> rs = mover.connections();
    // The idle connection must carry no bytes at all, not even a HELLO.
    EXPECT_TRUE(rs[first].received.empty()) << "the first connection carries nothing";
    const ConnectionRecord &c = rs[first + 1];
    // Frames 0 and 1 are checked here; frame 2, the open request, is left to the caller because
    // its contents depend on the job.
    ASSERT_GE(c.frames.size(), 3u);
    EXPECT_EQ(c.frames[0], kHello);
    EXPECT_EQ(frame_type(c.frames[1]), HVDB_CMD_AUTH_RESPONSE);
    // The mover sets auth_ok only for a 24-byte frame whose bytes 7 to 22 equal its stored answer
    // for this connection's challenge.
    EXPECT_TRUE(c.auth_ok) << "AUTH_RESPONSE is not digest(challenge XOR key)";
}

// The parameter is the loopback address the mover listens on and the stripe strings name.
class Road : public ::testing::TestWithParam<const char *> {};

TEST_P(Road, DumpStripe) {
    SQ_REQUIRE_SANDBOX();
    start_watchdog();
    sqtest::enable_protocol_log();
    const int fds_before = open_fd_count();
    {
        Mover mover(GetParam());
        if (!mover.ok()) GTEST_SKIP() << "no loopback listener on " << GetParam();
        // The properties given here are the ones the open request must carry.
        syb_defineapi(0, 0, nullptr, &kProps);

        // Stripe 1 of 3; the others carry their own strings and values.
        HostJob job(3, stripe_args_for(mover));
        // Stripes 0 and 2 get strings that differ from stripe 1's, so the open request is shown to
        // carry every stripe's string, not just the one being opened.
        job.set_args(0, "-hn mover-a -s 1 -j 1 -at 1");
        job.set_args(2, "-hn mover-c -s 2 -j 2 -at 2 -ip 10.9.8.7");
        // The open request must carry the host record as it was before the call, while job.msg is
        // overwritten by the mover's answer.
        const syb_error_t at_open = job.msg;
        // Stripe 1 in mode 1; expected_open_frame below is built with the same two values.
        auto *h = static_cast<syb_stripe_handle *>(syb_open(1, &job.info, 1, &job.msg));
        ASSERT_NE(h, nullptr) << job.text();
        EXPECT_EQ(h->handle, Mover::kOpenHandle);
        EXPECT_GE(h->fd, 0);
        // The mover's length 0x80000001 exceeds its text, so as_host_record stops at the NUL:
        // msglen is 28, and the 1024 bytes after it keep the mover's fill.
        EXPECT_TRUE(same_record(job.msg, as_host_record(Mover::open_message())));
        expect_connections_and_handshake(mover, 0);
        // Compared byte for byte, including the 30-byte name fields with their template bytes
        // after the NULs.
        EXPECT_EQ(mover.connections()[1].frames[2], expected_open_frame(job, 1, 1, kProps, at_open));
        // The trace shows the challenge and our response whole.
        const ConnectionRecord stripe_conn = mover.connections()[1];
        const std::string log = sqtest::protocol_log();
        EXPECT_NE(log.find("<= AUTH_CHALLENGE(" + hex_line(stripe_conn.challenge) + ")\n"), std::string::npos) << log;
        // The response is read from the AUTH_RESPONSE frame just after its 7-byte header.
        EXPECT_NE(log.find("=> AUTH_RESPONSE(" + hex_line(stripe_conn.frames[1].data() + 7) + ")\n"), std::string::npos);

        // Blocks: the 65536-byte one grows the transfer buffer to 69632, and
        // the 1000-byte one after it allocates nothing.
        const uint32_t sizes[] = {4000, 65536, 1000, 0};
        // Each block starts its pattern where the previous one ended, plus 3: the second block
        // starts at 4003, so its first byte is 4003 % 251 = 238.
        std::size_t written = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(sizes[i]);
            Bytes data = block_data(sizes[i], written + 3);
            // A fresh text before each write, so each request is shown to carry the record as it
            // stood before that call.
            job.preset_message("before write " + std::to_string(i));
            const syb_error_t before = job.msg;
            int64_t rc = 0;
            long allocs = allocations_during([&] { rc = syb_write(h, data.data(), sizes[i], &job.msg); });
            // The mover numbers writes from 0, so the i-th write gets 1000 + i.
            EXPECT_EQ(rc, Mover::write_result(i));
            EXPECT_TRUE(same_record(job.msg, as_host_record(Mover::write_message(i))));
            // Frames 0 to 2 are HELLO, AUTH_RESPONSE and OPEN, so write i is frame 3 + i.
            ASSERT_TRUE(mover.wait_for([&](const auto &rs) { return rs[1].frames.size() >= 4 + i; }));
            EXPECT_EQ(mover.connections()[1].frames[3 + i],
                      expected_request(HVDB_CMD_SYBASE_WRITE, Mover::kOpenHandle, sizes[i], before, data));
            if (sizes[i] == 65536) {
                EXPECT_EQ(sybQuendaBufferSize, 69632u);
                // Exactly one allocation grows the buffer for the 65536-byte block.
                EXPECT_EQ(allocs, 1);
            }
            if (sizes[i] == 1000) {
                EXPECT_EQ(sybQuendaBufferSize, 69632u);
                EXPECT_EQ(allocs, 0) << "a smaller block must not reallocate the transfer buffer";
            }
            written += sizes[i];
        }

        job.preset_message("closing");
        const syb_error_t before_close = job.msg;
        // The value 5 must reach the mover as the close request's second field.
        EXPECT_EQ(syb_close(h, 5, &job.msg, nullptr), Mover::kCloseResult);
        EXPECT_TRUE(same_record(job.msg, as_host_record(Mover::close_message())));
        EXPECT_EQ(h->fd, -1);
        EXPECT_EQ(h->handle, 0u);
        // A successful close frees the transfer buffer and leaves the handle with fd -1 and handle
        // 0.
        EXPECT_EQ(sybQuendaBuffer, nullptr);
        EXPECT_EQ(sybQuendaBufferSize, 0u);
        ASSERT_TRUE(mover.wait_all_closed());
        std::vector<ConnectionRecord> rs = mover.connections();
        EXPECT_TRUE(rs[1].closed_by_plugin);
        EXPECT_EQ(rs[1].frames.back(), expected_request(HVDB_CMD_SYBASE_CLOSE, Mover::kOpenHandle, 5, before_close));
        // Only the idle and the stripe connection were made for the whole stripe.
        EXPECT_EQ(rs.size(), 2u);
        std::free(h);  // the host's to free
    }
    // Taken after the mover's destructor has closed its own sockets, so any difference is a
    // descriptor the plug-in kept.
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_P(Road, LoadStripe) {
    SQ_REQUIRE_SANDBOX();
    start_watchdog();
    const int fds_before = open_fd_count();
    {
        Mover mover(GetParam());
        if (!mover.ok()) GTEST_SKIP() << "no loopback listener on " << GetParam();
        // A handle other than the default shows that later requests use the value from the open
        // answer.
        mover.set_open_handle(77);
        syb_defineapi(0, 0, nullptr, &kProps);
        HostJob job(1, stripe_args_for(mover));
        const syb_error_t at_open = job.msg;
        // Stripe 0 in mode 0, matching expected_open_frame(job, 0, 0, ...) below.
        auto *h = static_cast<syb_stripe_handle *>(syb_open(0, &job.info, 0, &job.msg));
        ASSERT_NE(h, nullptr) << job.text();
        EXPECT_EQ(h->handle, 77u);
        expect_connections_and_handshake(mover, 0);
        EXPECT_EQ(mover.connections()[1].frames[2], expected_open_frame(job, 0, 0, kProps, at_open));

        // 200000 is larger than every earlier block, so the last read must grow the buffer; 1 is
        // the smallest non-empty read.
        const uint32_t sizes[] = {65536, 4096, 1, 200000};
        std::size_t served = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(sizes[i]);
            // block_data never yields 0xFF, so any changed guard byte means a write past the
            // requested size.
            const std::size_t guard = 64;
            Bytes buf(sizes[i] + guard, 0xFF);
            job.preset_message("before read " + std::to_string(i));
            const syb_error_t before = job.msg;
            EXPECT_EQ(syb_read(h, buf.data(), sizes[i], &job.msg), Mover::read_result(i));
            EXPECT_TRUE(same_record(job.msg, as_host_record(Mover::read_message(i))));
            // `served` follows the mover's own running offset, so each block continues the stream
            // where the previous read stopped.
            Bytes want = block_data(sizes[i], served);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "the block differs";
            EXPECT_TRUE(std::all_of(buf.end() - guard, buf.end(), [](unsigned char b) { return b == 0xFF; }))
                << "bytes written past the host's buffer";
            ASSERT_TRUE(mover.wait_for([&](const auto &rs) { return rs[1].frames.size() >= 4 + i; }));
            EXPECT_EQ(mover.connections()[1].frames[3 + i],
                      expected_request(HVDB_CMD_SYBASE_READ, 77, sizes[i], before));
            served += sizes[i];
        }
        // The answer frame (200000 + 1044 bytes) sets the size, with its headroom.
        EXPECT_EQ(sybQuendaBufferSize, 200000u + 1044u + 4096u);

        EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), Mover::kCloseResult);
        EXPECT_EQ(h->fd, -1);
        EXPECT_EQ(sybQuendaBuffer, nullptr);
        ASSERT_TRUE(mover.wait_all_closed());
        std::free(h);
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Road, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto &info) { return std::string(info.index == 0 ? "IPv4" : "IPv6"); });

// Without "-ip" the host name is the address of both connections, and the
// message saying so reaches the data mover inside the open request.
TEST(Open, MissingAddressIsReportedToTheMover) {
    SQ_REQUIRE_SANDBOX();
    start_watchdog();
    const int fds_before = open_fd_count();
    {
        Mover mover;
        ASSERT_TRUE(mover.ok());
        syb_defineapi(0, 0, nullptr, &kProps);
        HostJob job(3, "-hn 127.0.0.1 -s " + std::to_string(mover.port()) + " -j 9 -at 0");
        syb_error_t carried = job.msg;
        const char *text = "syb_open: get_ipaddr failed for stripe: 2";
        // strcpy writes only the 41 characters and their NUL, so the bytes after them keep the
        // preset fill, as the plug-in's record must.
        std::strcpy(carried.msgtext, text);
        carried.msglen = static_cast<int64_t>(std::strlen(text));

        // Stripe 2 is opened, which is why the message names stripe 2.
        auto *h = static_cast<syb_stripe_handle *>(syb_open(2, &job.info, 1, &job.msg));
        ASSERT_NE(h, nullptr) << job.text();
        expect_connections_and_handshake(mover, 0);
        EXPECT_EQ(mover.connections()[1].frames[2], expected_open_frame(job, 2, 1, kProps, carried));
        // After the open, the host record holds the mover's answer, not the carried message.
        EXPECT_TRUE(same_record(job.msg, as_host_record(Mover::open_message())));
        EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), Mover::kCloseResult);
        std::free(h);
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

// Every failure of the network open after the options were read: its exact
// message and length, no handle, and no socket left behind.
TEST(Open, FailuresAfterConnecting) {
    SQ_REQUIRE_SANDBOX();
    start_watchdog();
    sqtest::enable_protocol_log();
    const int fds_before = open_fd_count();
    {
        Mover mover;
        ASSERT_TRUE(mover.ok());
        const std::string port = std::to_string(mover.port());
        struct Case {
            const char *label;
            std::string args;
            uint16_t bad_answer_to;  // 0: every answer is right
            std::size_t connections;  // the mover sees this many
            const char *message;
            const char *trace;
        } cases[] = {
            {"first connection refused", "-hn 127.0.0.1 -ip 127.0.0.2 -s " + port + " -j 1 -at 1", 0, 0,
             "syb_open: hvdb_connect failed for stripe: 1", "hvdb_connect failed for stripe: 1"},
            {"stripe connection refused", "-hn 127.0.0.2 -ip 127.0.0.1 -s " + port + " -j 1 -at 1", 0, 1,
             "syb_open: hvdb_sybmover_connect failed for stripe: 1", "hvdb_sybmover_connect failed for stripe: 1"},
            {"handshake refused", stripe_args_for(mover), HVDB_CMD_AUTH_RESPONSE, 2,
             "syb_open: hvdb_handshake failed for stripe: 1", "hvdb_handshake failed for stripe: 1"},
            {"open answered wrongly", stripe_args_for(mover), HVDB_CMD_SYBASE_OPEN, 2,
             "syb_open: hvdb_syb_open failed for stripe: 1", "hvdb_syb_open failed for stripe: 1"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.label);
            sqtest::write_file("/tmp/zududav.log", "");
            // Records accumulate over the cases, so each case counts from what earlier ones left.
            const std::size_t seen = mover.connection_count();
            // Replaced for each case; with bad_answer_to 0 the script leaves every default answer
            // as it is.
            mover.script([&](const Request &r, Answer &a) {
                if (r.type != c.bad_answer_to) return;
                // Empty bytes with cut 0: the mover sends nothing and closes the connection
                // itself.
                if (r.type == HVDB_CMD_AUTH_RESPONSE) a = Answer{{}, 0};  // close instead of confirming
                if (r.type == HVDB_CMD_SYBASE_OPEN)
                    a.bytes = result_frame(HVDB_CMD_SYBASE_WRITE_RESP, 1, Mover::write_message(0));
            });
            HostJob job(2, c.args);
            const syb_error_t before = job.msg;
            EXPECT_EQ(syb_open(1, &job.info, 1, &job.msg), nullptr);
            EXPECT_EQ(job.text(), c.message);
            EXPECT_EQ(job.msg.msglen, static_cast<int64_t>(std::strlen(c.message)));
            // Only the text and its NUL were written.
            std::size_t end = std::strlen(c.message) + 1;
            // Everything after the message's NUL must match the record from before the call.
            EXPECT_EQ(std::memcmp(job.msg.msgtext + end, before.msgtext + end, SYB_MSGTEXT_LEN - end), 0);
            EXPECT_NE(sqtest::protocol_log().find(c.trace), std::string::npos);
            ASSERT_TRUE(mover.wait_for([&](const auto &rs) {
                if (rs.size() < seen + c.connections) return false;
                for (const auto &r : rs)
                    if (r.open()) return false;
                return true;
            })) << "a connection of the failed open was left open";
            // Every connection the mover kept open is closed by the plug-in.
            for (std::size_t i = seen; i < seen + c.connections; ++i) {
                // Only in the handshake case does the mover close the stripe connection (index
                // seen + 1) itself; the plug-in must close every other connection the mover saw.
                bool mover_hung_up = c.bad_answer_to == HVDB_CMD_AUTH_RESPONSE && i == seen + 1;
                EXPECT_EQ(mover.connections()[i].closed_by_plugin, !mover_hung_up) << "connection " << i;
            }
        }
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

// A read answered with fewer bytes than asked: the host's buffer holds what
// arrived and zeros after it; with more bytes, only what was asked for.
TEST(Read, ShortAndLongResponses) {
    SQ_REQUIRE_SANDBOX();
    start_watchdog();
    const int fds_before = open_fd_count();
    {
        Mover mover;
        ASSERT_TRUE(mover.ok());
        const Bytes data = block_data(1500, 40);
        std::size_t answered = 0;
        const std::size_t answer_sizes[] = {600, 0, 1500, 1000};
        mover.script([&](const Request &r, Answer &a) {
            if (r.type != HVDB_CMD_SYBASE_READ) return;
            // Reads are answered in order: 600, 0, 1500 and 1000 bytes for requests of 1000 each.
            std::size_t n = answer_sizes[answered++];
            a.bytes = read_resp_frame(50, Bytes(data.begin(), data.begin() + static_cast<long>(n)), Mover::read_message(9));
        });
        HostJob job(1, stripe_args_for(mover));
        void *h = syb_open(0, &job.info, 0, &job.msg);
        ASSERT_NE(h, nullptr) << job.text();
        for (std::size_t n : answer_sizes) {
            SCOPED_TRACE(n);
            Bytes buf(1000 + 16, 0xFF);
            EXPECT_EQ(syb_read(h, buf.data(), 1000, &job.msg), 50);
            EXPECT_TRUE(same_record(job.msg, as_host_record(Mover::read_message(9))));
            // 600 and 0 are kept whole; 1500 is cut to the 1000 asked for.
            std::size_t got = std::min<std::size_t>(n, 1000);
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(got), buf.begin()));
            // After a 600-byte answer, bytes 600 to 999 must be zero.
            EXPECT_TRUE(std::all_of(buf.begin() + static_cast<long>(got), buf.begin() + 1000,
                                    [](unsigned char b) { return b == 0; }))
                << "the rest of the host's buffer must be zeros";
            // The 16 guard bytes past the requested 1000 are never touched.
            EXPECT_TRUE(std::all_of(buf.begin() + 1000, buf.end(), [](unsigned char b) { return b == 0xFF; }));
        }
        EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), Mover::kCloseResult);
        std::free(h);
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

// A failed close keeps the socket and the handle's values for the host, but
// the transfer buffer goes all the same.
TEST(Close, FailureKeepsTheSocketAndHandleButFreesTheBuffer) {
    SQ_REQUIRE_SANDBOX();
    start_watchdog();
    const int fds_before = open_fd_count();
    {
        Mover mover;
        ASSERT_TRUE(mover.ok());
        mover.script([](const Request &r, Answer &a) {
            // A close answered with the open answer's type makes syb_close fail.
            if (r.type == HVDB_CMD_SYBASE_CLOSE) a.bytes = result_frame(HVDB_CMD_SYBASE_OPEN_RESP, 0, Mover::open_message());
        });
        HostJob job(1, stripe_args_for(mover));
        auto *h = static_cast<syb_stripe_handle *>(syb_open(0, &job.info, 1, &job.msg));
        ASSERT_NE(h, nullptr) << job.text();
        Bytes block = block_data(100);
        // The write allocates the transfer buffer, so the failed close is shown to free it.
        EXPECT_EQ(syb_write(h, block.data(), 100, &job.msg), Mover::write_result(0));
        ASSERT_NE(sybQuendaBuffer, nullptr);
        const syb_stripe_handle kept = *h;
        EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), -1);
        EXPECT_EQ(job.text(), "syb_close: hvdb_syb_close failed ");
        // 33 characters, counting the trailing space.
        EXPECT_EQ(job.msg.msglen, 33);
        EXPECT_EQ(h->fd, kept.fd);
        EXPECT_EQ(h->handle, kept.handle);
        EXPECT_TRUE(fd_is_open(h->fd));
        EXPECT_EQ(sybQuendaBuffer, nullptr);
        EXPECT_EQ(sybQuendaBufferSize, 0u);
        EXPECT_TRUE(mover.connections()[1].open()) << "the plug-in must not close the socket";
        // Once the host closes the socket, the mover records it as closed by the plug-in, which
        // lets wait_all_closed succeed.
        close(h->fd);  // the host's to close now
        std::free(h);
        EXPECT_TRUE(mover.wait_all_closed());
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

// A data mover that does not answer keeps the call waiting: it returns only
// once the mover gives up the connection.
TEST(Write, SilentMoverHoldsTheCallUntilItCloses) {
    SQ_REQUIRE_SANDBOX();
    start_watchdog();
    const int fds_before = open_fd_count();
    {
        Mover mover;
        ASSERT_TRUE(mover.ok());
        // Set before hang_up, so a write returning before the hang-up finds it still false.
        std::atomic<bool> released{false};
        mover.script([](const Request &r, Answer &a) {
            // Empty bytes send nothing and keep the connection open.
            if (r.type == HVDB_CMD_SYBASE_WRITE) a.bytes.clear();  // never answers
        });
        HostJob job(1, stripe_args_for(mover));
        auto *h = static_cast<syb_stripe_handle *>(syb_open(0, &job.info, 1, &job.msg));
        ASSERT_NE(h, nullptr) << job.text();
        std::thread releaser([&] {
            // Four frames on the stripe connection mean the write request has arrived.
            mover.wait_for([](const auto &rs) { return rs.size() >= 2 && rs[1].frames.size() >= 4; });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            released = true;
            // Closing from the mover's side ends the plug-in's blocked receive, so the write
            // returns -1.
            mover.hang_up();
        });
        Bytes block = block_data(10);
        EXPECT_EQ(syb_write(h, block.data(), 10, &job.msg), -1);
        EXPECT_TRUE(released) << "the write returned before the data mover answered or closed";
        EXPECT_EQ(job.text(), "syb_write: hvdb_syb_write failed ");
        releaser.join();
        // The failed write leaves the socket in the handle for the host to close.
        close(h->fd);
        std::free(h);
    }
    EXPECT_EQ(open_fd_count(), fds_before);
}

// The connection check as an operator runs it: the exported `main` of the
// loaded library.
TEST(ConnectionCheck, MainThroughDlsym) {
    SQ_REQUIRE_SANDBOX();
    start_watchdog();
    void *lib = dlopen(SQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // dlsym on the library's handle finds the library's own main, not the test program's.
    auto plugin_main = reinterpret_cast<int (*)(int, char **)>(dlsym(lib, "main"));
    ASSERT_NE(plugin_main, nullptr);
    Mover mover;
    ASSERT_TRUE(mover.ok());
    // The port and the -hn option travel together in argv[1].
    std::string target = std::to_string(mover.port()) + " -hn 127.0.0.1";
    char prog[] = "conncheck";
    char *argv[] = {prog, target.data(), nullptr};

    EXPECT_EQ(plugin_main(2, argv), 0);
    // The check makes one connection and sends only HELLO and AUTH_RESPONSE.
    ASSERT_TRUE(mover.wait_for([](const auto &rs) { return rs.size() == 1 && rs[0].frames.size() == 2; }));
    EXPECT_TRUE(mover.connections()[0].auth_ok);

    // A mover that closes instead of confirming.
    const int fds_before = open_fd_count();
    mover.script([](const Request &r, Answer &a) {
        if (r.type == HVDB_CMD_AUTH_RESPONSE) a = Answer{{}, 0};
    });
    // A refused handshake makes the check return 1.
    EXPECT_EQ(plugin_main(2, argv), 1);
    ASSERT_TRUE(mover.wait_for([](const auto &rs) { return rs.size() == 2 && !rs[1].open(); }));
    // The failed check must leave no descriptor behind.
    EXPECT_EQ(open_fd_count(), fds_before);
    // Not unloaded: a successful check leaves its connection and the
    // transfer buffer of its receives to the process, which is expected to end.
}

}  // namespace
