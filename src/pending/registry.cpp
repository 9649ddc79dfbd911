// Stand-in: replaced by the registry lookup.
#include "sybquenda/registry.h"

extern "C" {
void setRegistryPath(const char *) {}
}
