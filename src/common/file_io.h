// Every file operation that the disk dump's commit depends on goes through
// these calls, so that tests can make the N-th one fail with a chosen error
// number and can watch the order in which they happen. Like the allocation
// hook, it ships in the release build: the tests test what ships.
//
// Each call behaves as the system call or stdio call it is named after and
// leaves the error number in errno on failure. `path` names the file the
// operation is about (for an operation on an open file, the path it was
// opened under); it is only handed to the hook.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace sq {

enum class FileOp { open, write, flush, fsync, rename, close, unlink, mkdir };

// Test seam. An operation fails without being carried out when `decide`
// returns a non-zero error number for it, or when `fail_at` counts down to
// zero on it (1 = the next operation fails with `error`; 0 disables the
// count). A close that fails this way still releases its descriptor or
// stream, as a failing close(2) does.
struct FileFaults {
    long fail_at = 0;
    long seen = 0;  // operations counted since `fail_at` was armed
    int error = 0;  // errno of a counted failure; 0 means EIO
    // Called before every operation, whether or not the count is armed.
    // `target` is the new name of a rename, else null.
    int (*decide)(void *context, FileOp op, const char *path, const char *target) = nullptr;
    void *context = nullptr;
};
FileFaults &file_faults();

int file_open(const char *path, int flags, mode_t mode);
std::FILE *file_fopen(const char *path, const char *mode);
// Writes all `n` bytes unless an error stops it; returns false then.
bool file_write(int fd, const void *buf, std::size_t n, const char *path);
// fwrite of `n` one-byte items; returns the count written.
std::size_t file_fwrite(const void *buf, std::size_t n, std::FILE *f, const char *path);
int file_fflush(std::FILE *f, const char *path);
int file_fsync(int fd, const char *path);
int file_close(int fd, const char *path);
int file_fclose(std::FILE *f, const char *path);
int file_rename(const char *from, const char *to);
int file_unlink(const char *path);
int file_mkdir(const char *path, mode_t mode);

}  // namespace sq
