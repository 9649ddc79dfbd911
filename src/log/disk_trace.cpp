// The disk trace log. Never created by the library: a site switches it on by
// creating /tmp/libSybQuenda.log. Each line goes out in one append write.
#include "log/disk_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

#include "common/clock.h"
#include "log/trace_line.h"
#include "sybquenda/log.h"

namespace sq {
bool verbose_tracing() {
    int saved = errno;
    bool on = access(SQ_VERBOSE_MARKER, F_OK) == 0;
    errno = saved;
    return on;
}
}  // namespace sq

extern "C" void fDebug(const char *name, const char *fmt, ...) {
    int saved = errno;
    // This log stamps its line before looking for its file.
    std::time_t when = sq::now();
    if (access(SQ_DISK_LOG_PATH, F_OK) == 0) {
        // A symlink planted in /tmp must not redirect the lines elsewhere.
        int fd = open(SQ_DISK_LOG_PATH, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            char line[4096 + 64];
            va_list ap;
            va_start(ap, fmt);
            std::size_t len = sq::format_trace_line(line, "LIBSYB", when, 4096, name, fmt, ap);
            va_end(ap);
            ssize_t written = write(fd, line, len);
            (void)written;
            close(fd);
        }
    }
    errno = saved;
}
