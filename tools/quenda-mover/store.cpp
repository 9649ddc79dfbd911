/*
 * Turns a dump's moment and names into text for messages and manifests, runs the store's start-up
 * work in a forked child that reports back through a pipe, and reads the monotonic clock. Because
 * the child does the connecting, the parent keeps no connection that the store's connect would
 * open.
 */
#include "store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "common/sybase_calendar.h"
#include "names.h"

namespace qm {

std::string moment_name(std::uint32_t days, std::uint32_t time) {
    return std::to_string(days) + "-" + std::to_string(time);
}

std::string moment_date(std::uint32_t days, std::uint32_t time) {
    using namespace sq::sybase;
    // Read as UTC; a time beyond one day runs on into the next days.
    const std::int64_t secs = unix_seconds(days, time);
    // Division truncates toward zero, so a negative count is corrected below: -1 s gives day 0 and
    // second -1, which becomes second 86399 of day -1.
    std::int64_t day = secs / kSecondsPerDay;
    std::int64_t second_of_day = secs % kSecondsPerDay;
    if (second_of_day < 0) {
        second_of_day += kSecondsPerDay;
        --day;
    }
    const CivilDate date = civil_from_days(day);
    char out[80];
    std::snprintf(out, sizeof out, "%lld-%02d-%02d %02lld:%02lld:%02lld.%03u", static_cast<long long>(date.year),
                  date.month, date.day, static_cast<long long>(second_of_day / 3600),
                  static_cast<long long>(second_of_day / 60 % 60), static_cast<long long>(second_of_day % 60),
                  static_cast<unsigned>(time % kTicksPerSecond * 10 / 3));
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
    // The child writes one line, "ok <swept>" or "error <why>", and leaves with _exit, so the
    // destructors and exit handlers of the copied process state do not run in it.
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
    // The parent must close its write end, or read would never see end of file.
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
    // A child that died before writing leaves the text empty and falls to the generic reason
    // below.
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
