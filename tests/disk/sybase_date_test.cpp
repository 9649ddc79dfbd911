/*
 * Checks the date helpers of the disk plug-in. datecrack and timecrack split a {days, ticks} pair,
 * counting days from 1 January 1900 and 300 ticks per second, into year, zero-based month, day of
 * month and one-based day of year. leapyear and leapcnt count years from 1753, get_timestamp reads
 * the pair as local time, and toUTCTime shifts a time by the zone offset. Tests that depend on the
 * zone set TZ through use_zone.
 */
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "common/clock.h"
#include "common/sybase_calendar.h"
#include "sybquenda/disk.h"
#include <gtest/gtest.h>

namespace {

// Runs both crackers on one pair, so each test reads date and time from the same record.
syb_daterec crack(int64_t days, int64_t ticks) {
    int64_t pair[2] = {days, ticks};
    syb_daterec r{};
    datecrack(pair, &r);
    timecrack(pair, &r);
    return r;
}

// tzset makes the C library pick up the new TZ at once, before the next conversion.
void use_zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

}  // namespace

// leapyear takes years since 1753: 47 is 1800 and 147 is 1900, neither leap, while 247 is 2000,
// which is. leapcnt(n) counts the leap years among the first n years, and is 0 for negative n:
// leapcnt(47) = 11 (1756 to 1796), and leapcnt(48) is still 11 because 1800 is not leap. The loop
// covers 8400 years, twenty-one 400-year cycles.
TEST(SybaseDate, LeapRules) {
    struct Case {
        int32_t y;
        int32_t leap;
    } cases[] = {{0, 0}, {3, 1}, {47, 0}, {147, 0}, {247, 1}, {1996 - 1753, 1}, {2023 - 1753, 0}, {2100 - 1753, 0}};
    for (auto c : cases) EXPECT_EQ(leapyear(c.y), c.leap) << "year " << 1753 + c.y;

    struct Count {
        int32_t n;
        int32_t leaps;
    } counts[] = {{-5, 0}, {0, 0}, {3, 0}, {4, 1}, {47, 11}, {48, 11}, {148, 35}, {248, 60}};
    for (auto c : counts) EXPECT_EQ(leapcnt(c.n), c.leaps) << "n " << c.n;
    // leapcnt agrees with counting leapyear one year at a time.
    int32_t running = 0;
    for (int32_t n = 0; n < 8400; ++n) {
        ASSERT_EQ(leapcnt(n), running) << n;
        running += leapyear(n);
    }
}

TEST(SybaseDate, MonthTables) {
    int common = 0, leap = 0;
    for (int m = 0; m < 12; ++m) {
        common += monthdays[m];
        leap += lmonthdays[m];
        if (m != 1) {
            EXPECT_EQ(monthdays[m], lmonthdays[m]);
        }
    }
    EXPECT_EQ(common, 365);
    EXPECT_EQ(leap, 366);
    EXPECT_EQ(lmonthdays[1], 29);
}

// Day 0 is 1 January 1900 and -1 is 31 December 1899. The range runs from -53690 (1 January 1753)
// to 2958463 (31 December 9999), and 45349 is 29 February 2024, day 60.
TEST(SybaseDate, WorkedDates) {
    struct Case {
        int64_t days;
        int32_t year, month, mday, yday;
    } cases[] = {
        {46000, 2025, 11, 11, 345}, {0, 1900, 0, 1, 1},        {-1, 1899, 11, 31, 365},
        {-53690, 1753, 0, 1, 1},    {2958463, 9999, 11, 31, 365}, {45349, 2024, 1, 29, 60},
        {36889, 2000, 11, 31, 366},
    };
    for (auto c : cases) {
        syb_daterec r = crack(c.days, 0);
        EXPECT_EQ(r.year, c.year) << c.days;
        EXPECT_EQ(r.month, c.month) << c.days;
        EXPECT_EQ(r.mday, c.mday) << c.days;
        EXPECT_EQ(r.yday, c.yday) << c.days;
    }
}

// Three readings of every day the host can express must agree: the exported
// conversion (which counts years from 1753), the calendar arithmetic that
// quenda-mover and sybhost use, and the standard library's calendar. A
// wrong constant on either side shows here as a shifted date.
TEST(SybaseDate, EveryHostDayMatchesTheGregorianCalendar) {
    using namespace std::chrono;
    const sys_days epoch = sys_days{year{1900} / January / 1};
    ASSERT_EQ(sq::sybase::kFirstDay, -53690);
    // Covers every day from the first to the last the host can express, in both directions of the
    // shared calendar: date_of(d) must give the cracked date, and day_of must map it back to d.
    for (int32_t d = -53690; d <= 2958463; ++d) {
        year_month_day want{epoch + days{d}};
        syb_daterec r = crack(d, 0);
        const sys_days jan1 = sys_days{want.year() / January / 1};
        const int want_month = static_cast<int>(static_cast<unsigned>(want.month()));
        const int want_day = static_cast<int>(static_cast<unsigned>(want.day()));
        ASSERT_EQ(r.year, static_cast<int>(want.year())) << d;
        ASSERT_EQ(r.month + 1, want_month) << d;
        ASSERT_EQ(r.mday, want_day) << d;
        ASSERT_EQ(r.yday, (epoch + days{d} - jan1).count() + 1) << d;

        const sq::sybase::CivilDate shared = sq::sybase::date_of(d);
        ASSERT_EQ(shared.year, r.year) << d;
        ASSERT_EQ(shared.month, r.month + 1) << d;
        ASSERT_EQ(shared.day, r.mday) << d;
        ASSERT_EQ(sq::sybase::day_of(r.year, r.month + 1, r.mday), d) << d;
    }
}

// Ticks are 1/300 s: 300 ticks make one second, and milliseconds are truncated, so 1 tick gives 3
// ms and 299 ticks give 996 ms. 25920000 ticks come out as hour 24 and are not wrapped into the
// next day. Out-of-range values produce whatever the arithmetic yields, as the -1 case records.
TEST(SybaseDate, TimeOfDay) {
    struct Case {
        int64_t ticks;
        int32_t hour, minute, second, ms;
    } cases[] = {
        {0, 0, 0, 0, 0},           {15307499, 14, 10, 24, 996}, {25919999, 23, 59, 59, 996},
        {25920000, 24, 0, 0, 0},   {0x2000005, 0, 0, 0, 16},    {1, 0, 0, 0, 3},
        {299, 0, 0, 0, 996},       {300, 0, 0, 1, 0},           {-1, 31, 4, 8, 103},
    };
    for (auto c : cases) {
        syb_daterec r = crack(0, c.ticks);
        EXPECT_EQ(r.hour, c.hour) << c.ticks;
        EXPECT_EQ(r.minute, c.minute) << c.ticks;
        EXPECT_EQ(r.second, c.second) << c.ticks;
        EXPECT_EQ(r.millisecond, c.ms) << c.ticks;
    }
}

// Bits above the low 32 of the day count are ignored, so this still cracks as day 46000.
TEST(SybaseDate, OnlyTheLow32BitsOfTheDayCount) {
    syb_daterec r = crack((int64_t{7} << 32) | 46000, 0);
    EXPECT_EQ(r.year, 2025);
    EXPECT_EQ(r.yday, 345);
}

// The pair is read as local wall-clock time. The same day and tick give 1765462224 in UTC, an hour
// less in CET, and five hours more in EST; in July the CEST rule subtracts two hours. Days before
// -53690, down to INT32_MIN, give -1.
TEST(SybaseDate, TimestampIsLocalTime) {
    struct Case {
        const char *tz;
        int64_t days, ticks;
        time_t want;
    } cases[] = {
        {"UTC0", 46000, 15307499, 1765462224},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 46000, 15307499, 1765462224 - 3600},
        {"EST5EDT,M3.2.0,M11.1.0", 46000, 15307499, 1765462224 + 5 * 3600},
        // Summer: the zone's rules pick daylight-saving time (1 July 2025 12:00).
        {"CET-1CEST,M3.5.0,M10.5.0/3", 45837, 12 * 1080000, 1751371200 - 7200},
        // Hour 24 rolls over into the next day.
        {"UTC0", 0, 25920000, -2208988800 + 86400},
        {"UTC0", -53690, 0, -6847804800},
        {"UTC0", 2958463, 25919999, 253402300799},
        // Before the host's first day the date is meaningless: -1.
        {"UTC0", -53691, 0, -1},
        {"UTC0", INT32_MIN, 0, -1},
    };
    for (auto c : cases) {
        use_zone(c.tz);
        int64_t pair[2] = {c.days, c.ticks};
        EXPECT_EQ(get_timestamp(pair), c.want) << c.tz << " " << c.days << " " << c.ticks;
    }
}

// toUTCTime subtracts the zone's offset east of UTC (EET-2 gives t - 7200). An argument of 0 takes
// the current time, which here is the fixed clock.
TEST(SybaseDate, ToUtcShiftsByTheZoneOffset) {
    const time_t t = 1765462224;
    struct Case {
        const char *tz;
        time_t want;
    } cases[] = {{"UTC0", t}, {"EET-2", t - 7200}, {"EST5", t + 18000}};
    for (auto c : cases) {
        use_zone(c.tz);
        EXPECT_EQ(toUTCTime(t), c.want) << c.tz;
    }
    use_zone("EET-2");
    sq::set_fixed_clock_for_testing(t);
    EXPECT_EQ(toUTCTime(0), t - 7200) << "0 means now";
    sq::set_fixed_clock_for_testing(0);
}
