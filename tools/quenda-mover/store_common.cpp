/*
 * Builds, rewrites and judges the text manifests that record each stripe, and rolls stripe states
 * up into a dump's state. build_manifest records the opening fields, ended_manifest adds end
 * fields onto a base, and cut_off_manifest rebuilds a stale manifest as "cut-off" after
 * without_end strips those fields. When listing, judge_manifest and judge_seal check each stripe
 * against where it is filed, then summarise_dump picks the dump's first problem.
 */
#include "store_common.h"

#include <cstdio>
#include <cstring>

namespace qm {

// The numeric offset lets parse_closed recover the exact instant whatever zone the reader runs in.
std::string local_time(time_t t) {
    tm local{};
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
    return buf;
}

// Returns 0, meaning unknown, for text that does not parse or has anything after the offset.
// timegm reads the fields as UTC and the %z offset is subtracted: 12:00:00 +0200 gives 12:00 UTC
// less 7200 s, that is 10:00 UTC.
std::int64_t parse_closed(const std::string &text) {
    tm t{};
    const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S %z", &t);
    if (end == nullptr || *end != '\0') return 0;
    long offset = t.tm_gmtoff;
    return static_cast<std::int64_t>(timegm(&t)) - offset;
}

namespace {

// Keeps the text before the last colon, or the whole peer when it has none, so two peers that
// differ only after that colon give one identity.
std::string peer_host(const std::string &peer) {
    auto colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace

// Not the argument strings: a stripe that names a parameter file has its
// own entry replaced by the file's line in its own process only, so the
// stripes of one dump send different arrays.
std::string dump_identity(const OpenRequest &req, const std::string &peer) {
    // Each field is its length, a colon and its bytes, so fields cannot run into each other:
    // "ab","c" encodes as 2:ab1:c and "a","bc" as 1:a2:bc. Stripe number, mode, argument strings
    // and moment are left out.
    std::string s;
    auto add = [&s](const std::string &v) {
        s += std::to_string(v.size());
        s += ':';
        s += v;
    };
    add(req.server);
    add(req.backup_server);
    add(req.database);
    add(req.fourth_name);
    add(req.fifth_name);
    add(std::to_string(req.stripe_count));
    add(std::to_string(req.dump_type));
    add(std::to_string(req.options));
    for (auto v : req.values) add(std::to_string(v));
    add(peer_host(peer));
    auto d = sha256_of({reinterpret_cast<const unsigned char *>(s.data()), s.size()});
    return hex(d);
}

// Only fields known at opening; state, sizes and close time come from ended_manifest.
Manifest build_manifest(const OpenRequest &req, const std::string &peer, const std::string &opened) {
    Manifest m;
    m.put("format", kManifestFormat2);
    m.put("server", req.server);
    m.put("backup_server", req.backup_server);
    m.put("database", req.database);
    m.put("fourth_name", req.fourth_name);
    m.put("fifth_name", req.fifth_name);
    m.put("stripe", std::to_string(req.stripe));
    m.put("stripe_count", std::to_string(req.stripe_count));
    m.put("mode", std::to_string(req.mode));
    m.put("dump_type", std::to_string(req.dump_type));
    m.put("dump_options", std::to_string(req.options));
    m.put("dump_days", std::to_string(req.days));
    m.put("dump_time", std::to_string(req.time));
    m.put("dump_moment_utc", moment_date(req.days, req.time));
    m.put("min_io", std::to_string(req.min_io));
    m.put("max_io", std::to_string(req.max_io));
    for (std::size_t i = 0; i < req.args.size(); ++i) m.put("stripe_arg." + std::to_string(i), req.args[i]);
    for (std::size_t i = 0; i < req.values.size(); ++i)
        m.put("stripe_value." + std::to_string(i), std::to_string(req.values[i]));
    m.put("open_message", req.message.text);
    m.put("peer", peer);
    m.put("opened", opened);
    return m;
}

Manifest without_end(const Manifest &m) {
    // The keys that ended_manifest and cut_off_manifest write, so stripping them leaves only the
    // opening fields.
    static const std::set<std::string> ending = {"state",  "complete",   "bytes",  "writes", "closed",
                                                 "closed_unix", "seconds", "close_mode", "reason", "data",
                                                 "chunk_size", "chunks", "sha256", "checksum"};
    Manifest out;
    for (const auto &[k, v] : m.fields())
        if (ending.count(k) == 0) out.put(k, v);
    return out;
}

Manifest ended_manifest(const Manifest &base, const char *state, const std::string &reason, int close_mode,
                        const StripeSeal *seal, std::uint64_t bytes, std::uint64_t writes, double seconds) {
    // Any state but "writing" counts as ended and gets a close time; an ended stripe that is not
    // complete has had its data reclaimed, so the manifest says so.
    const bool complete = std::strcmp(state, "complete") == 0;
    const bool ended = std::strcmp(state, "writing") != 0;
    Manifest m = base;
    m.put("state", state);
    m.put("complete", complete ? "yes" : "no");
    m.put("bytes", std::to_string(bytes));
    m.put("writes", std::to_string(writes));
    if (ended) {
        time_t now = ::time(nullptr);
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.3f", seconds);
        m.put("closed", local_time(now));
        m.put("closed_unix", std::to_string(static_cast<long long>(now)));
        m.put("seconds", secs);
        if (close_mode >= 0) m.put("close_mode", std::to_string(close_mode));
    }
    if (ended && !complete) m.put("data", "reclaimed");
    // Seal fields appear only for a stripe committed with checksums; judge_seal checks them
    // against the byte count.
    if (seal != nullptr) {
        m.put("checksum", "sha256-chunks");
        m.put("chunk_size", std::to_string(seal->chunk_size));
        m.put("chunks", std::to_string(seal->chunks.size()));
        m.put("sha256", hex(seal->stripe_digest));
    }
    if (!reason.empty()) m.put("reason", reason);
    return m;
}

Manifest cut_off_manifest(const Manifest &old, const std::string &reason) {
    // End fields are dropped first, so an old seal, seconds or close_mode do not survive; only
    // byte and write counts carry over.
    Manifest m = without_end(old);
    time_t now = ::time(nullptr);
    m.put("state", "cut-off");
    m.put("complete", "no");
    m.put("bytes", old.get("bytes"));
    m.put("writes", old.get("writes"));
    m.put("closed", local_time(now));
    m.put("closed_unix", std::to_string(static_cast<long long>(now)));
    m.put("data", "reclaimed");
    m.put("reason", reason);
    return m;
}

// False only when the manifest cannot be trusted; a valid manifest of an unfinished stripe gives
// true with manifest_valid set and the reason in problem.
bool judge_manifest(const std::string &text, const DumpId &id, std::uint32_t k, StripeState &s) {
    s.stripe = k;
    std::string why;
    if (!s.manifest.parse(text, why)) {
        s.problem = "manifest unreadable: " + why;
        return false;
    }
    const Manifest &m = s.manifest;
    auto count = m.number("stripe_count");
    auto bytes = m.number("bytes");
    auto stripe = m.number("stripe");
    s.state = m.get("state");
    // A manifest filed under another dump's or stripe's place is caught here.
    if (m.get("server") != id.server || m.get("database") != id.database ||
        m.number("dump_days") != std::optional<std::uint64_t>(id.days) ||
        m.number("dump_time") != std::optional<std::uint64_t>(id.time) || stripe != std::optional<std::uint64_t>(k)) {
        s.problem = "the manifest describes another dump or stripe than the one it is filed under";
        return false;
    }
    // A count above UINT32_MAX would be cut by the cast below; with a count of 4, stripes 0 to 3
    // are valid and stripe 4 is refused.
    if (!count || *count == 0 || *count > UINT32_MAX || k >= *count || !bytes) {
        s.problem = "the manifest's stripe count or byte count is missing or out of range";
        return false;
    }
    const bool says_complete = m.get("complete") == "yes";
    // complete must be exactly "yes" or "no", and "yes" exactly when state is complete:
    // complete=yes with state writing fails the first test, complete=maybe with state writing the
    // second.
    if (says_complete != (s.state == "complete") || (m.get("complete") != "no" && !says_complete)) {
        s.problem = "the manifest's state and complete fields disagree";
        return false;
    }
    s.stripe_count = static_cast<std::uint32_t>(*count);
    s.bytes = *bytes;
    s.closed_unix = m.number("closed_unix") ? static_cast<std::int64_t>(*m.number("closed_unix"))
                                            : parse_closed(m.get("closed"));
    s.manifest_valid = true;
    if (!says_complete)
        s.problem = "stripe " + std::to_string(k) + " is " + s.state +
                    (m.has("reason") ? " (" + m.get("reason") + ")" : std::string());
    return true;
}

// chunks must be bytes over chunk size, rounded up: 2,500,000 bytes in 1,048,576-byte chunks give
// (2,500,000 + 1,048,575) / 1,048,576 = 3, and 0 bytes give 0. The digest must be 64 lowercase hex
// characters, as hex writes it.
bool judge_seal(StripeState &s, std::uint64_t &chunks_out) {
    const Manifest &m = s.manifest;
    auto chunk = m.number("chunk_size");
    auto chunks = m.number("chunks");
    const std::string sum = m.get("sha256");
    if (m.get("checksum") != "sha256-chunks" || !chunk || *chunk == 0 || *chunk > (64u << 20) || !chunks ||
        *chunks != (s.bytes + *chunk - 1) / *chunk || sum.size() != 64 ||
        sum.find_first_not_of("0123456789abcdef") != std::string::npos) {
        s.problem = "stripe " + std::to_string(s.stripe) + ": its checksum fields are missing or inconsistent";
        return false;
    }
    chunks_out = *chunks;
    return true;
}

// Expects a fresh DumpState with empty problem, as bytes and times are added onto it; numbers
// holds the stripe numbers found. The first problem wins, in this order: a bad manifest,
// disagreeing counts, no stripe, a missing number, an incomplete stripe.
void summarise_dump(DumpState &d, const std::set<std::uint32_t> &numbers) {
    std::set<std::uint32_t> counts;
    for (const StripeState &s : d.stripes) {
        if (s.manifest_valid) counts.insert(s.stripe_count);
        d.being_written = d.being_written || s.being_written;
        d.bytes += s.bytes;
        if (s.closed_unix > d.completed_unix) d.completed_unix = s.closed_unix;
        if (s.changed_unix > d.changed_unix) d.changed_unix = s.changed_unix;
    }
    if (counts.size() == 1) d.stripe_count = *counts.begin();
    for (const StripeState &s : d.stripes)
        if (d.problem.empty() && !s.manifest_valid) d.problem = "stripe " + std::to_string(s.stripe) + ": " + s.problem;
    if (d.problem.empty() && counts.size() > 1) d.problem = "its stripes disagree about the stripe count";
    if (d.problem.empty() && d.stripes.empty()) d.problem = "it holds no stripe";
    if (d.problem.empty()) {
        // Reached only when every stripe is valid and all agree on one count, so stripe_count is
        // that count.
        for (std::uint32_t k = 0; k < d.stripe_count && d.problem.empty(); ++k)
            if (numbers.count(k) == 0) d.problem = "stripe " + std::to_string(k) + " is missing";
        for (const StripeState &s : d.stripes)
            if (d.problem.empty() && !s.complete) d.problem = s.problem;
    }
    d.complete = d.problem.empty();
    if (!d.complete) d.completed_unix = 0;
}

bool stripe_in_range(const OpenRequest &req, const char *what, std::string &why) {
    // A count of 0 refuses every stripe; with a count of 3, stripes 0 to 2 pass and 3 is refused.
    if (req.stripe_count != 0 && req.stripe < req.stripe_count) return true;
    why = "stripe " + std::to_string(req.stripe) + " is outside the " + what + "'s " +
          std::to_string(req.stripe_count) + " stripes";
    return false;
}

bool moment_still_held(const DumpState &held, const DumpId &id, std::string &why) {
    bool live = false;
    // Only stripes being written or complete hold the moment; a dump left with only failed,
    // abandoned or cut-off stripes does not block a new one.
    for (const StripeState &s : held.stripes) live = live || s.being_written || s.complete;
    if (live) {
        why = "another dump of " + label_of(id.server, id.database) + " with the same moment " +
              moment_name(id.days, id.time) +
              " (another stripe count, type, options, stripe values or host) holds it; this dump is refused";
    }
    return live;
}

}  // namespace qm
