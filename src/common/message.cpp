#include "common/message.h"

#include <cstdio>
#include <cstring>

namespace sq {

void set_message_v(syb_error_t *msg, const char *fmt, va_list ap) {
    if (msg == nullptr) return;
    int n = std::vsnprintf(msg->msgtext, sizeof msg->msgtext, fmt, ap);
    if (n < 0) {
        msg->msgtext[0] = '\0';
        n = 0;
    }
    // vsnprintf reports the length it wanted; what is stored may be shorter.
    msg->msglen = static_cast<int64_t>(std::strlen(msg->msgtext));
}

void set_message(syb_error_t *msg, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    set_message_v(msg, fmt, ap);
    va_end(ap);
}

}  // namespace sq
