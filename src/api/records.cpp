// The process-wide records of the host interface. The three host-named data
// objects are never used by the plug-in itself; hosts look them up by name.
#include "sybquenda/api.h"

extern "C" {
SQ_EXPORT constinit struct Syb_info Syb_info = {};
SQ_EXPORT constinit struct Error Error = {};
SQ_EXPORT constinit struct Appl_info Appl_info = {};

// Zero until syb_defineapi runs; every open request carries it.
SQ_EXPORT constinit struct syb_props g_syb_props = {};
// Set by the first "-disk" stripe and never reset: from then on every data
// call of the process goes to the disk paths.
SQ_EXPORT constinit int32_t diskBasedBackupRestore = 0;
}
