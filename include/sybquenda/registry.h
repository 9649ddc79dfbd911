/* The product registry under /etc/HalvernRegistry/Quenda. */
#ifndef SYBQUENDA_REGISTRY_H
#define SYBQUENDA_REGISTRY_H

#include "sybquenda/host.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HV_REGISTRY_BASE "/etc/HalvernRegistry/Quenda"
#define HV_REGISTRY_PATH_MAX 4097

SQ_EXPORT extern char hvRegistryPath[HV_REGISTRY_PATH_MAX];
SQ_EXPORT void setRegistryPath(const char *args);
/* Stores at most `max` characters and a NUL (value holds max + 1 bytes);
 * returns the count stored, 0 meaning "not set". */
SQ_EXPORT size_t getRegitryItemValue(const char *component, const char *key, char *value, size_t max);

#ifdef __cplusplus
}
#endif

#endif
