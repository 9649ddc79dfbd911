// The disk trace log. Never created by the library: a site switches it on by
// creating /tmp/libSybQuenda.log. Each line goes out in one append write.
#include "log/disk_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>

#include "common/clock.h"
#include "log/trace_files.h"
#include "log/trace_line.h"
#include "sybquenda/log.h"

namespace sq {

void write_disk_log(const char *name, const char *fmt, va_list ap) {
    // This log stamps its line before looking for its file.
    std::time_t when = now();
    if (access(SQ_DISK_LOG_PATH, F_OK) != 0) return;
    // A symlink planted in /tmp must not redirect the lines elsewhere.
    int fd = open(SQ_DISK_LOG_PATH, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    char line[4096 + 64];
    std::size_t len = format_trace_line(line, "LIBSYB", when, 4096, name, fmt, ap);
    ssize_t written = write(fd, line, len);
    (void)written;  // a trace never fails its caller
    close(fd);
}

}  // namespace sq

extern "C" void fDebug(const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sq::trace_v(sq::TraceLog::disk, name, fmt, ap);
    va_end(ap);
}
