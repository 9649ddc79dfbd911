/* Checking the namesakes the generator defines (see namesakes.h). */
#include "namesakes.h"

#include <string.h>

/* The pattern a few rows long, so that the check after every plug-in call
 * (some 24 KB of namesakes) runs as memcmp and not byte by byte. */
#define SQ_CANARY64 SQ_NAMESAKE_CANARY16, SQ_NAMESAKE_CANARY16, SQ_NAMESAKE_CANARY16, SQ_NAMESAKE_CANARY16
static const unsigned char kCanary[256] = {SQ_CANARY64, SQ_CANARY64, SQ_CANARY64, SQ_CANARY64};

void (*volatile sq_namesake_hook)(const struct sq_namesake *which);

void sq_namesake_ran(size_t table_index) {
    const struct sq_namesake *n = &sq_namesakes[table_index];
    ++sq_namesake_calls[n->index];
    void (*hook)(const struct sq_namesake *) = sq_namesake_hook;
    if (hook != NULL) hook(n);
}

unsigned long sq_namesake_touched(const struct sq_namesake *n) {
    if (n->is_function) return sq_namesake_calls[n->index];
    /* Namesake sizes are whole rows of 16, so every chunk starts in step
     * with the pattern. The volatile object is only read here. */
    const unsigned char *bytes = (const unsigned char *)n->bytes;
    for (size_t at = 0; at < n->size; at += sizeof kCanary) {
        const size_t len = n->size - at < sizeof kCanary ? n->size - at : sizeof kCanary;
        if (memcmp(bytes + at, kCanary, len) == 0) continue;
        for (size_t i = 0; i < len; ++i)
            if (bytes[at + i] != kCanary[i]) return (unsigned long)(at + i) + 1;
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
