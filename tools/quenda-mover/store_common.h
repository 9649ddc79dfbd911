// What every store shares: the manifest a stripe starts with, what tells
// two dumps of one moment apart, and the judgement of a manifest and of a
// dump from its stripes. The stores differ only in where bytes live.
#pragma once

#include <cstdint>
#include <ctime>
#include <set>
#include <string>

#include "store.h"

namespace qm {

// "YYYY-MM-DD HH:MM:SS +ZZZZ", local time.
std::string local_time(time_t t);
// The inverse of local_time (older manifests carry only that); 0 if unreadable.
std::int64_t parse_closed(const std::string &text);

// What the host says about the dump as a whole and where it comes from,
// hashed: equal for every stripe of one dump, different for another dump of
// the same moment.
std::string dump_identity(const OpenRequest &req, const std::string &peer);

// The manifest of a stripe that is just opened (no state fields yet).
Manifest build_manifest(const OpenRequest &req, const std::string &peer, const std::string &opened);
// A copy of `m` without the fields that describe how the stripe ended.
Manifest without_end(const Manifest &m);
// `base` with the fields of a stripe that is being written or has ended.
Manifest ended_manifest(const Manifest &base, const char *state, const std::string &reason, int close_mode,
                        const StripeSeal *seal, std::uint64_t bytes, std::uint64_t writes, double seconds);
// The manifest of a stripe left "writing" by a writer that is gone.
Manifest cut_off_manifest(const Manifest &old, const std::string &reason);

// Fills `s` from the manifest text of stripe `k` of dump `id`: true when
// the manifest is valid for its place; s.complete is then still to be
// decided by the store, which alone knows whether the data is there.
bool judge_manifest(const std::string &text, const DumpId &id, std::uint32_t k, StripeState &s);
// For a complete format-2 manifest: its checksum fields, and how many chunk
// digests it promises. False (s.problem set) when they are inconsistent.
bool judge_seal(StripeState &s, std::uint64_t &chunks);

// The dump's state from its stripes (d.stripes filled, `numbers` the stripe
// numbers found).
void summarise_dump(DumpState &d, const std::set<std::uint32_t> &numbers);

// Whether the request's stripe number lies within its stripe count; if not,
// `why` says so, naming the request a `what` ("dump" or "load").
bool stripe_in_range(const OpenRequest &req, const char *what, std::string &why);

// Whether another dump holding a moment still keeps it (a stripe of it is
// being written or complete); if so, `why` says that this dump is refused.
bool moment_still_held(const DumpState &held, const DumpId &id, std::string &why);

}  // namespace qm
