// The protocol trace log. Off (one access() call) until its file exists;
// every line takes a whole-file write lock so that the stripe processes of
// one dump never interleave their lines.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "common/clock.h"
#include "log/trace.h"
#include "log/trace_files.h"
#include "log/trace_line.h"
#include "sybquenda/log.h"

extern "C" {
SQ_EXPORT constinit char gLogPath[1024] = SQ_PROTOCOL_LOG_DEFAULT;
}

namespace sq {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);  // closing also releases the record lock
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool lock_whole_file(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of the file, however far it grows
    while (fcntl(fd, F_SETLK, &lock) == -1) {
        if (errno != EAGAIN) return false;
        usleep(30);
    }
    return true;
}

}  // namespace

void write_protocol_log(const char *name, const char *fmt, va_list ap) {
    if (std::strcmp(gLogPath, SQ_PROTOCOL_LOG_DEFAULT) == 0 && access(gLogPath, W_OK) != 0) return;

    // O_NOFOLLOW: the log lives in /tmp or in a directory the data mover
    // names, where anyone may plant a symlink to a file they want appended to.
    Fd log(open(gLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0777));
    if (log.get() < 0 || !lock_whole_file(log.get())) return;

    // The time stamp is taken once the lock is held.
    std::time_t when = now();
    char line[2048];
    std::size_t len = format_trace_line(line, "Sybase", when, 1024, name, fmt, ap);
    ssize_t written = write(log.get(), line, len);
    (void)written;  // a trace never fails its caller
}

}  // namespace sq

extern "C" SQ_EXPORT void Debug(const char *name, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sq::trace_v(sq::TraceLog::protocol, name, fmt, ap);
    va_end(ap);
}
