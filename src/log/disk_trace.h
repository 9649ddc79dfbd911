// The disk trace log ("LIBSYB-" lines in /tmp/libSybQuenda.log). Private to
// the library: disk mode and the registry trace here.
#pragma once

extern "C" void fDebug(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

namespace sq {
// True while /tmp/debugSybQuenda exists: callers add per-line detail then.
bool verbose_tracing();
}  // namespace sq
