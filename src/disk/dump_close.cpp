// Ending a disk stripe. In a dump the close commits the metadata when the
// host reports success, else it removes the stripe's files; in a restore it
// only closes the stream.
//
// A committed metadata file says the dump can be loaded, so it must not
// reach the disk before the dump data does: the dump file is flushed and
// synced first, the temporary metadata file is synced before the rename and
// the directory after it, and any failure on that way rolls the stripe back.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/message.h"
#include "disk/disk.h"
#include "disk/dump_state.h"
#include "log/trace.h"

namespace sq {
namespace {

constexpr int32_t kSuccessOnClose = 0;

struct Fd {
    int fd;
    const char *path;
    Fd(const char *p, int flags) : fd(file_open(p, flags, 0)), path(p) {}
    ~Fd() {
        if (fd >= 0) file_close(fd, path);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Closes now so that its result can be checked.
    int close_now() {
        int rc = file_close(fd, path);
        fd = -1;
        return rc;
    }
};

bool flush_dump_file(struct Error *msg) {
    if (file_fflush(fp, dumpFile) == 0 && file_fsync(fileno(fp), dumpFile) == 0) return true;
    int err = errno;
    set_message(msg, "Unable to flush the dump file [%s] to disk errno=[%d]", dumpFile, err);
    sq::disk_trace("syb_close_disk", "%s", msg != nullptr ? msg->msgtext : "");
    return false;
}

// Appends the CloseTime line to the temporary metadata file and syncs it.
// The file is opened without O_CREAT: if it has gone, there is nothing to
// commit, and a file holding only the CloseTime line must not become the
// metadata.
bool append_close_time(struct Error *msg) {
    Fd f(tempFile, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (f.fd < 0) {
        int err = errno;
        set_message(msg, "Unable to append the metadata file [%s] errno=[%d]", tempFile, err);
        sq::disk_trace("syb_close_disk", "%s", msg != nullptr ? msg->msgtext : "");
        return false;
    }
    unsigned close_time = static_cast<unsigned>(now());
    char line[32];
    int n = std::snprintf(line, sizeof line, "\nCloseTime=%u", close_time);
    bool ok = file_write(f.fd, line, static_cast<std::size_t>(n), tempFile) && file_fsync(f.fd, tempFile) == 0;
    if (f.close_now() != 0) ok = false;
    if (ok) return true;
    int err = errno;
    sq::disk_trace("syb_close_disk", "appending to tempfile %s CloseTime=%u failed with an error [%d]", tempFile, close_time,
           err);
    set_message(msg, "Unable to append the metadata file [%s] errno=[%d]", tempFile, err);
    return false;
}

// Makes the rename itself durable.
bool sync_metadata_directory(struct Error *msg) {
    char dir[SYB_PATH_MAX];
    std::snprintf(dir, sizeof dir, "%s", metadataFile);
    char *slash = std::strrchr(dir, '/');
    if (slash == dir) slash[1] = '\0';
    else if (slash != nullptr) *slash = '\0';
    else std::snprintf(dir, sizeof dir, ".");
    Fd d(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0 && file_fsync(d.fd, dir) == 0) return true;
    int err = errno;
    set_message(msg, "Unable to sync the directory of the metadata file [%s] errno=[%d]", metadataFile, err);
    sq::disk_trace("syb_close_disk", "%s", msg != nullptr ? msg->msgtext : "");
    return false;
}

bool commit_metadata(struct Error *msg) {
    if (!flush_dump_file(msg) || !append_close_time(msg)) return false;
    if (file_rename(tempFile, metadataFile) != 0) {
        int err = errno;
        set_message(msg, "Unable to rename the temp file [%s] -->[%s] errno=[%d]", tempFile, metadataFile, err);
        sq::disk_trace("syb_close_disk", "%s", msg != nullptr ? msg->msgtext : "");
        return false;
    }
    sq::disk_trace("syb_close_disk", "Successfully renamed the tempFile [%s] to metadatafile [%s]", tempFile, metadataFile);
    return sync_metadata_directory(msg);
}

// Returns false when a file (anything but a directory) is still there.
bool remove_file(const char *path, const char *what) {
    if (path[0] == '\0') return true;
    int rc = file_unlink(path);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == ENOENT) return true;  // never there, nothing to undo
    sq::disk_trace("syb_close_disk", "Unlinking %s [%s] errno =[%d]", what, path, err);
    struct stat st;
    return rc == 0 || lstat(path, &st) != 0 || S_ISDIR(st.st_mode);
}

void roll_back() {
    remove_file(tempFile, "tempfile");
    // A metadata file that could not be removed still names the dump file;
    // the dump stays with it, since removing it would leave a committed
    // metadata file that names no dump at all. (The dump is complete: the
    // metadata is only ever committed after the dump was synced.)
    if (!remove_file(metadataFile, "metadataFile")) return;
    remove_file(dumpFile, "dumpFile");
}

}  // namespace

int close_disk_stripe(int32_t close_mode, syb_error_t *msg) {
    bool failed = false;
    bool pending = dump_files_pending();
    bool dump = tempFile[0] != '\0';

    if (close_mode == kSuccessOnClose && pending && metadataFile[0] != '\0') {
        // Without a stream there is no dump data to commit; the stream check
        // below reports that and rolls back.
        if (fp != nullptr && !commit_metadata(msg)) failed = true;
    } else if (close_mode != kSuccessOnClose) {
        sq::disk_trace("syb_close_disk", "Failure in one of the previous operations, mode is not SUCCESS_ON_CLOSE mode=[%d]",
               close_mode);
    }

    if (fp != nullptr) {
        int rc = file_fclose(fp, dumpFile);
        int err = errno;
        fp = nullptr;
        sq::disk_trace("syb_close_disk", "Closing dump file. errno=[%d]", err);
        if (rc != 0 && metadataFile[0] != '\0' && pending && !failed) {
            set_message(msg, "Closing the dump file [%s] failed with an error errno [%d]", dumpFile, err);
            failed = true;
        }
    } else {
        set_message(msg, "syb_close_disk: File Pointer is not open to close ");
        sq::disk_trace("syb_close_disk", "%s", "syb_close_disk: File Pointer is not open to close ");
        if (dump) failed = true;
    }

    if (pending && (close_mode != kSuccessOnClose || failed)) roll_back();
    dump_files_pending() = false;
    return failed ? -1 : 0;
}

}  // namespace sq

extern "C" int syb_close_disk(void *, int32_t close_mode, struct Error *msg, void *) {
    return sq::close_disk_stripe(close_mode, msg);
}
