/* Disk mode: dump files with committed metadata, restore, and the Sybase
 * date conversion. One disk stripe per process. */
#ifndef SYBQUENDA_DISK_H
#define SYBQUENDA_DISK_H

#include <stdio.h>
#include <time.h>

#include "sybquenda/host.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SYB_PATH_MAX 4097
#define SYB_DIR_MAX 2049

SQ_EXPORT extern FILE *fp;
SQ_EXPORT extern char dumpFile[SYB_PATH_MAX];
SQ_EXPORT extern char metadataFile[SYB_PATH_MAX];
SQ_EXPORT extern char tempFile[SYB_PATH_MAX];

SQ_EXPORT FILE *syb_open_dumpFile(struct Syb_info *info, int32_t stripe, struct Error *msg);
SQ_EXPORT size_t appendFileInfo(char *path, const char *component, size_t length, size_t limit,
                                struct Error *msg, const char *label);
SQ_EXPORT int syb_close_disk(void *h, int32_t close_mode, struct Error *msg, void *extra);
SQ_EXPORT FILE *syb_open_disk(const char *path);
SQ_EXPORT int syb_read_disk(void *h, void *buf, int64_t len, struct Error *msg);
/* The disk branch of syb_write (not exported). */
int syb_write_disk(void *h, const void *buf, int64_t len, struct Error *msg);

/* Sybase date and time. `pair` points at dump_days, dump_time follows. */
struct syb_daterec {
    int32_t year;         /* full calendar year */
    int32_t month;        /* 0..11 */
    int32_t mday;         /* 1..31 */
    int32_t yday;         /* 1..366 */
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t millisecond;
};
SQ_EXPORT extern const int32_t monthdays[12];
SQ_EXPORT extern const int32_t lmonthdays[12];
SQ_EXPORT int32_t leapyear(int32_t y);
SQ_EXPORT int32_t leapcnt(int32_t n);
SQ_EXPORT int32_t datecrack(const int64_t *pair, struct syb_daterec *out);
SQ_EXPORT int32_t timecrack(const int64_t *pair, struct syb_daterec *out);
SQ_EXPORT time_t get_timestamp(const int64_t *pair);
SQ_EXPORT time_t toUTCTime(time_t t);

#ifdef __cplusplus
}
#endif

#endif
