/* Namesakes: a host program's own definitions of every name the plug-in
 * exports, generated from src/exports.map. A plug-in whose internal references
 * go through the dynamic linker would bind to these instead of its own
 * definitions (the host program comes first in the lookup order). Function
 * namesakes count their calls; variable namesakes hold a canary pattern. A
 * host that exports them (-rdynamic or --dynamic-list) and finds one touched
 * after a plug-in call has caught the plug-in using a host's object as its
 * own. The plug-in's `main` has no namesake: the host's own main stands in. */
#ifndef SQ_NAMESAKES_H
#define SQ_NAMESAKES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sixteen bytes repeated through every variable namesake: no zeros, no
 * pointer-looking or small-integer values a plug-in could write by chance. */
#define SQ_NAMESAKE_CANARY16 \
    0xA5, 0x5A, 0xC3, 0x3C, 0x96, 0x69, 0xE1, 0x1E, 0xB4, 0x4B, 0xD2, 0x2D, 0x87, 0x78, 0xF0, 0x0F

struct sq_namesake {
    const char *name;
    int is_function;
    size_t index;                  /* functions: slot in sq_namesake_calls */
    volatile unsigned char *bytes; /* variables: the canary-filled object */
    size_t size;
};

extern const struct sq_namesake sq_namesakes[];
extern const size_t sq_namesake_count;
extern volatile unsigned long sq_namesake_calls[];

/* Run by a function namesake when it is called, after the call is counted;
 * null unless the host sets it. A host may report and end the process here:
 * the caller expects a result the namesake cannot give. */
extern void (*volatile sq_namesake_hook)(const struct sq_namesake *which);

/* Called by the generated function namesakes. */
void sq_namesake_ran(size_t table_index);

/* How a namesake was touched: 0 not at all; for a function the number of
 * calls; for a variable 1 + the offset of its first damaged byte. */
unsigned long sq_namesake_touched(const struct sq_namesake *n);

/* Calls `report` for every touched namesake; returns how many there were. */
size_t sq_namesakes_check(void (*report)(const struct sq_namesake *n, unsigned long how, void *ctx), void *ctx);

#ifdef __cplusplus
}
#endif

#endif
