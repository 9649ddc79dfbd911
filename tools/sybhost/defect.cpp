/*
 * Counts plug-in defects for this process, and also in a shared atomic counter once
 * share_defect_count has supplied one, then prints and traces each report.
 */
#include "defect.h"

#include <string>

#include "api_trace.h"
#include "job.h"

namespace sybhost {

namespace {
unsigned g_defects = 0;  // one stripe per process, no threads
std::atomic<unsigned> *g_shared = nullptr;
}

void report_plugin_defect(std::string_view what) {
    ++g_defects;
    if (g_shared != nullptr) ++*g_shared;
    say("sybhost: plug-in defect: " + std::string(what));
    api_trace_defect(what);
}

void share_defect_count(std::atomic<unsigned> *counter) { g_shared = counter; }

unsigned plugin_defects() { return g_defects; }

}  // namespace sybhost
