// Fuzz targets link this in place of the protocol trace log: a fuzzed
// DB_MOVER_PORT_RESP names any directory, and the real log would create
// zududav.log files wherever that points. Each line is still formatted, so a
// trace whose values do not match its format is caught here.
#include <cstdarg>
#include <cstdio>

#include "sybquenda/log.h"

extern "C" {
char gLogPath[1024] = SQ_PROTOCOL_LOG_DEFAULT;

void Debug(const char *name, const char *fmt, ...) {
    char message[1024];
    int n = std::snprintf(message, sizeof message, "%s: ", name);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message + n, sizeof message - static_cast<std::size_t>(n), fmt, ap);
    va_end(ap);
    // Keep the formatting from being optimised away.
    __asm__ volatile("" : : "r"(message) : "memory");
}
}
