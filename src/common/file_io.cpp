/*
 * Wraps each file call so that a process-wide hook is asked first whether to fail it; a failed
 * call sets errno and returns that call's own failure value without running it. Close and fclose
 * run regardless and then report the injected error. file_write loops until every byte is written.
 */
#include "common/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sq {
namespace {

constinit FileFaults g_faults{};

// The error number to fail `op` with, or 0 to carry it out.
int injected(FileOp op, const char *path, const char *target = nullptr) {
    int err = 0;
    if (g_faults.decide != nullptr) err = g_faults.decide(g_faults.context, op, path, target);
    // The decide callback is asked first; a counted failure only takes effect when decide chose
    // none, yet the count still advances, so with fail_at 1 and decide returning ENOSPC the call
    // fails with ENOSPC and the count is spent.
    if (g_faults.fail_at > 0) {
        ++g_faults.seen;
        if (--g_faults.fail_at == 0 && err == 0) err = g_faults.error != 0 ? g_faults.error : EIO;
    }
    return err;
}

// Sets errno and returns -1, the failure value of the POSIX calls.
int fail(int err) {
    errno = err;
    return -1;
}

}  // namespace

FileFaults &file_faults() { return g_faults; }

int file_open(const char *path, int flags, mode_t mode) {
    if (int err = injected(FileOp::open, path)) return fail(err);
    return ::open(path, flags, mode);
}

std::FILE *file_fopen(const char *path, const char *mode) {
    if (int err = injected(FileOp::open, path)) {
        errno = err;
        return nullptr;
    }
    return std::fopen(path, mode);
}

bool file_write(int fd, const void *buf, std::size_t n, const char *path) {
    if (int err = injected(FileOp::write, path)) {
        errno = err;
        return false;
    }
    const char *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        // EINTR before anything is written restarts the same write; a short write advances p and
        // n, so 4096 bytes with 1000 written leaves 3096 to go.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A zero-byte write sets errno to EIO so callers see a non-zero error.
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

std::size_t file_fwrite(const void *buf, std::size_t n, std::FILE *f, const char *path) {
    if (int err = injected(FileOp::write, path)) {
        errno = err;
        return 0;
    }
    return std::fwrite(buf, 1, n, f);
}

int file_fflush(std::FILE *f, const char *path) {
    if (int err = injected(FileOp::flush, path)) {
        errno = err;
        return EOF;
    }
    return std::fflush(f);
}

int file_fsync(int fd, const char *path) {
    if (int err = injected(FileOp::fsync, path)) return fail(err);
    return ::fsync(fd);
}

int file_close(int fd, const char *path) {
    int err = injected(FileOp::close, path);
    int rc = ::close(fd);
    return err != 0 ? fail(err) : rc;
}

int file_fclose(std::FILE *f, const char *path) {
    int err = injected(FileOp::close, path);
    int rc = std::fclose(f);
    if (err == 0) return rc;
    errno = err;
    return EOF;
}

int file_rename(const char *from, const char *to) {
    if (int err = injected(FileOp::rename, from, to)) return fail(err);
    return std::rename(from, to);
}

int file_unlink(const char *path) {
    if (int err = injected(FileOp::unlink, path)) return fail(err);
    return ::unlink(path);
}

int file_mkdir(const char *path, mode_t mode) {
    if (int err = injected(FileOp::mkdir, path)) return fail(err);
    return ::mkdir(path, mode);
}

}  // namespace sq
