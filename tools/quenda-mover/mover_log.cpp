#include "mover_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace qm {
namespace {

int g_fd = STDERR_FILENO;
bool g_verbose = false;

void vlog(const char *fmt, va_list ap) {
    int saved = errno;
    char line[2048];
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    int n = static_cast<int>(strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &local));
    n += std::snprintf(line + n, sizeof line - n, ".%03d [%d] ", static_cast<int>(tv.tv_usec / 1000),
                       static_cast<int>(getpid()));
    int body = std::vsnprintf(line + n, sizeof line - n - 1, fmt, ap);
    if (body < 0) body = 0;
    n += body;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;  // cut, keep the newline
    line[n++] = '\n';
    ssize_t w = write(g_fd, line, static_cast<size_t>(n));
    (void)w;  // a log line that cannot be written must not stop the transfer
    errno = saved;
}

}  // namespace

bool open_log(const std::string &path, bool verbose) {
    g_verbose = verbose;
    if (path.empty()) return true;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    g_fd = fd;
    return true;
}

bool log_verbose() { return g_verbose; }

void log_line(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

void log_detail(const char *fmt, ...) {
    if (!g_verbose) return;
    va_list ap;
    va_start(ap, fmt);
    vlog(fmt, ap);
    va_end(ap);
}

}  // namespace qm
