/*
 * Builds every record handed to the plug-in from the job, each in a guarded region of its own, and
 * keeps byte copies of the read-only records once construction is done. After each plug-in call,
 * check_after reports and rearms damaged guards on every region. It then compares the read-only
 * regions and argument strings with their copies and restores them. Last, it checks the
 * stripe_args pointer array, where check_args_array lets syb_open replace its own stripe's entry.
 * The accessors, current_arg and arg_replaced read these same regions, so they see what the
 * plug-in left until check_after puts the host's bytes back.
 */
#include "host_memory.h"

#include <cstring>

#include "defect.h"
#include "job.h"

namespace sybhost {

namespace {

std::span<const unsigned char> as_bytes(const void *p, size_t n) { return {static_cast<const unsigned char *>(p), n}; }

// Snapshots a region's bytes; these snapshots are the expected contents check_unchanged compares
// against.
std::vector<unsigned char> copy_of(const GuardedRegion &r) { return {r.data(), r.data() + r.size()}; }

}  // namespace

std::string call_place(std::string_view call, int stripe) {
    // Any negative stripe counts as before the stripes, not only -1.
    return std::string(call) + (stripe < 0 ? ", before the stripes" : ", stripe " + std::to_string(stripe));
}

HostMemory::HostMemory(const Job &job)
    : appl_("Appl_info", sizeof(appl_info_t)),
      props_("I/O properties", sizeof(syb_props)),
      info_("Syb_info", sizeof(syb_info_t)),
      msg_("message record", sizeof(syb_error_t)) {
    *props() = syb_props{job.min_io, job.max_io};
    syb_info_t &info = *this->info();
    info.stripe_count = job.stripes;
    // 1 for a database dump, 0 for a transaction log.
    info.dump_type = job.database_dump ? 1 : 0;
    info.dump_options = job.dump_options;
    // snprintf truncates to the field and terminates it; main refuses names that long, so
    // truncation is not expected from the command line.
    std::snprintf(info.server_name, sizeof info.server_name, "%s", job.server.c_str());
    std::snprintf(info.backup_server_name, sizeof info.backup_server_name, "%s", job.backup_server.c_str());
    std::snprintf(info.database_name, sizeof info.database_name, "%s", job.database.c_str());
    info.dump_days = job.dump_days;
    info.dump_time = job.dump_time;
    const auto count = static_cast<size_t>(job.stripes);
    if (!job.stripe_args.empty()) {
        args_ = GuardedRegion("stripe_args array", count * sizeof(char *));
        for (size_t k = 0; k < count; ++k) {
            // A single argument string serves every stripe and is expanded per stripe; otherwise
            // the job holds one string per stripe, a count main checks.
            const std::string &text = job.stripe_args.size() == 1 ? job.stripe_args[0] : job.stripe_args[k];
            arg_texts_.push_back(expand_stripe_arg(text, static_cast<int>(k), job.stripes));
            // Each string gets its own guarded region including its terminating NUL, so a write
            // past the string trips that region's guard.
            GuardedRegion region("argument string of stripe " + std::to_string(k), arg_texts_.back().size() + 1);
            std::memcpy(region.data(), arg_texts_.back().c_str(), arg_texts_.back().size() + 1);
            // The expected pointer for entry k is this region's data address.
            args_expected_.push_back(reinterpret_cast<char *>(region.data()));
            texts_.push_back(std::move(region));
        }
        // The pointer array starts out equal to args_expected_, the baseline check_args_array
        // compares against.
        std::memcpy(args_.data(), args_expected_.data(), args_.size());
        info.stripe_args = reinterpret_cast<char **>(args_.data());
    }
    if (!job.stripe_values.empty()) {
        values_ = GuardedRegion("stripe_values array", count * sizeof(uint32_t));
        auto *values = reinterpret_cast<uint32_t *>(values_.data());
        for (size_t k = 0; k < count; ++k) {
            values[k] = job.stripe_values.size() == 1 ? job.stripe_values[0] : job.stripe_values[k];
        }
        info.stripe_values = values;
        // Copied after filling, so the values written here are the baseline.
        values_copy_ = copy_of(values_);
    }
    // The copies come last, after info's stripe_args and stripe_values pointers are set; taken
    // earlier, check_unchanged would see those pointers as changes and write the old bytes back.
    props_copy_ = copy_of(props_);
    info_copy_ = copy_of(info_);
}

std::span<unsigned char> HostMemory::block(size_t size) {
    // The region is kept while the size stays the same, so bytes left by a previous call remain; a
    // different size replaces it with a fresh region.
    if (!block_.allocated() || block_.size() != size) block_ = GuardedRegion("data buffer", size);
    return block_.bytes();
}

const std::string &HostMemory::arg_text(int stripe) const {
    static const std::string none;
    // A negative or out-of-range stripe yields one shared empty string.
    return stripe >= 0 && static_cast<size_t>(stripe) < arg_texts_.size() ? arg_texts_[static_cast<size_t>(stripe)]
                                                                            : none;
}

std::string HostMemory::current_arg(int stripe, bool &present) const {
    present = false;
    if (!args_.allocated() || stripe < 0 || static_cast<size_t>(stripe) >= args_expected_.size()) return "";
    const char *p = reinterpret_cast<char *const *>(args_.data())[stripe];
    // A null entry counts as absent, like a missing array.
    if (p == nullptr) return "";
    present = true;
    // A string of the plug-in's own: read at most what a device string holds
    // and then some, never an unbounded strlen.
    return std::string(p, strnlen(p, 4096));
}

bool HostMemory::arg_replaced(int stripe) const {
    // Compares against args_expected_, which check_args_array moves to the plug-in's pointer once
    // it accepts a syb_open replacement; after that check this returns false for that same
    // pointer.
    return args_.allocated() && stripe >= 0 && static_cast<size_t>(stripe) < args_expected_.size() &&
           reinterpret_cast<char *const *>(args_.data())[stripe] != args_expected_[static_cast<size_t>(stripe)];
}

void HostMemory::check_unchanged(std::string_view where, GuardedRegion &region,
                                 std::span<const unsigned char> expected) {
    if (!region.allocated()) return;
    // Only the overlapping length is compared. The first differing byte is reported and the whole
    // region is restored, so one corruption gives one report per call.
    for (size_t i = 0; i < region.size() && i < expected.size(); ++i) {
        if (region.data()[i] != expected[i]) {
            report_plugin_defect(std::string(where) + ": " + region.name() + ": byte at offset " + std::to_string(i) +
                                 " changed (the host's record is read-only to the plug-in)");
            std::memcpy(region.data(), expected.data(), std::min(region.size(), expected.size()));
            return;
        }
    }
}

void HostMemory::check_args_array(std::string_view where, std::string_view call, int stripe) {
    if (!args_.allocated()) return;
    auto *entries = reinterpret_cast<char **>(args_.data());
    for (size_t k = 0; k < args_expected_.size(); ++k) {
        if (entries[k] == args_expected_[k]) continue;
        // A parameter file's line replaces the opening stripe's own entry;
        // from then on the new pointer is the one to keep.
        if (call == "syb_open" && static_cast<int>(k) == stripe) {
            // Adopting the pointer means later calls compare against it, so any second change is
            // reported.
            args_expected_[k] = entries[k];
            continue;
        }
        report_plugin_defect(std::string(where) + ": stripe_args array: entry " + std::to_string(k) +
                             " (offset " + std::to_string(k * sizeof(char *)) + ") changed");
        // Any other change is reported per entry and the host's pointer is put back.
        entries[k] = args_expected_[k];
    }
}

void HostMemory::check_after(std::string_view call, int stripe) {
    const std::string where = call_place(call, stripe);
    GuardedRegion *regions[] = {&appl_, &props_, &info_, &args_, &values_, &msg_, &block_};
    for (GuardedRegion *r : regions) {
        // Guards are checked first and rearmed, so a damaged guard is reported here and not again
        // after later calls.
        if (const auto offset = r->damaged()) {
            report_plugin_defect(where + ": " + r->name() + ": " + describe_damage(*r, *offset));
            r->rearm();
        }
    }
    for (GuardedRegion &r : texts_) {
        if (const auto offset = r.damaged()) {
            report_plugin_defect(where + ": " + r.name() + ": " + describe_damage(r, *offset));
            r.rearm();
        }
    }
    // Contents are compared only for records the plug-in may not write; appl_, msg_ and block_ are
    // left out.
    check_unchanged(where, props_, props_copy_);
    check_unchanged(where, info_, info_copy_);
    check_unchanged(where, values_, values_copy_);
    check_args_array(where, call, stripe);
    for (size_t k = 0; k < texts_.size(); ++k) {
        // Each string is compared with the host's text including its NUL.
        check_unchanged(where, texts_[k], as_bytes(arg_texts_[k].c_str(), arg_texts_[k].size() + 1));
    }
}

}  // namespace sybhost
