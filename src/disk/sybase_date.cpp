// The host's moment of a dump (Sybase day count and 1/300 s ticks) as a
// calendar date, and from there seconds since the epoch in local time.
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/sybase_calendar.h"
#include "disk/disk.h"
#include "log/trace.h"
#include "sybquenda/disk.h"

extern "C" {
constinit const int32_t monthdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constinit const int32_t lmonthdays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
}

namespace sq {
namespace {

// Day 0 of the internal count is 1 January 1753, the first day the host can
// express; the host's day 0, 1 January 1900, is 53690 days later.
constexpr int32_t kBaseYear = 1753;
constexpr int64_t kDaysFrom1753To1900 = -sybase::kFirstDay;
constexpr int32_t kTicksPerHour = sybase::kTicksPerHour;
constexpr int32_t kTicksPerMinute = sybase::kTicksPerMinute;
constexpr int32_t kTicksPerSecond = sybase::kTicksPerSecond;
// The time item's bits that count ticks: 25 bits hold a day's 25,920,000.
constexpr int64_t kTimeMask = 0x1ffffff;
static_assert(sybase::kTicksPerDay <= kTimeMask + 1);

int32_t day_count(const int64_t *pair) { return static_cast<int32_t>(static_cast<uint32_t>(pair[0])); }
int32_t ticks(const int64_t *pair) { return static_cast<int32_t>(pair[1] & kTimeMask); }

}  // namespace

int32_t leap_year(int32_t y) {
    int64_t year = static_cast<int64_t>(y) + kBaseYear;
    if (year % 4 != 0) return 0;
    if (year % 100 != 0) return 1;
    return year % 400 == 0 ? 1 : 0;
}

int32_t leap_days(int32_t n) {
    if (n < 0) return 0;
    int32_t k = static_cast<int32_t>((static_cast<int64_t>(n) + 52) / 100);
    return n / 4 - k + (k + 1) / 4;
}

// Returns -1 for a day count before 1 January 1753, which the host never
// gives and for which the arithmetic yields no true calendar date.
int32_t crack_date(const int64_t *pair, syb_daterec *out) {
    // 64-bit so that no 32-bit day count can overflow the shift to 1753.
    int64_t d = static_cast<int64_t>(day_count(pair)) + kDaysFrom1753To1900;
    int32_t y = static_cast<int32_t>(d / 365);
    int64_t r = d - 365 * static_cast<int64_t>(y) - leap_days(y);
    while (r < 0) {
        --y;
        r = d - 365 * static_cast<int64_t>(y) - leap_days(y);
    }
    out->year = kBaseYear + y;
    out->yday = static_cast<int32_t>(r + 1);
    const int32_t *months = leap_year(y) != 0 ? lmonthdays : monthdays;
    int32_t month = 0;
    int32_t day = out->yday;
    while (month < 11 && day > months[month]) {
        day -= months[month];
        ++month;
    }
    out->month = month;
    out->mday = day;
    return d < 0 ? -1 : 0;
}

int32_t crack_time(const int64_t *pair, syb_daterec *out) {
    int32_t t = ticks(pair);
    out->hour = t / kTicksPerHour;
    out->minute = (t / kTicksPerMinute) % 60;
    out->second = (t / kTicksPerSecond) % 60;
    out->millisecond = ((t % kTicksPerSecond) * 10) / 3;
    return 0;
}

std::time_t dump_timestamp(const int64_t *pair) {
    disk_trace("get_timestamp", "Enter\n");
    disk_trace("get_timestamp", "dtdays = [%ld] dttime=[%ld]", static_cast<long>(pair[0]), static_cast<long>(pair[1]));
    struct syb_daterec rec;
    std::memset(&rec, 0, sizeof rec);
    if (crack_date(pair, &rec) != 0) return -1;
    crack_time(pair, &rec);

    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_sec = rec.second;
    tm.tm_min = rec.minute;
    tm.tm_hour = rec.hour;
    tm.tm_mday = rec.mday;
    tm.tm_mon = rec.month;
    tm.tm_year = rec.year - 1900;
    tm.tm_isdst = -1;  // let the zone's rules decide
    return mktime(&tm);
}

std::time_t utc_as_local(std::time_t t) {
    if (t == 0) t = now();
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) return -1;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

}  // namespace sq

extern "C" {
int32_t leapyear(int32_t y) { return sq::leap_year(y); }
int32_t leapcnt(int32_t n) { return sq::leap_days(n); }
int32_t datecrack(const int64_t *pair, struct syb_daterec *out) { return sq::crack_date(pair, out); }
int32_t timecrack(const int64_t *pair, struct syb_daterec *out) { return sq::crack_time(pair, out); }
time_t get_timestamp(const int64_t *pair) { return sq::dump_timestamp(pair); }
time_t toUTCTime(time_t t) { return sq::utc_as_local(t); }
}  // extern "C"
