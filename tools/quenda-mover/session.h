// One connection, served by its own process: the handshake, then one stripe.
#pragma once

#include <string>

#include "sybquenda/protocol.h"

namespace qm {

class Store;

struct SessionConfig {
    Store *store = nullptr;
    int hello_timeout_ms = -1;   // the whole handshake must be done within this; <0: no limit
    int idle_timeout_ms = -1;    // longest silence between two requests; <0: no limit
    int frame_timeout_ms = -1;   // a frame must arrive whole within this of its first byte; <0: no limit
};

// Descriptor of the connection being served, for the signal handler: it
// shuts the socket down so that a blocked receive returns at once.
extern volatile int g_session_fd;

// Serves the connection to its end. The caller closes `fd`.
void run_session(int fd, const std::string &peer, const unsigned char (&challenge)[HVDB_CHALLENGE_LEN],
                 const SessionConfig &config);

}  // namespace qm
