// How the registry root is resolved. The root is fixed at the first
// resolution in a process, so every case is a test of its own.
#include <cstring>
#include <string>

#include "registry_support.h"

using namespace regtest;

namespace {

struct RootCase {
    const char *name;
    const char *args;      // nullptr: no argument string
    std::string want;      // expected root after the base and a slash
    const char *trace;     // a line the disk trace must hold, or nullptr
    bool finds_property;   // whether a lookup of sDiskDumpDir succeeds
};

const std::string kFound = "/dumps/from-registry";

std::ostream &operator<<(std::ostream &o, const RootCase &c) { return o << c.name; }

class RegistryRoot : public ::testing::TestWithParam<RootCase> {};

// Every layout has Instance002 and a searched-for InstanceS with
// SybaseAgent, so the root shows which way it was resolved.
TEST_P(RegistryRoot, Resolves) {
    // Each case clears the registry and then writes its own layout, so one case's layout never
    // carries into the next.
    SQ_REQUIRE_SANDBOX();
    const RootCase &c = GetParam();
    reset_registry();
    write_properties("Instance002", "SybaseAgent", "sDiskDumpDir " + kFound + "\n");
    write_properties("Instance003", "SybaseAgent", "sDiskDumpDir " + kFound + "\n");
    write_properties("InstanceS", "SybaseAgent", "sDiskDumpDir " + kFound + "\n");
    write_properties("Instance001", "SybaseAgent", "sDiskDumpDir " + kFound + "\n");
    // Instance001 gets properties and then loses its whole directory, so any case that resolves to
    // Instance001 expects the sDiskDumpDir lookup to fail.
    fs::remove_all(instance_dir("Instance001"));  // the fallback names nothing
    enable_disk_trace();

    setRegistryPath(c.args);
    // The root is the base, a slash and whatever instance text was taken, kept byte for byte. For
    // example, a trailing blank stays in "Instance002 ".
    EXPECT_EQ(std::string(hvRegistryPath), std::string(HV_REGISTRY_BASE) + "/" + c.want);
    if (c.trace != nullptr) {
        EXPECT_NE(disk_trace().find(c.trace), std::string::npos) << disk_trace();
    }

    char value[64] = {};
    // One byte of the 64 is held back for the terminator. A return of 0 means the property was not
    // found under the resolved root.
    size_t n = getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 63);
    EXPECT_EQ(n != 0, c.finds_property) << value;
}

// After -vm, only blanks and tabs are skipped, and the value runs to the end of the string. So
// "-hn x -vm  -vm Instance003" yields "-vm Instance003", which names no directory.
const RootCase kRootCases[] = {
    {"VmLastWord", "-disk -vm Instance002", "Instance002", nullptr, true},
    {"VmFirstTakesTheRest", "-vm Instance002 -disk", "Instance002 -disk", nullptr, false},
    {"TrailingBlankKept", "-disk -vm Instance002 ", "Instance002 ", nullptr, false},
    {"VmAtTheEnd", "-disk -vm ", "Instance001", "Empty -vm argument 2, assuming HV instance is Instance001", false},
    {"VmOnlyBlanks", "-disk -vm   \t ", "Instance001", "Empty -vm argument 1, assuming HV instance is Instance001",
     false},
    {"VmLeadingWhiteSkipped", "-disk -vm  \t Instance003", "Instance003", nullptr, true},
    {"FirstOccurrenceCounts", "-hn x -vm  -vm Instance003", "-vm Instance003", nullptr, false},
    {"VmWithTabIsNotTheOption", "-disk -vm\tInstance002", "InstanceS", "Got instance name: InstanceS", true},
    {"NoArgumentsSearches", nullptr, "InstanceS", "Got instance name: InstanceS", true},
    {"NoVmSearches", "-disk -hn host", "InstanceS", nullptr, true},
};

// Each test name is the case's name, so a failure points straight at its row in the table.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryRoot, ::testing::ValuesIn(kRootCases),
                         [](const auto &info) { return std::string(info.param.name); });

// hvRegistryPath only keeps the first root set. Neither another -vm value nor a null argument
// string replaces it.
TEST(RegistryRootOnce, LaterCallsChangeNothing) {
    SQ_REQUIRE_SANDBOX();
    reset_registry();
    setRegistryPath("-disk -vm Instance002");
    setRegistryPath("-disk -vm Instance009");
    setRegistryPath(nullptr);
    EXPECT_STREQ(hvRegistryPath, HV_REGISTRY_BASE "/Instance002");
}

TEST(RegistryRootOnce, NoRegistryBaseFallsBackToInstance001) {
    SQ_REQUIRE_SANDBOX();
    // The whole tree goes and the base is not recreated, so no instance can be found and the root
    // falls back to Instance001.
    fs::remove_all("/etc/HalvernRegistry");
    enable_disk_trace();
    setRegistryPath("-disk");
    EXPECT_STREQ(hvRegistryPath, HV_REGISTRY_BASE "/Instance001");
    std::string trace = disk_trace();
    EXPECT_NE(trace.find("Unable to get Quenda instanceName defaulting to Instance001"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Setting  to default value: hvRegistryPath=[" HV_REGISTRY_BASE "]"), std::string::npos);
    EXPECT_NE(trace.find("hvRegistryPath  set [" HV_REGISTRY_BASE "/Instance001]"), std::string::npos);
}

TEST(RegistryRootOnce, FirstLookupResolvesTheRoot) {
    SQ_REQUIRE_SANDBOX();
    reset_registry();
    write_properties("Only", "SybaseAgent", "sDiskDumpDir /d\n");
    // The root is still empty here, so the lookup itself must resolve it. "Only" is the sole
    // instance, so it is the one found.
    ASSERT_EQ(hvRegistryPath[0], '\0');
    char value[16];
    // 2 is the length of "/d", the value read back.
    EXPECT_EQ(getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 15), 2u);
    EXPECT_STREQ(value, "/d");
    EXPECT_STREQ(hvRegistryPath, HV_REGISTRY_BASE "/Only");
}

TEST(RegistryRootOnce, OverlongVmValueIsCutAtTheBuffer) {
    SQ_REQUIRE_SANDBOX();
    reset_registry();
    std::string args = "-disk -vm " + std::string(6000, 'v');
    setRegistryPath(args.c_str());
    std::string root = hvRegistryPath;
    // The 6000-byte value is cut to fit hvRegistryPath: HV_REGISTRY_PATH_MAX - 1 characters plus
    // the terminator.
    EXPECT_EQ(root.size(), size_t{HV_REGISTRY_PATH_MAX - 1});
    // sizeof HV_REGISTRY_BASE counts its terminator, so adding 5 covers the base, the slash and
    // five 'v's.
    EXPECT_EQ(root.substr(0, sizeof HV_REGISTRY_BASE + 5), HV_REGISTRY_BASE "/vvvvv");
    char value[16] = "untouched";
    // The cut root names no directory, so the lookup returns 0 and leaves the caller's buffer as
    // it was.
    EXPECT_EQ(getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 15), 0u);
    EXPECT_STREQ(value, "untouched");
}

}  // namespace
