/*
 * Puts checksumming between a connection and a Store. On a dump, DumpStripe hands each block to
 * the store's writer and, only once the writer took it, to a ChunkHasher, whose seal goes to the
 * writer at commit. On a load, LoadStripe picks the dump, checks the stored size and the digest
 * list against the manifest before any byte goes out, then serves reads through load_chunk, which
 * verifies a whole chunk before exposing any of it. verify_stripe runs the same checks over a
 * whole stripe without sending anything.
 */
#include "stripe_io.h"

#include <algorithm>
#include <cstring>

#include "catalog.h"
#include "store_common.h"

namespace qm {

// ---- checksums -------------------------------------------------------------

void ChunkHasher::update(std::span<const unsigned char> bytes) {
    // Feeds the bytes in pieces that never cross a chunk boundary, and takes a chunk's digest as
    // soon as it holds exactly kChunkSize bytes, so the digests do not depend on how the stream
    // was split into calls.
    while (!bytes.empty()) {
        // With 100 bytes already in the chunk and a 300-byte block, take is min(300, kChunkSize -
        // 100); the rest of the block goes round the loop again only after the chunk fills.
        std::size_t take = std::min<std::size_t>(bytes.size(), kChunkSize - in_chunk_);
        chunk_.update(bytes.first(take));
        in_chunk_ += static_cast<std::uint32_t>(take);
        bytes = bytes.subspan(take);
        if (in_chunk_ == kChunkSize) {
            digests_.push_back(chunk_.finish());
            in_chunk_ = 0;
        }
    }
}

StripeSeal ChunkHasher::finish() {
    // A partial last chunk gets its own digest; an empty stream leaves no chunk digests, and the
    // stripe digest then comes from a hasher fed nothing.
    if (in_chunk_ > 0) digests_.push_back(chunk_.finish());
    in_chunk_ = 0;
    StripeSeal seal;
    seal.chunk_size = kChunkSize;
    // Moving the list out and then clearing it leaves digests_ empty, so the hasher is ready for
    // another stream.
    seal.chunks = std::move(digests_);
    digests_.clear();
    Sha256 all;
    // The stripe digest is taken over the chunk digests, not over the data, so a load can check it
    // from the digest list alone before reading any data.
    for (const Digest &d : seal.chunks) all.update(d);
    seal.stripe_digest = all.finish();
    return seal;
}

// ---- dump ------------------------------------------------------------------

bool DumpStripe::open(Store &store, const OpenRequest &req, const std::string &peer, std::string &why) {
    // The clock starts before the store call, so elapsed() includes the time create_stripe takes.
    started_ = monotonic_seconds();
    // A null writer means the store refused, and `why` is left as create_stripe set it.
    writer_ = store.create_stripe(req, peer, why);
    return writer_ != nullptr;
}

bool DumpStripe::append(std::span<const unsigned char> block, std::string &why) {
    // The block is hashed only after the writer accepted it, so the seal covers exactly the bytes
    // stored; with no writer there is nobody else to fill `why`, so it is set here.
    if (!writer_ || !writer_->append(block, why)) {
        if (!writer_) why = "the stripe is not open for writing";
        return false;
    }
    hasher_.update(block);
    return true;
}

bool DumpStripe::commit(std::string &why) {
    if (!writer_) {
        why = "the stripe is not open";
        return false;
    }
    // finish() closes the last partial chunk and empties the hasher, so a second commit would hand
    // over the seal of an empty stream.
    return writer_->commit(hasher_.finish(), why);
}

void DumpStripe::abandon(const char *state, const std::string &reason, int close_mode) {
    // Without a writer (open failed or was never called) there is nothing to mark, and the call
    // does nothing.
    if (writer_) writer_->abandon(state, reason, close_mode);
}

// ---- load ------------------------------------------------------------------

bool LoadStripe::open(Store &store, const OpenRequest &req, std::string &why) {
    started_ = monotonic_seconds();
    // The range check comes first, so a bad stripe number fails without listing the store.
    if (!stripe_in_range(req, "load", why)) return false;
    auto dumps = store.dumps(&req.server, &req.database);
    // A listing error is reported as it stands rather than letting an empty list look like "no
    // dumps" to choose_dump.
    if (!store.listing_error().empty()) {
        why = store.listing_error();
        return false;
    }
    // choose_dump sets dump_, whose stripe list is searched next.
    if (!choose_dump(dumps, req, store.describe(), dump_, why)) return false;
    const StripeState *stripe = nullptr;
    // If the list held a stripe number twice, the last entry found is the one used.
    for (const StripeState &s : dump_.stripes)
        if (s.stripe == req.stripe) stripe = &s;
    if (stripe == nullptr) {
        why = "stripe " + std::to_string(req.stripe) + " is missing from dump " + dump_name();
        return false;
    }
    reader_ = store.open_stripe(dump_.id, req.stripe, why);
    if (!reader_) return false;
    size_ = reader_->size();
    // A size that differs from the manifest is refused before any byte is sent, even for a stripe
    // without checksums.
    if (size_ != stripe->bytes) {
        why = "stripe " + std::to_string(req.stripe) + " of dump " + dump_name() + " holds " + std::to_string(size_) +
              " bytes, its manifest records " + std::to_string(stripe->bytes);
        return false;
    }
    checked_ = stripe->checksummed;
    if (checked_) {
        // The manifest of a checksummed stripe is expected to hold chunk_size; the number is
        // dereferenced as it is.
        chunk_size_ = static_cast<std::uint32_t>(*stripe->manifest.number("chunk_size"));
        if (!store.read_digests(dump_.id, req.stripe, digests_, why)) return false;
        Sha256 all;
        for (const Digest &d : digests_) all.update(d);
        // Two checks: the combined SHA-256 of the digests against the manifest, and their count
        // against the size rounded up to whole chunks. For example, 10 bytes in 4-byte chunks need
        // (10+3)/4 = 3 digests. The count check is what keeps digests_[index] in load_chunk within
        // the list.
        if (hex(all.finish()) != stripe->manifest.get("sha256") ||
            digests_.size() != (size_ + chunk_size_ - 1) / chunk_size_) {
            why = "stripe " + std::to_string(req.stripe) + " of dump " + dump_name() +
                  ": its chunk digests do not match the SHA-256 its manifest records; the stored stripe is damaged";
            return false;
        }
    }
    return true;
}

bool LoadStripe::load_chunk(std::uint64_t index, std::string &why) {
    // The last verified chunk is kept, so consecutive next() calls within one chunk read and hash
    // it only once.
    if (chunk_index_ == index) return true;
    // Invalidated first: if the read or the check below fails, chunk_ holds unverified bytes that
    // must never be served as the cached chunk.
    chunk_index_ = UINT64_MAX;
    const std::uint64_t start = index * chunk_size_;
    // The last chunk may be short. With size_ 10 and a chunk size of 4, index 2 starts at 8 and
    // holds 2 bytes.
    chunk_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size_, size_ - start));
    // The buffer only grows, so after the first full chunk it keeps that capacity across calls.
    if (chunk_.size() < chunk_len_) chunk_.resize(chunk_len_);
    if (!reader_->read_at(start, {chunk_.data(), chunk_len_}, why)) return false;
    // The whole chunk is hashed and compared with its recorded digest before any of it can be
    // returned.
    if (sha256_of({chunk_.data(), chunk_len_}) != digests_[index]) {
        why = "bytes " + std::to_string(start) + " to " + std::to_string(start + chunk_len_ - 1) +
              " of the stored stripe do not match their SHA-256: the stored data is damaged, none of it is sent";
        return false;
    }
    chunk_index_ = index;
    return true;
}

bool LoadStripe::next(std::uint32_t want, std::span<const unsigned char> &out, std::string &why) {
    // Once offset_ reaches size_, n is 0 and the answer is an empty span, which marks the end.
    const std::uint64_t left = size_ - offset_;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, want));
    // Without checksums, the bytes are read straight into buf_ at the current offset.
    if (!checked_) {
        if (buf_.size() < n) buf_.resize(n);
        if (!reader_->read_at(offset_, {buf_.data(), n}, why)) return false;
        offset_ += n;
        out = {buf_.data(), n};
        return true;
    }
    // At the end of a checked stripe this returns before load_chunk, whose index could otherwise
    // lie one past the last digest.
    if (n == 0) {
        out = {};
        return true;
    }
    // Within one chunk (the usual case: block sizes divide the chunk size),
    // the answer points into the checked chunk; across chunks it is copied.
    std::uint64_t index = offset_ / chunk_size_;
    // With a chunk size of 4 and offset_ 6, index is 1 and within is 2.
    std::size_t within = static_cast<std::size_t>(offset_ - index * chunk_size_);
    if (!load_chunk(index, why)) return false;
    if (within + n <= chunk_len_) {
        // The span points into chunk_ and is valid only until the next call, which may load
        // another chunk into the same buffer.
        out = {chunk_.data() + within, n};
        offset_ += n;
        return true;
    }
    // A read across a chunk boundary is assembled in buf_, each piece coming from a freshly
    // verified chunk. For example, with a chunk size of 4, offset 2 and n 5, it copies 2 bytes of
    // chunk 0 and then 3 bytes of chunk 1.
    if (buf_.size() < n) buf_.resize(n);
    std::size_t copied = 0;
    while (copied < n) {
        index = (offset_ + copied) / chunk_size_;
        within = static_cast<std::size_t>(offset_ + copied - index * chunk_size_);
        if (!load_chunk(index, why)) return false;
        std::size_t take = std::min(n - copied, chunk_len_ - within);
        std::memcpy(buf_.data() + copied, chunk_.data() + within, take);
        copied += take;
    }
    // offset_ moves only after every piece was verified, so a failure leaves the position where it
    // was.
    offset_ += n;
    out = {buf_.data(), n};
    return true;
}

// ---- verify ----------------------------------------------------------------

bool verify_stripe(Store &store, const DumpState &dump, const StripeState &stripe, std::string &why,
                   void (*progress)(std::uint64_t, void *), void *ctx) {
    // An incomplete stripe is reported with the problem its judgement recorded, without touching
    // the data.
    if (!stripe.complete) {
        why = stripe.problem;
        return false;
    }
    auto reader = store.open_stripe(dump.id, stripe.stripe, why);
    if (!reader) return false;
    if (reader->size() != stripe.bytes) {
        why = "its data file holds " + std::to_string(reader->size()) + " bytes, the manifest records " +
              std::to_string(stripe.bytes);
        return false;
    }
    std::vector<Digest> digests;
    // A stripe without checksums is still read through in kChunkSize pieces, so a read error
    // anywhere in it is found.
    std::uint64_t chunk = kChunkSize;
    if (stripe.checksummed) {
        chunk = *stripe.manifest.number("chunk_size");
        if (!store.read_digests(dump.id, stripe.stripe, digests, why)) return false;
        Sha256 all;
        for (const Digest &d : digests) all.update(d);
        if (hex(all.finish()) != stripe.manifest.get("sha256")) {
            why = "its chunk digests do not match the SHA-256 its manifest records";
            return false;
        }
    }
    // The digest count is not compared here; the loop fails at the first chunk that has no digest.
    std::vector<unsigned char> buf(static_cast<std::size_t>(chunk));
    // off and i advance together, so digests[i] belongs to the bytes at off.
    for (std::uint64_t off = 0, i = 0; off < stripe.bytes; off += chunk, ++i) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, stripe.bytes - off));
        if (!reader->read_at(off, {buf.data(), n}, why)) return false;
        // The index test comes first, so digests[i] is never read past the end of the list.
        if (stripe.checksummed && (i >= digests.size() || sha256_of({buf.data(), n}) != digests[i])) {
            why = "bytes " + std::to_string(off) + " to " + std::to_string(off + n - 1) +
                  " do not match their recorded SHA-256";
            return false;
        }
        // progress gets the running byte count after each chunk has been read (and verified, if
        // checksummed), reaching stripe.bytes at the end.
        if (progress != nullptr) progress(off + n, ctx);
    }
    return true;
}

}  // namespace qm
