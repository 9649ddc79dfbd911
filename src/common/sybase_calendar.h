// The Backup Server names a moment by a pair: a count of days, day 0 being
// 1 January 1900, and three-hundredths of a second (ticks) since midnight.
// These are that count's constants and the proleptic Gregorian arithmetic
// between it and calendar dates, for the library, quenda-mover and sybhost
// alike.
//
// Header-only on purpose: sybhost shares it without linking the library.
#pragma once

#include <cstdint>

namespace sq::sybase {

inline constexpr std::int64_t kTicksPerSecond = 300;
inline constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
inline constexpr std::int64_t kTicksPerHour = 60 * kTicksPerMinute;
inline constexpr std::int64_t kTicksPerDay = 24 * kTicksPerHour;
inline constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Days from 1 January 1970 to a date (negative before it). Valid for every
// year the 64-bit count can hold; month 1..12.
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;                                  // 0..399
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // 0..365, from 1 March
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // 0..146096
    return era * 146097 + doe - 719468;
}

// The date of a day counted from 1 January 1970.
constexpr CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Day 0 of the host's count, as counted from 1 January 1970.
inline constexpr std::int64_t kDayZero = days_from_civil(1900, 1, 1);
// 1 January 1753, the first day the host can express, on the host's count.
inline constexpr std::int64_t kFirstDay = days_from_civil(1753, 1, 1) - kDayZero;

static_assert(kDayZero == -25567);
static_assert(kFirstDay == -53690);
static_assert(civil_from_days(kDayZero).year == 1900 && civil_from_days(kDayZero - 1).month == 12);

// The host's day number of a date, and the date of a host day number.
constexpr std::int64_t day_of(std::int64_t y, int m, int d) { return days_from_civil(y, m, d) - kDayZero; }
constexpr CivilDate date_of(std::int64_t day) { return civil_from_days(day + kDayZero); }

// Seconds since 1970-01-01 00:00 UTC of a pair read as UTC, the ticks cut to
// whole seconds; ticks beyond one day run on into the following days.
constexpr std::int64_t unix_seconds(std::int64_t day, std::int64_t ticks) {
    return (day + kDayZero) * kSecondsPerDay + ticks / kTicksPerSecond;
}

}  // namespace sq::sybase
