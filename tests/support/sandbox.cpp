/*
 * Provides file helpers and bounded waits that turn a stuck child or a silent descriptor into a
 * named test failure. read_byte and read_to_eof share readable_before, which polls against one
 * fixed end time. Retrying after EINTR therefore never adds to the total limit. wait_child polls
 * waitpid in a loop and kills and reaps the child once time runs out.
 */
#include "sandbox.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>

namespace sqtest {

// A file that cannot be opened yields an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &content) {
    // Truncating replaces any earlier contents, which enable_disk_trace relies on to empty the
    // log.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

namespace {
using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // The value is clamped at zero because a negative poll timeout would wait with no limit.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Polls `fd` for input until `end`; false on timeout.
bool readable_before(int fd, Clock::time_point end) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // After an interrupted poll, the time left is worked out again from end. A signal thus
        // neither resets nor stretches the wait.
        int rc = ::poll(&p, 1, ms_left(end));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // let the read report it
    }
}
}  // namespace

int wait_child(pid_t pid, int limit_ms, const std::string &what) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    for (;;) {
        // WNOHANG returns at once so the loop can check the clock. The child is checked about
        // every 5 ms.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) {
            ADD_FAILURE() << what << ": waitpid failed, errno " << errno;
            return -1;
        }
        // Past the limit the child is sent SIGKILL and then reaped with a blocking waitpid, so no
        // zombie is left behind.
        if (Clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << what << ": still running after " << limit_ms << " ms, killed";
    return -1;
}

int read_byte(int fd, int limit_ms, const std::string &what) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        if (!readable_before(fd, end)) {
            ADD_FAILURE() << what << ": nothing to read after " << limit_ms << " ms";
            return -1;
        }
        unsigned char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return c;
        // An interrupted read tries again against the same end time. End of file or any other
        // error returns -1.
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

std::string read_to_eof(int fd, int limit_ms, const std::string &what) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    std::string out;
    char buf[4096];
    for (;;) {
        if (!readable_before(fd, end)) {
            ADD_FAILURE() << what << ": no end of file after " << limit_ms << " ms";
            return out;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Partial reads are appended as they come. End of file, or any error other than EINTR,
        // returns what has been gathered.
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) return out;
    }
}

}  // namespace sqtest
