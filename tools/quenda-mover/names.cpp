/*
 * Turns arbitrary names into single, reversible path components and back, and escapes text for
 * display. plain decides which bytes may stand as themselves, and encode_name percent-escapes the
 * rest with kHex. decode_name accepts only the exact form encode_name produces, so a directory
 * listing maps back to names one to one.
 */
#include "names.h"

namespace qm {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool plain(unsigned char c, bool first) {
    // A leading '.' is always escaped, so no encoded component is ".", ".." or a dot-file; ".x"
    // encodes to "%2Ex".
    if (c == '.') return !first;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not produced, so it is not accepted either
}

}  // namespace

std::string encode_name(std::string_view name) {
    // "%" alone never comes from a non-empty name, because each of its escapes carries two digits.
    if (name.empty()) return "%";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (plain(c, i == 0)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

bool decode_name(std::string_view encoded, std::string &name) {
    name.clear();
    if (encoded == "%") return true;
    if (encoded.empty()) return false;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        auto c = static_cast<unsigned char>(encoded[i]);
        if (c != '%') {
            if (!plain(c, i == 0)) return false;
            name += static_cast<char>(c);
            continue;
        }
        // Refuses a '%' without two characters after it, as in "ab%4".
        if (i + 2 >= encoded.size()) return false;
        int hi = hex_value(encoded[i + 1]);
        int lo = hex_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return false;
        auto byte = static_cast<unsigned char>(hi * 16 + lo);
        // "%41" is refused because 'A' is written plainly, while "%2E" at the start is accepted.
        if (plain(byte, i == 0)) return false;  // a byte that has a plain form must use it
        name += static_cast<char>(byte);
        i += 2;
    }
    return true;
}

std::string printable(std::string_view text, bool escape_backslash) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\\' && escape_backslash) {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace qm
