// The default trace sink: the two log files. Private to log/.
#pragma once

#include <cstdarg>

namespace sq {

// Appends one line to the protocol log at gLogPath, when it is switched on.
void write_protocol_log(const char *name, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Appends one line to /tmp/libSybQuenda.log, when it exists.
void write_disk_log(const char *name, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace sq
