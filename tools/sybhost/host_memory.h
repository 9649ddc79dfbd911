// The records sybhost hands to the plug-in, each in memory of its own fenced
// by guard bytes, and the checks made after every call: no guard touched,
// nothing changed that the plug-in may only read.
//
// Which record the plug-in may write, and when:
//   Appl_info        syb_queryapi fills it
//   message record   syb_open, syb_read, syb_write, syb_close (checked apart,
//                    see entry_calls.h)
//   data buffer      syb_read fills it
//   stripe_args      syb_open of stripe k may point entry k at a string of
//                    its own (a parameter file's line)
// Everything else (Syb_info, the argument strings, stripe_values, the I/O
// properties given to syb_defineapi) is the host's and must come back as the
// host wrote it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guard.h"
#include "sybquenda/host.h"

namespace sybhost {

struct Job;

class HostMemory {
public:
    // Builds every record from the job: in the parent, before the stripe
    // processes start, so each inherits the same addresses.
    explicit HostMemory(const Job &job);

    appl_info_t *appl() const { return reinterpret_cast<appl_info_t *>(appl_.data()); }
    syb_props *props() const { return reinterpret_cast<syb_props *>(props_.data()); }
    syb_info_t *info() const { return reinterpret_cast<syb_info_t *>(info_.data()); }
    syb_error_t *msg() const { return reinterpret_cast<syb_error_t *>(msg_.data()); }
    const GuardedRegion &msg_region() const { return msg_; }

    // The stripe process's data buffer, allocated on first use.
    std::span<unsigned char> block(size_t size);

    // The argument string the host gave stripe k ("" when it gave none).
    const std::string &arg_text(int stripe) const;
    // What stripe_args[k] points at now, as text (bounded), or nothing.
    std::string current_arg(int stripe, bool &present) const;
    bool arg_replaced(int stripe) const;

    // After `call` (made for `stripe`, < 0 before the stripes): reports every
    // damaged guard and every change to what the plug-in may only read,
    // then puts the host's bytes back so the calls that follow (the failure
    // close) get sane records and one fault is reported once. At syb_open
    // the stripe's own stripe_args entry may change; that is accepted.
    void check_after(std::string_view call, int stripe);

private:
    void check_unchanged(std::string_view where, GuardedRegion &region, std::span<const unsigned char> expected);
    void check_args_array(std::string_view where, std::string_view call, int stripe);

    GuardedRegion appl_;
    GuardedRegion props_;
    GuardedRegion info_;
    GuardedRegion args_;    // stripe_count pointers, when the host passes argument strings
    GuardedRegion values_;  // stripe_count values, when the host passes them
    GuardedRegion msg_;
    GuardedRegion block_;
    std::vector<GuardedRegion> texts_;
    std::vector<std::string> arg_texts_;

    std::vector<unsigned char> props_copy_;
    std::vector<unsigned char> info_copy_;
    std::vector<unsigned char> values_copy_;
    std::vector<char *> args_expected_;
};

// "syb_write, stripe 2" or "syb_queryapi, before the stripes": which call,
// made for which stripe, in a defect report.
std::string call_place(std::string_view call, int stripe);

}  // namespace sybhost
