// Name and address resolution without any network: the sandbox's private
// /etc gets its own hosts, services and lookup order, so the resolver
// answers the same everywhere.
#include <netdb.h>

#include <string>
#include <vector>

#include "common/alloc.h"
#include "net_support.h"
#include "sandbox.h"

namespace {

using nettest::loopback;

void use_fixed_resolver_files() {
    sqtest::write_file("/etc/nsswitch.conf", "hosts: files\nservices: files\n");
    sqtest::write_file("/etc/host.conf", "multi on\n");
    sqtest::write_file("/etc/hosts",
                       "127.0.0.1 localhost\n"
                       "127.0.0.2 multi.sqtest\n"
                       // Never contacted: glibc would turn ::1 into 127.0.0.1 for
                       // IPv4 lookups, so a unique-local address stands in.
                       "fd00::5 multi.sqtest\n"
                       "127.0.0.3 multi.sqtest\n"
                       "127.0.0.1 collide.sqtest\n"
                       "127.0.53.53 collide.sqtest\n");
    sqtest::write_file("/etc/services", "sqtest 4242/tcp\n");
}

// The sandbox requirement is checked before any /etc file is written. The do-while(0) wrapper lets
// the macro stand as one statement followed by a semicolon.
#define SQ_FIXED_RESOLVER()         \
    do {                            \
        SQ_REQUIRE_SANDBOX();       \
        use_fixed_resolver_files(); \
    } while (0)

// Formats only the address part of a record and ignores the port. Any family other than AF_INET is
// read as IPv6.
std::string text_of(const ZONET_sockaddr &a) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.family == AF_INET) inet_ntop(AF_INET, &a.v4.sin_addr, buf, sizeof buf);
    else inet_ntop(AF_INET6, &a.v6.sin6_addr, buf, sizeof buf);
    return buf;
}

// What the resolver itself answers for the name, in its order: the list the
// library must reproduce record for record.
std::vector<std::string> resolver_answer(const char *name, int family) {
    // Fixing the socket type and protocol keeps one record per address. Without them getaddrinfo
    // would repeat each address once per socket type, and the count checks below would no longer
    // hold.
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    std::vector<std::string> out;
    // A failed lookup gives an empty list, so callers' size assertions report the failure.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        ZONET_sockaddr a{};
        // ai_addrlen covers only the sockaddr_in or sockaddr_in6 part, so the rest of the zeroed
        // record stays zero.
        std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
        out.push_back(text_of(a));
    }
    freeaddrinfo(res);
    return out;
}

// ---- numeric addresses

struct Str2ipCase {
    const char *name;
    const char *text;
    // The return code of ZONET_str2ip: 0 on success, EAI_NONAME for text that is not numeric, and
    // -2 for the collision address.
    int expect;
    int family;          // family left in the record, 0 when untouched
    const char *address;  // address left in the record
};

// Makes gtest print the case name instead of a raw byte dump of the struct.
void PrintTo(const Str2ipCase &c, std::ostream *os) { *os << c.name; }

class Str2ip : public ::testing::TestWithParam<Str2ipCase> {};

TEST_P(Str2ip, ParsesNumericAddressesOnly) {
    SQ_FIXED_RESOLVER();
    const Str2ipCase &c = GetParam();
    ZONET_sockaddr rec;
    // The 0x5A fill shows every byte the call writes. When family is 0, all bytes must still hold
    // the fill, which proves that refused text leaves the record alone.
    std::memset(&rec, 0x5A, sizeof rec);
    EXPECT_EQ(ZONET_str2ip(c.text, &rec), c.expect);
    if (c.family == 0) {
        for (unsigned char b : std::string(reinterpret_cast<char *>(&rec), sizeof rec)) ASSERT_EQ(b, 0x5A);
        return;
    }
    EXPECT_EQ(rec.family, c.family);
    // Numeric text carries no port, so the port must come out 0.
    EXPECT_EQ(ZONET_getport(&rec), 0);
    EXPECT_EQ(text_of(rec), c.address);
    if (c.family == AF_INET) {
        // Only the sockaddr_in part is written; the rest stays the caller's.
        for (std::size_t i = sizeof(sockaddr_in); i < sizeof rec; ++i)
            EXPECT_EQ(reinterpret_cast<unsigned char *>(&rec)[i], 0x5A) << i;
    }
}

// The collision row expects -2 together with a family and an address: the record is filled before
// it is compared and refused, so the caller still sees what was parsed.
const Str2ipCase kStr2ip[] = {
    {"Ipv4", "10.1.2.3", 0, AF_INET, "10.1.2.3"},
    {"Ipv6", "::1", 0, AF_INET6, "::1"},
    {"HostNameIsNotNumeric", "localhost", EAI_NONAME, 0, ""},
    {"Garbage", "10.1.2.x", EAI_NONAME, 0, ""},
    {"CollisionAddressRefusedAfterFilling", "127.0.53.53", -2, AF_INET, "127.0.53.53"},
};

INSTANTIATE_TEST_SUITE_P(Net, Str2ip, ::testing::ValuesIn(kStr2ip),
                         [](const auto &info) { return std::string(info.param.name); });

// The collision address is parsed lazily. nDummyInit is 0 before any conversion and 1 after the
// first one, even when that first conversion is IPv6 and is never compared against it.
TEST(Resolve, CollisionAddressIsParsedOnceOnFirstNeed) {
    SQ_FIXED_RESOLVER();
    EXPECT_EQ(nDummyInit, 0);
    ZONET_sockaddr rec{};
    ASSERT_EQ(ZONET_str2ip("::1", &rec), 0);  // an IPv6 answer fills it too, without comparing
    EXPECT_EQ(nDummyInit, 1);
    EXPECT_EQ(dummyAddr.family, AF_INET);
    EXPECT_EQ(text_of(dummyAddr), "127.0.53.53");
    EXPECT_EQ(ZONET_getport(&dummyAddr), 0);
}

// ---- host names

TEST(Resolve, Name2ipKeepsTheResolversOrderAndBothFamilies) {
    SQ_FIXED_RESOLVER();
    // The expected order comes from getaddrinfo reading the same files, so the test follows the
    // resolver instead of a hard-coded order. Three records means two IPv4 lines plus one IPv6
    // line.
    std::vector<std::string> expected = resolver_answer("multi.sqtest", AF_UNSPEC);
    ASSERT_EQ(expected.size(), 3u);
    ZONET_hostent list{};
    ASSERT_EQ(ZONET_name2ip("multi.sqtest", &list, 0), 0);
    ASSERT_EQ(list.count, 3);
    bool v4 = false, v6 = false;
    for (int i = 0; i < list.count; ++i) {
        EXPECT_EQ(text_of(list.addrs[i]), expected[static_cast<std::size_t>(i)]) << i;
        EXPECT_EQ(ZONET_getport(&list.addrs[i]), 0);
        // Both flags must end up true, which proves that a family argument of 0 lets IPv4 and IPv6
        // records through together.
        v4 |= list.addrs[i].family == AF_INET;
        v6 |= list.addrs[i].family == AF_INET6;
    }
    EXPECT_TRUE(v4 && v6);
    ZONET_freehostent(&list);
}

struct FamilyCase {
    const char *name;
    int preference;  // -1: leave unset
    // The family passed to ZONET_name2ip; a nonzero value wins over any preference.
    int argument;
    int expect_count;
    int only_family;  // 0: mixed
};

void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }

class Name2ipFamily : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Name2ipFamily, FamilyComesFromArgumentOrPreference) {
    SQ_FIXED_RESOLVER();
    const FamilyCase &c = GetParam();
    // A preference only takes effect the first time it is set, and rows with -1 leave it unset.
    if (c.preference >= 0) ZONET_SetFamilyPreference(c.preference);
    ZONET_hostent list{};
    ASSERT_EQ(ZONET_name2ip("multi.sqtest", &list, c.argument), 0);
    EXPECT_EQ(list.count, c.expect_count);
    for (int i = 0; i < list.count && c.only_family != 0; ++i) {
        EXPECT_EQ(list.addrs[i].family, c.only_family);
    }
    ZONET_freehostent(&list);
}

// The counts follow the hosts file: AF_INET gives the two IPv4 lines, AF_INET6 gives the single
// fd00::5 line, and no restriction gives all 3.
const FamilyCase kFamilies[] = {
    {"NoPreferenceAnyFamily", -1, 0, 3, 0},
    {"PreferenceIpv4", AF_INET, 0, 2, AF_INET},
    {"PreferenceIpv6", AF_INET6, 0, 1, AF_INET6},
    {"ArgumentOverridesPreference", AF_INET, AF_INET6, 1, AF_INET6},
};

INSTANTIATE_TEST_SUITE_P(Net, Name2ipFamily, ::testing::ValuesIn(kFamilies),
                         [](const auto &info) { return std::string(info.param.name); });

// No resolver files are needed here because nothing is looked up. The preference starts at 0 and
// unset. The second call is ignored once ZONET_IsFamilyPreferenceSet is 1, so AF_INET stays in
// both the getter and ZONET_GlobalFamilyPreference.
TEST(Resolve, FamilyPreferenceIsSetOnlyOnce) {
    EXPECT_EQ(ZONET_GetFamilyPreference(), 0);
    EXPECT_EQ(ZONET_IsFamilyPreferenceSet, 0);
    ZONET_SetFamilyPreference(AF_INET);
    ZONET_SetFamilyPreference(AF_INET6);
    EXPECT_EQ(ZONET_GetFamilyPreference(), AF_INET);
    EXPECT_EQ(ZONET_GlobalFamilyPreference, AF_INET);
    EXPECT_EQ(ZONET_IsFamilyPreferenceSet, 1);
}

TEST(Resolve, CollisionAddressRefusedEvenAfterAnAcceptableOne) {
    SQ_FIXED_RESOLVER();
    std::vector<std::string> answer = resolver_answer("collide.sqtest", AF_UNSPEC);
    ASSERT_EQ(answer.size(), 2u);
    // With the acceptable address first, the refusal happens after one record has already been
    // stored, which is the case under test.
    ASSERT_EQ(answer[0], "127.0.0.1") << "the resolver must answer the acceptable address first";
    ZONET_hostent list{};
    // 77 is a marker that shows whether the call writes the count.
    list.count = 77;
    EXPECT_EQ(ZONET_name2ip("collide.sqtest", &list, 0), -2);
    EXPECT_EQ(list.count, 77) << "a refused answer sets no count";
    // After -2, both records stay in list.addrs, and ZONET_freehostent must release them and null
    // the pointer.
    ASSERT_NE(list.addrs, nullptr) << "the records filled so far stay attached";
    EXPECT_EQ(text_of(list.addrs[0]), "127.0.0.1");
    EXPECT_EQ(text_of(list.addrs[1]), "127.0.53.53");
    ZONET_freehostent(&list);
    EXPECT_EQ(list.addrs, nullptr);
}

TEST(Resolve, UnknownNameLeavesTheListUntouched) {
    SQ_FIXED_RESOLVER();
    ZONET_hostent list{};
    list.count = 77;
    int rc = ZONET_name2ip("nowhere.sqtest", &list, 0);
    // An unknown name gives a negative EAI_NONAME while count and addrs keep their prior values.
    EXPECT_LT(rc, 0);
    EXPECT_EQ(rc, EAI_NONAME);
    EXPECT_EQ(list.count, 77);
    EXPECT_EQ(list.addrs, nullptr);
}

TEST(Resolve, AllocationFailureGivesEnomemAndNullAddresses) {
    SQ_FIXED_RESOLVER();
    ZONET_hostent list{};
    list.count = 77;
    // A junk non-null pointer shows that the failure path overwrites addrs with null instead of
    // leaving the old value.
    list.addrs = reinterpret_cast<ZONET_sockaddr *>(&list);  // must be replaced by null
    // Arms an allocation failure so the lookup returns ENOMEM before any record is stored.
    sq::alloc_faults().fail_at = 1;
    EXPECT_EQ(ZONET_name2ip("multi.sqtest", &list, 0), ENOMEM);
    EXPECT_EQ(list.addrs, nullptr);
    EXPECT_EQ(list.count, 77);
    // Freeing a list whose addrs is null must also be accepted.
    ZONET_freehostent(&list);
}

TEST(Resolve, FreehostentTwiceIsHarmless) {
    SQ_FIXED_RESOLVER();
    ZONET_hostent list{};
    ASSERT_EQ(ZONET_name2ip("multi.sqtest", &list, 0), 0);
    ZONET_freehostent(&list);
    // Freeing resets count to 0 and addrs to null, so the second free sees an empty list.
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.addrs, nullptr);
    ZONET_freehostent(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.addrs, nullptr);
}

// ---- addresses back to text

struct TextCase {
    const char *name;
    // True calls ZONET_ip2str, false calls the reverse lookup ZONET_ip2name.
    bool numeric;
    int family;
    const char *address;
    int size;
    int expect;
    const char *text;
};

void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class AddressText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AddressText, Converts) {
    SQ_FIXED_RESOLVER();
    const TextCase &c = GetParam();
    // loopback sets port 8080 and only the address is replaced, so the expected text proves the
    // port never appears.
    ZONET_sockaddr a = loopback(c.family, 8080);
    if (c.family == AF_INET) inet_pton(AF_INET, c.address, &a.v4.sin_addr);
    else inet_pton(AF_INET6, c.address, &a.v6.sin6_addr);
    char buf[NI_MAXHOST] = "";
    int rc = c.numeric ? ZONET_ip2str(&a, buf, c.size) : ZONET_ip2name(&a, buf, c.size);
    EXPECT_EQ(rc, c.expect);
    // The buffer is compared only on success; its contents after a failure are not part of the
    // contract tested.
    if (c.expect == 0) {
        EXPECT_STREQ(buf, c.text);
    }
}

const TextCase kTexts[] = {
    {"NumericIpv4", true, AF_INET, "10.1.2.3", NI_MAXHOST, 0, "10.1.2.3"},
    {"NumericIpv6", true, AF_INET6, "::1", NI_MAXHOST, 0, "::1"},
    {"NumericTooSmall", true, AF_INET, "10.1.2.3", 4, EAI_OVERFLOW, ""},
    {"NameFromHosts", false, AF_INET, "127.0.0.2", NI_MAXHOST, 0, "multi.sqtest"},
    {"AddressWithoutNameFails", false, AF_INET, "127.0.0.99", NI_MAXHOST, EAI_NONAME, ""},
};

INSTANTIATE_TEST_SUITE_P(Net, AddressText, ::testing::ValuesIn(kTexts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Resolve, GethostnameIsTheSystems) {
    char mine[256] = "", sys[256] = "";
    ASSERT_EQ(ZONET_gethostname(mine, sizeof mine), 0);
    ASSERT_EQ(gethostname(sys, sizeof sys), 0);
    EXPECT_STREQ(mine, sys);
}

// ---- services

TEST(Resolve, ServiceLookups) {
    SQ_FIXED_RESOLVER();
    servent *e = nullptr;
    EXPECT_EQ(ZONET_getservbyname("sqtest", "tcp", &e), 0);
    ASSERT_NE(e, nullptr);
    // The services file maps sqtest to 4242/tcp. s_port is in network byte order, hence htons, and
    // getservbyport below takes the port in that order too.
    EXPECT_EQ(e->s_port, htons(4242));
    e = nullptr;
    EXPECT_EQ(ZONET_getservbyport(htons(4242), "tcp", &e), 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->s_name, "sqtest");
}

TEST(Resolve, UnknownServiceGivesNullEntry) {
    SQ_FIXED_RESOLVER();
    servent dummy{};
    // e starts out non-null, so the test can see the call clearing it.
    servent *e = &dummy;
    errno = EINTR;  // a stale value must not be reported as this lookup's failure
    int rc = ZONET_getservbyname("no-such-service", "tcp", &e);
    EXPECT_EQ(e, nullptr);
    EXPECT_NE(rc, EINTR);
    e = &dummy;
    // Port 4243 is on no line; only the nulled entry is checked, not the return code.
    ZONET_getservbyport(htons(4243), "tcp", &e);
    EXPECT_EQ(e, nullptr);
}

}  // namespace
