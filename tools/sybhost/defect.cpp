#include "defect.h"

#include <string>

#include "api_trace.h"
#include "job.h"

namespace sybhost {

namespace {
unsigned g_defects = 0;  // one stripe per process, no threads
}

void report_plugin_defect(std::string_view what) {
    ++g_defects;
    say("sybhost: plug-in defect: " + std::string(what));
    api_trace_defect(what);
}

unsigned plugin_defects() { return g_defects; }

}  // namespace sybhost
