// Private pieces of the registry shared by its units and reachable from the
// tests through the static core library; none of them is exported.
#pragma once

#include <cstddef>
#include <string_view>

// Instance names are copied into 64-byte buffers by the instance search.
inline constexpr std::size_t kInstanceNameSize = 64;

namespace sq {

// Copies into `name` (kInstanceNameSize bytes) the first instance under the
// registry root that has a SybaseAgent directory. 0, or -1 when none does.
[[nodiscard]] int first_instance_name(char *name);

// True for the characters the default locale calls white space.
constexpr bool is_registry_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace sq
