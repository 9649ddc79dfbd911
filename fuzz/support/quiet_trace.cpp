// Fuzz targets install this sink in place of both trace logs: a fuzzed
// DB_MOVER_PORT_RESP names any directory, and the real protocol log would
// create zududav.log files wherever that points; the disk log would append
// to a /tmp/libSybQuenda.log that happens to exist on the machine. Each line
// is still formatted, so a trace whose values do not match its format is
// caught here, and the verbose disk traces are switched on so that their
// formatting is exercised too.
#include <cstdarg>
#include <cstdio>

#include "log/trace.h"

namespace {

__attribute__((format(printf, 3, 0))) void format_and_drop(sq::TraceLog, const char *name, const char *fmt,
                                                           va_list ap) {
    char message[4096];
    int n = std::snprintf(message, sizeof message, "%s: ", name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof message) n = 0;
    std::vsnprintf(message + n, sizeof message - static_cast<std::size_t>(n), fmt, ap);
    // Keep the formatting from being optimised away.
    __asm__ volatile("" : : "r"(message) : "memory");
}

constexpr sq::TraceSink kQuiet{format_and_drop, true};

// Installed before the fuzzer calls its first input. The fuzz executable is
// not the plug-in, so a constructor of its own is fine here.
[[maybe_unused]] const bool g_installed = (sq::set_trace_sink(&kQuiet), true);

}  // namespace
