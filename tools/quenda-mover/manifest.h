// A stripe's manifest: `key=value` lines, one per field, values escaped so
// that no value can hold a newline and forge another key.
//
// A manifest is read whole, whatever the length of its lines, and read
// strictly: a line without '=', a key this program does not write, a key
// given twice or a file that does not end with a newline makes it invalid,
// and an invalid manifest never counts as complete.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// The first line of every manifest. Format 1 manifests (written before
// checksums were kept) are still read; see docs/quenda-mover.md.
inline constexpr const char *kManifestFormat1 = "quenda-mover stripe manifest 1";
inline constexpr const char *kManifestFormat2 = "quenda-mover stripe manifest 2";

class Manifest {
public:
    // Appends a field (the writer's side; order is kept).
    void put(const std::string &key, const std::string &value);
    std::string text() const;

    // Parses `text`; false with `why` when it is not a valid manifest.
    bool parse(std::string_view text, std::string &why);

    const std::string *find(const std::string &key) const;
    std::string get(const std::string &key) const;  // "" when absent
    bool has(const std::string &key) const { return find(key) != nullptr; }
    // The field as an unsigned decimal number without sign, spaces or
    // leading zeros; nothing when absent or not such a number.
    std::optional<std::uint64_t> number(const std::string &key) const;
    const std::vector<std::pair<std::string, std::string>> &fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
    std::map<std::string, std::size_t> index_;
};

std::string escape_value(std::string_view value);
// False when `text` holds an escape this program never writes.
bool unescape_value(std::string_view text, std::string &value);
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace qm
