// The device string as a DBA writes it in a dump or load command,
// "NAME::options": the Backup Server loads libNAME.so from its library
// directory and hands the options to the stripe as its argument string.
#pragma once

#include <string>
#include <string_view>

namespace sybhost {

constexpr size_t kMaxDeviceName = 30;
constexpr size_t kMaxDeviceString = 255;

struct Device {
    std::string name;     // NAME: the library is libNAME.so
    std::string options;  // everything after the first "::"
};

// Splits `text` and checks the name: 1 to 30 letters, digits or
// underscores, then "::". Returns "" or what is wrong, in words a DBA can act
// on.
std::string parse_device(std::string_view text, Device &out);

// The library directory when --lib-dir is not given: $SYBASE/$SYBASE_ASE/lib.
// Returns "" and sets `dir`, or says which variable is missing.
std::string default_lib_dir(std::string &dir);

}  // namespace sybhost
