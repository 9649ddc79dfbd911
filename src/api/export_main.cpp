// Built into the shared library only: test executables keep their own main.
// Running the library through a loader checks the connection to a data mover.
#include "api/connection_check.h"
#include "sybquenda/api.h"

extern "C" SQ_EXPORT int main(int argc, char **argv) { return sq::check_connection(argc, argv); }
