/*
 * Allocates each record with kGuardBytes of kGuardFill on both sides. It reports the lowest
 * changed guard byte as an offset from the record's start and can refill the guards between calls.
 */
#include "guard.h"

#include <cstring>

namespace sybhost {

GuardedRegion::GuardedRegion(std::string name, size_t size)
    : name_(std::move(name)), memory_(new unsigned char[size + 2 * kGuardBytes]), size_(size) {
    // Only the record is zeroed here. rearm() writes the guards.
    std::memset(memory_.get() + kGuardBytes, 0, size_);
    rearm();
}

std::optional<std::ptrdiff_t> GuardedRegion::damaged() const {
    // A default-constructed region has no memory and never reports damage.
    if (!memory_) return std::nullopt;
    const unsigned char *before = memory_.get();
    for (size_t i = 0; i < kGuardBytes; ++i) {
        // With 64 guard bytes, i = 63 gives -1, the byte just before the record.
        if (before[i] != kGuardFill) return static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(kGuardBytes);
    }
    const unsigned char *after = data() + size_;
    for (size_t i = 0; i < kGuardBytes; ++i) {
        // For a 1032-byte record, i = 0 gives offset 1032, the first byte past its end.
        if (after[i] != kGuardFill) return static_cast<std::ptrdiff_t>(size_ + i);
    }
    return std::nullopt;
}

void GuardedRegion::rearm() {
    if (!memory_) return;
    std::memset(memory_.get(), kGuardFill, kGuardBytes);
    std::memset(data() + size_, kGuardFill, kGuardBytes);
}

std::string describe_damage(const GuardedRegion &region, std::ptrdiff_t offset) {
    const std::string where = offset < 0 ? "written before its start"
                                         : "written past the end of its " + std::to_string(region.size()) + " bytes";
    return "guard byte at offset " + std::to_string(offset) + " changed (" + where + ")";
}

}  // namespace sybhost
