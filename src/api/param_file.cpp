// The parameter file: "-file <path>" as the last option of a stripe's
// argument string makes the file's first line the stripe's argument string.
#include "api/param_file.h"

#include <sys/stat.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/alloc.h"
#include "sybquenda/api.h"
#include "log/trace.h"
#include "sybquenda/log.h"

namespace sq {
namespace {

constexpr const char *kFileOption = "-file ";
constexpr std::size_t kLineBuffer = 2048;

class File {
public:
    explicit File(std::FILE *f) : f_(f) {}
    ~File() {
        if (f_ != nullptr) std::fclose(f_);
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    std::FILE *get() const { return f_; }

private:
    std::FILE *f_;
};

// Lets an engineer attach a debugger to a stripe process before it reads
// its options: the open waits while the marker exists. /tmp is open to every
// local user, so only a marker that root or the process's own user made
// counts; anyone else could otherwise stop every dump on the machine.
bool hold_marker_present() {
    struct stat st;
    return lstat(SQ_HOLD_MARKER, &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid());
}

void hold_while_marker_exists() {
    while (hold_marker_present()) sleep(2);
}

}  // namespace

int apply_param_file(char **stripe_args, int32_t stripe) {
    if (stripe_args == nullptr || stripe < 0 || stripe_args[stripe] == nullptr) return 0;
    const char *found = std::strstr(stripe_args[stripe], kFileOption);
    if (found == nullptr) return 0;

    // Blanks do not end the path: "-file " has to be the last option.
    const char *path = found + std::strlen(kFileOption);
    sq::trace("readSybParamFile", "Parameter file name [%s]", path);

    File file(std::fopen(path, "re"));
    int open_errno = errno;
    hold_while_marker_exists();
    if (file.get() == nullptr) {
        sq::trace("readSybParamFile", "Unable to open parameter file [%s]. Error code [%d]", path, open_errno);
        return 1;
    }

    char line[kLineBuffer];
    if (std::fgets(line, sizeof line, file.get()) == nullptr) {
        sq::trace("readSybParamFile", "Unable to read parameter file [%s].Error code %d", path,
              std::ferror(file.get()));
        return 1;
    }
    line[std::strcspn(line, "\n")] = '\0';

    std::size_t len = std::strlen(line);
    char *copy = static_cast<char *>(mem_calloc(len + 1, 1));
    if (copy == nullptr) {
        sq::trace("readSybParamFile", "Unable to allocate %zu bytes for parameter file [%s]", len + 1, path);
        return 1;
    }
    std::memcpy(copy, line, len);
    // The host's own string is left alone; the copy lives for the process.
    stripe_args[stripe] = copy;
    return 0;
}

}  // namespace sq

extern "C" SQ_EXPORT int readSybParamFile(char **stripe_args, int32_t stripe) {
    return sq::apply_param_file(stripe_args, stripe);
}
