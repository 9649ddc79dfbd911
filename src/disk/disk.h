// Disk mode as the rest of the library uses it: one disk stripe per process,
// a dump written to a file whose metadata is committed only when the stripe
// ends well, or a load read back from a named file. Private to the library;
// the exported syb_*_disk, syb_open_dumpFile and date functions are thin
// wrappers over these.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "sybquenda/disk.h"

namespace sq {

// Dump: creates <dir>/<server>/<database>, the temporary metadata file and
// the dump file, and returns the dump stream (also in `fp`); null with the
// message record set on failure.
[[nodiscard]] std::FILE *open_dump(const syb_info_t &info, int32_t stripe, syb_error_t *msg);
// Writes one host block to the dump file: 0, or -1 with the record set.
[[nodiscard]] int write_dump(const void *buf, int64_t len, syb_error_t *msg);
// Ends the stripe: a dump is committed (close_mode 0) or removed; a load only
// closes its stream. 0, or -1 with the record set.
[[nodiscard]] int close_disk_stripe(int32_t close_mode, syb_error_t *msg);

// Load: opens the named dump file for reading (also in `fp`); null if it
// cannot be opened.
[[nodiscard]] std::FILE *open_load(const char *path);
// Reads one host block: 0, or -1 with the record set when nothing was read.
[[nodiscard]] int read_load(void *buf, int64_t len, syb_error_t *msg);

// The host's moment of a dump (`pair` points at dump_days, dump_time
// follows) as seconds since the epoch in local time; -1 for a day before
// 1753. Each conversion is traced.
[[nodiscard]] std::time_t dump_timestamp(const int64_t *pair);
// Calendar arithmetic behind it, counted from 1753.
[[nodiscard]] int32_t leap_year(int32_t years_since_1753);
[[nodiscard]] int32_t leap_days(int32_t years_since_1753);
[[nodiscard]] int32_t crack_date(const int64_t *pair, syb_daterec *out);
int32_t crack_time(const int64_t *pair, syb_daterec *out);
// A UTC time read as local time (0: now).
[[nodiscard]] std::time_t utc_as_local(std::time_t t);

}  // namespace sq
