// What the dump open, write and close of one disk stripe share, besides the
// exported stream and paths.
#pragma once

#include <cstddef>

#include "sybquenda/disk.h"

namespace sq {

// Creates the directory unless it exists (a stripe that loses the race to
// create it counts as success). 0, or -1 with the record set.
[[nodiscard]] int create_directory(const char *path, syb_error_t *msg);

// Appends "/" and `component` to the path of `length` characters when the
// result fits in `limit` bytes; returns the new length, or 0 with the record
// naming `label` when it does not fit.
[[nodiscard]] std::size_t append_path(char *path, const char *component, std::size_t length, std::size_t limit,
                                      syb_error_t *msg, const char *label);

// True from the moment an open has created its temporary metadata file until
// the close has committed or removed the stripe's files. The close touches
// files only while this is set, so a second close, or the close of a restore
// run later in the same process, can never rename or remove the files of a
// stripe that was already committed.
bool &dump_files_pending();

}  // namespace sq
