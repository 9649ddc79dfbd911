// Built into the shared library only: test executables keep their own main.
#include "sybquenda/api.h"

extern "C" SQ_EXPORT int main(int argc, char **argv) { return sq_connection_test(argc, argv); }
