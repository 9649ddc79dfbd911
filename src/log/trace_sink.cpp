// Routing of trace lines: to the installed sink, or to the files.
#include "log/trace.h"

#include <errno.h>
#include <unistd.h>

#include "log/trace_files.h"
#include "sybquenda/log.h"

namespace sq {
namespace {

// Null: the files. Set only by tests and fuzz targets, before the lines
// they care about; the plug-in itself never installs a sink.
constinit const TraceSink *g_sink = nullptr;

}  // namespace

void write_trace_file(TraceLog log, const char *name, const char *fmt, va_list ap) {
    if (log == TraceLog::disk)
        write_disk_log(name, fmt, ap);
    else
        write_protocol_log(name, fmt, ap);
}

const TraceSink *set_trace_sink(const TraceSink *sink) {
    const TraceSink *previous = g_sink;
    g_sink = sink;
    return previous;
}

void trace_v(TraceLog log, const char *name, const char *fmt, va_list ap) {
    // Callers trace and then report errno; a line must not change it.
    const int saved = errno;
    if (g_sink != nullptr)
        g_sink->line(log, name, fmt, ap);
    else
        write_trace_file(log, name, fmt, ap);
    errno = saved;
}

void trace(const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    trace_v(TraceLog::protocol, name, fmt, ap);
    va_end(ap);
}

void disk_trace(const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    trace_v(TraceLog::disk, name, fmt, ap);
    va_end(ap);
}

bool verbose_tracing() {
    if (g_sink != nullptr) return g_sink->verbose;
    const int saved = errno;
    const bool on = access(SQ_VERBOSE_MARKER, F_OK) == 0;
    errno = saved;
    return on;
}

}  // namespace sq
