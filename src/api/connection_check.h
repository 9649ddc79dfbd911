// The connection check an operator runs through the shared library's `main`:
// can a data mover at "<port> -hn <host>" be reached, and does it accept our
// handshake? Private to the library.
#pragma once

namespace sq {

// argv[1] is the target "<port> -hn <host>". 0 when the handshake went
// through, 1 otherwise; the protocol trace says which step failed.
[[nodiscard]] int check_connection(int argc, char **argv);

}  // namespace sq
