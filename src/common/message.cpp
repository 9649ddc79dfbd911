#include "common/message.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace sq {

void set_message_v(syb_error_t *msg, const char *fmt, va_list ap) {
    if (msg == nullptr) return;
    if (std::vsnprintf(msg->msgtext, sizeof msg->msgtext, fmt, ap) < 0) msg->msgtext[0] = '\0';
    // vsnprintf reports the length it wanted; what is stored may be shorter.
    msg->msglen = static_cast<int64_t>(std::strlen(msg->msgtext));
}

void set_message(syb_error_t *msg, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    set_message_v(msg, fmt, ap);
    va_end(ap);
}

void take_mover_message(syb_error_t *host, const syb_error_t &mover) {
    if (host == nullptr) return;
    std::memcpy(host, &mover, sizeof *host);
    // The wire allows any 32-bit length and a text without its NUL; a host
    // that trusts msglen or prints msgtext as a C string would then read
    // past the 1032-byte record.
    constexpr std::size_t kMaxText = sizeof host->msgtext - 1;
    const std::size_t claimed =
        mover.msglen <= 0 ? 0 : static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(mover.msglen), kMaxText));
    const std::size_t kept = strnlen(mover.msgtext, claimed);
    host->msgtext[kept] = '\0';
    host->msglen = static_cast<int64_t>(kept);
}

}  // namespace sq
