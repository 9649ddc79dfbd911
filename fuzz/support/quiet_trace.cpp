// Fuzz targets link this in place of both trace logs: a fuzzed
// DB_MOVER_PORT_RESP names any directory, and the real protocol log would
// create zududav.log files wherever that points; the disk log would append
// to a /tmp/libSybQuenda.log that happens to exist on the machine. Each line
// is still formatted, so a trace whose values do not match its format is
// caught here, and the verbose disk traces are switched on so that their
// formatting is exercised too.
#include <cstdarg>
#include <cstdio>

#include "log/disk_trace.h"
#include "sybquenda/log.h"

namespace {

__attribute__((format(printf, 2, 0))) void format_and_drop(const char *name, const char *fmt, va_list ap, char *message, std::size_t size) {
    int n = std::snprintf(message, size, "%s: ", name);
    if (n < 0 || static_cast<std::size_t>(n) >= size) n = 0;
    std::vsnprintf(message + n, size - static_cast<std::size_t>(n), fmt, ap);
    // Keep the formatting from being optimised away.
    __asm__ volatile("" : : "r"(message) : "memory");
}

}  // namespace

namespace sq {
bool verbose_tracing() { return true; }
}  // namespace sq

extern "C" {
char gLogPath[1024] = SQ_PROTOCOL_LOG_DEFAULT;

void Debug(const char *name, const char *fmt, ...) {
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    format_and_drop(name, fmt, ap, message, sizeof message);
    va_end(ap);
}

void fDebug(const char *name, const char *fmt, ...) {
    char message[4096];
    va_list ap;
    va_start(ap, fmt);
    format_and_drop(name, fmt, ap, message, sizeof message);
    va_end(ap);
}
}
