// The stripe argument string and the parameter file are written by a DBA,
// or by anyone who can edit the dump command or the file. The option readers
// get the input as an argument string; the parameter file gets it as the
// file's content, and its first line is then read as options in turn.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "scratch.h"
#include "sybquenda/api.h"

namespace {

constexpr size_t kTextField = 4096;

// Runs the five readers the way syb_open does, each text reader into a
// buffer of exactly the documented size so that a write past it is caught.
void read_options(const char *args) {
    std::unique_ptr<char[]> host(new char[kTextField]);
    std::unique_ptr<char[]> addr(new char[kTextField]);
    host[0] = addr[0] = 'u';
    if (get_hostname(args, host.get()) == 0 && std::strlen(host.get()) >= kTextField) __builtin_trap();
    if (get_ipaddr(args, addr.get()) == 0 && std::strlen(addr.get()) >= kTextField) __builtin_trap();
    int64_t sum = int64_t{get_port(args)} ^ int64_t{get_apptype(args)} ^ get_jobid(args);
    __asm__ volatile("" : : "r"(sum));
}

void parameter_file(const uint8_t *data, size_t size) {
    static const std::string path = sqfuzz::scratch_dir() + "/stripe.params";
    sqfuzz::write_whole_file(path, data, size);
    std::string args = "-hn ignored -file " + path;
    char *entries[2] = {args.data(), nullptr};
    int rc = readSybParamFile(entries, 0);
    if (rc != 0) {
        if (entries[0] != args.data()) __builtin_trap();  // a failure changes nothing
        return;
    }
    if (entries[0] == args.data()) __builtin_trap();
    size_t len = std::strlen(entries[0]);
    if (len > 2047 || std::memchr(entries[0], '\n', len) != nullptr) __builtin_trap();
    read_options(entries[0]);
    std::free(entries[0]);  // the plug-in hands the line to the host's array for good
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly sized, so that reading past the argument string's NUL is caught.
    std::unique_ptr<char[]> args(new char[size + 1]);
    std::memcpy(args.get(), data, size);
    args[size] = '\0';
    read_options(args.get());
    parameter_file(data, size);
    return 0;
}
