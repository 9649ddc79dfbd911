// The limits that keep a stripe from waiting forever on a data mover that
// stopped answering or a link that went dead.
#pragma once

namespace sq {

struct LinkLimits {
    // The longest any exchange may wait, whatever its caller asks for
    // (the entry points ask for 1200 s, the connection check for 30 s).
    int exchange_seconds;
    // The longest the close of an aborting stripe (a failure close mode) may
    // wait. The dump has already failed and the DBA is waiting for the abort
    // to finish; all the data mover has left to do is mark the stripe, which
    // needs nothing like the time a successful close may spend syncing it.
    int abort_close_seconds;
    // The longest a connect may wait for the data mover's answer.
    int connect_seconds;
    // Keep-alive on the stripe's connection: idle time before the first
    // probe, time between probes, probes without an answer before the
    // system gives up.
    int keepalive_idle_seconds;
    int keepalive_interval_seconds;
    int keepalive_probes;
    // How long sent data may stay unacknowledged before the system gives up
    // on the connection (TCP_USER_TIMEOUT).
    int user_timeout_ms;
};

// The values in force. Test seam: tests shorten them to see a dead link or a
// silent data mover fail a stripe in seconds instead of minutes.
LinkLimits &link_limits();

// Switches on keep-alive and the unacknowledged-data limit on the stripe's
// connection, and gives its sends and receives a timeout of one exchange's
// limit, so that they can block without waiting past an exchange's end.
// Failures are traced, not fatal: the exchange deadline still bounds every
// wait.
void configure_stripe_link(int fd);

}  // namespace sq
