// Shared line layout of both trace logs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <span>

namespace sq {

// Formats "<tag>-<pid>: MM/DD/YY hh:mm:ss <name>: <message>\n" into `out`.
// The message part (name, colon, blank and the expanded format) is cut to
// `message_limit` - 1 bytes; the whole line to out.size() - 1. Returns the
// line's length. `when` is the line's time stamp: each log takes it at its
// own moment (the protocol log once it holds the lock, the disk log first).
std::size_t format_trace_line(std::span<char> out, const char *tag, std::time_t when, std::size_t message_limit,
                              const char *name, const char *fmt, va_list ap);

}  // namespace sq
