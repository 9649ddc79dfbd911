// A private scratch directory for fuzz targets that need files: never the
// plug-in's fixed paths under /tmp or /etc. scripts/fuzz-smoke.sh points
// SQ_FUZZ_SCRATCH into the fuzz build tree; a run by hand falls back to a
// fresh directory under $TMPDIR (or /tmp). Removed when the fuzzer exits.
#pragma once

#include <string>

namespace sqfuzz {

// The directory, created on first use.
const std::string &scratch_dir();

// Replaces the content of `path` with the bytes given.
void write_whole_file(const std::string &path, const unsigned char *data, std::size_t size);

}  // namespace sqfuzz
