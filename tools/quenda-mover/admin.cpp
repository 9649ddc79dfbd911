/*
 * Runs the list, verify and expire commands over the dumps a Store reports. Each command starts
 * with selected, which filters by the Selection and sorts by server, database, days and time, then
 * calls listing_failed so a partial listing ends with status 2 before anything is printed or
 * removed. Every dump is in one of four states: complete, being written, plainly incomplete (never
 * meant to finish) or damaged (meant to be complete but unusable). Verify reads only complete
 * dumps and reports damaged ones from their recorded problems; expire removes old complete dumps
 * and stale plainly incomplete ones, but only ever reports damaged dumps. Progress draws a
 * self-overwriting bar on the error stream while stripes are read.
 */
#include "admin.h"

#include <algorithm>
#include <cinttypes>
#include <ctime>
#include <map>
#include <tuple>

#include "catalog.h"
#include "names.h"
#include "stripe_io.h"

namespace qm {
namespace {

std::vector<DumpState> selected(Store &store, const Selection &sel) {
    // Server and database filters go to the store as pointers, null meaning no filter; the dump
    // filter is applied here by comparing each dump's moment_name with the requested text.
    auto all = store.dumps(sel.server ? &*sel.server : nullptr, sel.database ? &*sel.database : nullptr);
    if (sel.dump) {
        std::erase_if(all, [&](const DumpState &d) { return moment_name(d.id.days, d.id.time) != *sel.dump; });
    }
    std::sort(all.begin(), all.end(), [](const DumpState &a, const DumpState &b) {
        return std::tie(a.id.server, a.id.database, a.id.days, a.id.time) <
               std::tie(b.id.server, b.id.database, b.id.days, b.id.time);
    });
    return all;
}

// A dump none of whose stripes says it was meant to be complete: an
// attempt that failed, was abandoned or cut off, or is still running.
bool plainly_incomplete(const DumpState &d) {
    // A stripe counts as evidence of an unfinished attempt only when its manifest is valid and
    // records a state other than "complete"; a dump whose stripes are missing, invalid or claim
    // completion without being complete is not plainly incomplete, so it ends up "damaged".
    if (d.complete) return false;
    if (d.being_written) return true;
    for (const StripeState &s : d.stripes)
        if (s.manifest_valid && !s.complete && s.state != "complete") return true;
    return false;
}

const char *state_of(const DumpState &d) {
    // The order matters: a complete dump is "complete" even if also marked as being written.
    if (d.complete) return "complete";
    if (d.being_written) return "writing";
    return plainly_incomplete(d) ? "incomplete" : "damaged";
}

std::string dump_text(const DumpState &d) {
    return label_of(d.id.server, d.id.database) + " dump " + moment_name(d.id.days, d.id.time) + " (" +
           moment_date(d.id.days, d.id.time) + ")";
}

std::string size_text(std::uint64_t bytes) {
    char buf[32];
    // 1610612736 bytes prints "1.5 GiB"; anything under 1 MiB is an exact byte count.
    if (bytes >= (1ull << 30))
        std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
    else if (bytes >= (1ull << 20))
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1ull << 20));
    else
        std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    return buf;
}

struct Progress {
    std::FILE *err = nullptr;
    std::uint64_t total = 0;
    std::uint64_t done_before = 0;  // bytes of the stripes already checked
    double last = 0;

    // Redraws at most every 0.2 seconds unless forced; done 15 of 60 gives f 0.25, 7 of 30 cells
    // filled and 25%. A zero total shows as full rather than dividing by zero.
    void show(std::uint64_t done, bool force) {
        if (err == nullptr) return;
        double now = monotonic_seconds();
        if (!force && now - last < 0.2) return;
        last = now;
        constexpr int kWidth = 30;
        double f = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
        int filled = static_cast<int>(f * kWidth);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(kWidth, '.');
        std::fprintf(err, "\rverifying [%s] %3d%% %s of %s ", bar.c_str(), static_cast<int>(f * 100),
                     size_text(done).c_str(), size_text(total).c_str());
        std::fflush(err);
    }
    void clear() {
        if (err == nullptr) return;
        // Overwrites the bar with 78 spaces and returns to the line start, so a report line
        // printed next does not land on the bar.
        std::fprintf(err, "\r%*s\r", 78, "");
        std::fflush(err);
    }
};

// Adds the count verify_stripe reports for the current stripe to the bytes of the stripes finished
// before it.
void on_progress(std::uint64_t bytes, void *ctx) {
    auto *p = static_cast<Progress *>(ctx);
    p->show(p->done_before + bytes, false);
}

}  // namespace

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            // Names are bytes, not necessarily UTF-8: each byte stands for
            // the code point of the same value, so nothing is lost.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The store could not be looked at whole: say so instead of reporting
// fewer dumps than it holds.
bool listing_failed(Store &store) {
    if (store.listing_error().empty()) return false;
    std::fprintf(stderr, "quenda-mover: %s\n", store.listing_error().c_str());
    return true;
}

int run_list(Store &store, const Selection &sel, bool json, std::FILE *out) {
    auto dumps = selected(store, sel);
    if (listing_failed(store)) return 2;
    if (json) {
        std::fprintf(out, "[");
        for (std::size_t i = 0; i < dumps.size(); ++i) {
            const DumpState &d = dumps[i];
            bool checksummed = d.complete;
            for (const StripeState &s : d.stripes) checksummed = checksummed && s.checksummed;
            // Objects are separated by a leading comma and newline; incomplete dumps get null for
            // completed_at and 0 for completed_unix, complete ones null for problem, and
            // checksummed is true only when the dump is complete and every stripe has checksums.
            std::fprintf(out,
                         "%s\n  {\"server\": %s, \"database\": %s, \"dump\": \"%s\", \"days\": %u, \"time\": %u, "
                         "\"moment\": \"%s\", \"stripes\": %u, \"bytes\": %" PRIu64 ", \"state\": \"%s\", "
                         "\"complete\": %s, \"checksummed\": %s, \"completed_at\": %s, \"completed_unix\": %lld, "
                         "\"problem\": %s}",
                         i == 0 ? "" : ",", json_string(d.id.server).c_str(), json_string(d.id.database).c_str(),
                         moment_name(d.id.days, d.id.time).c_str(), d.id.days, d.id.time,
                         moment_date(d.id.days, d.id.time).c_str(), d.stripe_count, d.bytes, state_of(d),
                         d.complete ? "true" : "false", checksummed ? "true" : "false",
                         d.complete ? json_string(time_text(d.completed_unix)).c_str() : "null",
                         static_cast<long long>(d.complete ? d.completed_unix : 0),
                         d.complete ? "null" : json_string(d.problem).c_str());
        }
        // An empty selection prints "[]" with no blank line inside.
        std::fprintf(out, "%s]\n", dumps.empty() ? "" : "\n");
        return 0;
    }
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"SERVER", "DATABASE", "MOMENT", "DUMP", "STRIPES", "BYTES", "STATE", "COMPLETED"});
    for (const DumpState &d : dumps) {
        rows.push_back({printable(d.id.server), printable(d.id.database), moment_date(d.id.days, d.id.time),
                        moment_name(d.id.days, d.id.time),
                        d.stripe_count > 0 ? std::to_string(d.stripe_count) : "?", std::to_string(d.bytes),
                        state_of(d), d.complete ? time_text(d.completed_unix) : "-"});
    }
    // Widths are taken over the header and every row; every column but the last is padded to its
    // width plus two spaces, so lines carry no trailing blanks.
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const auto &r : rows)
        for (std::size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    for (const auto &r : rows) {
        std::string line;
        for (std::size_t c = 0; c < r.size(); ++c) {
            std::string cell = r[c];
            if (c + 1 < r.size()) cell.resize(width[c] + 2, ' ');
            line += cell;
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
    std::size_t complete = std::count_if(dumps.begin(), dumps.end(), [](const DumpState &d) { return d.complete; });
    std::fprintf(out, "%zu dumps, %zu complete\n", dumps.size(), complete);
    return 0;
}

int run_verify(Store &store, const Selection &sel, bool progress, std::FILE *out, std::FILE *err) {
    auto dumps = selected(store, sel);
    if (listing_failed(store)) return 2;
    // Only a filtered selection that matches nothing is an error; an empty unfiltered store yields
    // an all-zero summary and status 0.
    if ((sel.server || sel.database || sel.dump) && dumps.empty()) {
        std::fprintf(out, "no dump in %s matches the selection\n", store.describe().c_str());
        return 2;
    }
    Progress bar;
    if (progress) bar.err = err;
    // Only complete dumps are read, so only their bytes make up the bar's total.
    for (const DumpState &d : dumps)
        if (d.complete) bar.total += d.bytes;

    int damaged_stripes = 0, damaged_dumps = 0, verified = 0, skipped = 0, unchecked = 0;
    std::uint64_t bytes = 0;
    for (const DumpState &d : dumps) {
        if (plainly_incomplete(d)) {
            ++skipped;
            continue;
        }
        // Damaged dumps are reported from recorded problems without reading any data, so their
        // bytes stay out of the bar.
        if (!d.complete) {
            // Meant to be complete but not usable: a manifest or file that
            // is missing, altered or inconsistent.
            bar.clear();
            int lines = 0;
            for (const StripeState &s : d.stripes) {
                if (s.complete) continue;
                std::string why = s.problem;
                const std::string prefix = "stripe " + std::to_string(s.stripe) + ": ";
                // A problem like "stripe 3: size mismatch" loses its prefix because the line
                // already names stripe 3.
                if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
                std::fprintf(out, "DAMAGED %s stripe %u/%s: %s\n", dump_text(d).c_str(), s.stripe,
                             d.stripe_count > 0 ? std::to_string(d.stripe_count).c_str() : "?",
                             printable(why).c_str());
                ++lines;
            }
            if (lines == 0) std::fprintf(out, "DAMAGED %s: %s\n", dump_text(d).c_str(), printable(d.problem).c_str());
            ++damaged_dumps;
            // A damaged dump counts at least one damaged stripe even when no stripe carries a
            // problem, so it always makes the exit status 1.
            damaged_stripes += lines > 0 ? lines : 1;
            continue;
        }
        bool ok = true;
        for (const StripeState &s : d.stripes) {
            std::string why;
            if (!verify_stripe(store, d, s, why, bar.err != nullptr ? on_progress : nullptr, &bar)) {
                bar.clear();
                std::fprintf(out, "DAMAGED %s stripe %u/%s: %s\n", dump_text(d).c_str(), s.stripe,
                             d.stripe_count > 0 ? std::to_string(d.stripe_count).c_str() : "?",
                             printable(why).c_str());
                ok = false;
                ++damaged_stripes;
            } else if (!s.checksummed) {
                bar.clear();
                std::fprintf(out,
                             "UNCHECKED %s stripe %u/%u: written without checksums by an older quenda-mover; "
                             "only its size was checked\n",
                             dump_text(d).c_str(), s.stripe, d.stripe_count);
                ++unchecked;
            }
            // Advances by the stripe's size whether or not it passed, keeping the bar in step with
            // the total.
            bar.done_before += s.bytes;
        }
        bytes += d.bytes;
        ++verified;
        if (!ok) {
            ++damaged_dumps;
        } else {
            bar.clear();
            std::fprintf(out, "OK      %s: %u stripes, %" PRIu64 " bytes\n", dump_text(d).c_str(), d.stripe_count,
                         d.bytes);
        }
        // The forced redraw brings the bar back after the lines printed for this dump.
        bar.show(bar.done_before, true);
    }
    bar.clear();
    std::fprintf(out, "verified %d complete dumps (%" PRIu64 " bytes); %d damaged stripes in %d dumps", verified,
                 bytes, damaged_stripes, damaged_dumps);
    if (unchecked > 0) std::fprintf(out, "; %d stripes without checksums", unchecked);
    if (skipped > 0) std::fprintf(out, "; %d incomplete dumps not verified", skipped);
    std::fprintf(out, "\n");
    return damaged_stripes > 0 ? 1 : 0;
}

int run_expire(Store &store, const Selection &sel, const ExpireOptions &opt, std::FILE *out) {
    auto dumps = selected(store, sel);
    if (listing_failed(store)) return 2;
    const auto now = static_cast<std::int64_t>(::time(nullptr));
    std::map<std::pair<std::string, std::string>, std::vector<const DumpState *>> complete;
    for (const DumpState &d : dumps)
        if (d.complete) complete[{d.id.server, d.id.database}].push_back(&d);

    struct Removal {
        const DumpState *dump;
        std::string why;
    };
    std::vector<Removal> removals;
    // Groups hold pointers into `dumps`, which is not changed for the rest of the function.
    for (auto &[db, list] : complete) {
        // Newest first, by when they completed.
        std::sort(list.begin(), list.end(), [](const DumpState *a, const DumpState *b) {
            return std::make_tuple(a->completed_unix, a->id.days, a->id.time) >
                   std::make_tuple(b->completed_unix, b->id.days, b->id.time);
        });
        // At least one newest complete dump always stays, even for keep_last 0; unset, only the
        // newest is kept, so every older one is a candidate.
        const std::size_t keep = std::max<std::size_t>(1, opt.keep_last.value_or(1));
        // With keep 3 and five complete dumps, only the two oldest, at positions 3 and 4, are
        // candidates.
        for (std::size_t i = keep; i < list.size(); ++i) {
            const DumpState *d = list[i];
            // For 7 days the cutoff is now minus 604800 seconds; a candidate completed after it
            // stays.
            if (opt.older_than_days &&
                d->completed_unix > now - static_cast<std::int64_t>(*opt.older_than_days * 86400))
                continue;
            std::string why = opt.keep_last ? "beyond the " + std::to_string(keep) + " newest complete dumps" : "";
            if (opt.older_than_days) {
                char days[32];
                // %g prints 1.5 as "1.5" and 30 as "30".
                std::snprintf(days, sizeof days, "%g", *opt.older_than_days);
                why += std::string(why.empty() ? "" : ", ") + "completed more than " + days + " days ago";
            }
            removals.push_back({d, why});
        }
    }
    // Only plainly incomplete dumps that no one is writing and that have not changed for the grace
    // period are leftovers; complete dumps are never plainly incomplete, so nothing is queued
    // twice.
    for (const DumpState &d : dumps) {
        if (!plainly_incomplete(d) || d.being_written) continue;
        if (static_cast<double>(now - d.changed_unix) < opt.incomplete_grace_s) continue;
        removals.push_back({&d, "incomplete leftover: " + d.problem});
    }

    int failures = 0;
    std::uint64_t freed = 0;
    for (const Removal &r : removals) {
        const DumpState &d = *r.dump;
        // A dry run counts the bytes as if freed but leaves the store untouched.
        if (opt.dry_run) {
            std::fprintf(out, "would remove %s, %" PRIu64 " bytes: %s\n", dump_text(d).c_str(), d.bytes,
                         printable(r.why).c_str());
            freed += d.bytes;
            continue;
        }
        std::string why;
        if (store.remove_dump(d.id, why)) {
            std::fprintf(out, "removed %s, %" PRIu64 " bytes: %s\n", dump_text(d).c_str(), d.bytes,
                         printable(r.why).c_str());
            freed += d.bytes;
        } else {
            std::fprintf(out, "NOT removed %s: %s\n", dump_text(d).c_str(), printable(why).c_str());
            ++failures;
        }
    }
    // Damaged dumps never enter the removals; they are listed here so the operator knows why they
    // remain.
    for (const DumpState &d : dumps)
        if (!d.complete && !plainly_incomplete(d))
            std::fprintf(out, "kept %s: damaged (%s); run verify, it is never expired automatically\n",
                         dump_text(d).c_str(), printable(d.problem).c_str());
    // The count leaves out failed removals, and only removed or would-be-removed bytes are summed.
    std::fprintf(out, "%s %zu dumps, %" PRIu64 " bytes\n", opt.dry_run ? "would remove" : "removed",
                 removals.size() - static_cast<std::size_t>(failures), freed);
    return failures > 0 ? 1 : 0;
}

}  // namespace qm
