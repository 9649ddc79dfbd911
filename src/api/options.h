// Reading one option's value out of a stripe's argument string.
#pragma once

#include <cstddef>
#include <cstdint>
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
[[nodiscard]] bool read_option(const char *args, const char *option, std::span<char> out);

// The stripe options the open reads. The text readers fill `out` as
// read_option does and say whether the option was there; the number readers
// give -1 when it was not, and otherwise the value as atoi/atol read it (a
// value that is no number reads as 0). The job id is traced as it is read.
[[nodiscard]] bool read_host_name(const char *args, std::span<char> out);
[[nodiscard]] bool read_ip_address(const char *args, std::span<char> out);
[[nodiscard]] int32_t read_port(const char *args);
[[nodiscard]] int32_t read_apptype(const char *args);
[[nodiscard]] int64_t read_jobid(const char *args);

}  // namespace sq
