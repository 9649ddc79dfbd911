// The calls around the stripes: queryapi, defineapi, and the data calls'
// handling of handles they cannot use.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/alloc.h"
#include "sybquenda/protocol.h"
#include "support.h"

namespace {

TEST(SybQueryapi, FillsEveryField) {
    apitest::quiet_protocol_log();
    appl_info_t info;
    // Filling with 0xAA makes any field that syb_queryapi leaves untouched fail its check.
    std::memset(&info, 0xAA, sizeof info);
    syb_queryapi(&info);
    EXPECT_EQ(info.api_version, 0x20001);
    EXPECT_EQ(info.one, 1);
    EXPECT_EQ(info.zero, 0);
    EXPECT_EQ(info.size, 0x100000);
    // The name must be NUL-terminated within its array, at most 31 characters, and shaped like
    // "Quenda word(word)" with no blanks.
    ASSERT_NE(std::memchr(info.name, '\0', sizeof info.name), nullptr);
    EXPECT_LE(std::strlen(info.name), 31u);
    EXPECT_TRUE(std::regex_match(info.name, std::regex(R"(Quenda [^()\s]+\([^()\s]+\))"))) << info.name;
}

TEST(SybDefineapi, CopiesTheFirstEightBytes) {
    apitest::quiet_protocol_log();
    // This expects g_syb_props still at zero, that is, no earlier syb_defineapi call in this
    // process.
    EXPECT_EQ(g_syb_props.min_io, 0u);
    EXPECT_EQ(g_syb_props.max_io, 0u);
    // The third word checks that only the first eight bytes (min_io and max_io) are copied.
    uint32_t props[3] = {2048, 65536, 0xDEADBEEF};
    EXPECT_EQ(syb_defineapi(7, 8, nullptr, props), 0);
    EXPECT_EQ(g_syb_props.min_io, 2048u);
    EXPECT_EQ(g_syb_props.max_io, 65536u);
    uint32_t again[2] = {1, 2};
    // The first three arguments do not affect the copy: here a pointer in the third argument is
    // ignored and the fourth argument's values are stored.
    syb_defineapi(0, 0, props, again);
    EXPECT_EQ(g_syb_props.min_io, 1u);
    EXPECT_EQ(g_syb_props.max_io, 2u);
}

// Arms the shared transfer buffer the way the transport does, so the
// network close can be seen to release it.
void arm_transfer_buffer() {
    // 66560 bytes is 65 × 1024; the size is recorded so the test can check that close resets it to
    // 0.
    sybQuendaBuffer = static_cast<unsigned char *>(sq::mem_malloc(66560));
    ASSERT_NE(sybQuendaBuffer, nullptr);
    sybQuendaBufferSize = 66560;
}

// Gives syb_write, syb_read and syb_close one signature, with the message each should report for a
// null handle and for a closed handle.
struct DataCall {
    const char *label;
    int64_t (*call)(void *h, syb_error_t *msg, unsigned char *buf);
    const char *null_message;
    const char *failed_message;
};

const DataCall kCalls[] = {
    {"syb_write", [](void *h, syb_error_t *m, unsigned char *b) { return syb_write(h, b, 16, m); },
     "syb_write: NULL handle specified", "syb_write: hvdb_syb_write failed "},
    {"syb_read", [](void *h, syb_error_t *m, unsigned char *b) { return syb_read(h, b, 16, m); },
     "syb_read: NULL handle specified", "syb_read: hvdb_syb_read failed "},
    {"syb_close", [](void *h, syb_error_t *m, unsigned char *) { return syb_close(h, 0, m, nullptr); },
     "syb_close: NULL handle specified", "syb_close: hvdb_syb_close failed "},
};

TEST(DataCalls, NullHandleMessages) {
    apitest::quiet_protocol_log();
    for (const DataCall &c : kCalls) {
        SCOPED_TRACE(c.label);
        syb_error_t msg{};
        unsigned char buf[16] = {9};
        EXPECT_EQ(c.call(nullptr, &msg, buf), -1);
        EXPECT_STREQ(msg.msgtext, c.null_message);
        EXPECT_EQ(msg.msglen, static_cast<int64_t>(std::strlen(c.null_message)));
        // buf[0] still holding 9 shows that a null handle leaves the buffer untouched.
        EXPECT_EQ(buf[0], 9);
    }
}

// After a successful close the handle holds fd -1: using it again fails
// like a failed exchange and leaves the handle as it was.
TEST(DataCalls, ClosedHandleIsNotUsedForIo) {
    apitest::quiet_protocol_log();
    for (const DataCall &c : kCalls) {
        SCOPED_TRACE(c.label);
        // Handle 0 with fd -1, the state a successful close leaves behind.
        syb_stripe_handle h{0, -1};
        syb_error_t msg{};
        unsigned char buf[16];
        std::memset(buf, 9, sizeof buf);
        EXPECT_EQ(c.call(&h, &msg, buf), -1);
        EXPECT_STREQ(msg.msgtext, c.failed_message);
        EXPECT_EQ(msg.msglen, static_cast<int64_t>(std::strlen(c.failed_message)));
        EXPECT_EQ(h.fd, -1);
        EXPECT_EQ(h.handle, 0u);
        EXPECT_EQ(buf[15], 9) << "a failed read leaves the host's buffer alone";
    }
}

TEST(SybClose, NullHandleStillFreesTheTransferBuffer) {
    apitest::quiet_protocol_log();
    arm_transfer_buffer();
    syb_error_t msg{};
    // Even with a null handle, close frees the shared transfer buffer and sets its size to 0.
    EXPECT_EQ(syb_close(nullptr, 0, &msg, nullptr), -1);
    EXPECT_EQ(sybQuendaBuffer, nullptr);
    EXPECT_EQ(sybQuendaBufferSize, 0u);
    EXPECT_STREQ(msg.msgtext, "syb_close: NULL handle specified");
}

TEST(SybClose, FailedCloseFreesTheBufferAndKeepsTheHandle) {
    apitest::quiet_protocol_log();
    arm_transfer_buffer();
    syb_stripe_handle h{42, -1};
    syb_error_t msg{};
    EXPECT_EQ(syb_close(&h, 1, &msg, nullptr), -1);
    EXPECT_EQ(sybQuendaBuffer, nullptr);
    EXPECT_EQ(sybQuendaBufferSize, 0u);
    // A failed close keeps the handle's value and its fd -1.
    EXPECT_EQ(h.handle, 42u);
    EXPECT_EQ(h.fd, -1);
}

TEST(DataCalls, NegativeLengthFailsLikeAFailedExchange) {
    apitest::quiet_protocol_log();
    syb_stripe_handle h{1, 0};  // fd 0 must never be written to or read from
    syb_error_t msg{};
    unsigned char buf[4] = {};
    // A length of -1 must be rejected before any I/O reaches fd 0, giving the same message as a
    // failed exchange.
    EXPECT_EQ(syb_write(&h, buf, -1, &msg), -1);
    EXPECT_STREQ(msg.msgtext, "syb_write: hvdb_syb_write failed ");
    EXPECT_EQ(syb_read(&h, buf, -1, &msg), -1);
    EXPECT_STREQ(msg.msgtext, "syb_read: hvdb_syb_read failed ");
}

}  // namespace
