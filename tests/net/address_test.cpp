// Socket address records: ports and prefix comparison.
#include "net_support.h"

namespace {

// Starts from the loopback record so family and port are set, then overwrites only the address.
ZONET_sockaddr v4(const char *text, int port = 0) {
    ZONET_sockaddr a = nettest::loopback(AF_INET, port);
    inet_pton(AF_INET, text, &a.v4.sin_addr);
    return a;
}

ZONET_sockaddr v6(const char *text, int port = 0) {
    ZONET_sockaddr a = nettest::loopback(AF_INET6, port);
    inet_pton(AF_INET6, text, &a.v6.sin6_addr);
    return a;
}

TEST(Address, PortBytesInNetworkOrder) {
    ZONET_sockaddr a{};
    a.family = AF_INET6;
    // Writes the port at byte offsets 2 and 3 by hand; 0x1F then 0x90 read in network order is
    // 8080, and sin6_port sits at the same offset.
    unsigned char *raw = reinterpret_cast<unsigned char *>(&a);
    raw[2] = 0x1F;
    raw[3] = 0x90;
    EXPECT_EQ(ZONET_getport(&a), 8080);

    // 70000 keeps its low 16 bits, 4464.
    ZONET_setport(&a, 70000);  // only the low 16 bits are kept
    EXPECT_EQ(ZONET_getport(&a), 70000 & 0xFFFF);
    ZONET_setport(&a, 443);
    // 443 is 0x01BB, stored high byte first.
    EXPECT_EQ(raw[2], 0x01);
    EXPECT_EQ(raw[3], 0xBB);
    EXPECT_EQ(a.v6.sin6_port, htons(443));
}

struct EqualCase {
    const char *name;
    ZONET_sockaddr a;
    ZONET_sockaddr b;
    int prefix;
    int cmpport;
    int expect;
};

void PrintTo(const EqualCase &c, std::ostream *os) { *os << c.name; }

class AddrEqual : public ::testing::TestWithParam<EqualCase> {};

TEST_P(AddrEqual, Compares) {
    const EqualCase &c = GetParam();
    // Each case runs in both argument orders, so the comparison must be symmetric.
    EXPECT_EQ(ZONET_addrequal(&c.a, &c.b, c.prefix, c.cmpport), c.expect);
    EXPECT_EQ(ZONET_addrequal(&c.b, &c.a, c.prefix, c.cmpport), c.expect);
}

// A prefix of 0, a negative one, or one beyond the address width compares the whole address. With
// 26 bits, .128 and .191 share the top two bits of the last byte while .192 does not; ::2 and ::3
// differ only in the 128th bit.
const EqualCase kEqual[] = {
    {"Prefix24Equal", v4("10.1.2.3"), v4("10.1.2.200"), 24, 0, 1},
    {"Prefix25Differs", v4("10.1.2.3"), v4("10.1.2.200"), 25, 0, 0},
    {"PrefixZeroIsWholeAddress", v4("10.1.2.3"), v4("10.1.2.200"), 0, 0, 0},
    {"Prefix32IsWholeAddress", v4("10.1.2.3"), v4("10.1.2.200"), 32, 0, 0},
    {"PrefixBeyond32IsWholeAddress", v4("10.1.2.3"), v4("10.1.2.3"), 99, 0, 1},
    {"NegativePrefixIsWholeAddress", v4("10.1.2.3"), v4("10.1.2.200"), -8, 0, 0},
    {"NegativePrefixSameAddress", v4("10.1.2.3"), v4("10.1.2.3"), -1, 0, 1},
    {"PartialByteTopBitsOnly", v4("10.1.2.128"), v4("10.1.2.191"), 26, 0, 1},
    {"PartialByteTopBitsDiffer", v4("10.1.2.128"), v4("10.1.2.192"), 26, 0, 0},
    {"PortsDifferCompared", v4("10.1.2.3", 80), v4("10.1.2.3", 81), 0, 1, 0},
    {"PortsDifferIgnored", v4("10.1.2.3", 80), v4("10.1.2.3", 81), 0, 0, 1},
    {"FamiliesDiffer", v4("0.0.0.0"), v6("::"), 0, 0, 0},
    {"Ipv6Prefix64", v6("fd00:1:2:3::1"), v6("fd00:1:2:3::9"), 64, 0, 1},
    {"Ipv6Whole", v6("fd00:1:2:3::1"), v6("fd00:1:2:3::9"), 128, 0, 0},
    {"Ipv6Prefix127", v6("::2"), v6("::3"), 127, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Net, AddrEqual, ::testing::ValuesIn(kEqual),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Address, SamePointerAndNullRecords) {
    ZONET_sockaddr a = v4("10.1.2.3", 80);
    EXPECT_EQ(ZONET_addrequal(&a, &a, 0, 1), 1);
    // Two null records compare equal; a null record never equals a real one.
    EXPECT_EQ(ZONET_addrequal(nullptr, nullptr, 0, 1), 1);
    EXPECT_EQ(ZONET_addrequal(&a, nullptr, 0, 0), 0);
    EXPECT_EQ(ZONET_addrequal(nullptr, &a, 0, 0), 0);
}

}  // namespace
