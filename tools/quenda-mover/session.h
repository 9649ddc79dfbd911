// One connection, served by its own process: the handshake, then one stripe.
#pragma once

#include <string>

#include "sybquenda/protocol.h"

namespace qm {

struct SessionConfig {
    std::string store;
    int hello_timeout_ms = -1;  // how long a connection may stay silent before its HELLO; <0: forever
};

// Descriptor of the connection being served, for the signal handler: it
// shuts the socket down so that a blocked receive returns at once.
extern volatile int g_session_fd;

// Serves the connection to its end. The caller closes `fd`.
void run_session(int fd, const std::string &peer, const unsigned char (&challenge)[HVDB_CHALLENGE_LEN],
                 const SessionConfig &config);

}  // namespace qm
