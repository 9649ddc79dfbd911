// The handshake's response digest as the library uses it, and its private
// steps, visible to the library's own tests. The exported hvdb_md5_* names
// are thin wrappers over the sq:: functions.
#pragma once

#include <cstdint>

#include "sybquenda/protocol.h"

extern "C" {
__attribute__((visibility("hidden"))) void block_transform(hvdb_md5_ctx *ctx, const uint32_t words[16]);
__attribute__((visibility("hidden"))) void correctLittleEndian(uint32_t *words, int32_t count);
__attribute__((visibility("hidden"))) uint32_t rotlFixed(uint32_t x, uint32_t y);
}

namespace sq {

// The context lives in memory from the allocation hook: null when that fails.
[[nodiscard]] hvdb_md5_ctx *md5_init();
// Null contexts, null bytes and counts <= 0 are ignored.
void md5_update(hvdb_md5_ctx *ctx, const void *bytes, int32_t count);
void md5_pad(hvdb_md5_ctx *ctx);
void md5_get(const hvdb_md5_ctx *ctx, unsigned char out[16]);
void md5_destroy(hvdb_md5_ctx *ctx);
// The whole digest in one call: 0, or -1 when the context cannot be had.
// `bytes` and `out` may be the same memory.
[[nodiscard]] int md5_digest(const void *bytes, int32_t count, unsigned char out[16]);

}  // namespace sq
