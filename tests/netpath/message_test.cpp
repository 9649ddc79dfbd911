// The data mover's message record on its way to the host. The wire carries a
// 32-bit length and 1024 bytes of text that need not end in a NUL; the host
// must get at most 1023 characters, a NUL right after them and msglen equal
// to what was kept, with every other byte as the mover sent it. Checked on
// each successful exchange that hands the record over: open, write, read and
// close.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "mover.h"
#include "sandbox.h"
#include "sybquenda/api.h"

namespace {

using namespace nettest;
using sqtest::Bytes;

struct Case {
    const char *label;
    uint32_t length;         // msglen on the wire
    std::size_t nul_at;      // first NUL of the text; SYB_MSGTEXT_LEN: none at all
    std::size_t kept;        // msglen the host must see
};

const Case kCases[] = {
    {"length 0", 0, 20, 0},
    {"length 0, no NUL", 0, SYB_MSGTEXT_LEN, 0},
    {"length 1023, no NUL", 1023, SYB_MSGTEXT_LEN, 1023},
    {"length 1023, NUL at 1023", 1023, 1023, 1023},
    {"length 1024, no NUL", 1024, SYB_MSGTEXT_LEN, 1023},
    {"length 1024, NUL at 1023", 1024, 1023, 1023},
    {"length 0xFFFFFFFF, no NUL", 0xFFFFFFFFu, SYB_MSGTEXT_LEN, 1023},
    {"length 0xFFFFFFFF, NUL at 40", 0xFFFFFFFFu, 40, 40},
    {"length 0x80000000, NUL at 3", 0x80000000u, 3, 3},
    {"NUL earlier than the length", 100, 10, 10},
    {"length shorter than the text", 5, 30, 5},
    {"length equal to the text", 30, 30, 30},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

// Printable text up to `nul_at`, then a NUL, then bytes that are neither NUL
// nor text, so the test sees which bytes were kept, cut or moved.
MoverMessage hostile_message(const Case &c, unsigned char seed) {
    MoverMessage m{};
    m.length = c.length;
    for (std::size_t i = 0; i < SYB_MSGTEXT_LEN; ++i) {
        m.text[i] = i < c.nul_at ? static_cast<unsigned char>('A' + (seed + i) % 26)
                                 : static_cast<unsigned char>(0x80 | ((seed + i * 7) & 0x7F));
    }
    if (c.nul_at < SYB_MSGTEXT_LEN) m.text[c.nul_at] = 0;
    return m;
}

// Written from the table, not from the mover's bytes' meaning: the host's
// record must differ from the wire's only in msglen and one NUL.
void expect_bounded(const syb_error_t &got, const MoverMessage &sent, const Case &c, const char *call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(got.msglen, static_cast<int64_t>(c.kept));
    ASSERT_LT(c.kept, static_cast<std::size_t>(SYB_MSGTEXT_LEN));
    EXPECT_EQ(got.msgtext[c.kept], '\0') << "no NUL right after the text kept";
    EXPECT_EQ(strnlen(got.msgtext, SYB_MSGTEXT_LEN), c.kept) << "the text as a C string is not msglen long";
    for (std::size_t i = 0; i < SYB_MSGTEXT_LEN; ++i) {
        if (i == c.kept) continue;
        if (static_cast<unsigned char>(got.msgtext[i]) != sent.text[i]) {
            ADD_FAILURE() << "byte " << i << " is not as the mover sent it";
            break;
        }
    }
}

class BoundedMessage : public ::testing::TestWithParam<Case> {};

TEST_P(BoundedMessage, ReachesTheHostOnEverySuccessfulExchange) {
    SQ_REQUIRE_SANDBOX();
    alarm(100);
    const Case &c = GetParam();
    const MoverMessage open_m = hostile_message(c, 1), write_m = hostile_message(c, 2), read_m = hostile_message(c, 3),
                       close_m = hostile_message(c, 4);
    const Bytes data = block_data(64);
    Mover mover;
    ASSERT_TRUE(mover.ok());
    mover.script([&](const Request &r, Answer &a) {
        switch (r.type) {
        case HVDB_CMD_SYBASE_OPEN: a.bytes = result_frame(HVDB_CMD_SYBASE_OPEN_RESP, 9, open_m); break;
        case HVDB_CMD_SYBASE_WRITE: a.bytes = result_frame(HVDB_CMD_SYBASE_WRITE_RESP, 0, write_m); break;
        case HVDB_CMD_SYBASE_READ: a.bytes = read_resp_frame(0, data, read_m); break;
        case HVDB_CMD_SYBASE_CLOSE: a.bytes = result_frame(HVDB_CMD_SYBASE_CLOSE_RESP, 0, close_m); break;
        default: break;
        }
    });
    const syb_props props{512, 65536};
    syb_defineapi(0, 0, nullptr, &props);

    for (int32_t mode : {1, 0}) {
        SCOPED_TRACE(mode == 1 ? "dump" : "load");
        HostJob job(1, stripe_args_for(mover));
        void *h = syb_open(0, &job.info, mode, &job.msg);
        ASSERT_NE(h, nullptr) << job.text();
        expect_bounded(job.msg, open_m, c, "syb_open");
        Bytes buf(data.size(), 0xFF);
        if (mode == 1) {
            EXPECT_EQ(syb_write(h, data.data(), static_cast<int64_t>(data.size()), &job.msg), 0);
            expect_bounded(job.msg, write_m, c, "syb_write");
        } else {
            EXPECT_EQ(syb_read(h, buf.data(), static_cast<int64_t>(buf.size()), &job.msg), 0);
            expect_bounded(job.msg, read_m, c, "syb_read");
            EXPECT_EQ(buf, data) << "the data came through untouched";
        }
        // The next request carries the host's record as the host holds it.
        const syb_error_t before_close = job.msg;
        EXPECT_EQ(syb_close(h, 0, &job.msg, nullptr), 0);
        expect_bounded(job.msg, close_m, c, "syb_close");
        ASSERT_TRUE(mover.wait_all_closed());
        const std::vector<ConnectionRecord> rs = mover.connections();
        EXPECT_EQ(rs.back().frames.back(), expected_request(HVDB_CMD_SYBASE_CLOSE, 9, 0, before_close));
        std::free(h);
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, BoundedMessage, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name;
    for (const char *p = info.param.label; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

}  // namespace
