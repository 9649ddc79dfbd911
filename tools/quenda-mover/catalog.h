// Which stored dump a load gets.
#pragma once

#include <string>
#include <vector>

#include "store.h"

namespace qm {

// The dump whose moment the load names, if the store has one: it must be
// complete and have the load's stripe count, or the load is refused (never
// served another dump instead). When the store has no dump of that moment,
// the most recently completed complete dump with the load's stripe count.
// False with `why` when no dump qualifies.
bool choose_dump(const std::vector<DumpState> &dumps, const OpenRequest &req, const std::string &store,
                 DumpState &chosen, std::string &why);

// Human form of a completion time (local time), "unknown" for 0.
std::string time_text(std::int64_t unix_seconds);

}  // namespace qm
