/*
 * Tests the five readers that take the host name, address, port, job id and application type out
 * of one stripe's argument string. The table gives, for each string, the expected result of all
 * five readers. A text reader returns 0 and fills the caller's buffer, or returns -1 and leaves
 * the buffer as it was. A numeric reader returns the value, or -1 when the option is absent.
 * Separate tests cover text cut to the buffer and a null string.
 */
#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

// A null `host` or `addr` means that reader must return -1. A numeric -1 means the option is
// absent.
struct OptionCase {
    const char *label;
    const char *args;
    const char *host;     // nullptr: get_hostname fails
    const char *addr;     // nullptr: get_ipaddr fails
    int32_t port;
    int64_t jobid;
    int32_t apptype;
};

// 4095 characters plus the terminator fill a 4096-byte buffer, so "XYZ" in `kLongHost` lies past
// the cut.
const std::string k4095(4095, 'h');
const std::string kLongHost = "-hn " + k4095 + "XYZ -s 1";
// Port and application type keep 15 characters, the job id 31.
const std::string kLongNumbers = "-s " + std::string(13, '0') + "12345 -at " + std::string(11, '0') + "999977 -j " +
                                 std::string(26, '0') + "7777799";

// The "-s" in "my-server" is found first. Its value "erver" is not numeric, so the port reads 0,
// not 8400. For the over-long row, port "0000000000000" followed by "12345" is cut to 15
// characters, giving 12. The application type is cut the same way to 9999, and the job id is cut
// to 31 characters, giving 77777.
const OptionCase kCases[] = {
    {"full string", "-hn dbhost -ip 10.1.2.3 -s 8400 -j 77 -at 5", "dbhost", "10.1.2.3", 8400, 77, 5},
    {"-s found inside my-server", "-hn my-server -s 8400", "my-server", nullptr, 0, -1, -1},
    {"equals sign as separator", "-hn=h1 -s=8400 -j=9 -at=3 -ip=::1", "h1", "::1", 8400, 9, 3},
    {"two blanks give empty values", "-hn  -ip  -s  -j  -at  x", "", "", 0, 0, 0},
    {"text option at the very end", "-s 1 -j 2 -at 3 -ip", nullptr, "", 1, 2, 3},
    {"host name at the very end", "-s 1 -hn", "", nullptr, 1, -1, -1},
    {"port at the very end", "-hn h -s", "h", nullptr, 0, -1, -1},
    {"job id at the very end", "-hn h -j", "h", nullptr, -1, 0, -1},
    {"application type at the very end", "-hn h -at", "h", nullptr, -1, -1, 0},
    {"nothing at all", "", nullptr, nullptr, -1, -1, -1},
    {"non-numeric values become 0", "-s port -j id -at t", nullptr, nullptr, 0, 0, 0},
    {"negative values", "-s -7 -j -8 -at -9", nullptr, nullptr, -7, -8, -9},
    {"first occurrence wins", "-s 1 -s 2 -hn a -hn b", "a", nullptr, 1, -1, -1},
    // Values longer than their field are cut to 15 / 31 characters: the
    // digits past the field never reach the conversion.
    {"over-long numbers cut to the field", kLongNumbers.c_str(), nullptr, nullptr, 12, 77777, 9999},
};

TEST(OptionReaders, Table) {
    apitest::quiet_protocol_log();
    for (const OptionCase &c : kCases) {
        SCOPED_TRACE(c.label);
        char host[4096];
        char addr[4096];
        // Filling the buffers with '#' makes a reader that writes nothing detectable.
        std::memset(host, '#', sizeof host);
        std::memset(addr, '#', sizeof addr);
        int hr = get_hostname(c.args, host);
        int ar = get_ipaddr(c.args, addr);
        if (c.host != nullptr) {
            EXPECT_EQ(hr, 0);
            EXPECT_STREQ(host, c.host);
        } else {
            EXPECT_EQ(hr, -1);
            EXPECT_EQ(host[0], '#') << "a missing option leaves the buffer untouched";
        }
        if (c.addr != nullptr) {
            EXPECT_EQ(ar, 0);
            EXPECT_STREQ(addr, c.addr);
        } else {
            EXPECT_EQ(ar, -1);
            EXPECT_EQ(addr[0], '#');
        }
        EXPECT_EQ(get_port(c.args), c.port);
        EXPECT_EQ(get_jobid(c.args), c.jobid);
        EXPECT_EQ(get_apptype(c.args), c.apptype);
    }
}

TEST(OptionReaders, OverLongTextIsCutToTheCallersBuffer) {
    apitest::quiet_protocol_log();
    // A guard region after the 4096-byte field shows nothing is written past it.
    char buf[4096 + 64];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(get_hostname(kLongHost.c_str(), buf), 0);
    EXPECT_EQ(std::strlen(buf), 4095u);
    EXPECT_EQ(std::string(buf), k4095);
    // Every guard byte past the 4096-byte field must still hold '#'.
    for (std::size_t i = 4096; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "byte " << i;
}

TEST(OptionReaders, AbsentStringHasNoOptions) {
    apitest::quiet_protocol_log();
    char buf[4096] = "keep";
    // A null string acts as a string with no options. Both text readers return -1 and leave "keep"
    // in place.
    EXPECT_EQ(get_hostname(nullptr, buf), -1);
    EXPECT_EQ(get_ipaddr(nullptr, buf), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(get_port(nullptr), -1);
    EXPECT_EQ(get_jobid(nullptr), -1);
    EXPECT_EQ(get_apptype(nullptr), -1);
}

}  // namespace
