// Opening a dump stripe on local disk: find the dump directory in the
// registry, create <dir>/<server>/<database>, write the temporary metadata
// file and open the dump file whose stream becomes the host's handle.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/clock.h"
#include "common/file_io.h"
#include "common/message.h"
#include "disk/disk.h"
#include "disk/dump_state.h"
#include "log/trace.h"
#include "registry/registry.h"
#include "sybquenda/registry.h"

extern "C" {
SQ_EXPORT constinit FILE *fp = nullptr;
SQ_EXPORT constinit char dumpFile[SYB_PATH_MAX] = {};
SQ_EXPORT constinit char metadataFile[SYB_PATH_MAX] = {};
SQ_EXPORT constinit char tempFile[SYB_PATH_MAX] = {};
}

namespace sq {

bool &dump_files_pending() {
    static constinit bool pending = false;
    return pending;
}

namespace {

constexpr std::size_t kRegistryValueMax = SYB_DIR_MAX - 1;
constexpr std::size_t kKeySize = 108;

// One of the host's 30-byte name fields, which need not hold a NUL.
struct HostName {
    char text[SYB_NAME_LEN + 1];
    explicit HostName(const char (&field)[SYB_NAME_LEN]) {
        std::size_t n = strnlen(field, SYB_NAME_LEN);
        std::memcpy(text, field, n);
        text[n] = '\0';
    }
};

// The names become directory names: they must stay one level below their
// parent, so "", ".", ".." and anything with a slash are refused.
bool usable_as_directory(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool check_name(const HostName &name, const char *label, struct Error *msg) {
    if (usable_as_directory(name.text)) return true;
    sq::disk_trace("syb_open_dumpFile", "Invalid %s [%s]: it must not be empty, \".\", \"..\" or contain a slash", label,
           name.text);
    set_message(msg, "Invalid %s [%s] for the dump directory: it must not be empty, \".\", \"..\" or contain a slash",
                label, name.text);
    return false;
}

// Reads the dump directory into `dir` (SYB_DIR_MAX bytes); returns its length, 0 if unset.
std::size_t read_dump_directory(const HostName &server, char *dir) {
    char key[kKeySize];
    std::snprintf(key, sizeof key, "%s_sDiskDumpDir", server.text);
    sq::disk_trace("syb_open_dumpFile", "Entering... filename=%s \n", key);
    std::size_t len = registry_value("SybaseAgent", key, dir, kRegistryValueMax);
    if (len == 0) len = registry_value("SybaseAgent", "sDiskDumpDir", dir, kRegistryValueMax);
    return len;
}

// Creates or truncates a file of the dump like fopen(path, "w") (mode 0666
// less the umask), but refuses a symlink in its place: the database
// directory is group-writable, and a planted link would have the Backup
// Server truncate whatever it points at. Not inherited by programs the
// host starts.
int create_dump_file(const char *path) {
    return file_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// The dump file's stream, unbuffered: the host hands over whole blocks, and
// stdio's 4 KiB buffer would only cut each into two writes (the buffer's
// free room, then the rest). Unbuffered, every block is one write and a
// write error shows at the block that met it, never later.
std::FILE *create_dump_stream(const char *path) {
    int fd = create_dump_file(path);
    if (fd < 0) return nullptr;
    std::FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        int err = errno;
        file_close(fd, path);
        errno = err;
        return nullptr;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

bool write_metadata(const HostName &database, const struct Syb_info *info, int32_t stripe, time_t stamp,
                    const char *kind) {
    bool in_range = stripe >= 0 && stripe < info->stripe_count;
    uint32_t size = info->stripe_values != nullptr && in_range ? info->stripe_values[stripe] : 0;
    // Room for the longest dump file path and every other field.
    char text[SYB_PATH_MAX + 512];
    int n = std::snprintf(text, sizeof text,
                          "[%s]\ncreationTime=%lu\ndbName=%s\nTotalStripes=%ld\nCurrentStripe=%d\nDumpFileName=%s\n"
                          "size=%uK\nSybaseTimeStamp=%lu\nDtdays=%ld\nDttime=%ld",
                          kind, static_cast<unsigned long>(sq::now()), database.text,
                          static_cast<long>(info->stripe_count), stripe, dumpFile, size,
                          static_cast<unsigned long>(stamp), static_cast<long>(info->dump_days),
                          static_cast<long>(info->dump_time));
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) {
        errno = ENAMETOOLONG;
        return false;
    }
    int fd = create_dump_file(tempFile);
    if (fd < 0) return false;
    // A metadata file that did not reach the disk whole (a full file system)
    // must not be committed later: the open fails and leaves no such file.
    bool ok = file_write(fd, text, static_cast<std::size_t>(n), tempFile);
    int err = errno;
    if (file_close(fd, tempFile) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        file_unlink(tempFile);
        errno = err;
    }
    return ok;
}

}  // namespace

std::FILE *open_dump(const syb_info_t &info, int32_t stripe, syb_error_t *msg) {
    HostName server(info.server_name);
    HostName database(info.database_name);
    if (!check_name(server, "Sybase DataServer name", msg) || !check_name(database, "Sybase Database Name", msg))
        return nullptr;

    char dir[SYB_DIR_MAX];
    std::size_t len = read_dump_directory(server, dir);
    if (len == 0) {
        int err = errno;
        sq::disk_trace("syb_open_dumpFile",
               "Unable to read the registry sDiskDumpDir from path [%s/SybaseAgent/.properties] erron=[%d]",
               hvRegistryPath, err);
        set_message(msg,
                    "Registry key sDiskDumpDir not set under %s/SybaseAgent/.properties or unable to read the "
                    "registry errno=[%d]",
                    hvRegistryPath, err);
        return nullptr;
    }
    if (access(dir, F_OK) != 0) {
        int err = errno;
        sq::disk_trace("syb_open_dumpFile", "Unable to access Sybase destination directory for dump [%s] errno=[%d]", dir, err);
        set_message(msg, "Unable to access Sybase destination directory for dump [%s] errno = [%d]", dir, err);
        return nullptr;
    }

    len = append_path(dir, server.text, len, SYB_DIR_MAX, msg, "Sybase DataServer");
    if (len == 0 || create_directory(dir, msg) != 0) {
        sq::disk_trace("syb_open_dumpFile", "Error opening Instance directory [%s] error [%s] ", dir,
               msg != nullptr ? msg->msgtext : "");
        return nullptr;
    }
    len = append_path(dir, database.text, len, SYB_DIR_MAX, msg, "Sybase Database Name");
    if (len == 0 || create_directory(dir, msg) != 0) {
        sq::disk_trace("syb_open_dumpFile", "Error opening database directory [%s] ", dir);
        return nullptr;
    }

    bool full_dump = info.dump_type != 0;
    const char *file_kind = full_dump ? "DB" : "XACT";
    const char *set_kind = full_dump ? "DB" : "LOG";
    // The same pair is converted for each name so each conversion is traced.
    std::snprintf(dumpFile, sizeof dumpFile, "%s/%s-%ld.%s.%lu.%02d", dir, database.text,
                  static_cast<long>(info.stripe_count), file_kind,
                  static_cast<unsigned long>(dump_timestamp(&info.dump_days)), stripe);
    char set_name[kKeySize];
    std::snprintf(set_name, sizeof set_name, "%lu_s%d-%ld_%s",
                  static_cast<unsigned long>(dump_timestamp(&info.dump_days)), stripe,
                  static_cast<long>(info.stripe_count), set_kind);
    len = append_path(dir, set_name, len, SYB_DIR_MAX, msg, "Sybase Database Name");
    if (len == 0) return nullptr;
    std::snprintf(metadataFile, sizeof metadataFile, "%s.metadata", dir);
    std::snprintf(tempFile, sizeof tempFile, "%s.tmp", dir);

    if (!write_metadata(database, &info, stripe, dump_timestamp(&info.dump_days), set_kind)) {
        int err = errno;
        sq::disk_trace("syb_open_dumpFile", "Error opening tempFile [%s] errno = [%d]", tempFile, err);
        set_message(msg, "Error opening metadatafile [%s] errno =[%d]", tempFile, err);
        return nullptr;
    }
    dump_files_pending() = true;

    fp = create_dump_stream(dumpFile);
    if (fp == nullptr) {
        int err = errno;
        sq::disk_trace("syb_open_dumpFile", "Error opening dumpFile [%s] errno = [%d]", dumpFile, err);
        set_message(msg, "Error opening dumpFile [%s] errno =[%d]", dumpFile, err);
        // The host does not close a stripe whose open failed, so nothing
        // else would ever remove the temporary metadata file.
        file_unlink(tempFile);
        return nullptr;
    }
    return fp;
}

}  // namespace sq

extern "C" FILE *syb_open_dumpFile(struct Syb_info *info, int32_t stripe, struct Error *msg) {
    if (info == nullptr) {
        sq::set_message(msg, "syb_open_dumpFile: no dump description given");
        return nullptr;
    }
    return sq::open_dump(*info, stripe, msg);
}
