// Dump files, their names and metadata, and the commit or rollback at close.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "disk_support.h"

using namespace disktest;

namespace {

// Builds the exact text the open writes to the temporary metadata file: a "[kind]" header, then
// key=value lines in a fixed order with no trailing newline. creationTime is the fixed clock set
// before each open, dbName is the database make_info gives by default, and the size field is the
// stripe size followed by "K". The stamp and day defaults are the ones the default info produces,
// as the expected file names with 1765462224 show; UnconvertibleDatePrintsAsUnsigned overrides
// both.
std::string metadata_text(const char *kind, const std::string &dump_path, int64_t stripes, int stripe,
                          const char *size, const char *stamp = "1765462224", const char *days = "46000") {
    return std::string("[") + kind + "]\ncreationTime=1700000000\ndbName=pubs2\nTotalStripes=" +
           std::to_string(stripes) + "\nCurrentStripe=" + std::to_string(stripe) + "\nDumpFileName=" + dump_path +
           "\nsize=" + size + "\nSybaseTimeStamp=" + stamp + "\nDtdays=" + days + "\nDttime=15307499";
}

// Runs one open, write and commit per case. It checks the three derived paths, the 0775 mode of
// both new directories, and the metadata held in ".tmp" while no ".metadata" exists. After close
// mode 0 it checks that ".tmp" became ".metadata" with a CloseTime line and that the dump holds
// exactly the written bytes.
TEST(DumpFiles, NamesMetadataAndCommit) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    // Stripe sizes are 1000 + index, so the metadata size is sizes[stripe]: stripe 3 gives
    // "1003K", stripe 100 gives "1100K". A null stripe_values gives "0K".
    uint32_t sizes[200];
    for (uint32_t i = 0; i < 200; ++i) sizes[i] = 1000 + i;
    // dump_type 1 and 7 both name a DB dump, while 0 gives "XACT" in the dump name and "LOG" in
    // the set name. The stripe is printed with at least two digits in the dump name (00, 03, 12,
    // but 100) and unpadded in the set name ("s3-200"). blocks is how many blocks are written, and
    // 0 commits an empty dump.
    struct Case {
        int64_t stripes;
        int64_t dump_type;
        int stripe;
        bool with_sizes;
        int blocks;
        const char *dump_name;
        const char *set_name;
        const char *kind;
        const char *size;
    } cases[] = {
        {2, 1, 0, true, 3, "pubs2-2.DB.1765462224.00", "1765462224_s0-2_DB", "DB", "1000K"},
        {2, 0, 0, true, 1, "pubs2-2.XACT.1765462224.00", "1765462224_s0-2_LOG", "LOG", "1000K"},
        {200, 1, 3, true, 2, "pubs2-200.DB.1765462224.03", "1765462224_s3-200_DB", "DB", "1003K"},
        {200, 1, 12, false, 1, "pubs2-200.DB.1765462224.12", "1765462224_s12-200_DB", "DB", "0K"},
        {200, 7, 100, true, 0, "pubs2-200.DB.1765462224.100", "1765462224_s100-200_DB", "DB", "1100K"},
    };
    // Dumps go under <dump dir>/<server>/<database>, both created by the open.
    const std::string db_dir = area.backups + "/SYB1/pubs2";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dump_name);
        syb_info_t info = make_info("SYB1", "pubs2", c.stripes, c.dump_type);
        info.stripe_values = c.with_sizes ? sizes : nullptr;
        syb_error_t msg = fresh_message();
        // creationTime in the metadata comes from this clock, so it reads 1700000000.
        sq::set_fixed_clock_for_testing(1700000000);
        FILE *h = syb_open_dumpFile(&info, c.stripe, &msg);
        ASSERT_NE(h, nullptr) << msg.msgtext;
        // The open also stores its stream in the global fp, which the close clears.
        EXPECT_EQ(h, fp);
        // A successful open leaves the message record exactly as fresh_message prepared it.
        EXPECT_EQ(message(msg), "untouched");

        const std::string dump_path = db_dir + "/" + c.dump_name;
        const std::string base = db_dir + "/" + c.set_name;
        EXPECT_EQ(std::string(dumpFile), dump_path);
        // The temporary and final metadata files share one base,
        // "<stamp>_s<stripe>-<stripes>_<kind>", which is separate from the dump's own name.
        EXPECT_EQ(std::string(tempFile), base + ".tmp");
        EXPECT_EQ(std::string(metadataFile), base + ".metadata");
        struct stat st;
        ASSERT_EQ(stat((area.backups + "/SYB1").c_str(), &st), 0);
        // Only the permission bits are compared, so the umask must not strip group write from the
        // 0775 the open asks for.
        EXPECT_EQ(st.st_mode & 0777, 0775u);
        ASSERT_EQ(stat(db_dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0775u);
        const std::string meta = metadata_text(c.kind, dump_path, c.stripes, c.stripe, c.size);
        // Metadata is complete at open time and is only renamed at a committing close, so a
        // ".metadata" file marks a dump that was closed in mode 0.
        EXPECT_EQ(sqtest::read_file(base + ".tmp"), meta);
        EXPECT_FALSE(exists(base + ".metadata"));
        EXPECT_TRUE(exists(dump_path));

        std::string data;
        for (int b = 0; b < c.blocks; ++b) {
            // Block b holds 1000 * (b + 1) copies of 'a' + b, so the third block is 3000 bytes of
            // 'c'.
            std::string block(1000 * (b + 1), static_cast<char>('a' + b));
            ASSERT_EQ(syb_write_disk(h, block.data(), static_cast<int64_t>(block.size()), &msg), 0);
            data += block;
        }
        EXPECT_EQ(message(msg), "untouched");
        // A later clock for the close makes CloseTime (1700000100) distinguishable from
        // creationTime.
        sq::set_fixed_clock_for_testing(1700000100);
        EXPECT_EQ(syb_close_disk(h, 0, &msg, nullptr), 0) << msg.msgtext;
        EXPECT_EQ(fp, nullptr);
        EXPECT_FALSE(exists(base + ".tmp"));
        // Committing appends "\nCloseTime=<clock>" to the open's text, because that text has no
        // trailing newline.
        EXPECT_EQ(sqtest::read_file(base + ".metadata"), meta + "\nCloseTime=1700000100");
        EXPECT_EQ(sqtest::read_file(dump_path), data);
    }
}

// The properties hold both the generic key and a "SYB1_" key. SYB1 must use its own key's
// directory, and SYB2, which has no key of its own, falls back to sDiskDumpDir.
TEST(DumpFiles, ServerSpecificKeyComesFirst) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    fs::create_directories(area.root + "/special");
    set_properties("sDiskDumpDir " + area.backups + "\nSYB1_sDiskDumpDir " + area.root + "/special\n");
    struct Case {
        const char *server;
        std::string dir;
    } cases[] = {{"SYB1", area.root + "/special"}, {"SYB2", area.backups}};
    for (const auto &c : cases) {
        syb_info_t info = make_info(c.server);
        syb_error_t msg = fresh_message();
        ASSERT_NE(syb_open_dumpFile(&info, 0, &msg), nullptr) << msg.msgtext;
        // The chosen directory only replaces the root, and <server>/<database>/<dump name> are
        // still appended below it.
        EXPECT_EQ(std::string(dumpFile), c.dir + "/" + c.server + "/pubs2/pubs2-2.DB.1765462224.00");
        EXPECT_EQ(syb_close_disk(fp, 0, &msg, nullptr), 0);
    }
}

// Close mode 1 is a failure close: it still returns 0 and leaves the message alone, but removes
// the temporary metadata and the dump and writes no ".metadata". The server and database
// directories are kept. The trace records the mode and each unlink with its errno.
TEST(DumpFiles, FailureModeRemovesEveryFile) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    enable_disk_trace();
    syb_info_t info = make_info();
    syb_error_t msg = fresh_message();
    FILE *h = syb_open_dumpFile(&info, 0, &msg);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(syb_write_disk(h, "data", 4, &msg), 0);
    // The paths are copied from the globals now so they can be checked after the close.
    const std::string tmp = tempFile, meta = metadataFile, dump = dumpFile;
    EXPECT_EQ(syb_close_disk(h, 1, &msg, nullptr), 0);
    EXPECT_EQ(message(msg), "untouched");
    EXPECT_FALSE(exists(tmp));
    EXPECT_FALSE(exists(meta));
    EXPECT_FALSE(exists(dump));
    EXPECT_TRUE(exists(area.backups + "/SYB1/pubs2")) << "the directories stay";
    std::string trace = disk_trace();
    EXPECT_NE(trace.find("Failure in one of the previous operations, mode is not SUCCESS_ON_CLOSE mode=[1]"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Unlinking tempfile [" + tmp + "] errno =[0]"), std::string::npos);
    EXPECT_NE(trace.find("Unlinking dumpFile [" + dump + "] errno =[0]"), std::string::npos);
}

// When the day count cannot be converted the stamp is -1, and the names and SybaseTimeStamp show
// it as an unsigned 64-bit value, 2^64 - 1. Dtdays still prints the signed day count.
TEST(DumpFiles, UnconvertibleDatePrintsAsUnsigned) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    syb_info_t info = make_info();
    info.dump_days = -60000;  // before 1753: the conversion gives -1
    syb_error_t msg = fresh_message();
    ASSERT_NE(syb_open_dumpFile(&info, 0, &msg), nullptr) << msg.msgtext;
    const std::string db_dir = area.backups + "/SYB1/pubs2";
    EXPECT_EQ(std::string(dumpFile), db_dir + "/pubs2-2.DB.18446744073709551615.00");
    EXPECT_EQ(std::string(tempFile), db_dir + "/18446744073709551615_s0-2_DB.tmp");
    EXPECT_EQ(sqtest::read_file(tempFile),
              metadata_text("DB", dumpFile, 2, 0, "0K", "18446744073709551615", "-60000"));
    EXPECT_EQ(syb_close_disk(fp, 0, &msg, nullptr), 0);
}

// A null stream fails with -1 and a fixed message, and the success trace appears only while the
// marker file "/tmp/debugSybQuenda" exists. A zero-length write succeeds. A negative length fails
// with EINVAL (22), reports 0 bytes written, and adds nothing to the file.
TEST(DumpFiles, WriteResults) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    enable_disk_trace();
    syb_error_t msg = fresh_message();
    EXPECT_EQ(syb_write_disk(nullptr, "x", 1, &msg), -1);
    EXPECT_EQ(message(msg), "FILE NOT OPENED, DUMP FILE POINTER IS NULL");

    syb_info_t info = make_info();
    msg = fresh_message();
    FILE *h = syb_open_dumpFile(&info, 0, &msg);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(syb_write_disk(h, "12345", 5, &msg), 0);
    // No marker file exists yet, so the successful write must leave no "Writing [" line.
    EXPECT_EQ(disk_trace().find("Writing ["), std::string::npos) << "the success trace needs the marker";
    // Creating the marker enables the success trace for the writes that follow.
    sqtest::write_file("/tmp/debugSybQuenda", "");
    EXPECT_EQ(syb_write_disk(h, "1234567", 7, &msg), 0);
    EXPECT_NE(disk_trace().find("Writing [7] bytes successfully"), std::string::npos);
    EXPECT_EQ(syb_write_disk(h, "", 0, &msg), 0);
    EXPECT_EQ(message(msg), "untouched");

    EXPECT_EQ(syb_write_disk(h, "abc", -3, &msg), -1);
    EXPECT_EQ(message(msg), "Error writing to dumpFile [" + std::string(dumpFile) +
                                "] actual_bytes_written=[0] bufferSize=[-3], errno=[22]");
    EXPECT_EQ(syb_close_disk(h, 0, &msg, nullptr), 0);
    // Only the two successful non-empty writes reach the file: "12345" then "1234567".
    EXPECT_EQ(sqtest::read_file(dumpFile), "123451234567");
}

// Each case starts from a fresh dump area and properties, then breaks one thing before opening.
// The open must return null, leave fp null, and produce a message starting with the expected text.
// The expected errno values are 2 (no such file), 20 (not a directory) and 21 (is a directory).
TEST(DumpFiles, OpenFailures) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    const std::string db_dir = area.backups + "/SYB1/pubs2";
    const std::string base = db_dir + "/1765462224_s0-2_DB";
    const std::string dump = db_dir + "/pubs2-2.DB.1765462224.00";
    struct Case {
        const char *what;
        void (*prepare)(const DumpArea &);
        std::string want;
        bool temp_stays;  // no failed open leaves a temporary file (the host never closes it)
    } cases[] = {
        {"no key", [](const DumpArea &) { set_properties("other x\n"); },
         "Registry key sDiskDumpDir not set under " HV_REGISTRY_BASE "/Inst/SybaseAgent/.properties or unable to "
         "read the registry errno=[",
         false},
        {"no property file", [](const DumpArea &) { fs::remove(kProperties); },
         "Registry key sDiskDumpDir not set under " HV_REGISTRY_BASE "/Inst/SybaseAgent/.properties or unable to "
         "read the registry errno=[2]",
         false},
        {"dump directory missing", [](const DumpArea &a) { fs::remove_all(a.backups); },
         "Unable to access Sybase destination directory for dump [" + area.backups + "] errno = [2]", false},
        {"file in place of the server directory",
         [](const DumpArea &a) { sqtest::write_file(a.backups + "/SYB1", ""); },
         "Unable to create directory [" + area.backups + "/SYB1/pubs2] errno [20]", false},
        {"directory in place of the temporary file",
         [](const DumpArea &a) {
             // A directory at the temporary metadata path makes the metadata open fail with
             // EISDIR.
             fs::create_directories(a.backups + "/SYB1/pubs2/1765462224_s0-2_DB.tmp");
         },
         "Error opening metadatafile [" + base + ".tmp] errno =[21]", false},
        {"directory in place of the dump file",
         [](const DumpArea &a) { fs::create_directories(a.backups + "/SYB1/pubs2/pubs2-2.DB.1765462224.00"); },
         "Error opening dumpFile [" + dump + "] errno =[21]", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(area.backups);
        fs::create_directories(area.backups);
        set_properties("sDiskDumpDir " + area.backups + "\n");
        // prepare runs after the default properties are written, so a case can replace or remove
        // them.
        c.prepare(area);
        syb_info_t info = make_info();
        syb_error_t msg = fresh_message();
        EXPECT_EQ(syb_open_dumpFile(&info, 0, &msg), nullptr);
        EXPECT_EQ(fp, nullptr);
        EXPECT_EQ(message(msg).substr(0, c.want.size()), c.want);
        // Only a regular ".tmp" file counts, because one case deliberately leaves a directory at
        // that path.
        EXPECT_EQ(sqtest::file_exists(base + ".tmp") && !fs::is_directory(base + ".tmp"), c.temp_stays);
        EXPECT_FALSE(exists(base + ".metadata"));
    }
}

// An empty name, "." or "..", or any name containing a slash is refused for either field before
// anything is created under the dump area. A server name is checked before a database name.
TEST(DumpFiles, UnusableNamesAreRefused) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    struct Case {
        std::string server, db, want_prefix;
    } cases[] = {
        {"", "pubs2", "Invalid Sybase DataServer name [] for the dump directory"},
        {".", "pubs2", "Invalid Sybase DataServer name [.] for the dump directory"},
        {"..", "pubs2", "Invalid Sybase DataServer name [..] for the dump directory"},
        {"a/b", "pubs2", "Invalid Sybase DataServer name [a/b] for the dump directory"},
        {"SYB1", "", "Invalid Sybase Database Name [] for the dump directory"},
        {"SYB1", ".", "Invalid Sybase Database Name [.] for the dump directory"},
        {"SYB1", "..", "Invalid Sybase Database Name [..] for the dump directory"},
        {"SYB1", "../../etc", "Invalid Sybase Database Name [../../etc] for the dump directory"},
        {"SYB1", "/abs", "Invalid Sybase Database Name [/abs] for the dump directory"},
    };
    for (const auto &c : cases) {
        syb_info_t info = make_info(c.server, c.db);
        syb_error_t msg = fresh_message();
        EXPECT_EQ(syb_open_dumpFile(&info, 0, &msg), nullptr) << c.server << "|" << c.db;
        EXPECT_EQ(message(msg).substr(0, c.want_prefix.size()), c.want_prefix);
        EXPECT_TRUE(fs::is_empty(area.backups)) << "nothing may be created for " << c.server << "|" << c.db;
    }
    // Names that fill their 30-byte field have no NUL: exactly 30 characters count.
    const std::string server(30, 'S'), db(30, 'D');
    // Both names fill their 30-byte fields without a terminator, so the open must stop at the
    // field size and not run on into the next field.
    syb_info_t info = make_info(server, db);
    // The backup server name and fourth_name are filled with other bytes to show that neither
    // field leaks into the path.
    info.backup_server_name[0] = 'X';
    std::memset(info.fourth_name, 'Y', sizeof info.fourth_name);
    syb_error_t msg = fresh_message();
    ASSERT_NE(syb_open_dumpFile(&info, 0, &msg), nullptr) << msg.msgtext;
    EXPECT_EQ(std::string(dumpFile),
              area.backups + "/" + server + "/" + db + "/" + db + "-2.DB.1765462224.00");
    EXPECT_EQ(syb_close_disk(fp, 0, &msg, nullptr), 0);
}

// Creates a directory whose path has exactly `length` characters.
std::string directory_of_length(const std::string &root, size_t length) {
    // Appends "/" plus up to 200 'd's until the length is reached. Example: with 201 characters of
    // room, a 200-character component would leave a gap of 1, and the next step could only add a
    // bare "/". Taking 150 instead leaves 51, which the next step fills with "/" plus 50.
    std::string path = root;
    while (path.size() < length) {
        size_t room = length - path.size() - 1;  // one for the slash
        size_t n = room > 200 ? 200 : room;
        if (room > 200 && room - 200 < 2) n = 150;  // never leave a gap too small for "/x"
        path += "/" + std::string(n, 'd');
    }
    fs::create_directories(path);
    EXPECT_EQ(path.size(), length);
    return path;
}

// The registry reads lines of at most 1023 characters, so a dump directory
// from the registry is at most 1010 characters and the open's path buffer
// cannot overflow through it; the limit itself is checked directly.
TEST(DumpFiles, PathLimit) {
    // appendFileInfo returns the new length, or 0 when length + "/" + component is not below the
    // limit. With a limit of SYB_DIR_MAX, 2043 + "/SYB1" = 2048 fits and 2044 does not. For
    // "pubs2", 2043 + 6 = 2049 fails, and 2031 + 1 + 18 = 2050 fails too.
    struct Case {
        size_t length;
        const char *component;
        const char *label;
        size_t want;
    } cases[] = {
        {2044, "SYB1", "Sybase DataServer", 0},             // would make 2049 characters
        {2043, "SYB1", "Sybase DataServer", 2048},          // exactly 2048 and the NUL
        {2043, "pubs2", "Sybase Database Name", 0},
        {2031, "1765462224_s0-2_DB", "Sybase Database Name", 0},
    };
    for (const auto &c : cases) {
        // The buffer is filled with 0x7f past its end, so a byte written beyond SYB_DIR_MAX would
        // show.
        std::vector<char> path(SYB_DIR_MAX + 8, '\x7f');
        std::fill_n(path.begin(), c.length, 'd');
        path[c.length] = '\0';
        syb_error_t msg = fresh_message();
        EXPECT_EQ(appendFileInfo(path.data(), c.component, c.length, SYB_DIR_MAX, &msg, c.label), c.want);
        EXPECT_EQ(path[SYB_DIR_MAX], '\x7f') << "nothing written past the buffer";
        if (c.want == 0) {
            EXPECT_EQ(message(msg), "Path exceeds the [2049] while appending [" + std::string(c.label) +
                                        "]  to Sybase destination directory for dump, currentLength = [" +
                                        std::to_string(c.length) + "]");
            // On failure the path keeps its old length; nothing partial is appended.
            EXPECT_EQ(std::strlen(path.data()), c.length);
        }
    }
}

// The limit counts the terminator, so the new length must be strictly below it: 3 + 1 + 5 = 9 fits
// a limit of 10, 3 + 1 + 6 = 10 does not, and 0 + 2 = 2 needs a limit of 3. The message repeats
// the limit and the current length.
TEST(DumpFiles, AppendFileInfoBoundary) {
    struct Case {
        size_t length, limit;
        const char *component;
        size_t want;
    } cases[] = {{3, 10, "abcde", 9}, {3, 10, "abcdef", 0}, {0, 2, "a", 0}, {0, 3, "a", 2}};
    for (const auto &c : cases) {
        char path[16] = "xyz";
        // The path is cut to the case's length, so a length of 0 starts from an empty string.
        path[c.length] = '\0';
        std::string before = path;
        syb_error_t msg = fresh_message();
        EXPECT_EQ(appendFileInfo(path, c.component, c.length, c.limit, &msg, "L"), c.want);
        if (c.want != 0) {
            EXPECT_EQ(std::string(path), before + "/" + c.component);
            EXPECT_EQ(message(msg), "untouched");
        } else {
            EXPECT_EQ(std::string(path), before);
            EXPECT_EQ(message(msg), "Path exceeds the [" + std::to_string(c.limit) +
                                        "] while appending [L]  to Sybase destination directory for dump, "
                                        "currentLength = [" +
                                        std::to_string(c.length) + "]");
        }
    }
}

// Uses a 1000-character dump directory so that the file paths, and the messages holding them, pass
// 1023 characters. A failed rename at close and a missing directory at open must both cut the
// message to exactly 1023 bytes with msglen 1023.
TEST(DumpFiles, LongPathsInMessagesAreCut) {
    SQ_REQUIRE_SANDBOX();
    DumpArea area;
    std::string dir = directory_of_length(area.root + "/long", 1000);
    set_properties("sDiskDumpDir " + dir + "\n");
    syb_info_t info = make_info();
    syb_error_t msg = fresh_message();
    FILE *h = syb_open_dumpFile(&info, 0, &msg);
    ASSERT_NE(h, nullptr) << msg.msgtext;
    // A directory at the final metadata path makes the close's rename of ".tmp" fail, so the close
    // returns -1.
    fs::create_directory(metadataFile);  // the rename will fail
    EXPECT_EQ(syb_close_disk(h, 0, &msg, nullptr), -1);
    EXPECT_EQ(msg.msglen, 1023);
    EXPECT_EQ(message(msg), ("Unable to rename the temp file [" + std::string(tempFile)).substr(0, 1023));

    set_properties("sDiskDumpDir " + dir + "/missing\n");
    msg = fresh_message();
    EXPECT_EQ(syb_open_dumpFile(&info, 0, &msg), nullptr);
    EXPECT_EQ(msg.msglen, 1023);
    EXPECT_EQ(message(msg), ("Unable to access Sybase destination directory for dump [" + dir).substr(0, 1023));
}

// write(2) calls this process has made so far, as the kernel counts them.
long write_calls() {
    // Parses the syscw counter from /proc/self/io; 7 is the length of "syscw: ". It returns -1
    // when the counter is absent, which the test treats as "skip".
    std::string io = sqtest::read_file("/proc/self/io");
    std::size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

// The dump stream holds nothing back: each block of any size reaches the
// file in exactly one write(2), straight from the host's buffer, and the
// bytes are in the file when the call returns.
TEST(DumpFiles, EachBlockIsOneWriteCall) {
    SQ_REQUIRE_SANDBOX();
    if (write_calls() < 0) GTEST_SKIP() << "no write counter in /proc/self/io on this kernel";
    DumpArea area;
    syb_info_t info = make_info();
    syb_error_t msg = fresh_message();
    FILE *h = syb_open_dumpFile(&info, 0, &msg);
    ASSERT_NE(h, nullptr) << msg.msgtext;
    std::string written;
    // The sizes include a 1 MiB block, so a stdio buffer of any usual size would have to split or
    // delay it.
    for (std::size_t size : {std::size_t{65536}, std::size_t{1} << 20, std::size_t{2048}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        std::string block(size, static_cast<char>('a' + written.size() % 26));
        long before = write_calls();
        ASSERT_EQ(syb_write_disk(h, block.data(), static_cast<int64_t>(size), &msg), 0);
        // Exactly one kernel write per call: no buffering and no split into smaller writes.
        EXPECT_EQ(write_calls() - before, 1);
        written += block;
        // The file already holds every block written so far, before any close or flush.
        EXPECT_EQ(sqtest::read_file(dumpFile), written);
    }
    EXPECT_EQ(syb_close_disk(h, 0, &msg, nullptr), 0);
    EXPECT_EQ(sqtest::read_file(dumpFile), written);
}

}  // namespace
