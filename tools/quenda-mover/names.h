// Names from the host as they appear on disk and in the log.
//
// On disk a data server or database name becomes one path component with a
// reversible encoding, so that two different names never share a directory
// and every directory name can be turned back into the name it stands for.
// In the log and on a terminal, a name is shown with its control and
// non-ASCII bytes escaped, so that it can neither forge a line nor drive the
// terminal.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Letters, digits, '_', '-' and '.' (except a leading '.') stay as they
// are; every other byte becomes %XX (upper-case hex). The empty name is "%",
// which no other name encodes to.
std::string encode_name(std::string_view name);
// The name `encoded` stands for; false when it is not an encoding that
// encode_name would produce (so each name has exactly one directory).
bool decode_name(std::string_view encoded, std::string &name);

// Bytes below 0x20, 0x7F and above are shown as \xNN, and a backslash as
// \\ when `escape_backslash` (so that the escaped form reads back as one
// name; the log, whose names come escaped already, keeps backslashes).
std::string printable(std::string_view text, bool escape_backslash = true);

}  // namespace qm
