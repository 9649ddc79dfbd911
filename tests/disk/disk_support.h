// A dump directory on a real file system (under the build tree) named by a
// registry instance in the sandbox's /etc, and host records to open with.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/clock.h"
#include "sandbox.h"
#include "sybquenda/disk.h"
#include "sybquenda/registry.h"

namespace disktest {

namespace fs = std::filesystem;

// Sets up what a disk test needs: a registry properties file naming the dump directory, a private
// directory tree under the build tree, a UTC time zone and fixed clock, and zeroed host records
// and message buffers to call the library with. DumpArea must outlive every stripe a test opens,
// since its destructor removes the whole tree; make_info and fresh_message start from zeroed
// memory so unset fields hold no leftovers.
inline const std::string kProperties = std::string(HV_REGISTRY_BASE) + "/Inst/SybaseAgent/.properties";

inline void set_properties(const std::string &content) {
    // Creates the registry's directories first, so write_file gets a path whose parent exists in a
    // fresh sandbox.
    fs::create_directories(fs::path(kProperties).parent_path());
    sqtest::write_file(kProperties, content);
}

// Owns a fresh directory under the build tree; removes it at the end.
struct DumpArea {
    std::string root;
    std::string backups;  // the registry's dump directory
    DumpArea() {
        std::string tmpl = std::string(SQ_BINARY_DIR) + "/disk-test-XXXXXX";
        // mkdtemp fills in the six X's inside tmpl's own buffer and creates the directory, so each
        // DumpArea gets a name no other run uses.
        root = mkdtemp(tmpl.data());
        backups = root + "/backups";
        fs::create_directories(backups);
        set_properties("sDiskDumpDir " + backups + "\n");
        // Points the registry at the new dump directory before any stripe is opened, so the dump
        // paths the library builds land under root.
        setRegistryPath("-disk -vm Inst");
        // UTC and the fixed clock make the times the library writes repeatable; the tests compare
        // against CloseTime=1700000000 and the 1765462224 in file names.
        setenv("TZ", "UTC0", 1);
        tzset();
        umask(002);
        sq::set_fixed_clock_for_testing(1700000000);
    }
    ~DumpArea() {
        std::error_code ec;
        fs::remove_all(root, ec);
        sq::set_fixed_clock_for_testing(0);
    }
    DumpArea(const DumpArea &) = delete;
    DumpArea &operator=(const DumpArea &) = delete;
};

inline void set_name(char (&field)[SYB_NAME_LEN], const std::string &name) {
    std::memset(field, 0, sizeof field);
    // Copies at most the field's size: a name that fills the field has no terminating zero, and a
    // longer one is cut.
    std::memcpy(field, name.data(), name.size() < sizeof field ? name.size() : sizeof field);
}

// All fields not set here stay zero; stripes is the stripe count written into the record, e.g. 8
// for the dumps of dump_commit_test.
inline syb_info_t make_info(const std::string &server = "SYB1", const std::string &db = "pubs2", int64_t stripes = 2,
                          int64_t dump_type = 1) {
    syb_info_t info;
    std::memset(&info, 0, sizeof info);
    info.stripe_count = stripes;
    info.dump_type = dump_type;
    set_name(info.server_name, server);
    set_name(info.database_name, db);
    info.dump_days = 46000;
    info.dump_time = 15307499;  // 11 Dec 2025 14:10:24.996 -> 1765462224 in UTC
    return info;
}

inline syb_error_t fresh_message(const char *text = "untouched") {
    syb_error_t m;
    std::memset(&m, 0, sizeof m);
    // The marker text lets a test tell whether the library wrote a message; the commit tests
    // expect every reported failure to differ from "untouched".
    std::strcpy(m.msgtext, text);
    m.msglen = static_cast<int64_t>(std::strlen(text));
    return m;
}

inline std::string message(const syb_error_t &m) {
    // Checks that the library keeps msglen in step with the text it writes.
    EXPECT_EQ(m.msglen, static_cast<int64_t>(std::strlen(m.msgtext)));
    return m.msgtext;
}

inline bool exists(const std::string &p) { return sqtest::file_exists(p); }

// Truncates the library's log file, so disk_trace returns only what was written since.
inline void enable_disk_trace() { sqtest::write_file("/tmp/libSybQuenda.log", ""); }
inline std::string disk_trace() { return sqtest::read_file("/tmp/libSybQuenda.log"); }

}  // namespace disktest
