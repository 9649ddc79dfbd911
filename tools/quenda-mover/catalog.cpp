#include "catalog.h"

#include <ctime>
#include <tuple>

namespace qm {

std::string time_text(std::int64_t unix_seconds) {
    if (unix_seconds <= 0) return "unknown";
    time_t t = static_cast<time_t>(unix_seconds);
    tm local{};
    localtime_r(&t, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

bool choose_dump(const std::vector<DumpState> &dumps, const OpenRequest &req, const std::string &store,
                 DumpState &chosen, std::string &why) {
    const std::string label = label_of(req.server, req.database);
    if (dumps.empty()) {
        why = "no dump of " + label + " in the store (" + store + ")";
        return false;
    }
    for (const DumpState &d : dumps) {
        if (d.id.days != req.days || d.id.time != req.time) continue;
        // The load names this very dump: anything but this dump would be a
        // silent substitution.
        const std::string name = "dump " + moment_name(d.id.days, d.id.time) + " (" +
                                 moment_date(d.id.days, d.id.time) + ") of " + label;
        if (!d.complete) {
            why = name + " is not complete: " + d.problem + "; refused rather than serving another dump";
            return false;
        }
        if (d.stripe_count != req.stripe_count) {
            why = name + " has " + std::to_string(d.stripe_count) + " stripes, the load asks for " +
                  std::to_string(req.stripe_count) + "; refused rather than serving another dump";
            return false;
        }
        chosen = d;
        return true;
    }
    // Otherwise the latest: the one completed last (a dump stamped with a
    // far-future moment by a wrong clock must not win every load after it),
    // the moment breaking ties within a second.
    const DumpState *best = nullptr;
    auto key = [](const DumpState &d) { return std::make_tuple(d.completed_unix, d.id.days, d.id.time); };
    for (const DumpState &d : dumps) {
        if (!d.complete || d.stripe_count != req.stripe_count) continue;
        if (best == nullptr || key(d) > key(*best)) best = &d;
    }
    if (best == nullptr) {
        why = "no complete " + std::to_string(req.stripe_count) + "-stripe dump of " + label + " in the store (" +
              store + ")";
        return false;
    }
    chosen = *best;
    return true;
}

}  // namespace qm
