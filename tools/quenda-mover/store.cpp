#include "store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "names.h"

namespace qm {

std::string moment_name(std::uint32_t days, std::uint32_t time) {
    return std::to_string(days) + "-" + std::to_string(time);
}

std::string moment_date(std::uint32_t days, std::uint32_t time) {
    constexpr long long kEpochDays = 25567;  // 1900-01-01 .. 1970-01-01
    long long secs = (static_cast<long long>(days) - kEpochDays) * 86400 + time / 300;
    time_t t = static_cast<time_t>(secs);
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return "?";
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03u", buf, (time % 300) * 10 / 3);
    return out;
}

std::string label_of(const std::string &server, const std::string &database) {
    return printable(server) + "." + printable(database);
}

bool check_store_in_child(Store &store, int &swept, std::string &why) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = "pipe: " + std::string(std::strerror(errno));
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        why = "fork: " + std::string(std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        std::string err, out;
        if (store.connect(err)) {
            out = "ok " + std::to_string(store.sweep_interrupted());
            store.disconnect();
        } else {
            out = "error " + err;
        }
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t w = write(fds[1], out.data() + done, out.size() - done);
            if (w <= 0) break;
            done += static_cast<std::size_t>(w);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t r;
    while ((r = read(fds[0], buf, sizeof buf)) != 0) {
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<std::size_t>(r));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (text.rfind("ok ", 0) == 0) {
        swept = std::atoi(text.c_str() + 3);
        return true;
    }
    why = text.rfind("error ", 0) == 0 ? text.substr(6) : "the store check ended without a result";
    return false;
}

double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace qm
