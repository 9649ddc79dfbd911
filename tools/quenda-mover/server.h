// The listening process: accepts connections and forks one process per
// connection, so no connection, however slow or silent, holds up another.
#pragma once

#include <string>

#include "session.h"

namespace qm {

struct ServerConfig {
    std::string listen;       // HOST:PORT
    std::string port_file;    // where the bound port is written, if set
    SessionConfig session;
    double shutdown_grace = 10;  // seconds the connections get to end after SIGTERM
    int max_connections = 256;   // connection processes at once; more are refused
};

// Runs until SIGTERM or SIGINT. Returns the process's exit status.
int run_server(const ServerConfig &config);

}  // namespace qm
