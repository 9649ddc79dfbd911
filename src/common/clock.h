// The wall clock, behind a seam so tests can pin "now".
#pragma once

#include <ctime>

namespace sq {

std::time_t now();
// Test seam: a non-zero value is returned by now() instead of the clock.
void set_fixed_clock_for_testing(std::time_t t);

}  // namespace sq
