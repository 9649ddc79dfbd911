/*
 * Forwards each allocation to the C library unless the process-wide countdown makes it fail; frees
 * are never counted.
 */
#include "common/alloc.h"

#include <cstdlib>

namespace sq {
namespace {
constinit AllocFaults g_faults{};

bool injected_failure() {
    // With fail_at 2, the first call succeeds, the second fails and disarms.
    if (g_faults.fail_at <= 0) return false;
    ++g_faults.seen;
    return --g_faults.fail_at == 0;
}
}  // namespace

AllocFaults &alloc_faults() { return g_faults; }

void *mem_malloc(std::size_t n) { return injected_failure() ? nullptr : std::malloc(n); }
void *mem_calloc(std::size_t count, std::size_t size) {
    return injected_failure() ? nullptr : std::calloc(count, size);
}
void *mem_realloc(void *p, std::size_t n) { return injected_failure() ? nullptr : std::realloc(p, n); }
void mem_free(void *p) { std::free(p); }

}  // namespace sq
