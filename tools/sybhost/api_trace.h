// The API call trace (--trace-api FILE): one line per entry-point call with
// its arguments, result, the message record it left and how long it took.
// It is the first thing to read when a plug-in misbehaves at a site.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sybhost {

// Opens (appends to) the trace file for this process and the stripe
// processes it starts. Returns "" or why the file cannot be opened.
std::string open_api_trace(const std::string &path);
bool api_trace_on();

// "<UTC time> pid=<pid> stripe=<k|-> <body>", written with one write() to an
// O_APPEND descriptor so lines of concurrent stripe processes never tear.
// `stripe` < 0 means a call made before any stripe started.
void api_trace_line(int stripe, std::string_view body);
// The same, for a defect report (the stripe is the one of the last call).
void api_trace_defect(std::string_view what);
// The stripe the following trace lines belong to.
void api_trace_set_stripe(int stripe);

// Text between double quotes: printable ASCII as it is, \" \\ \n \r \t, and
// every other byte as \xNN, so a line stays one line whatever the plug-in
// wrote.
std::string quoted(std::string_view text);
std::string pointer_text(const void *p);

}  // namespace sybhost
