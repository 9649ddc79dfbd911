// Stand-in: replaced by the transport, handshake and stream operations.
#include "sybquenda/protocol.h"

extern "C" {
// Constant-initialized to null with a size of zero, so code that runs before main sees these
// values; nothing in this file allocates the buffer.
SQ_EXPORT constinit unsigned char *sybQuendaBuffer = nullptr;
SQ_EXPORT constinit uint32_t sybQuendaBufferSize = 0;
// Every connect, handshake and open, write, read or close call below returns -1 without reading
// its arguments.
int hvdb_connect(int64_t, int32_t, const char *, int32_t) { return -1; }
int hvdb_dbmover_connect(const int32_t *, const char *) { return -1; }
int hvdb_handshake(int, int64_t) { return -1; }
int hvdb_syb_open(int, int64_t, const struct syb_open_req *, struct syb_open_resp *) { return -1; }
int hvdb_syb_write(int, int64_t, const struct syb_write_req *, struct syb_write_resp *) { return -1; }
int hvdb_syb_read(int, int64_t, const struct syb_read_req *, struct syb_read_resp *) { return -1; }
int hvdb_syb_close(int, int64_t, const struct syb_close_req *, struct syb_close_resp *) { return -1; }
}
