// The parameter file named by "-file <path>", the last option of a stripe's
// argument string. Private to the library.
#pragma once

#include <cstdint>

namespace sq {

// Replaces stripe_args[stripe] with the file's first line (newline dropped),
// in a copy that lives for the process. 0 on success or when the stripe
// names no file; 1 when the file cannot be opened, read or copied (traced).
[[nodiscard]] int apply_param_file(char **stripe_args, int32_t stripe);

}  // namespace sq
