#include "log/trace_line.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string.h>

namespace sq {

std::size_t format_trace_line(std::span<char> out, const char *tag, std::time_t when, std::size_t message_limit,
                              const char *name, const char *fmt, va_list ap) {
    // The name is written first and the caller's format expanded after it,
    // rather than pasting both into one template: a cut can then never split
    // a conversion of the caller's format.
    char message[4096];
    if (message_limit > sizeof message) message_limit = sizeof message;
    int n = std::snprintf(message, message_limit, "%s: ", name != nullptr ? name : "");
    if (n < 0) n = 0;
    if (static_cast<std::size_t>(n) < message_limit) {
        std::vsnprintf(message + n, message_limit - static_cast<std::size_t>(n), fmt, ap);
    }

    struct tm tm {};
    localtime_r(&when, &tm);
    int len = std::snprintf(out.data(), out.size(), "%s-%d: %02d/%02d/%02d %02d:%02d:%02d %s\n", tag,
                            static_cast<int>(getpid()), tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                            tm.tm_hour, tm.tm_min, tm.tm_sec, message);
    if (len < 0) return 0;
    std::size_t stored = static_cast<std::size_t>(len) < out.size() ? static_cast<std::size_t>(len) : out.size() - 1;
    // A cut line still ends in a newline so the next line starts clean.
    if (stored > 0 && out[stored - 1] != '\n') out[stored - 1] = '\n';
    return stored;
}

}  // namespace sq
