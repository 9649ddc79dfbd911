// The stripe store: one directory per data server, database and dump, one
// data file and one manifest per stripe.
//
//   STORE/<server>/<database>/<days>-<time>/stripe-<k>.data
//   STORE/<server>/<database>/<days>-<time>/stripe-<k>.manifest
//
// A manifest says "complete=yes" only after the host closed the stripe with
// close mode 0 and its data reached the disk (fsync); loads use nothing
// else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "peer_codec.h"

namespace qm {

// A name from the host, made safe as one path component: only letters,
// digits, '.', '_' and '-' survive (others become '_'), it never starts with
// '.', and it is never empty.
std::string safe_component(const std::string &name);
// "<days>-<time>": the dump's moment as the host gave it.
std::string dump_dir_name(std::uint32_t days, std::uint32_t time);

struct StripeEnd {
    std::uint64_t bytes = 0;
    double seconds = 0;
};

// A dump stripe being written. Holds an exclusive lock on its data file for
// its whole life, so two connections can never write the same stripe.
class DumpStripe {
public:
    DumpStripe() = default;
    ~DumpStripe();
    DumpStripe(const DumpStripe &) = delete;
    DumpStripe &operator=(const DumpStripe &) = delete;

    bool open(const std::string &root, const OpenRequest &req, const std::string &peer, std::string &why);
    // Appends one block with one write(2) (resumed only if the kernel takes
    // part of it). False with `why` (and the stripe failed) on any error.
    bool append(std::span<const unsigned char> block, std::string &why);
    // fsync of the data, then the manifest turns complete. False with `why`
    // when anything fails; the stripe is then left incomplete.
    bool commit(std::string &why);
    // Ends the stripe incomplete: state is "abandoned", "cut-off" or "failed".
    void abandon(const char *state, const std::string &reason, int close_mode = -1);

    bool is_open() const { return fd_ >= 0; }
    bool failed() const { return failed_; }
    std::uint64_t bytes() const { return bytes_; }
    double elapsed() const;
    const std::string &dir() const { return dir_; }

private:
    bool write_manifest(const char *state, const std::string &reason, int close_mode, bool durable);
    int fd_ = -1;
    bool failed_ = false;
    std::uint64_t bytes_ = 0;
    std::uint64_t writes_ = 0;
    double started_ = 0;
    std::string opened_at_;
    std::string dir_, data_path_, manifest_path_, peer_;
    OpenRequest req_;
};

// A stored stripe served to a load.
class LoadStripe {
public:
    LoadStripe() = default;
    ~LoadStripe();
    LoadStripe(const LoadStripe &) = delete;
    LoadStripe &operator=(const LoadStripe &) = delete;

    // Picks the dump (see docs/quenda-mover.md): the complete dump of this
    // server and database whose day and time equal the load's, else the
    // latest complete one, counting only dumps with the load's stripe count.
    bool open(const std::string &root, const OpenRequest &req, std::string &why);
    // Up to `want` bytes from the current position, into a buffer that is
    // reused between calls. An empty span at the end of the stripe; false
    // with `why` on a read error.
    bool next(std::uint32_t want, std::span<const unsigned char> &out, std::string &why);

    std::uint64_t size() const { return size_; }
    std::uint64_t sent() const { return offset_; }
    const std::string &dump_name() const { return dump_name_; }
    double elapsed() const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
    double started_ = 0;
    std::string dump_name_;
    std::vector<unsigned char> buf_;
};

// Seconds on the monotonic clock.
double monotonic_seconds();

}  // namespace qm
