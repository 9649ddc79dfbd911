// quenda-mover: a reference data mover for the Quenda Sybase plug-in.
// Stores dump stripes under a directory and serves them back for loads.
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "address.h"
#include "mover_log.h"
#include "server.h"
#include "sybquenda/log.h"

namespace {

bool make_dirs(const std::string &path) {
    std::string partial;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    qm::ServerConfig config;
    config.listen = std::string(qm::kDefaultHost) + ":" + qm::kDefaultPort;
    config.session.store = "quenda-store";
    std::string log_file, trace_file;
    bool verbose = false;
    int hello_timeout = 600;

    CLI::App app{"quenda-mover: a data mover that stores the Quenda plug-in's dump stripes and serves them back "
                 "for loads"};
    app.add_option("-l,--listen", config.listen, "address to listen on: HOST:PORT, [IPV6]:PORT or PORT (port 0: any free port)")
        ->capture_default_str();
    app.add_option("-d,--store", config.session.store, "directory that holds the stored stripes")->capture_default_str();
    app.add_option("--log", log_file, "append the log to FILE instead of standard error");
    app.add_option("--port-file", config.port_file, "write the port actually bound to FILE");
    app.add_option("--hello-timeout", hello_timeout,
                   "seconds a connection may stay silent before its HELLO (0: no limit)")
        ->capture_default_str()
        ->check(CLI::Range(0, INT_MAX / 1000));
    app.add_option("--shutdown-grace", config.shutdown_grace,
                   "seconds open connections get to end after SIGTERM/SIGINT before they are killed")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 3600.0));
    app.add_option("--trace", trace_file, "write the protocol codec's trace lines to FILE");
    app.add_flag("-v,--verbose", verbose, "also log every connection and handshake");
    CLI11_PARSE(app, argc, argv);

    if (!qm::open_log(log_file, verbose)) {
        std::fprintf(stderr, "quenda-mover: cannot open the log %s: %s\n", log_file.c_str(), std::strerror(errno));
        return 1;
    }
    if (!make_dirs(config.session.store)) {
        qm::log_line("cannot create the store %s: %s", config.session.store.c_str(), std::strerror(errno));
        return 1;
    }
    if (char *real = realpath(config.session.store.c_str(), nullptr)) {
        config.session.store = real;
        std::free(real);
    }
    config.session.hello_timeout_ms = hello_timeout > 0 ? hello_timeout * 1000 : -1;

    // The library's codec traces into the plug-in's own trace log when that
    // file exists. A mover on the same host must not write into it: its
    // lines go where --trace says, or nowhere.
    const std::string trace = trace_file.empty() ? "/dev/null" : trace_file;
    if (trace.size() >= sizeof gLogPath) {
        qm::log_line("--trace path too long");
        return 2;
    }
    std::memcpy(gLogPath, trace.c_str(), trace.size() + 1);

    return qm::run_server(config);
}
