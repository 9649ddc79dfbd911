// The store's pieces on their own: names on disk, strict manifests, chunk
// checksums, and the choice of the dump a load gets.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <set>
#include <string>

#include "catalog.h"
#include "manifest.h"
#include "names.h"
#include "sha256.h"
#include "store.h"
#include "stripe_io.h"

namespace {

// Each name must encode to a non-empty directory name, unique among the list, with no slash and no
// leading dot, and must decode back byte for byte. The list covers empty, dot names, percent,
// slash, an embedded NUL, non-ASCII and escape bytes.
TEST(Names, EncodingIsReversibleAndNeverSharesADirectory) {
    const std::string names[] = {"SYB1", "pubs2", "", ".", "..", "_", "%", "a/b", "a_b", "a%2Fb", "my db\n",
                                 ".hidden", "x-y_z.1", std::string("nul\0in", 6), "\xC3\xA9t\xC3\xA9", "\x1b[31m"};
    std::set<std::string> seen;
    for (const std::string &n : names) {
        SCOPED_TRACE(qm::printable(n));
        std::string enc = qm::encode_name(n);
        EXPECT_TRUE(seen.insert(enc).second) << "two names share " << enc;
        EXPECT_FALSE(enc.empty());
        EXPECT_EQ(enc.find('/'), std::string::npos);
        EXPECT_NE(enc[0], '.');
        std::string back;
        ASSERT_TRUE(qm::decode_name(enc, back));
        EXPECT_EQ(back, n);
    }
    EXPECT_EQ(qm::encode_name("SYB1"), "SYB1");  // plain names keep their old directories
    EXPECT_EQ(qm::encode_name(""), "%");
    EXPECT_EQ(qm::encode_name("a/b"), "a%2Fb");
    // Only the one encoding of a name decodes: no second directory for it.
    for (const char *bad : {"", "a%2fb", "%61", "a%2", "a%ZZ", ".x", "a b"}) {
        std::string out;
        EXPECT_FALSE(qm::decode_name(bad, out)) << bad;
    }
}

TEST(Names, PrintableEscapesControlAndNonAsciiBytes) {
    // A newline inside a name becomes \x0A, so a logged name cannot start a line of its own;
    // backslash is doubled unless the second argument is false.
    EXPECT_EQ(qm::printable("SYB1\n2026-01-01 forged line"), "SYB1\\x0A2026-01-01 forged line");
    EXPECT_EQ(qm::printable("\x1b[2J"), "\\x1B[2J");
    EXPECT_EQ(qm::printable("a\\b"), "a\\\\b");
    EXPECT_EQ(qm::printable("a\\b", false), "a\\b");
    EXPECT_EQ(qm::printable("\xff"), "\\xFF");
}

// Gives a valid format-2 head with state and complete already set, so each bad case below differs
// by one appended line.
std::string manifest_text(const std::string &extra) {
    return std::string("format=") + qm::kManifestFormat2 + "\nstate=complete\ncomplete=yes\n" + extra;
}

TEST(Manifest, ReadWholeAndStrictly) {
    std::string why;
    qm::Manifest m;
    // A value far longer than any line buffer: read whole, never split
    // into a second line that could carry a key of its own.
    std::string long_arg(20000, 'x');
    // A newline and a complete=yes line sit inside the value at offset 8190, just before the
    // 8192-byte mark; the parse must still report complete=no, so text() has to escape the newline
    // and the reader must not split there.
    long_arg.replace(8190, 13, "\ncomplete=yes");
    qm::Manifest w;
    w.put("format", qm::kManifestFormat2);
    w.put("stripe_arg.0", long_arg);
    w.put("complete", "no");
    ASSERT_TRUE(m.parse(w.text(), why)) << why;
    EXPECT_EQ(m.get("stripe_arg.0"), long_arg);
    EXPECT_EQ(m.get("complete"), "no");

    struct Case {
        const char *name;
        std::string text;
    } bad[] = {
        {"duplicate key", manifest_text("complete=no\n")},
        {"unknown key", manifest_text("completed=yes\n")},
        {"line without =", manifest_text("complete\n")},
        {"cut-off last line", manifest_text("bytes=12")},
        {"unknown escape", manifest_text("reason=a\\qb\n")},
        {"no format", "state=complete\ncomplete=yes\n"},
        {"unknown format", "format=something else\n"},
        {"index with a leading zero", manifest_text("stripe_arg.01=x\n")},
    };
    // Each text breaks one rule; "duplicate key" repeats complete, and "bytes=12" without a
    // newline shows that every line must end in one.
    for (const Case &c : bad) {
        EXPECT_FALSE(m.parse(c.text, why)) << c.name;
    }
    EXPECT_TRUE(m.parse(manifest_text("bytes=12\n"), why)) << why;
    EXPECT_EQ(m.number("bytes"), 12u);
    // A cut-off prefix of a valid text is refused rather than read as a shorter manifest.
    EXPECT_FALSE(m.parse(manifest_text("bytes=12\n").substr(0, 20), why));
}

TEST(Manifest, NumbersAreStrictDecimals) {
    EXPECT_EQ(qm::parse_decimal("0"), 0u);
    EXPECT_EQ(qm::parse_decimal("18446744073709551615"), UINT64_MAX);
    // Only plain digits are accepted, with no sign, space, leading zero, exponent or hex, up to
    // UINT64_MAX; one more than that is refused.
    for (const char *bad : {"", "-1", "+1", " 1", "1 ", "01", "18446744073709551616", "1e3", "0x10"})
        EXPECT_FALSE(qm::parse_decimal(bad).has_value()) << bad;
}

TEST(Checksums, ChunkDigestsCoverEveryByteWhateverTheBlockSizes) {
    // Two whole chunks plus 12345 bytes give three digests, the last over a short chunk.
    std::vector<unsigned char> data(qm::kChunkSize * 2 + 12345);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    qm::ChunkHasher a, b;
    a.update(data);
    // 65539-byte pieces put piece edges away from chunk edges; matching the one-call result shows
    // ChunkHasher carries partial chunks between updates.
    for (std::size_t off = 0; off < data.size(); off += 65536 + 3)
        b.update(std::span(data).subspan(off, std::min<std::size_t>(65536 + 3, data.size() - off)));
    qm::StripeSeal sa = a.finish(), sb = b.finish();
    ASSERT_EQ(sa.chunks.size(), 3u);
    EXPECT_EQ(sa.chunks, sb.chunks);
    EXPECT_EQ(sa.stripe_digest, sb.stripe_digest);
    // The last chunk digest is plain SHA-256 of the trailing bytes, so a chunk can be checked on
    // its own.
    EXPECT_EQ(sa.chunks[2], qm::sha256_of(std::span(data).subspan(2 * qm::kChunkSize)));
    EXPECT_EQ(qm::hex(qm::sha256_of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One flipped bit five bytes into the second chunk must change that chunk's digest and the
    // stripe digest, leaving chunk 0 unchanged.
    data[qm::kChunkSize + 5] ^= 1;
    qm::ChunkHasher c;
    c.update(data);
    qm::StripeSeal sc = c.finish();
    EXPECT_EQ(sc.chunks[0], sa.chunks[0]);
    EXPECT_NE(sc.chunks[1], sa.chunks[1]);
    EXPECT_NE(sc.stripe_digest, sa.stripe_digest);
}

qm::DumpState dump(std::uint32_t days, std::uint32_t time, bool complete, std::int64_t completed,
                   std::uint32_t stripes = 1) {
    qm::DumpState d;
    d.id = {"SYB1", "pubs2", days, time};
    d.complete = complete;
    d.completed_unix = completed;
    d.stripe_count = stripes;
    d.problem = complete ? "" : "stripe 0 is cut-off";
    return d;
}

// The C library's own reading of the same moment: seconds since 1970 from
// the day count, then gmtime.
std::string moment_by_gmtime(std::uint32_t days, std::uint32_t time) {
    // 25567 days lie between 1900-01-01 and 1970-01-01, and time counts 300 ticks a second: days
    // 46000 and time 15307499 give 20433 days plus 51024 seconds, 14:10:24.
    const time_t t = static_cast<time_t>((static_cast<long long>(days) - 25567) * 86400 + time / 300);
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return "gmtime failed";
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
    char out[80];
    // Leftover ticks become milliseconds: 299 ticks times 10 over 3 is 996.
    std::snprintf(out, sizeof out, "%s.%03u", buf, (time % 300) * 10 / 3);
    return out;
}

TEST(MomentDate, TheHostsPairReadAsUtc) {
    struct Case {
        std::uint32_t days, time;
        const char *want;
    } cases[] = {
        {0, 0, "1900-01-01 00:00:00.000"},
        {46000, 15307499, "2025-12-11 14:10:24.996"},
        {25567, 0, "1970-01-01 00:00:00.000"},
        {25566, 25919999, "1969-12-31 23:59:59.996"},
        {36583, 1, "2000-02-29 00:00:00.003"},
        {45655, 25920000, "2025-01-01 00:00:00.000"},  // a whole day of ticks runs into the next day
        {0, 0xFFFFFFFFu, "1900-06-15 16:49:17.650"},
    };
    for (const auto &c : cases) EXPECT_EQ(qm::moment_date(c.days, c.time), c.want) << c.days << " " << c.time;
    // Every day from 1900 to past 9999, and the far end of the count, agree
    // with the C library.
    for (std::uint32_t d = 0; d < 3'000'000; d += 997) {
        // Times reach 26,000,000 ticks, past the 25,920,000 in a day, so rollover into the next
        // day is checked across the range.
        const std::uint32_t t = (d * 7919u) % 26'000'000u;
        ASSERT_EQ(qm::moment_date(d, t), moment_by_gmtime(d, t)) << d << " " << t;
    }
    ASSERT_EQ(qm::moment_date(0xFFFFFFFFu, 0xFFFFFFFFu), moment_by_gmtime(0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST(Catalog, ALoadGetsTheDumpItNamesOrTheLastCompletedNeverASubstitute) {
    // Moment 2958463 is newest by date yet completed earliest; 45003-100 completed last but has 2
    // stripes where the request asks for 1.
    std::vector<qm::DumpState> dumps = {
        dump(45000, 100, true, 1000),         // older
        dump(2958463, 0, true, 900),          // dated far in the future by a wrong clock, completed earlier
        dump(45001, 100, true, 2000),         // completed last
        dump(45002, 100, false, 0),           // cut off
        dump(45003, 100, true, 3000, 2),      // other stripe count
    };
    struct Case {
        std::uint32_t days, time;
        const char *want;    // chosen moment, or nullptr: refused
        const char *reason;  // part of the refusal
    } cases[] = {
        {45000, 100, "45000-100", nullptr},
        {47000, 0, "45001-100", nullptr},         // no such moment: the last completed
        {45002, 100, nullptr, "is not complete"},  // named but incomplete: refused
        {45003, 100, nullptr, "has 2 stripes"},
    };
    // For 47000-0 no dump has that moment; expecting 45001-100 means the fallback passes over the
    // cut-off dump and the two-stripe dump at 3000 and goes by completion time, not by the
    // far-future date.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.days);
        qm::OpenRequest req;
        req.server = "SYB1";
        req.database = "pubs2";
        req.days = c.days;
        req.time = c.time;
        req.stripe_count = 1;
        qm::DumpState chosen;
        std::string why;
        // A dump named exactly but incomplete or with another stripe count is refused with a
        // reason, not swapped for another.
        bool ok = qm::choose_dump(dumps, req, "/store", chosen, why);
        if (c.want != nullptr) {
            ASSERT_TRUE(ok) << why;
            EXPECT_EQ(qm::moment_name(chosen.id.days, chosen.id.time), c.want);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        }
    }
}

}  // namespace
