// Where sybhost says that the plug-in broke a rule every host relies on (it
// wrote outside a record, left a message record a host cannot trust, bound a
// host symbol it should not have). Such a run is never reported as a success.
#pragma once

#include <atomic>
#include <string_view>

namespace sybhost {

// Writes "sybhost: plug-in defect: <what>" to standard error in one write
// (stripe processes share it), adds a line to the API trace when one is
// kept, and counts the defect. Safe to call from any part of sybhost, in the
// parent or in a stripe process.
void report_plugin_defect(std::string_view what);

// From now on every defect is also counted in `counter` (a stripe's record
// in memory shared with the parent).
void share_defect_count(std::atomic<unsigned> *counter);

// Defects reported so far in this process.
unsigned plugin_defects();

// The exit code of a run in which the plug-in showed a defect.
constexpr int kDefectExitCode = 3;

}  // namespace sybhost
