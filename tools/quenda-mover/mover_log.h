// The mover's own log: one line per event, time-stamped and tagged with the
// process id, appended with a single write so that the lines of concurrent
// connection processes never interleave.
#pragma once

#include <string>

namespace qm {

// Opens (appends to) `path`; an empty path logs to standard error.
// Returns false with errno set when the file cannot be opened.
bool open_log(const std::string &path, bool verbose);
bool log_verbose();

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Only with --verbose: connection-level chatter.
void log_detail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qm
