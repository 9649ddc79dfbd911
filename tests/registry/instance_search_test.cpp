// The search for the first instance that has the SybaseAgent component.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry/registry_internal.h"
#include "registry_support.h"

using namespace regtest;

namespace {

// These are the four shapes an entry under the registry base can take. The last is an instance
// where SybaseAgent is a plain file, not a directory.
enum class Kind { PlainFile, Instance, InstanceWithAgent, InstanceWithAgentFile };

struct Entry {
    std::string name;
    Kind kind;
};

// The registry is rebuilt from scratch for each layout, so entries from an earlier layout cannot
// affect the search.
void build(const std::vector<Entry> &entries) {
    reset_registry();
    for (const Entry &e : entries) {
        std::string dir = instance_dir(e.name);
        switch (e.kind) {
        case Kind::PlainFile: sqtest::write_file(dir, "x"); break;
        case Kind::Instance: fs::create_directories(dir + "/OtherAgent"); break;
        case Kind::InstanceWithAgent: fs::create_directories(dir + "/SybaseAgent"); break;
        case Kind::InstanceWithAgentFile:
            fs::create_directories(dir);
            sqtest::write_file(dir + "/SybaseAgent", "");
            break;
        }
    }
    std::strcpy(hvRegistryPath, HV_REGISTRY_BASE);
}

// The first entry that the listing itself returns among `names`.
std::string first_listed(const std::vector<std::string> &names) {
    // This walks the raw readdir order, so the expected winner is whatever the file system lists
    // first. "." and ".." are never among names.
    DIR *d = opendir(HV_REGISTRY_BASE);
    std::string first;
    while (struct dirent *e = readdir(d)) {
        for (const auto &n : names)
            if (n == e->d_name && first.empty()) first = n;
    }
    closedir(d);
    return first;
}

TEST(InstanceSearch, TheInstanceWithSybaseAgentWinsInAnyListingOrder) {
    SQ_REQUIRE_SANDBOX();
    // Several name sets, so that the one with the agent comes before and
    // after the others in whatever order the file system lists them.
    const std::vector<std::vector<Entry>> layouts = {
        {{"A", Kind::Instance}, {"B", Kind::InstanceWithAgent}},
        {{"A", Kind::InstanceWithAgent}, {"B", Kind::Instance}},
        {{"x1", Kind::PlainFile}, {"x2", Kind::Instance}, {"x3", Kind::InstanceWithAgent}, {"x4", Kind::Instance}},
        {{"zz", Kind::InstanceWithAgentFile}, {"aa", Kind::PlainFile}, {"mm", Kind::Instance}},
        {{"Instance001", Kind::Instance}, {"Instance002", Kind::Instance}, {"Instance007", Kind::InstanceWithAgent}},
    };
    for (const auto &layout : layouts) {
        build(layout);
        std::string want;
        // Each layout has exactly one entry with SybaseAgent, so that entry is the expected name.
        // In the "zz" layout an agent file counts just as an agent directory does.
        for (const Entry &e : layout)
            if (e.kind == Kind::InstanceWithAgent || e.kind == Kind::InstanceWithAgentFile) want = e.name;
        char name[64] = {};
        ASSERT_EQ(sq::first_instance_name(name), 0) << want;
        EXPECT_EQ(std::string(name), want);
    }
}

TEST(InstanceSearch, OfTwoWithSybaseAgentTheFirstListedWins) {
    SQ_REQUIRE_SANDBOX();
    build({{"one", Kind::InstanceWithAgent}, {"two", Kind::InstanceWithAgent}, {"three", Kind::InstanceWithAgent}});
    char name[64] = {};
    ASSERT_EQ(sq::first_instance_name(name), 0);
    // With three candidates, the expected winner is the first of them in readdir order.
    EXPECT_EQ(std::string(name), first_listed({"one", "two", "three"}));
}

TEST(InstanceSearch, NothingSuitable) {
    SQ_REQUIRE_SANDBOX();
    struct Case {
        const char *what;
        std::vector<Entry> layout;
    } cases[] = {
        {"empty base", {}},
        {"no agent anywhere", {{"A", Kind::Instance}, {"f", Kind::PlainFile}}},
        // A cut name would name another instance, so a name that does not
        // fit 63 characters is passed over.
        {"name too long", {{std::string(64, 'n'), Kind::InstanceWithAgent}}},
    };
    for (const auto &c : cases) {
        build(c.layout);
        // On failure the output buffer keeps what it held.
        char name[64] = "unchanged";
        EXPECT_EQ(sq::first_instance_name(name), -1) << c.what;
        EXPECT_STREQ(name, "unchanged") << c.what;
    }
    // With the whole registry tree gone the search fails too, and a null output buffer is refused.
    fs::remove_all("/etc/HalvernRegistry");
    char name[64];
    EXPECT_EQ(sq::first_instance_name(name), -1) << "missing base";
    EXPECT_EQ(sq::first_instance_name(nullptr), -1);
}

TEST(InstanceSearch, LongestNameThatFitsAndSymlinkedInstances) {
    SQ_REQUIRE_SANDBOX();
    std::string longest(63, 'L');
    // The 64-character name does not fit name[64] with its NUL, so the 63-character one is found
    // whatever the listing order.
    build({{std::string(64, 'n'), Kind::InstanceWithAgent}, {longest, Kind::InstanceWithAgent}});
    char name[64];
    ASSERT_EQ(sq::first_instance_name(name), 0);
    EXPECT_EQ(std::string(name), longest);

    build({{"real", Kind::InstanceWithAgent}});
    // The instance directory is moved away and can be reached only through a symlink named link in
    // its old place. The search follows the link and reports the link's name.
    fs::rename(instance_dir("real"), "/etc/HalvernRegistry/elsewhere");
    fs::create_directory_symlink("/etc/HalvernRegistry/elsewhere", instance_dir("link"));
    ASSERT_EQ(sq::first_instance_name(name), 0);
    EXPECT_STREQ(name, "link");
}

}  // namespace
