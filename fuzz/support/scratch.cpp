/*
 * Creates one private scratch directory per process on first use, caches its path in g_dir, and
 * registers an exit hook that deletes the directory recursively. write_whole_file replaces a
 * file's content, aborting on any failure.
 */
#include "scratch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace sqfuzz {
namespace {

// Allocated on the heap and never freed, so it is still valid when the exit hook runs.
std::string *g_dir = nullptr;

void remove_scratch() {
    std::error_code ec;
    if (g_dir != nullptr) std::filesystem::remove_all(*g_dir, ec);
}

}  // namespace

const std::string &scratch_dir() {
    if (g_dir != nullptr) return *g_dir;
    const char *base = std::getenv("SQ_FUZZ_SCRATCH");
    // An empty value counts as unset, falling back to TMPDIR and then /tmp.
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::string tmpl = std::string(base) + "/sq-fuzz-XXXXXX";
    // mkdtemp rewrites the XXXXXX suffix in place, so tmpl then names the created directory.
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = new std::string(tmpl);
    std::atexit(remove_scratch);
    return *g_dir;
}

void write_whole_file(const std::string &path, const unsigned char *data, std::size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        // The loop handles partial writes, and a zero or failed write aborts.
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

}  // namespace sqfuzz
