// What the dump open, write and close of one disk stripe share, besides the
// exported stream and paths.
#pragma once

#include "sybquenda/disk.h"

extern "C" int createDirectoryIfNotExist(const char *path, struct Error *msg);

namespace sq {

// True from the moment an open has created its temporary metadata file until
// the close has committed or removed the stripe's files. The close touches
// files only while this is set, so a second close, or the close of a restore
// run later in the same process, can never rename or remove the files of a
// stripe that was already committed.
bool &dump_files_pending();

}  // namespace sq
