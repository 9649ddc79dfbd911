// Private steps of the response digest, visible to the library's own tests.
#pragma once

#include <cstdint>

#include "sybquenda/protocol.h"

extern "C" {
__attribute__((visibility("hidden"))) void block_transform(hvdb_md5_ctx *ctx, const uint32_t words[16]);
__attribute__((visibility("hidden"))) void correctLittleEndian(uint32_t *words, int32_t count);
__attribute__((visibility("hidden"))) uint32_t rotlFixed(uint32_t x, uint32_t y);
}
