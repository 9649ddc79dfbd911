// Reading keys from a component's .properties file.
#include <string>

#include "registry_support.h"

using namespace regtest;

namespace {

// Every lookup here goes to instance Inst, whose SybaseAgent properties file sits under
// /etc/HalvernRegistry/Quenda/Inst, as the traces below show.
void use_instance() {
    reset_registry();
    setRegistryPath("-disk -vm Inst");
}

TEST(PropertyLookup, LineForms) {
    SQ_REQUIRE_SANDBOX();
    use_instance();
    struct Case {
        const char *what;
        std::string content;
        size_t max;
        size_t want_count;
        const char *want_value;  // nullptr: value left untouched
    } cases[] = {
        {"key blank path", "sDiskDumpDir /backups\n", 2048, 8, "/backups"},
        {"extra letter", "sDiskDumpDirX /a\n", 2048, 0, nullptr},
        {"leading blank", " sDiskDumpDir /a\n", 2048, 0, nullptr},
        {"case differs", "sdiskdumpdir /a\n", 2048, 0, nullptr},
        {"tabs, inner and trailing blanks", "sDiskDumpDir\t\tmy dump dir  \n", 2048, 13, "my dump dir  "},
        {"key only", "sDiskDumpDir\n/next/line\n", 2048, 0, ""},
        {"carriage return kept", "sDiskDumpDir /a\r\n", 2048, 3, "/a\r"},
        {"first of two wins", "sDiskDumpDir /first\nsDiskDumpDir /second\n", 2048, 6, "/first"},
        {"after other keys, no final newline", "SYB_sDiskDumpDir /x\nother y\nsDiskDumpDir /last", 2048, 5,
         "/last"},
        {"max truncates", "sDiskDumpDir abcdef\n", 4, 4, "abcd"},
        {"max exactly the value", "sDiskDumpDir abcdef\n", 6, 6, "abcdef"},
        {"empty file", "", 2048, 0, nullptr},
    };
    // A match needs the key at the very start of the line, spelled exactly, followed by blanks or
    // tabs. The value is the rest of the line without its newline; trailing blanks and a carriage
    // return are kept. The returned count is the value's length. A key with no value therefore
    // gives 0 and empties value, while a miss leaves the sentinel.
    for (const auto &c : cases) {
        write_properties("Inst", "SybaseAgent", c.content);
        char value[2049];
        std::string sentinel = "sentinel";
        std::copy(sentinel.begin(), sentinel.end() + 1, value);
        // For example, "sDiskDumpDir abcdef" with max 4 yields 4 and "abcd". value has room for
        // max + 1 bytes, so the terminator fits even at 2048.
        size_t n = getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, c.max);
        EXPECT_EQ(n, c.want_count) << c.what;
        EXPECT_STREQ(value, c.want_value != nullptr ? c.want_value : "sentinel") << c.what;
    }
}

TEST(PropertyLookup, MissingFileComponentOrKey) {
    SQ_REQUIRE_SANDBOX();
    use_instance();
    write_properties("Inst", "SybaseAgent", "sDiskDumpDir /a\n");
    char value[32] = "sentinel";
    // Each miss returns 0 and leaves value as it was.
    EXPECT_EQ(getRegitryItemValue("OtherAgent", "sDiskDumpDir", value, 31), 0u);
    EXPECT_EQ(getRegitryItemValue("SybaseAgent", "nothere", value, 31), 0u);
    EXPECT_EQ(getRegitryItemValue("SybaseAgent", "", value, 31), 0u);
    // A property path past 2047 characters is not cut (that could name some
    // other file): the lookup finds nothing.
    std::string long_component(2100, 'c');
    EXPECT_EQ(getRegitryItemValue(long_component.c_str(), "sDiskDumpDir", value, 31), 0u);
    EXPECT_STREQ(value, "sentinel");
}

TEST(PropertyLookup, ChangedFileIsSeenByTheNextLookup) {
    SQ_REQUIRE_SANDBOX();
    use_instance();
    char value[32];
    write_properties("Inst", "SybaseAgent", "sDiskDumpDir /one\n");
    // The counts are 4 for "/one" and then 7 for "/second", so the file is read again on each
    // lookup.
    ASSERT_EQ(getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 31), 4u);
    write_properties("Inst", "SybaseAgent", "sDiskDumpDir /second\n");
    ASSERT_EQ(getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 31), 7u);
    EXPECT_STREQ(value, "/second");
}

TEST(PropertyLookup, PerLineTraceOnlyWithTheMarker) {
    SQ_REQUIRE_SANDBOX();
    use_instance();
    write_properties("Inst", "SybaseAgent", "other 1\nsDiskDumpDir /a\n");
    enable_disk_trace();
    char value[32];
    getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 31);
    std::string quiet = disk_trace();
    EXPECT_NE(quiet.find("Before Opening File [/etc/HalvernRegistry/Quenda/Inst/SybaseAgent/.properties]"),
              std::string::npos)
        << quiet;
    EXPECT_NE(quiet.find("Opened File [/etc/HalvernRegistry/Quenda/Inst/SybaseAgent/.properties] successfully fd = ["),
              std::string::npos);
    EXPECT_EQ(quiet.find("Read line"), std::string::npos);

    // The per-line trace appears only while the file /tmp/debugSybQuenda exists.
    sqtest::write_file("/tmp/debugSybQuenda", "");
    enable_disk_trace();
    getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 31);
    std::string loud = disk_trace();
    EXPECT_NE(loud.find("Read line [other 1\n] from registry ["), std::string::npos) << loud;
    // For "other 1" the first blank is at 5 while the key is 12 long, so the line is passed over
    // without comparing text.
    EXPECT_NE(loud.find("(space-line)=[5] keyLen=[12]"), std::string::npos) << loud;
    EXPECT_NE(loud.find("Read line [sDiskDumpDir /a\n]"), std::string::npos);

    enable_disk_trace();
    getRegitryItemValue("SybaseAgent", "absent", value, 31);
    // With key "absent", the blank in "sDiskDumpDir /a" at 12 faces a key length of 6.
    EXPECT_NE(disk_trace().find("(space-line)=[12] keyLen=[6]"), std::string::npos);

    fs::remove_all(instance_dir("Inst"));
    enable_disk_trace();
    getRegitryItemValue("SybaseAgent", "sDiskDumpDir", value, 31);
    // errno 2 is ENOENT: the properties file went away with the instance directory.
    EXPECT_NE(disk_trace().find("Unable to open the file [/etc/HalvernRegistry/Quenda/Inst/SybaseAgent/.properties] "
                                "errno=2"),
              std::string::npos);
}

}  // namespace
