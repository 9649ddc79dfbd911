// The store's pieces on their own: names on disk, strict manifests, chunk
// checksums, and the choice of the dump a load gets.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "catalog.h"
#include "manifest.h"
#include "names.h"
#include "sha256.h"
#include "stripe_io.h"

namespace {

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
    EXPECT_EQ(qm::printable("SYB1\n2026-01-01 forged line"), "SYB1\\x0A2026-01-01 forged line");
    EXPECT_EQ(qm::printable("\x1b[2J"), "\\x1B[2J");
    EXPECT_EQ(qm::printable("a\\b"), "a\\\\b");
    EXPECT_EQ(qm::printable("a\\b", false), "a\\b");
    EXPECT_EQ(qm::printable("\xff"), "\\xFF");
}

std::string manifest_text(const std::string &extra) {
    return std::string("format=") + qm::kManifestFormat2 + "\nstate=complete\ncomplete=yes\n" + extra;
}

TEST(Manifest, ReadWholeAndStrictly) {
    std::string why;
    qm::Manifest m;
    // A value far longer than any line buffer: read whole, never split
    // into a second line that could carry a key of its own.
    std::string long_arg(20000, 'x');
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
    for (const Case &c : bad) {
        EXPECT_FALSE(m.parse(c.text, why)) << c.name;
    }
    EXPECT_TRUE(m.parse(manifest_text("bytes=12\n"), why)) << why;
    EXPECT_EQ(m.number("bytes"), 12u);
    EXPECT_FALSE(m.parse(manifest_text("bytes=12\n").substr(0, 20), why));
}

TEST(Manifest, NumbersAreStrictDecimals) {
    EXPECT_EQ(qm::parse_decimal("0"), 0u);
    EXPECT_EQ(qm::parse_decimal("18446744073709551615"), UINT64_MAX);
    for (const char *bad : {"", "-1", "+1", " 1", "1 ", "01", "18446744073709551616", "1e3", "0x10"})
        EXPECT_FALSE(qm::parse_decimal(bad).has_value()) << bad;
}

TEST(Checksums, ChunkDigestsCoverEveryByteWhateverTheBlockSizes) {
    std::vector<unsigned char> data(qm::kChunkSize * 2 + 12345);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    qm::ChunkHasher a, b;
    a.update(data);
    for (std::size_t off = 0; off < data.size(); off += 65536 + 3)
        b.update(std::span(data).subspan(off, std::min<std::size_t>(65536 + 3, data.size() - off)));
    qm::StripeSeal sa = a.finish(), sb = b.finish();
    ASSERT_EQ(sa.chunks.size(), 3u);
    EXPECT_EQ(sa.chunks, sb.chunks);
    EXPECT_EQ(sa.stripe_digest, sb.stripe_digest);
    EXPECT_EQ(sa.chunks[2], qm::sha256_of(std::span(data).subspan(2 * qm::kChunkSize)));
    EXPECT_EQ(qm::hex(qm::sha256_of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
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

TEST(Catalog, ALoadGetsTheDumpItNamesOrTheLastCompletedNeverASubstitute) {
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
