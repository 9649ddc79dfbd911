/*
 * Wraps descriptor-relative file-system calls: an Fd owns one descriptor and closes it when it is
 * reset, reassigned or destroyed. The helpers open directories and files with O_NOFOLLOW, read a
 * regular file whole up to a size cap, replace a file atomically through a temporary sibling and a
 * rename, and probe another process's flock. A failing helper fills `why` with a message built
 * from errno and returns false or an empty Fd.
 */
#include "fs_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/whole_transfer.h"

namespace qm {

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

std::string errno_text() { return std::strerror(errno); }

Fd open_dir_at(int parent, const std::string &name, bool create, std::string &why) {
    // Mode 0777 is narrowed by the process umask (077 gives 0700); EEXIST is accepted, so an
    // existing directory is simply opened.
    if (create && mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        why = "cannot create directory " + name + ": " + errno_text();
        return Fd();
    }
    Fd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
        // With O_NOFOLLOW and O_DIRECTORY, openat fails with ELOOP for a symbolic link and with
        // ENOTDIR for another kind of file, and both are reported as refusals.
        why = errno == ELOOP || errno == ENOTDIR ? name + " is a symbolic link or not a directory; refused"
                                                 : "cannot open directory " + name + ": " + errno_text();
    }
    return fd;
}

bool read_file_at(int dir, const std::string &name, std::string &out, std::size_t max, std::string &why) {
    out.clear();
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO; fstat then rejects it as not
    // a regular file.
    Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.ok() || fstat(fd.get(), &st) != 0) {
        why = errno == ELOOP ? name + " is a symbolic link; refused" : "cannot open " + name + ": " + errno_text();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = name + " is not a regular file";
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max) {
        why = name + " is larger than " + std::to_string(max) + " bytes";
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    const int rc =
        sq::move_whole_with(out.data(), out.size(), got, [&](void *p, std::size_t n) { return read(fd.get(), p, n); });
    if (rc == 0) return true;
    // A kNothingMoved result is reported as the file having shrunk since fstat; any other nonzero
    // result is treated as an errno value.
    why = "cannot read " + name + ": " + (rc == sq::kNothingMoved ? std::string("it shrank") : std::strerror(rc));
    return false;
}

bool write_all(int fd, const void *bytes, std::size_t count) {
    std::size_t done = 0;
    // The const_cast only suits the helper's signature; write takes the buffer as const and does
    // not change it.
    const int rc = sq::move_whole_with(const_cast<void *>(bytes), count, done,
                                       [&](void *p, std::size_t n) { return write(fd, p, n); });
    // Setting EIO gives callers such as replace_file_at an errno to report when the helper returns
    // kNothingMoved.
    if (rc == sq::kNothingMoved) errno = EIO;
    return rc == 0;
}

bool replace_file_at(int dir, const std::string &name, std::string_view data, bool durable, std::string &why) {
    // For name "m" and pid 4242 the temporary file is ".m.tmp-4242"; it sits in the same
    // directory, so the rename stays within one file system.
    std::string tmp = "." + name + ".tmp-" + std::to_string(getpid());
    unlinkat(dir, tmp.c_str(), 0);  // a leftover of an earlier process with this pid
    Fd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.ok()) {
        why = "cannot create " + tmp + ": " + errno_text();
        return false;
    }
    bool ok = write_all(fd.get(), data.data(), data.size()) && (!durable || fsync(fd.get()) == 0);
    // Saved before close and renameat can overwrite errno, so the message names the first failure.
    int saved = errno;
    // close runs even after a failed write, which releases the descriptor; a failing close also
    // fails the replace.
    ok = close(fd.release()) == 0 && ok;
    if (ok && renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        why = "cannot write " + name + ": " + std::strerror(saved);
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    // This runs only after the rename: the directory fsync makes the new name entry itself
    // durable.
    if (durable && fsync(dir) != 0) {
        why = "cannot make " + name + " durable (fsync of its directory): " + errno_text();
        return false;
    }
    return true;
}

bool locked_by_writer(int dir, const std::string &name) {
    Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) return false;
    // A shared non-blocking lock fails with EWOULDBLOCK only while another open file holds an
    // exclusive lock. A lock obtained here is dropped when fd closes on return. A missing file
    // counts as unlocked.
    return flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace qm
