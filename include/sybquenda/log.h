/* The protocol trace log. Off until its file exists. */
#ifndef SYBQUENDA_LOG_H
#define SYBQUENDA_LOG_H

#include "sybquenda/host.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SQ_PROTOCOL_LOG_DEFAULT "/tmp/zududav.log"
#define SQ_DISK_LOG_PATH "/tmp/libSybQuenda.log"
#define SQ_VERBOSE_MARKER "/tmp/debugSybQuenda"
#define SQ_HOLD_MARKER "/tmp/debug_syb_quenda"

SQ_EXPORT extern char gLogPath[1024];
/* name sits outside the format; the attribute makes the compiler check fmt, argument 2, against
   the arguments from position 3 as a printf format. */
SQ_EXPORT void Debug(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
