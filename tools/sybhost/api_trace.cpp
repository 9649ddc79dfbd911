/*
 * Writes the API trace through one process-wide descriptor. The descriptor is opened once, and
 * stripe processes forked afterwards inherit it. Each line is prefixed with the UTC time, the pid
 * and a stripe. g_trace_stripe remembers the stripe for defect lines, which carry none of their
 * own. quoted and pointer_text render arguments so that a line never breaks.
 */
#include "api_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sybhost {

namespace {

// -1 means no trace: every write is skipped until open_api_trace succeeds.
int g_trace_fd = -1;
// -1 prints as "stripe=-" until a stripe process sets its own number.
int g_trace_stripe = -1;

std::string utc_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    gmtime_r(&ts.tv_sec, &parts);
    char text[48];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Microseconds go after the seconds, at the point n where strftime stopped, for example
    // ".000123Z".
    std::snprintf(text + n, sizeof text - n, ".%06ldZ", ts.tv_nsec / 1000);
    return text;
}

void write_line(int stripe, std::string_view body) {
    if (g_trace_fd < 0) return;
    std::string line = utc_now();
    line += " pid=" + std::to_string(getpid());
    line += stripe < 0 ? std::string(" stripe=-") : " stripe=" + std::to_string(stripe);
    line += ' ';
    line.append(body);
    line += '\n';
    // A regular file opened with O_APPEND: each write lands whole at the
    // end, whichever stripe process makes it.
    ssize_t ignored = write(g_trace_fd, line.data(), line.size());
    (void)ignored;
}

}  // namespace

std::string open_api_trace(const std::string &path) {
    // Appending keeps the trace of an earlier run (the dump before a load).
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // On failure g_trace_fd stays unchanged, so tracing stays off.
    if (fd < 0) return "cannot open --trace-api " + path + ": " + std::strerror(errno);
    g_trace_fd = fd;
    return "";
}

bool api_trace_on() { return g_trace_fd >= 0; }

void api_trace_line(int stripe, std::string_view body) { write_line(stripe, body); }

void api_trace_defect(std::string_view what) { write_line(g_trace_stripe, "defect: " + std::string(what)); }

void api_trace_set_stripe(int stripe) { g_trace_stripe = stripe; }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The named escapes are matched on c, but the printable-range test uses the unsigned b,
        // because c is negative for bytes above 0x7f where char is signed.
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b >= 0x20 && b < 0x7f) {
                    out += c;
                } else {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", b);
                    out += hex;
                }
        }
    }
    out += '"';
    return out;
}

std::string pointer_text(const void *p) {
    // A null pointer is spelled out rather than left to %p, whose text for null differs between C
    // libraries.
    if (p == nullptr) return "(nil)";
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

}  // namespace sybhost
