// Private steps of the challenge generator, visible to the library's own tests.
#pragma once

#include <cstdint>

extern "C" {
__attribute__((visibility("hidden"))) void sgenrand(uint32_t seed);
__attribute__((visibility("hidden"))) uint32_t genrand(void);
}
