// Reading one option's value out of a stripe's argument string.
#pragma once

#include <cstddef>
#include <span>

namespace sq {

// The buffer get_hostname and get_ipaddr fill: up to 4095 characters.
inline constexpr std::size_t kTextField = 4096;

// Finds the first occurrence of `option` anywhere in `args` (a plain
// substring search, so "-s" also matches inside "my-server") and copies the
// value that starts one character after the option text, up to the next
// blank or the end of the string, into `out` (cut to out.size() - 1 chars,
// always NUL-terminated). An option standing at the very end of the string
// gives an empty value. Returns false, leaving `out` untouched, when the
// option does not occur or `args` is null.
bool read_option(const char *args, const char *option, std::span<char> out);

}  // namespace sq
