/* Backup Server entry points, stripe options and the parameter file. */
#ifndef SYBQUENDA_API_H
#define SYBQUENDA_API_H

#include "sybquenda/host.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Process-wide state the host calls share. */
SQ_EXPORT extern struct syb_props g_syb_props;
SQ_EXPORT extern int32_t diskBasedBackupRestore;

SQ_EXPORT void syb_queryapi(struct Appl_info *info);
SQ_EXPORT int syb_defineapi(int32_t unused1, int32_t unused2, void *unused3, const void *props);
SQ_EXPORT void *syb_open(int64_t stripe, struct Syb_info *info, int32_t mode, struct Error *msg);
SQ_EXPORT int64_t syb_write(void *h, const void *buf, int64_t len, struct Error *msg);
SQ_EXPORT int64_t syb_read(void *h, void *buf, int64_t len, struct Error *msg);
SQ_EXPORT int64_t syb_close(void *h, int32_t close_mode, struct Error *msg, void *extra);

/* Option readers over a stripe's argument string. Text readers fill a
 * 4096-byte buffer; number readers return -1 when the option is absent. */
SQ_EXPORT int get_hostname(const char *args, char *out);
SQ_EXPORT int get_ipaddr(const char *args, char *out);
SQ_EXPORT int32_t get_port(const char *args);
SQ_EXPORT int32_t get_apptype(const char *args);
SQ_EXPORT int64_t get_jobid(const char *args);

/* Replaces stripe_args[stripe] with the first line of the file named by
 * "-file ". 0 on success (or nothing to do), 1 on failure. */
SQ_EXPORT int readSybParamFile(char **stripe_args, int32_t stripe);

#ifdef __cplusplus
}
#endif

#endif
