/*
 * Reads and writes a stripe manifest as key=value lines. escape_value and unescape_value turn a
 * value into a single line and back, and parse_decimal reads the unsigned numbers stored in it.
 * Manifest keeps the fields in writing order, with a map from key to position for lookups. A
 * writer calls put in order and then text; a reader calls parse, which rejects unknown or repeated
 * keys, malformed escapes and unknown formats, and then uses find, get or number.
 */
#include "manifest.h"

#include <cstdio>
#include <set>

namespace qm {
namespace {

// Every key a manifest may hold, besides stripe_arg.<i> and stripe_value.<i>.
const std::set<std::string, std::less<>> &known_keys() {
    // The transparent comparator std::less<> lets known() look up a string_view without building a
    // std::string.
    static const std::set<std::string, std::less<>> keys = {
        "format",       "state",       "complete",     "server",    "backup_server", "database",
        "fourth_name",  "fifth_name",  "stripe",       "stripe_count", "mode",        "dump_type",
        "dump_options", "dump_days",   "dump_time",    "dump_moment_utc", "min_io",   "max_io",
        "open_message", "peer",        "opened",       "bytes",     "writes",        "closed",
        "closed_unix",  "seconds",     "close_mode",   "reason",    "data",          "chunk_size",
        "chunks",       "sha256",      "checksum"};
    return keys;
}

bool indexed_key(std::string_view key, std::string_view prefix) {
    // "stripe_arg.3" is accepted; "stripe_arg.", "stripe_arg.03" and "stripe_arg.x" are not, since
    // the suffix must be a canonical decimal.
    if (key.substr(0, prefix.size()) != prefix) return false;
    return parse_decimal(key.substr(prefix.size())).has_value();
}

bool known(std::string_view key) {
    return known_keys().count(key) > 0 || indexed_key(key, "stripe_arg.") || indexed_key(key, "stripe_value.");
}

// Only upper case is accepted, matching the %02X that escape_value writes.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    // Twenty digits is the length of UINT64_MAX. A leading zero is allowed only in "0" itself, so
    // each number has one spelling.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checks v * 10 + d <= UINT64_MAX without overflowing. For "18446744073709551616" the last
        // step has v = 1844674407370955161 and d = 6, which is above (UINT64_MAX - 6) / 10 =
        // 1844674407370955160, so it is refused; a final 5 gives exactly UINT64_MAX.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string escape_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool unescape_value(std::string_view text, std::string &value) {
    value.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash as the last character has nothing to escape and fails the value.
        if (i + 1 >= text.size()) return false;
        char e = text[++i];
        if (e == '\\') {
            value += '\\';
        } else if (e == 'n') {
            value += '\n';
        } else if (e == 'x' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            value += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

void Manifest::put(const std::string &key, const std::string &value) {
    // The index records the new field's position before it is appended. On a repeated key it would
    // follow the later entry while fields_ keeps both; parse avoids this by refusing duplicates
    // first.
    index_[key] = fields_.size();
    fields_.emplace_back(key, value);
}

std::string Manifest::text() const {
    std::string out;
    for (const auto &[key, value] : fields_) out += key + "=" + escape_value(value) + "\n";
    return out;
}

bool Manifest::parse(std::string_view text, std::string &why) {
    fields_.clear();
    index_.clear();
    // The trailing-newline check also guarantees that every find('\n') below succeeds, so nl is
    // never npos.
    if (text.empty() || text.back() != '\n') {
        why = "the manifest does not end with a whole line";
        return false;
    }
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            why = "line " + std::to_string(line_no) + " is not key=value";
            return false;
        }
        std::string key(line.substr(0, eq));
        if (!known(key)) {
            why = "line " + std::to_string(line_no) + " has an unknown key";
            return false;
        }
        if (index_.count(key) > 0) {
            why = "key " + key + " is given twice";
            return false;
        }
        std::string value;
        if (!unescape_value(line.substr(eq + 1), value)) {
            why = "key " + key + " has a malformed value";
            return false;
        }
        put(key, value);
    }
    // The format field is checked only after all lines are read, so it is found wherever it
    // stands.
    const std::string *format = find("format");
    if (format == nullptr || (*format != kManifestFormat1 && *format != kManifestFormat2)) {
        why = "not a manifest format this program knows";
        return false;
    }
    return true;
}

const std::string *Manifest::find(const std::string &key) const {
    auto it = index_.find(key);
    // The pointer refers into fields_ and stays valid until the next put or parse changes the
    // vector.
    return it == index_.end() ? nullptr : &fields_[it->second].second;
}

std::string Manifest::get(const std::string &key) const {
    const std::string *v = find(key);
    return v != nullptr ? *v : std::string();
}

std::optional<std::uint64_t> Manifest::number(const std::string &key) const {
    const std::string *v = find(key);
    // Absent keys and non-canonical numbers both give nothing.
    return v != nullptr ? parse_decimal(*v) : std::nullopt;
}

}  // namespace qm
