// The product registry as the rest of the library uses it: the root of one
// instance under /etc/HalvernRegistry/Quenda, and "key value" lines of a
// component's .properties file. Private to the library; setRegistryPath and
// getRegitryItemValue are the exported wrappers.
#pragma once

#include <cstddef>

namespace sq {

// Resolves the registry root once per process, from "-vm <instance>" in
// `args` (null: no argument string), else the first instance with a
// SybaseAgent, else Instance001. Later calls keep the root the first made.
void set_registry_root(const char *args);

// Looks `key` up in <root>/<component>/.properties and stores at most `max`
// characters of its value and a NUL (value holds max + 1 bytes). Returns the
// count stored; 0 means "not set", also for null or empty arguments.
[[nodiscard]] std::size_t registry_value(const char *component, const char *key, char *value, std::size_t max);

}  // namespace sq
