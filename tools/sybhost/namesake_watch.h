// sybhost defines and exports a namesake of every name the plug-in exports
// (see tools/namesakes). A plug-in that reaches one of them, instead of its
// own definition, has bound its internal references to the host's symbols:
// inside a real Backup Server that is a crash or silent corruption far from
// its cause. Here it is a plug-in defect, reported at the call that did it.
#pragma once

#include "plugin.h"

namespace sybhost {

// Routes the plug-in's six entry points through checks: after every call
// every namesake must be untouched, and a function namesake that runs ends
// the process at once. Either way the process writes one line,
// "sybhost: plug-in defect: CALL, stripe K: ..." (or "CALL, before the
// stripes: ..." for the set-up calls) naming the host's symbol, and exits
// with kDefectExitCode. The process ends there: a plug-in that used the host's
// objects as its own has left its state and the host's in doubt.
void watch_namesakes(Plugin &p);

}  // namespace sybhost
