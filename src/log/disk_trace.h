// The disk trace log under the name it has always had inside the tree
// ("LIBSYB-" lines in /tmp/libSybQuenda.log). Private to the library and
// never exported; the library itself writes through sq::disk_trace.
#pragma once

#include "log/trace.h"

extern "C" void fDebug(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
