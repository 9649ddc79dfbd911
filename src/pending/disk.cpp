// Stand-in: replaced by disk mode.
#include "sybquenda/disk.h"

extern "C" {
// Each function here opens nothing and moves no data: both opens return null, and read, write and
// close return -1 whatever they are given.
FILE *syb_open_dumpFile(struct Syb_info *, int32_t, struct Error *) { return nullptr; }
FILE *syb_open_disk(const char *) { return nullptr; }
int syb_read_disk(void *, void *, int64_t, struct Error *) { return -1; }
int syb_write_disk(void *, const void *, int64_t, struct Error *) { return -1; }
int syb_close_disk(void *, int32_t, struct Error *, void *) { return -1; }
}
