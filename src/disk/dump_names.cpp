// Path building and directory creation for the dump tree.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/file_io.h"
#include "common/message.h"
#include "disk/dump_state.h"
#include "log/trace.h"

namespace sq {

std::size_t append_path(char *path, const char *component, std::size_t length, std::size_t limit,
                        syb_error_t *msg, const char *label) {
    std::size_t add = std::strlen(component);
    if (length + 1 + add < limit) {
        path[length] = '/';
        std::memcpy(path + length + 1, component, add + 1);
        return length + 1 + add;
    }
    set_message(msg,
                    "Path exceeds the [%zu] while appending [%s]  to Sybase destination directory for dump, "
                    "currentLength = [%zu]",
                    limit, label, length);
    return 0;
}

int create_directory(const char *path, syb_error_t *msg) {
    if (access(path, F_OK) == 0) return 0;
    // Stripes of one dump run in separate processes and race to create the
    // same directories; losing that race is success.
    if (file_mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
    int err = errno;
    disk_trace("createDirectoryIfNotExist", "Unable to create directory [%s] errno [%d]", path, err);
    set_message(msg, "Unable to create directory [%s] errno [%d]", path, err);
    return -1;
}

}  // namespace sq

extern "C" size_t appendFileInfo(char *path, const char *component, size_t length, size_t limit,
                                 struct Error *msg, const char *label) {
    return sq::append_path(path, component, length, limit, msg, label);
}
