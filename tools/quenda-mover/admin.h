// The operator's commands on a store: list, verify and expire.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "store.h"

namespace qm {

// Which dumps a command looks at: all, one server's, one database's, one
// dump ("DAYS-TIME").
struct Selection {
    std::optional<std::string> server;
    std::optional<std::string> database;
    std::optional<std::string> dump;
};

struct ExpireOptions {
    std::optional<unsigned> keep_last;       // complete dumps kept per database (the newest always is)
    std::optional<double> older_than_days;   // only complete dumps completed longer ago than this go
    double incomplete_grace_s = 3600;        // incomplete dumps untouched this long are leftovers
    bool dry_run = false;
};

// Each returns the process's exit status: 0 success, 1 damage found (verify)
// or something could not be removed (expire), 2 a bad selection.
int run_list(Store &store, const Selection &sel, bool json, std::FILE *out);
int run_verify(Store &store, const Selection &sel, bool progress, std::FILE *out, std::FILE *err);
int run_expire(Store &store, const Selection &sel, const ExpireOptions &opt, std::FILE *out);

std::string json_string(const std::string &text);

}  // namespace qm
