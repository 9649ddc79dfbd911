// A hostile or broken data mover, one exchange at a time: the answer cut at
// every byte offset, every wrong command type, bad signatures and bad length
// fields. Each time the entry point must fail with its message, leave no
// descriptor behind, and put nothing into the host's buffers that did not
// come from the answer's data. One process per exchange; the cases of an
// exchange run in a loop against one mover.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "mover.h"
#include "sandbox.h"
#include "sybquenda/api.h"

namespace {

using namespace nettest;
using sqtest::Bytes;

constexpr uint32_t kReadLen = 100;
constexpr std::size_t kGuard = 32;
// The 16 bytes the right challenge answer carries; every_frame_type also sends them back inside an
// AUTH_RESPONSE frame, a request type the plug-in should never receive as an answer.
const unsigned char kChallenge[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xEA, 0xEB, 0xFF, 0x10, 0x20, 0x30};

// The exchanges in stripe order: Welcome through Open happen inside syb_open, the other three
// inside the data call of the same name.
enum class Step { Welcome, Challenge, Confirm, Open, Write, Read, Close };

// One row per exchange: the mover replaces only the answer to `request` and leaves every other
// request to its default script.
struct StepSpec {
    Step step;
    const char *name;
    uint16_t request;        // the request whose answer is spoiled
    uint16_t answer_type;    // what the plug-in waits for
    const char *missing;     // its trace when anything else arrives
    const char *message;     // what the failing entry point tells the host
};

// WELCOME and AUTH_CHALLENGE both spoil the answer to HELLO; for the challenge, run puts a right
// WELCOME in front, so the plug-in gets past the first step before meeting the spoiled bytes.
const StepSpec kSteps[] = {
    {Step::Welcome, "WELCOME", HVDB_CMD_HELLO, HVDB_CMD_WELCOME, "Didn't get expected WELCOME command.",
     "syb_open: hvdb_handshake failed for stripe: 1"},
    {Step::Challenge, "AUTH_CHALLENGE", HVDB_CMD_HELLO, HVDB_CMD_AUTH_CHALLENGE,
     "Didn't get expected AUTH_CHALLENGE command.", "syb_open: hvdb_handshake failed for stripe: 1"},
    {Step::Confirm, "AUTH_CONFIRM", HVDB_CMD_AUTH_RESPONSE, HVDB_CMD_AUTH_CONFIRM,
     "Didn't get expected AUTH_CONFIRM command.", "syb_open: hvdb_handshake failed for stripe: 1"},
    {Step::Open, "SYBASE_OPEN_RESP", HVDB_CMD_SYBASE_OPEN, HVDB_CMD_SYBASE_OPEN_RESP,
     "Didn't get expected SYBASE_OPEN_RESP command.", "syb_open: hvdb_syb_open failed for stripe: 1"},
    {Step::Write, "SYBASE_WRITE_RESP", HVDB_CMD_SYBASE_WRITE, HVDB_CMD_SYBASE_WRITE_RESP,
     "Didn't get expected SYBASE_WRITE_RESP command.", "syb_write: hvdb_syb_write failed "},
    {Step::Read, "SYBASE_READ_RESP", HVDB_CMD_SYBASE_READ, HVDB_CMD_SYBASE_READ_RESP,
     "Didn't get expected SYBASE_READ_RESP command.", "syb_read: hvdb_syb_read failed "},
    {Step::Close, "SYBASE_CLOSE_RESP", HVDB_CMD_SYBASE_CLOSE, HVDB_CMD_SYBASE_CLOSE_RESP,
     "Didn't get expected SYBASE_CLOSE_RESP command.", "syb_close: hvdb_syb_close failed "},
};

void PrintTo(const StepSpec &s, std::ostream *os) { *os << s.name; }

// Data of the right read answer; a failed read may leave a host byte untouched (0xFF) or equal to
// this data at the same index, nothing else.
const Bytes kReadData = block_data(kReadLen, 17);

// The right answer of the step, which the cases below spoil.
Bytes right_answer(Step s) {
    switch (s) {
    case Step::Welcome: return welcome_frame();
    case Step::Challenge: return challenge_frame(kChallenge);
    case Step::Confirm: return confirm_frame();
    case Step::Open: return result_frame(HVDB_CMD_SYBASE_OPEN_RESP, Mover::kOpenHandle, Mover::open_message());
    case Step::Write: return result_frame(HVDB_CMD_SYBASE_WRITE_RESP, 1, Mover::write_message(1));
    case Step::Read: return read_resp_frame(2, kReadData, Mover::read_message(2));
    case Step::Close: return result_frame(HVDB_CMD_SYBASE_CLOSE_RESP, 3, Mover::close_message());
    }
    // Reached only for a value outside the enum.
    return {};
}

// Well-formed frames of every type the plug-in may be sent, and a few it
// knows nothing about.
std::vector<Bytes> every_frame_type() {
    // A 32-bit big-endian port, then a 1024-byte zero-filled directory field.
    Bytes port_body;
    sqtest::put_be32(port_body, 8401);
    Bytes dir(1024, 0);
    std::memcpy(dir.data(), "/tmp", 4);  // keeps the trace log where it is
    port_body.insert(port_body.end(), dir.begin(), dir.end());
    return {
        sqtest::frame(HVDB_CMD_HELLO, {0}),
        welcome_frame(),
        challenge_frame(kChallenge),
        sqtest::frame(HVDB_CMD_AUTH_RESPONSE, Bytes(kChallenge, kChallenge + 16)),
        confirm_frame(),
        sqtest::frame(HVDB_CMD_KEEP_ALIVE, {}),
        sqtest::frame(HVDB_CMD_DB_MOVER_PORT_RESP, port_body),
        sqtest::frame(HVDB_CMD_SYBASE_OPEN, Bytes(20, 1)),
        result_frame(HVDB_CMD_SYBASE_OPEN_RESP, 4, Mover::open_message()),
        read_resp_frame(5, block_data(10), Mover::read_message(5)),
        result_frame(HVDB_CMD_SYBASE_WRITE_RESP, 6, Mover::write_message(6)),
        result_frame(HVDB_CMD_SYBASE_CLOSE_RESP, 7, Mover::close_message()),
        sqtest::frame(0, {}),
        sqtest::frame(7, {}),
        sqtest::frame(209, Bytes(1028, 0)),
        sqtest::frame(0xFFFF, {}),
    };
}

// `label` goes into SCOPED_TRACE; `bytes` is the whole answer as sent, with no prefix.
struct Malformed {
    std::string label;
    Bytes bytes;
};

// Writes v big-endian into bytes 1 to 4, the length field after the one-byte begin signature; v =
// 7 gives 00 00 00 07.
void set_length(Bytes &f, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[1 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

std::vector<Malformed> malformed_answers(const StepSpec &spec) {
    const Bytes right = right_answer(spec.step);
    // Each case starts from a fresh copy of the right answer, so the changes never add up.
    auto spoil = [&](const std::string &label, auto &&change) {
        Bytes b = right;
        change(b);
        return Malformed{label, b};
    };
    std::vector<Malformed> out = {
        spoil("begin signature 0", [](Bytes &b) { b[0] = 0; }),
        spoil("begin signature 235", [](Bytes &b) { b[0] = 235; }),
        spoil("end signature 0", [](Bytes &b) { b.back() = 0; }),
        spoil("end signature 234", [](Bytes &b) { b.back() = 234; }),
        spoil("length 0", [](Bytes &b) { set_length(b, 0); }),
        spoil("length 7", [](Bytes &b) { set_length(b, 7); }),
        spoil("length 1052673", [](Bytes &b) { set_length(b, 1052673); }),
        spoil("length 0xFFFFFFFF", [](Bytes &b) { set_length(b, 0xFFFFFFFFu); }),
        spoil("length 0x80000000", [](Bytes &b) { set_length(b, 0x80000000u); }),
        spoil("length one short", [](Bytes &b) { set_length(b, static_cast<uint32_t>(b.size() - 1)); }),
    };
    // Every well-formed frame except the awaited type, labelled by its type number.
    for (const Bytes &f : every_frame_type())
        if (frame_type(f) != spec.answer_type) out.push_back({"wrong type " + std::to_string(frame_type(f)), f});
    if (spec.step == Step::Read) {
        // Read responses whose size field disagrees with the data they carry.
        for (uint32_t size : {kReadLen + 1, kReadLen - 1, 0u, 0xFFFFFFFFu, 0x7FFFFFFFu})
            out.push_back(spoil("read size " + std::to_string(size), [size](Bytes &b) {
                // The size field sits at offset 11, the same place the large-block test reads a
                // write request's size from; 101 against 100 bytes of data is one more than is
                // carried.
                for (int i = 0; i < 4; ++i) b[11 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(size >> (24 - 8 * i));
            }));
    }
    return out;
}

// One mover serves every case of one exchange; start() must be called once the mover is up, so
// that the baseline counts the mover's own descriptors and each run checks only for new ones.
class Sweep {
public:
    explicit Sweep(const StepSpec &spec) : spec_(spec) {}

    bool ready() { return mover_.ok(); }
    int baseline() const { return baseline_; }
    void start() { baseline_ = open_fd_count(); }

    // One stripe run up to the step, whose answer is `answer` (after the
    // right answers before it in the same send, for the challenge), cut
    // after `cut` bytes when given and the connection closed afterwards.
    void run(const std::string &label, const Bytes &answer, std::optional<std::size_t> cut) {
        // The cut is counted from the start of the spoiled answer and shifted past the prefix, so
        // a challenge case always delivers the whole WELCOME; cut 0 sends the prefix and nothing
        // more.
        SCOPED_TRACE(std::string(spec_.name) + ": " + label);
        Bytes prefix = spec_.step == Step::Challenge ? welcome_frame() : Bytes{};
        Bytes full = prefix;
        full.insert(full.end(), answer.begin(), answer.end());
        std::optional<std::size_t> where;
        if (cut) where = prefix.size() + *cut;
        // `full` and `where` are captured by value because the mover may still call the script
        // after run returns; the connection is closed after the answer, so a cut answer ends in
        // EOF.
        mover_.script([&, full, where](const Request &r, Answer &a) {
            if (r.type != spec_.request) return;
            a.bytes = full;
            a.cut = where;
            a.close_after = true;
        });
        sqtest::write_file("/tmp/zududav.log", "");
        // Connections recorded before this case; the wait below needs at least two more and none
        // of all those recorded still open.
        const std::size_t seen = mover_.connection_count();
        drive();
        std::string log = sqtest::protocol_log();
        EXPECT_NE(log.find(spec_.missing), std::string::npos) << "trace lacks: " << spec_.missing;
        ASSERT_TRUE(mover_.wait_for([&](const auto &rs) {
            if (rs.size() < seen + 2) return false;
            for (const auto &r : rs)
                if (r.open()) return false;
            return true;
        })) << "a connection stayed open";
        // Also proves close_after_failure and the failing path closed the stripe's socket.
        EXPECT_EQ(open_fd_count(), baseline_) << "descriptor leaked";
        ++cases_;
    }
    std::size_t cases() const { return cases_; }

private:
    // Besides the text and msglen, the record's bytes past the message's NUL must be as before the
    // call: for the 33-character write message, bytes 34 to the end.
    void expect_failure_message(const syb_error_t &before, const syb_error_t &after, const char *text) {
        EXPECT_STREQ(after.msgtext, text);
        EXPECT_EQ(after.msglen, static_cast<int64_t>(std::strlen(text)));
        std::size_t end = std::strlen(text) + 1;
        EXPECT_EQ(std::memcmp(after.msgtext + end, before.msgtext + end, SYB_MSGTEXT_LEN - end), 0)
            << "bytes of the record beyond the message changed";
    }

    // A failed data call leaves the socket to the host: close it, as a host
    // would after its own close failed too.
    void close_after_failure(syb_stripe_handle *h, HostJob &job) {
        // Copied before the close so the handle's fd and handle can be compared afterwards; the
        // close must fail without touching them, and the test itself then closes the socket and
        // frees the handle.
        const syb_stripe_handle kept = *h;
        EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), -1);
        EXPECT_EQ(job.text(), "syb_close: hvdb_syb_close failed ");
        EXPECT_EQ(h->fd, kept.fd);
        EXPECT_EQ(h->handle, kept.handle);
        EXPECT_EQ(sybQuendaBuffer, nullptr);
        EXPECT_EQ(sybQuendaBufferSize, 0u);
        close(h->fd);
        std::free(h);
    }

    void drive() {
        // The read step opens with mode 0, the others with 1, the pair the message test tags load
        // and dump.
        const int32_t mode = spec_.step == Step::Read ? 0 : 1;
        // Stripe number 1, which the open-time messages name as "for stripe: 1".
        HostJob job(2, stripe_args_for(mover_));
        syb_error_t before = job.msg;
        auto *h = static_cast<syb_stripe_handle *>(syb_open(1, &job.info, mode, &job.msg));
        switch (spec_.step) {
        case Step::Welcome:
        case Step::Challenge:
        case Step::Confirm:
        case Step::Open:
            EXPECT_EQ(h, nullptr);
            expect_failure_message(before, job.msg, spec_.message);
            // Frees a handle that should not exist, so a wrongly successful open leaks nothing
            // into the next case.
            if (h != nullptr) std::free(h);
            return;
        default:
            break;
        }
        ASSERT_NE(h, nullptr) << job.text();
        if (spec_.step == Step::Write) {
            const Bytes block = block_data(5000, 1);
            // Passed instead of `block` so the comparison afterwards shows the failed write left
            // the caller's data as it was.
            Bytes sent = block;
            before = job.msg;
            EXPECT_EQ(syb_write(h, sent.data(), static_cast<int64_t>(sent.size()), &job.msg), -1);
            expect_failure_message(before, job.msg, spec_.message);
            EXPECT_EQ(sent, block);
            close_after_failure(h, job);
        } else if (spec_.step == Step::Read) {
            // 100 bytes for the host plus 32 guard bytes, all 0xFF, to catch both foreign bytes
            // and writes past the requested length.
            Bytes buf(kReadLen + kGuard, 0xFF);
            before = job.msg;
            EXPECT_EQ(syb_read(h, buf.data(), kReadLen, &job.msg), -1);
            expect_failure_message(before, job.msg, spec_.message);
            for (std::size_t i = 0; i < kReadLen; ++i) {
                if (buf[i] != 0xFF && buf[i] != kReadData[i]) {
                    ADD_FAILURE() << "host byte " << i << " = " << int(buf[i]) << " came from outside the data";
                    break;
                }
            }
            EXPECT_TRUE(std::all_of(buf.begin() + kReadLen, buf.end(), [](unsigned char b) { return b == 0xFF; }))
                << "bytes written past the host's buffer";
            close_after_failure(h, job);
        } else {  // Close
            // A write that succeeds first, so the spoiled close answer comes on a stripe that has
            // carried data.
            const Bytes block = block_data(64);
            EXPECT_GE(syb_write(h, block.data(), 64, &job.msg), 0);
            const syb_stripe_handle kept = *h;
            before = job.msg;
            EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), -1);
            expect_failure_message(before, job.msg, spec_.message);
            EXPECT_EQ(h->fd, kept.fd);
            EXPECT_EQ(h->handle, kept.handle);
            // F_GETFD fails only on a closed descriptor, so success here means the socket was left
            // to the host.
            EXPECT_NE(fcntl(h->fd, F_GETFD), -1) << "a failed close must leave the socket open";
            EXPECT_EQ(sybQuendaBuffer, nullptr);
            close(h->fd);
            std::free(h);
        }
    }

    // Refers to a kSteps entry, which outlives every Sweep.
    const StepSpec &spec_;
    Mover mover_;
    int baseline_ = 0;
    std::size_t cases_ = 0;
};

class Hostile : public ::testing::TestWithParam<StepSpec> {};

TEST_P(Hostile, EveryCutAndEveryMalformedAnswer) {
    SQ_REQUIRE_SANDBOX();
    alarm(110);  // a hung call ends the process instead of the whole run
    const StepSpec &spec = GetParam();
    sqtest::enable_protocol_log();
    Sweep sweep(spec);
    ASSERT_TRUE(sweep.ready());
    // Taken after the mover exists, before any case runs.
    sweep.start();

    const Bytes right = right_answer(spec.step);
    // Every offset from 0 to size - 1; an offset equal to the size would be the whole answer. The
    // loop stops at the first failure.
    for (std::size_t cut = 0; cut < right.size() && !HasFailure(); ++cut) sweep.run("cut at " + std::to_string(cut), right, cut);
    const std::size_t cuts = sweep.cases();
    std::size_t malformed = 0;
    for (const Malformed &m : malformed_answers(spec)) {
        if (HasFailure()) break;
        sweep.run(m.label, m.bytes, std::nullopt);
        ++malformed;
    }
    std::printf("[ hostile  ] %s: %zu cut points (every offset of a %zu-byte answer), %zu malformed answers\n",
                spec.name, cuts, right.size(), malformed);
    // Holds only if no failure cut the loop short.
    EXPECT_EQ(cuts, right.size());
}

// Each instance is named after its step, as in kSteps.
INSTANTIATE_TEST_SUITE_P(Exchanges, Hostile, ::testing::ValuesIn(kSteps),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
