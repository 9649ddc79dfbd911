#include "mover_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "names.h"

namespace qm {
namespace {

int g_fd = STDERR_FILENO;
bool g_verbose = false;

// Names and texts from peers end up in the lines: every control and
// non-ASCII byte is escaped, so that no name can forge a line or send
// escape sequences to the terminal of whoever reads the log.
void vlog(const char *fmt, va_list ap) {
    int saved = errno;
    char body[2048];
    int len = std::vsnprintf(body, sizeof body, fmt, ap);
    if (len < 0) len = 0;
    if (len > static_cast<int>(sizeof body) - 1) len = sizeof body - 1;
    std::string line(64, '\0');
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    std::size_t n = strftime(line.data(), line.size(), "%Y-%m-%d %H:%M:%S", &local);
    line.resize(n);
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%03d [%d] ", static_cast<int>(tv.tv_usec / 1000), static_cast<int>(getpid()));
    line += tail;
    line += printable(std::string_view(body, static_cast<std::size_t>(len)), false);
    line += '\n';
    ssize_t w = write(g_fd, line.data(), line.size());
    (void)w;  // a log line that cannot be written must not stop the transfer
    errno = saved;
}

}  // namespace

bool open_log(const std::string &path, bool verbose) {
    g_verbose = verbose;
    if (path.empty()) return true;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666);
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
