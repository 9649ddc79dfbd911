// The trace sink: with one installed, both logs' lines reach it and nothing
// reaches a file; taken away, the files receive the lines again. None of
// this needs root or the private /tmp.
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/disk_trace.h"
#include "sybquenda/api.h"
#include "sybquenda/log.h"

namespace {

struct Seen {
    sq::TraceLog log;
    std::string text;
};
std::vector<Seen> g_seen;

__attribute__((format(printf, 3, 0))) void keep(sq::TraceLog log, const char *name, const char *fmt, va_list ap) {
    char text[512];
    int n = std::snprintf(text, sizeof text, "%s: ", name);
    std::vsnprintf(text + n, sizeof text - static_cast<std::size_t>(n), fmt, ap);
    g_seen.push_back({log, text});
    errno = EBADF;  // a sink that disturbs errno must not disturb the caller
}

constexpr sq::TraceSink kKeep{keep, true};
constexpr sq::TraceSink kKeepQuiet{keep, false};

// A private directory standing in for the data mover's log directory.
struct LogDir {
    std::string dir;
    std::string file;
    LogDir() {
        char pattern[] = "/tmp/sq-sink-XXXXXX";
        const char *made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        dir = made != nullptr ? made : "";
        file = dir + "/zududav.log";
        std::snprintf(gLogPath, sizeof gLogPath, "%s", file.c_str());
    }
    ~LogDir() {
        unlink(file.c_str());
        rmdir(dir.c_str());
        std::snprintf(gLogPath, sizeof gLogPath, "%s", SQ_PROTOCOL_LOG_DEFAULT);
    }
    bool file_exists() const { return access(file.c_str(), F_OK) == 0; }
};

TEST(TraceSink, ReceivesBothLogsAndTheFilesNothing) {
    LogDir logs;
    g_seen.clear();
    ASSERT_EQ(sq::set_trace_sink(&kKeep), nullptr);

    errno = ENOSPC;
    sq::trace("hvdb_handshake", "Received %s command.", "WELCOME");
    EXPECT_EQ(errno, ENOSPC);
    Debug("syb_open", "port = %d...", 8400);
    sq::disk_trace("syb_open_dumpFile", "dir [%s]", "/dumps");
    fDebug("get_timestamp", "Enter");
    EXPECT_EQ(errno, ENOSPC);
    // A library call that traces on its way: the job id reader.
    EXPECT_EQ(get_jobid("-j 77"), 77);

    EXPECT_EQ(sq::set_trace_sink(nullptr), &kKeep);
    EXPECT_FALSE(logs.file_exists()) << "a line went to the file while a sink was installed";

    struct Want {
        sq::TraceLog log;
        const char *text;
    } want[] = {
        {sq::TraceLog::protocol, "hvdb_handshake: Received WELCOME command."},
        {sq::TraceLog::protocol, "syb_open: port = 8400..."},
        {sq::TraceLog::disk, "syb_open_dumpFile: dir [/dumps]"},
        {sq::TraceLog::disk, "get_timestamp: Enter"},
        {sq::TraceLog::protocol, "get_jobid: jobid = 77"},
        {sq::TraceLog::protocol, "get_jobid: jobid = 77"},
    };
    ASSERT_EQ(g_seen.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_seen[i].log, want[i].log);
        EXPECT_EQ(g_seen[i].text, want[i].text);
    }

    // Taken away, the protocol log at gLogPath receives the next line.
    Debug("syb_close", "after");
    ASSERT_TRUE(logs.file_exists());
    std::FILE *f = std::fopen(logs.file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    EXPECT_NE(std::strstr(line, "syb_close: after\n"), nullptr) << line;
    EXPECT_EQ(g_seen.size(), std::size(want));
}

TEST(TraceSink, DecidesVerboseTracingWhileInstalled) {
    sq::set_trace_sink(&kKeep);
    EXPECT_TRUE(sq::verbose_tracing());
    sq::set_trace_sink(&kKeepQuiet);
    EXPECT_FALSE(sq::verbose_tracing());
    sq::set_trace_sink(nullptr);
}

}  // namespace
