// Small file-system helpers for the directory store. Every path is opened
// relative to a directory descriptor and with O_NOFOLLOW, so a symbolic
// link planted anywhere in the store is refused instead of followed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qm {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void reset(int fd = -1);
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

std::string errno_text();

// The directory `name` inside `parent` (created first when `create`).
// Refuses a symbolic link or anything that is not a directory.
Fd open_dir_at(int parent, const std::string &name, bool create, std::string &why);
// The whole content of a regular file, at most `max` bytes.
bool read_file_at(int dir, const std::string &name, std::string &out, std::size_t max, std::string &why);
// Writes `data` to a fresh temporary file and renames it over `name`, so
// readers see the old or the new content, never a mix. With `durable`
// the file and then the directory are fsync'ed.
bool replace_file_at(int dir, const std::string &name, std::string_view data, bool durable, std::string &why);
bool write_all(int fd, const void *bytes, std::size_t count);
// True when a live writer holds the file's lock (see DirStripeWriter).
bool locked_by_writer(int dir, const std::string &name);

}  // namespace qm
