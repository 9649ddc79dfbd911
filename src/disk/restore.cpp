// Loading from a dump file on local disk: the host's reads are served from
// the named file, one stream read per block.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "common/file_io.h"
#include "common/message.h"
#include "disk/disk.h"
#include "disk/dump_state.h"
#include "log/trace.h"

namespace sq {

std::FILE *open_load(const char *path) {
    disk_trace("syb_open_disk", "Entering... \n");
    // "/tmp" is what the load gets when no dump file was named.
    if (path == nullptr || std::strcmp(path, "/tmp") == 0) {
        disk_trace("syb_open_disk", "Unable to Opening file  as dump file is not passed\n");
        return fp;
    }
    disk_trace("syb_open_disk", "Opening file [%s]\n", path);
    fp = file_fopen(path, "re");
    if (fp == nullptr) disk_trace("syb_open_disk", "Failed to open dump file [%s] errno=[%d]", path, errno);
    return fp;
}

int read_load(void *buf, int64_t len, syb_error_t *msg) {
    if (fp == nullptr) {
        set_message(msg, " syb_read failed as file handle is NULL");
        disk_trace("syb_read", "syb_read failed as file handle is NULL");
        return -1;
    }
    std::size_t got = 0;
    // A negative length or a missing buffer would let the stream write where
    // the host gave us nothing: such a read delivers nothing.
    if (len < 0 || (buf == nullptr && len > 0)) errno = EINVAL;
    else got = std::fread(buf, 1, static_cast<std::size_t>(len), fp);
    if (got == 0) {
        const char *why = std::strerror(errno);
        if (why == nullptr || why[0] == '\0') why = "Unknown";
        set_message(msg, " syb_read failed with error [%s]", why);
        disk_trace("syb_read", "syb_read failed with error [%s]", why);
    }
    disk_trace("syb_read", "Reading from dump file size=[%ld] len=[%d] errno=[%d]\n", static_cast<long>(len),
           static_cast<int>(got), errno);
    return got == 0 ? -1 : 0;
}

}  // namespace sq

extern "C" FILE *syb_open_disk(const char *path) { return sq::open_load(path); }

extern "C" int syb_read_disk(void *, void *buf, int64_t len, struct Error *msg) { return sq::read_load(buf, len, msg); }
