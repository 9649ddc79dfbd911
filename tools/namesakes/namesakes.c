/* Checking the namesakes the generator defines (see namesakes.h). */
#include "namesakes.h"

static const unsigned char kCanary[16] = {SQ_NAMESAKE_CANARY16};

void (*volatile sq_namesake_hook)(const struct sq_namesake *which);

void sq_namesake_ran(size_t table_index) {
    const struct sq_namesake *n = &sq_namesakes[table_index];
    ++sq_namesake_calls[n->index];
    void (*hook)(const struct sq_namesake *) = sq_namesake_hook;
    if (hook != NULL) hook(n);
}

unsigned long sq_namesake_touched(const struct sq_namesake *n) {
    if (n->is_function) return sq_namesake_calls[n->index];
    for (size_t i = 0; i < n->size; ++i) {
        if (n->bytes[i] != kCanary[i % sizeof kCanary]) return (unsigned long)i + 1;
    }
    return 0;
}

size_t sq_namesakes_check(void (*report)(const struct sq_namesake *n, unsigned long how, void *ctx), void *ctx) {
    size_t touched = 0;
    for (size_t i = 0; i < sq_namesake_count; ++i) {
        unsigned long how = sq_namesake_touched(&sq_namesakes[i]);
        if (how == 0) continue;
        ++touched;
        if (report != NULL) report(&sq_namesakes[i], how, ctx);
    }
    return touched;
}
