// The stripe store, behind a small interface so that a second kind of store
// (an object store, say) can stand beside the directory store.
//
// A store keeps, per dump (data server, database and the dump's moment),
// one data object and one manifest per stripe, and for stripes written
// with checksums, the list of the SHA-256 digests of their chunks. It
// decides nothing about checksums, retention or which dump a load gets:
// those are built on top of it (stripe_io, catalog, admin).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manifest.h"
#include "peer_codec.h"
#include "sha256.h"

namespace qm {

// One dump: the names as the host sent them and its moment (days since
// 1 January 1900 and 1/300 s since midnight).
struct DumpId {
    std::string server;
    std::string database;
    std::uint32_t days = 0;
    std::uint32_t time = 0;
    bool operator==(const DumpId &) const = default;
};

// "<days>-<time>", the dump's moment as the host gave it.
std::string moment_name(std::uint32_t days, std::uint32_t time);
// The moment as a date, "YYYY-MM-DD HH:MM:SS.mmm" (UTC, as the host's clock).
std::string moment_date(std::uint32_t days, std::uint32_t time);
// "SERVER.DATABASE" with control bytes escaped, for messages and the log.
std::string label_of(const std::string &server, const std::string &database);

// What a stripe's manifest and data say about it.
struct StripeState {
    std::uint32_t stripe = 0;
    bool manifest_valid = false;   // parsed and consistent with its place in the store
    std::string problem;           // why it is not complete, when it is not
    std::string state;             // the manifest's state
    bool complete = false;         // complete, data of the recorded size, digests present when recorded
    bool being_written = false;    // a live connection holds it
    bool checksummed = false;      // format 2: chunk digests and a stripe digest are recorded
    std::uint32_t stripe_count = 0;
    std::uint64_t bytes = 0;
    std::int64_t closed_unix = 0;  // when it was closed (0: unknown)
    std::int64_t changed_unix = 0; // when its manifest last changed
    Manifest manifest;
};

struct DumpState {
    DumpId id;
    std::uint32_t stripe_count = 0;        // as the stripes record it (0 when they disagree or none says)
    std::vector<StripeState> stripes;      // in stripe order, as found
    bool complete = false;
    bool being_written = false;
    std::int64_t completed_unix = 0;       // the last stripe's close, for a complete dump
    std::uint64_t bytes = 0;
    std::int64_t changed_unix = 0;         // the latest change of any of its manifests
    std::string problem;                   // for an incomplete dump, the first reason
    std::string place;                     // where the store keeps it, for messages
};

// Chunking of checksummed stripes: every full chunk and the last partial one
// have their own SHA-256, so a load can check each chunk before it sends any
// byte of it.
inline constexpr std::uint32_t kChunkSize = 1u << 20;

// What a stripe's checksums are, handed to the store at the commit.
struct StripeSeal {
    std::uint32_t chunk_size = kChunkSize;
    std::vector<Digest> chunks;
    Digest stripe_digest{};  // SHA-256 of the chunk digests one after another
};

class StripeWriter {
public:
    virtual ~StripeWriter() = default;
    // Appends one block; false with `why` on any error (the stripe then
    // failed: its data is reclaimed and the manifest says why).
    virtual bool append(std::span<const unsigned char> block, std::string &why) = 0;
    // Makes data, digests and manifest durable; the manifest turns
    // complete only when all of that succeeded.
    virtual bool commit(const StripeSeal &seal, std::string &why) = 0;
    // Ends the stripe incomplete ("abandoned", "cut-off" or "failed"): its
    // data is reclaimed, its manifest kept as the record of what happened.
    virtual void abandon(const char *state, const std::string &reason, int close_mode = -1) = 0;
    virtual bool is_open() const = 0;
    virtual bool failed() const = 0;
    virtual std::uint64_t bytes() const = 0;
    virtual std::string place() const = 0;
};

class StripeReader {
public:
    virtual ~StripeReader() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly dest.size() bytes from `offset`; false with `why` otherwise.
    virtual bool read_at(std::uint64_t offset, std::span<unsigned char> dest, std::string &why) = 0;
};

class Store {
public:
    virtual ~Store() = default;
    // A new dump stripe. Refused (nullptr, `why`) when the stripe is stored
    // complete already, being written, or the dump's moment is held by
    // another dump.
    virtual std::unique_ptr<StripeWriter> create_stripe(const OpenRequest &req, const std::string &peer,
                                                        std::string &why) = 0;
    // Every dump of the store, or of one server (and database) only.
    virtual std::vector<DumpState> dumps(const std::string *server, const std::string *database) = 0;
    // Why the last dumps() could not look at the whole store ("" when it
    // could): an empty answer must not pass for an empty store.
    virtual std::string listing_error() const { return {}; }
    virtual std::unique_ptr<StripeReader> open_stripe(const DumpId &id, std::uint32_t stripe, std::string &why) = 0;
    // The chunk digests recorded for a stripe.
    virtual bool read_digests(const DumpId &id, std::uint32_t stripe, std::vector<Digest> &out, std::string &why) = 0;
    // Removes a whole dump; refused while any stripe of it is being written.
    virtual bool remove_dump(const DumpId &id, std::string &why) = 0;
    // After a crash or kill: stripes left "writing" by nobody become
    // "cut-off" and their data is reclaimed. Returns how many.
    virtual int sweep_interrupted() = 0;
    virtual std::string describe() const = 0;
    // Drops what a forked child must not inherit (a cluster client's
    // connection); the store connects again when it is next used.
    virtual void disconnect() {}
    // Makes sure the store can be reached (a no-op for local stores).
    virtual bool connect(std::string &) { return true; }
};

// The directory store under `root` (created if missing). Files get mode
// 0666 and directories 0777, less the process's umask.
std::unique_ptr<Store> open_dir_store(const std::string &root, std::string &why);

// Runs the start-up work on `store` (connect, sweep of interrupted stripes)
// in a child process and reports its result: false with `why` when the
// store cannot be used. A process that forks the store's users keeps no
// connection of its own that way.
bool check_store_in_child(Store &store, int &swept, std::string &why);

// Seconds on the monotonic clock.
double monotonic_seconds();

}  // namespace qm
