// The disk branch of syb_write: one stream write per host block, straight
// from the host's buffer (the stream is unbuffered: one write(2) per block).
#include <errno.h>

#include <cstdio>

#include "common/file_io.h"
#include "common/message.h"
#include "disk/disk.h"
#include "disk/dump_state.h"
#include "log/trace.h"

namespace sq {

int write_dump(const void *buf, int64_t len, syb_error_t *msg) {
    if (fp == nullptr) {
        disk_trace("syb_write", "File NOT OPENED, DUMP FILE POINTER IS NULL");
        set_message(msg, "FILE NOT OPENED, DUMP FILE POINTER IS NULL");
        return -1;
    }
    int32_t written = 0;
    // A negative length or a missing buffer would make the stream read
    // memory the host never gave us; such a block is a failed write.
    if (len < 0 || (buf == nullptr && len > 0)) {
        errno = EINVAL;
    } else {
        written = static_cast<int32_t>(file_fwrite(buf, static_cast<std::size_t>(len), fp, dumpFile));
        if (written == len) {
            if (verbose_tracing()) disk_trace("syb_write", "Writing [%d] bytes successfully", written);
            return 0;
        }
    }
    int err = errno;
    disk_trace("syb_write", "Error writing to dumpFile [%s] actual_bytes_written=[%d] bufferSize=[%ld], errno=[%d]",
           dumpFile, written, static_cast<long>(len), err);
    set_message(msg, "Error writing to dumpFile [%s] actual_bytes_written=[%d] bufferSize=[%ld], errno=[%d]",
                    dumpFile, written, static_cast<long>(len), err);
    return -1;
}

}  // namespace sq

extern "C" int syb_write_disk(void *, const void *buf, int64_t len, struct Error *msg) {
    return sq::write_dump(buf, len, msg);
}
