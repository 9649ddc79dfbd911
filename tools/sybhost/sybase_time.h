// The Backup Server names the moment of a dump by a Sybase datetime pair:
// days since 1 January 1900 and three-hundredths of a second since midnight.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/sybase_calendar.h"

namespace sybhost {

struct SybaseMoment {
    int64_t days = 0;   // days since 1900-01-01 (day 0)
    int64_t ticks = 0;  // 1/300 s since midnight, 0 .. 25919999
};

constexpr int64_t kTicksPerDay = sq::sybase::kTicksPerDay;

// The pair for a local calendar date and time of day.
SybaseMoment sybase_moment(int year, int month, int day, int hour, int minute, int second, int millisecond);

// The pair for the current local time.
SybaseMoment sybase_now();

}  // namespace sybhost
