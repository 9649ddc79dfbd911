/*
 * Checks a DBA's "NAME::options" device string and works out the default library directory from
 * the environment. Each function returns an empty string on success or a message saying what to
 * change.
 */
#include "device.h"

#include <cstdlib>

namespace sybhost {

namespace {

bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string parse_device(std::string_view text, Device &out) {
    const std::string shown = "--device \"" + std::string(text) + "\": ";
    // Only the first "::" splits the string, so the options may themselves hold "::".
    const size_t sep = text.find("::");
    if (sep == std::string_view::npos) return shown + "no \"::\" after the library name (write NAME::options)";
    const std::string_view name = text.substr(0, sep);
    if (name.empty()) return shown + "the library name before \"::\" is empty";
    if (name.size() > kMaxDeviceName) {
        return shown + "the library name is " + std::to_string(name.size()) + " characters; at most " +
               std::to_string(kMaxDeviceName);
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (!name_char(name[i])) {
            return shown + "the library name may hold only letters, digits and underscores ('" +
                   std::string(1, name[i]) + "' at position " + std::to_string(i + 1) + ")";
        }
    }
    out.name = std::string(name);
    // The options may be empty: "abc::" gives name "abc" and options "".
    out.options = std::string(text.substr(sep + 2));
    return "";
}

std::string default_lib_dir(std::string &dir) {
    const char *sybase = std::getenv("SYBASE");
    const char *ase = std::getenv("SYBASE_ASE");
    // An empty variable counts as missing, so a half-set environment never yields a path such as
    // "//lib".
    if (sybase == nullptr || *sybase == '\0' || ase == nullptr || *ase == '\0') {
        return "--device needs the library directory: give --lib-dir, or set SYBASE and SYBASE_ASE "
               "(the default is $SYBASE/$SYBASE_ASE/lib)";
    }
    // SYBASE=/s and SYBASE_ASE=a give "/s/a/lib".
    dir = std::string(sybase) + "/" + ase + "/lib";
    return "";
}

}  // namespace sybhost
