#include "api/options.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "log/trace.h"
#include "sybquenda/api.h"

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

bool read_host_name(const char *args, std::span<char> out) { return read_option(args, "-hn", out); }

bool read_ip_address(const char *args, std::span<char> out) { return read_option(args, "-ip", out); }

int32_t read_port(const char *args) {
    ShortField field{};
    if (!read_option(args, "-s", field)) return -1;
    return std::atoi(field.data());
}

int32_t read_apptype(const char *args) {
    ShortField field{};
    if (!read_option(args, "-at", field)) return -1;
    return std::atoi(field.data());
}

int64_t read_jobid(const char *args) {
    JobField field{};
    if (!read_option(args, "-j", field)) return -1;
    long long id = std::atol(field.data());
    trace("get_jobid", "jobid = %s", field.data());
    trace("get_jobid", "jobid = %lld", id);
    return id;
}

}  // namespace sq

extern "C" {

SQ_EXPORT int get_hostname(const char *args, char *out) {
    if (out == nullptr) return -1;
    return sq::read_host_name(args, std::span<char>(out, sq::kTextField)) ? 0 : -1;
}

SQ_EXPORT int get_ipaddr(const char *args, char *out) {
    if (out == nullptr) return -1;
    return sq::read_ip_address(args, std::span<char>(out, sq::kTextField)) ? 0 : -1;
}

SQ_EXPORT int32_t get_port(const char *args) { return sq::read_port(args); }

SQ_EXPORT int32_t get_apptype(const char *args) { return sq::read_apptype(args); }

SQ_EXPORT int64_t get_jobid(const char *args) { return sq::read_jobid(args); }

}  // extern "C"
