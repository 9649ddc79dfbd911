/*
 * Converts a local calendar date and time into the Sybase days-and-ticks pair, using the shared
 * calendar helpers; sybase_now feeds it the current local time.
 */
#include "sybase_time.h"

#include <sys/time.h>

namespace sybhost {

SybaseMoment sybase_moment(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    using namespace sq::sybase;
    SybaseMoment m;
    m.days = day_of(year, month, day);
    // Milliseconds truncate to ticks: 500 ms becomes 150 ticks, and 1 ms becomes 0.
    m.ticks = hour * kTicksPerHour + minute * kTicksPerMinute + second * kTicksPerSecond +
              millisecond * kTicksPerSecond / 1000;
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
    // tm_year counts from 1900 and tm_mon from 0, hence the adjustments.
    return sybase_moment(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second,
                         static_cast<int>(tv.tv_usec / 1000));
}

}  // namespace sybhost
