/*
 * now() gives the pinned time when non-zero, else the system clock.
 */
#include "common/clock.h"

namespace sq {
namespace {
constinit std::time_t g_fixed = 0;
}

std::time_t now() { return g_fixed != 0 ? g_fixed : std::time(nullptr); }
void set_fixed_clock_for_testing(std::time_t t) { g_fixed = t; }

}  // namespace sq
