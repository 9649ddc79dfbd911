// The library's two trace logs as the rest of the library writes to them.
// Private to the library: the exported Debug and fDebug are thin wrappers
// over these, and no code inside the library calls the wrappers.
//
// Lines pass through one sink. The default sink writes the files (the
// protocol log at gLogPath, the disk log at /tmp/libSybQuenda.log) exactly
// as a site expects; tests and fuzz targets install their own sink to see
// or drop the lines without touching the machine's /tmp or gLogPath.
#pragma once

#include <cstdarg>

namespace sq {

enum class TraceLog { protocol, disk };

struct TraceSink {
    // Receives every line: which log it belongs to, the caller's name and
    // its format with the arguments still unexpanded.
    void (*line)(TraceLog log, const char *name, const char *fmt, va_list ap);
    // What verbose_tracing() answers while this sink is installed.
    bool verbose;
};

// Installs `sink` for every later line; null puts the files back. The sink
// object must outlive its installation. Returns the sink it replaces (null
// for the files).
const TraceSink *set_trace_sink(const TraceSink *sink);

// What the files receive: a sink that only wants to watch one log can pass
// the other log's lines on to here.
void write_trace_file(TraceLog log, const char *name, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// One line of the protocol log ("Sybase-" lines). errno is left as it was.
void trace(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// One line of the disk log ("LIBSYB-" lines). errno is left as it was.
void disk_trace(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void trace_v(TraceLog log, const char *name, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));

// True while /tmp/debugSybQuenda exists (or the installed sink says so):
// callers add per-line detail then.
[[nodiscard]] bool verbose_tracing();

}  // namespace sq
