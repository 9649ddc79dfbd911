/*
 * Owns the process-wide transfer buffer as two exported globals, a pointer and its recorded size,
 * which other code reads frames into and builds requests in. ensure_transfer_buffer creates it
 * when absent, grow_transfer_buffer only ever enlarges it, and release_transfer_buffer frees it.
 */
#include "protocol/transfer_buffer.h"

#include "common/alloc.h"
#include "sybquenda/protocol.h"

extern "C" {
SQ_EXPORT constinit unsigned char *sybQuendaBuffer = nullptr;
SQ_EXPORT constinit uint32_t sybQuendaBufferSize = 0;
}

namespace sq {

bool ensure_transfer_buffer() {
    if (sybQuendaBuffer != nullptr) return true;
    auto *fresh = static_cast<unsigned char *>(mem_calloc(HVDB_INITIAL_BUFFER, 1));
    if (fresh == nullptr) return false;
    sybQuendaBuffer = fresh;
    sybQuendaBufferSize = HVDB_INITIAL_BUFFER;
    return true;
}

bool grow_transfer_buffer(std::uint32_t needed) {
    if (sybQuendaBuffer != nullptr && sybQuendaBufferSize >= needed) return true;
    auto *grown = static_cast<unsigned char *>(mem_realloc(sybQuendaBuffer, needed));
    // The globals change only after the allocation succeeds, so a failure leaves the old buffer
    // and its size as they were.
    if (grown == nullptr) return false;
    sybQuendaBuffer = grown;
    sybQuendaBufferSize = needed;
    return true;
}

void release_transfer_buffer() {
    mem_free(sybQuendaBuffer);
    sybQuendaBuffer = nullptr;
    sybQuendaBufferSize = 0;
}

}  // namespace sq
