#include "sybase_time.h"

#include <sys/time.h>

namespace sybhost {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (month 1..12).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(1900, 1, 1) == -25567);

}  // namespace

SybaseMoment sybase_moment(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    SybaseMoment m;
    m.days = days_from_civil(year, month, day) - days_from_civil(1900, 1, 1);
    m.ticks = (static_cast<int64_t>(hour) * 3600 + minute * 60 + second) * 300 + millisecond * 300 / 1000;
    return m;
}

SybaseMoment sybase_now() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    const time_t seconds = tv.tv_sec;
    localtime_r(&seconds, &local);
    // A leap second (tm_sec 60) would step past the day's last tick.
    const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
    return sybase_moment(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second,
                         static_cast<int>(tv.tv_usec / 1000));
}

}  // namespace sybhost
