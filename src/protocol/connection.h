// Opening the TCP connection to the data mover, bounded in time, and closing it.
#pragma once

#include <cstdint>

#include "protocol/deadline.h"

namespace sq {

// Connects to `host` (numeric address, or a name of which only the first
// address is tried) at the low 16 bits of `port`. Gives up when `deadline`
// passes first, or when the link limits' connect time does. A connected
// descriptor, or -1 (traced under `trace_name`).
[[nodiscard]] int connect_host(const char *trace_name, const char *host, int32_t port, const Deadline &deadline);

// Closes a connection that connect_host opened (the socket library's close
// callback sees it, as with any other socket).
void close_connection(int fd);

}  // namespace sq
