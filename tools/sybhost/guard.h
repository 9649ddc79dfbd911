// Memory the host hands to the plug-in, fenced by guard bytes on both sides.
// A plug-in that writes past the end of a record (or before its start) changes
// a guard byte, and the host finds it after the call instead of the damage
// surfacing later, somewhere else, as a crash or a wrong value.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace sybhost {

// 64 bytes each side keeps the record 16-byte aligned and catches the usual
// overruns (a NUL one past the end, a 1032-byte copy into a shorter record,
// a length off by a few bytes). 0xFD is not zero, a blank, nor a letter, so a
// stray NUL or text lands on a changed byte.
constexpr size_t kGuardBytes = 64;
constexpr unsigned char kGuardFill = 0xFD;

class GuardedRegion {
public:
    GuardedRegion() = default;
    // `size` zero-filled bytes between two guards; `name` says in a defect
    // report which record this is.
    GuardedRegion(std::string name, size_t size);

    GuardedRegion(GuardedRegion &&) noexcept = default;
    GuardedRegion &operator=(GuardedRegion &&) noexcept = default;
    GuardedRegion(const GuardedRegion &) = delete;
    GuardedRegion &operator=(const GuardedRegion &) = delete;

    bool allocated() const { return memory_ != nullptr; }
    unsigned char *data() const { return memory_ ? memory_.get() + kGuardBytes : nullptr; }
    size_t size() const { return size_; }
    std::span<unsigned char> bytes() const { return {data(), size_}; }
    const std::string &name() const { return name_; }

    // The lowest-addressed guard byte that changed, as an offset from the
    // record's first byte (negative: before the record), or nothing when
    // both guards are intact.
    std::optional<std::ptrdiff_t> damaged() const;
    // Puts the guard bytes back, so one overrun is reported once.
    void rearm();

private:
    std::string name_;
    std::unique_ptr<unsigned char[]> memory_;
    size_t size_ = 0;
};

// "guard byte at offset 1032 changed (written past the end of its 1032 bytes)"
std::string describe_damage(const GuardedRegion &region, std::ptrdiff_t offset);

}  // namespace sybhost
