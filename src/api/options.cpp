#include "api/options.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "sybquenda/api.h"
#include "log/trace.h"

namespace sq {

bool read_option(const char *args, const char *option, std::span<char> out) {
    if (args == nullptr || out.empty()) return false;
    const char *found = std::strstr(args, option);
    if (found == nullptr) return false;

    // Exactly one character after the option text is skipped, whatever it
    // is ("-s 8400" and "-s=8400" read alike) -- but never the terminator.
    const char *value = found + std::strlen(option);
    if (*value != '\0') ++value;

    std::size_t n = 0;
    while (value[n] != '\0' && value[n] != ' ' && n + 1 < out.size()) {
        out[n] = value[n];
        ++n;
    }
    out[n] = '\0';
    return true;
}

namespace {

// Fields of the number readers: 15 characters for port and application
// type, 31 for the job id; a longer value is cut to the field.
using ShortField = std::array<char, 16>;
using JobField = std::array<char, 32>;

}  // namespace
}  // namespace sq

extern "C" {

SQ_EXPORT int get_hostname(const char *args, char *out) {
    if (out == nullptr) return -1;
    return sq::read_option(args, "-hn", std::span<char>(out, sq::kTextField)) ? 0 : -1;
}

SQ_EXPORT int get_ipaddr(const char *args, char *out) {
    if (out == nullptr) return -1;
    return sq::read_option(args, "-ip", std::span<char>(out, sq::kTextField)) ? 0 : -1;
}

SQ_EXPORT int32_t get_port(const char *args) {
    sq::ShortField field{};
    if (!sq::read_option(args, "-s", field)) return -1;
    return std::atoi(field.data());
}

SQ_EXPORT int32_t get_apptype(const char *args) {
    sq::ShortField field{};
    if (!sq::read_option(args, "-at", field)) return -1;
    return std::atoi(field.data());
}

SQ_EXPORT int64_t get_jobid(const char *args) {
    sq::JobField field{};
    if (!sq::read_option(args, "-j", field)) return -1;
    long long id = std::atol(field.data());
    sq::trace("get_jobid", "jobid = %s", field.data());
    sq::trace("get_jobid", "jobid = %lld", id);
    return id;
}

}  // extern "C"
