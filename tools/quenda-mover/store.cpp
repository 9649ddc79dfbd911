#include "store.h"

#include <cstdio>
#include <ctime>

#include "names.h"

namespace qm {

std::string moment_name(std::uint32_t days, std::uint32_t time) {
    return std::to_string(days) + "-" + std::to_string(time);
}

std::string moment_date(std::uint32_t days, std::uint32_t time) {
    constexpr long long kEpochDays = 25567;  // 1900-01-01 .. 1970-01-01
    long long secs = (static_cast<long long>(days) - kEpochDays) * 86400 + time / 300;
    time_t t = static_cast<time_t>(secs);
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return "?";
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03u", buf, (time % 300) * 10 / 3);
    return out;
}

std::string label_of(const std::string &server, const std::string &database) {
    return printable(server) + "." + printable(database);
}

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace qm
