#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "address.h"
#include "frame_io.h"
#include "mover_log.h"
#include "store.h"
#include "sybquenda/protocol.h"

namespace qm {
namespace {

volatile sig_atomic_t g_child_exited = 0;

// In a connection process this also shuts its socket down, so that a
// receive that is already blocked returns at once and the stripe is
// abandoned instead of waiting for a peer that may never send again.
void on_stop(int) {
    g_stop = 1;
    int fd = g_session_fd;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void on_child(int) { g_child_exited = 1; }

void install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocked calls must notice the flag
    sigaction(sig, &sa, nullptr);
}

// Written under a temporary name and renamed, so whoever polls the file
// never reads half a number.
bool write_port_file(const std::string &path, int port) {
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "we");
    if (f == nullptr) return false;
    bool ok = std::fprintf(f, "%d\n", port) > 0;
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

void reap(std::set<pid_t> &children) {
    g_child_exited = 0;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        children.erase(pid);
        if (WIFSIGNALED(status)) log_line("connection process %d ended by signal %d", pid, WTERMSIG(status));
    }
}

[[noreturn]] void serve_connection(int listener, int fd, const sockaddr_storage &addr,
                                   const unsigned char (&challenge)[HVDB_CHALLENGE_LEN], const SessionConfig &config,
                                   const sigset_t &open_mask, pid_t parent) {
    // If the listening process dies (killed outright, no chance to stop its
    // children), this connection ends as on a shutdown: its stripe is cut
    // off, never left being written by an orphan.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) g_stop = 1;  // it died before the line above
    close(listener);
    install(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    g_session_fd = fd;
    if (g_stop) shutdown(fd, SHUT_RDWR);  // a stop that came before the descriptor was known
    // Every frame goes out whole in one call; with Nagle off it leaves at
    // once instead of waiting for the ACK of the previous one.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string peer = describe_peer(addr);
    log_detail("%s: connected", peer.c_str());
    run_session(fd, peer, challenge, config);
    g_session_fd = -1;
    close(fd);
    _exit(0);
}

void stop_children(std::set<pid_t> &children, double grace) {
    if (children.empty()) return;
    log_line("shutting down: %zu connection(s) still open, each abandons its stripe", children.size());
    for (pid_t pid : children) kill(pid, SIGTERM);
    for (int waited_ms = 0; !children.empty() && waited_ms < grace * 1000; waited_ms += 20) {
        reap(children);
        if (!children.empty()) usleep(20000);
    }
    for (pid_t pid : children) {
        log_line("connection process %d did not end within %.0f s; killed", pid, grace);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    children.clear();
}

}  // namespace

int run_server(const ServerConfig &config) {
    ListenSpec spec;
    std::string why;
    if (!parse_listen(config.listen, spec, why)) {
        log_line("bad --listen '%s': %s", config.listen.c_str(), why.c_str());
        return 2;
    }
    int port = 0;
    int listener = open_listener(spec, port, why);
    if (listener < 0) {
        log_line("%s", why.c_str());
        return 1;
    }
    if (!config.port_file.empty() && !write_port_file(config.port_file, port)) {
        log_line("cannot write the port file %s: %s", config.port_file.c_str(), std::strerror(errno));
        close(listener);
        return 1;
    }

    // The stop and child signals are held back except while the listener
    // waits in ppoll, so a signal that comes just before the wait still
    // ends it instead of being noticed only at the next connection.
    sigset_t held, open_mask;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGCHLD);
    sigprocmask(SIG_BLOCK, &held, &open_mask);
    install(SIGTERM, on_stop);
    install(SIGINT, on_stop);
    install(SIGCHLD, on_child);
    signal(SIGPIPE, SIG_IGN);  // a vanished peer is an error to handle, not a death
    signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write (EFBIG) instead of killing the process

    const bool v6 = spec.host.find(':') != std::string::npos;
    log_line("quenda-mover listening on %s%s%s:%d, store %s", v6 ? "[" : "", spec.host.c_str(), v6 ? "]" : "", port,
             config.session.store->describe().c_str());

    std::set<pid_t> children;
    while (!g_stop) {
        if (g_child_exited) reap(children);
        pollfd p{listener, POLLIN, 0};
        if (ppoll(&p, 1, nullptr, &open_mask) < 0) continue;  // a signal: reap or stop
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        int fd = accept4(listener, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                log_line("accept failed: %s; retrying shortly", std::strerror(errno));
                usleep(100000);
            }
            continue;
        }
        if (static_cast<int>(children.size()) >= config.max_connections) {
            reap(children);
            if (static_cast<int>(children.size()) >= config.max_connections) {
                log_line("connection from %s refused: %zu connections already open (--max-connections %d)",
                         describe_peer(addr).c_str(), children.size(), config.max_connections);
                close(fd);
                continue;
            }
        }
        // The challenge is drawn here, in the one process that owns the
        // generator, so that every connection gets a fresh one; a child
        // seeding its own copy from the clock would repeat its siblings'.
        unsigned char challenge[HVDB_CHALLENGE_LEN];
        hvdb_make_challenge(challenge);
        const pid_t self = getpid();
        pid_t pid = fork();
        if (pid == 0) serve_connection(listener, fd, addr, challenge, config.session, open_mask, self);
        if (pid < 0) log_line("fork failed: %s; connection from %s dropped", std::strerror(errno), describe_peer(addr).c_str());
        else children.insert(pid);
        close(fd);
    }
    close(listener);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    reap(children);
    stop_children(children, config.shutdown_grace);
    log_line("quenda-mover stopped");
    return 0;
}

}  // namespace qm
