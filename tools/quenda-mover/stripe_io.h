// A stripe as a connection sees it, on top of any Store: a dump stripe is
// checksummed as it is received, a load stripe is checked chunk by chunk
// before any byte of a chunk is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "store.h"

namespace qm {

// SHA-256 of every chunk of a byte stream and of the list of those digests.
class ChunkHasher {
public:
    void update(std::span<const unsigned char> bytes);
    StripeSeal finish();

private:
    Sha256 chunk_;
    std::uint32_t in_chunk_ = 0;
    std::vector<Digest> digests_;
};

class DumpStripe {
public:
    bool open(Store &store, const OpenRequest &req, const std::string &peer, std::string &why);
    bool append(std::span<const unsigned char> block, std::string &why);
    bool commit(std::string &why);
    void abandon(const char *state, const std::string &reason, int close_mode = -1);

    bool is_open() const { return writer_ && writer_->is_open(); }
    bool failed() const { return writer_ && writer_->failed(); }
    std::uint64_t bytes() const { return writer_ ? writer_->bytes() : 0; }
    std::string place() const { return writer_ ? writer_->place() : std::string(); }
    double elapsed() const { return monotonic_seconds() - started_; }

private:
    std::unique_ptr<StripeWriter> writer_;
    ChunkHasher hasher_;
    double started_ = 0;
};

class LoadStripe {
public:
    // Picks the dump (catalog.h) and opens its stripe; checks the chunk
    // digests against the stripe's recorded SHA-256 first.
    bool open(Store &store, const OpenRequest &req, std::string &why);
    // Up to `want` bytes from the current position; an empty span at the
    // end. False with `why` on a read error or when the stored bytes do not
    // match their checksum: then nothing of the damaged chunk is returned.
    bool next(std::uint32_t want, std::span<const unsigned char> &out, std::string &why);

    std::uint64_t size() const { return size_; }
    std::uint64_t sent() const { return offset_; }
    bool checked() const { return checked_; }
    const DumpState &dump() const { return dump_; }
    std::string dump_name() const { return moment_name(dump_.id.days, dump_.id.time); }
    double elapsed() const { return monotonic_seconds() - started_; }

private:
    bool load_chunk(std::uint64_t index, std::string &why);

    DumpState dump_;
    std::unique_ptr<StripeReader> reader_;
    bool checked_ = false;
    std::uint32_t chunk_size_ = kChunkSize;
    std::vector<Digest> digests_;
    std::vector<unsigned char> chunk_;
    std::uint64_t chunk_index_ = UINT64_MAX;
    std::size_t chunk_len_ = 0;
    std::vector<unsigned char> buf_;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
    double started_ = 0;
};

// Checks one stored stripe whole: its size, every chunk against its digest
// and the digests against the stripe's SHA-256. `progress` is called with
// the bytes read so far. False with `why` naming the first damage.
bool verify_stripe(Store &store, const DumpState &dump, const StripeState &stripe, std::string &why,
                   void (*progress)(std::uint64_t bytes, void *ctx) = nullptr, void *ctx = nullptr);

}  // namespace qm
