// Every heap allocation of the library goes through these three calls so
// that tests can make the N-th allocation fail and walk every failure path.
#pragma once

#include <cstddef>

namespace sq {

void *mem_malloc(std::size_t n);
void *mem_calloc(std::size_t count, std::size_t size);
void *mem_realloc(void *p, std::size_t n);
void mem_free(void *p);

// Test seam: when set, `fail_at` counts allocations down and the one that
// brings it to zero returns null. 0 disables injection.
struct AllocFaults {
    long fail_at = 0;   // 1 = next allocation fails
    long seen = 0;      // allocations attempted since the seam was armed
};
AllocFaults &alloc_faults();

}  // namespace sq
