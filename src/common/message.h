// Writing the host's message record. Every failure the host sees goes
// through here, so the 1024-byte bound is enforced in one place.
#pragma once

#include <cstdarg>

#include "sybquenda/host.h"

namespace sq {

// Formats into msg->msgtext, cutting the text so that it and its NUL fit,
// and sets msglen to the length actually stored. A null msg is ignored.
void set_message(syb_error_t *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_message_v(syb_error_t *msg, const char *fmt, va_list ap);

// Hands the data mover's message record to the host after a successful call.
// Every byte is kept as the mover sent it, except that the text is cut at
// its first NUL, at the mover's length or at 1023 characters, whichever
// comes first, a NUL is put right after it, and msglen says what was kept.
// A null host record is ignored.
void take_mover_message(syb_error_t *host, const syb_error_t &mover);

}  // namespace sq
