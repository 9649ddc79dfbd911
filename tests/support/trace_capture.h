// The protocol log's lines, each exactly as the log file would hold it,
// captured by a trace sink: a test reads what the library traced without
// root, without the private /tmp and without moving gLogPath. Disk log lines
// go on to their file as usual.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "common/clock.h"
#include "log/trace.h"
#include "log/trace_line.h"

namespace sqtest {

inline std::string &captured_traces() {
    static std::string lines;
    return lines;
}

__attribute__((format(printf, 3, 0))) inline void capture_trace_line(sq::TraceLog log, const char *name,
                                                                     const char *fmt, va_list ap) {
    if (log != sq::TraceLog::protocol) {
        sq::write_trace_file(log, name, fmt, ap);
        return;
    }
    // The protocol log's own layout and bounds: 1023 bytes of message.
    char line[2048];
    std::size_t len = sq::format_trace_line(line, "Sybase", sq::now(), 1024, name, fmt, ap);
    captured_traces().append(line, len);
}

inline constexpr sq::TraceSink kCaptureTraces{capture_trace_line, false};

// Starts an empty capture; it lasts for the rest of the test process.
inline void capture_traces() {
    captured_traces().clear();
    sq::set_trace_sink(&kCaptureTraces);
}

}  // namespace sqtest
