/* The data mover protocol: command record, frame codec, transport, handshake,
 * stream operations, response digest and challenge generator. */
#ifndef SYBQUENDA_PROTOCOL_H
#define SYBQUENDA_PROTOCOL_H

#include "sybquenda/host.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HVDB_CMD_BEGIN_SIG 234
#define HVDB_CMD_END_SIG 235
#define HVDB_MAX_FRAME 1052672u      /* 1 MiB + 4 KiB, whole frame */
#define HVDB_INITIAL_BUFFER 66560u   /* 65 KiB */
#define HVDB_BUFFER_HEADROOM 4096u
#define HVDB_CHALLENGE_LEN 16

enum hvdb_cmd_type {
    HVDB_CMD_NONE = 0,
    HVDB_CMD_HELLO = 1,
    HVDB_CMD_WELCOME = 2,
    HVDB_CMD_AUTH_CHALLENGE = 3,
    HVDB_CMD_AUTH_RESPONSE = 4,
    HVDB_CMD_AUTH_CONFIRM = 5,
    HVDB_CMD_KEEP_ALIVE = 100,
    HVDB_CMD_DB_MOVER_PORT_REQ = 101,
    HVDB_CMD_DB_MOVER_PORT_RESP = 102,
    HVDB_CMD_SYBASE_OPEN = 200,
    HVDB_CMD_SYBASE_OPEN_RESP = 201,
    HVDB_CMD_SYBASE_READ = 202,
    HVDB_CMD_SYBASE_READ_RESP = 203,
    HVDB_CMD_SYBASE_WRITE = 204,
    HVDB_CMD_SYBASE_WRITE_RESP = 205,
    HVDB_CMD_SYBASE_CLOSE = 206,
    HVDB_CMD_SYBASE_CLOSE_RESP = 207
};

struct hvdb_port_req {
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
    int64_t value4;
};

struct hvdb_port_resp {
    uint32_t port;
    char log_dir[1024];
};

struct syb_open_req {
    uint32_t stripe;
    int32_t mode;
    struct Syb_info info;   /* its stripe_args/stripe_values pointers are followed */
    struct syb_props props;
    struct Error err;
};

struct syb_read_req {
    uint64_t handle;
    uint32_t size;
    struct Error err;
};

struct syb_write_req {
    uint64_t handle;
    uint32_t size;
    const unsigned char *data;  /* the host's bytes, not owned */
    struct Error err;
};

struct syb_close_req {
    uint64_t handle;
    int32_t close_mode;
    struct Error err;
};

struct syb_open_resp {
    uint64_t retval;
    struct Error err;
};

struct syb_read_resp {
    uint32_t retval;
    uint32_t size;
    unsigned char *data;  /* points into the received frame */
    struct Error err;
};

struct syb_write_resp {
    uint32_t retval;
    struct Error err;
};

struct syb_close_resp {
    uint32_t retval;
    struct Error err;
};

/* One command in memory. type 0 means "no command" and reports failures. */
struct hvdb_cmd {
    int32_t type;
    uint32_t length;
    union {
        int32_t version;                       /* HELLO, WELCOME */
        unsigned char challenge[HVDB_CHALLENGE_LEN]; /* AUTH_CHALLENGE */
        unsigned char response[HVDB_CHALLENGE_LEN];  /* AUTH_RESPONSE */
        struct hvdb_port_req port_req;
        struct hvdb_port_resp port_resp;
        struct syb_open_req open_req;
        struct syb_read_req read_req;
        struct syb_write_req write_req;
        struct syb_close_req close_req;
        struct syb_open_resp open_resp;
        struct syb_read_resp read_resp;
        struct syb_write_resp write_resp;
        struct syb_close_resp close_resp;
    } body;
};

/* Primitive encodings; the cursor advances by the item's width. Integers
 * travel big-endian except the 64-bit item, which is native order. */
SQ_EXPORT void encode_uchar(unsigned char **cur, unsigned char v);
SQ_EXPORT void encode_uint16(unsigned char **cur, uint16_t v);
SQ_EXPORT void encode_int16(unsigned char **cur, int16_t v);
SQ_EXPORT void encode_uint32(unsigned char **cur, uint32_t v);
SQ_EXPORT void encode_int32(unsigned char **cur, int32_t v);
SQ_EXPORT void encode_int64(unsigned char **cur, int64_t v);
SQ_EXPORT void encode_raw(unsigned char **cur, const void *src, uint32_t n);
SQ_EXPORT void encode_string(unsigned char **cur, const char *s);
SQ_EXPORT unsigned char decode_uchar(unsigned char **cur);
SQ_EXPORT uint16_t decode_uint16(unsigned char **cur);
SQ_EXPORT int16_t decode_int16(unsigned char **cur);
SQ_EXPORT uint32_t decode_uint32(unsigned char **cur);
SQ_EXPORT int32_t decode_int32(unsigned char **cur);
SQ_EXPORT int64_t decode_int64(unsigned char **cur);
SQ_EXPORT unsigned char *decode_raw(unsigned char **cur, uint32_t n);
SQ_EXPORT char *decode_string(unsigned char **cur);

/* Frame codec. encode_cmd returns the frame length or -1. decode_cmd reads
 * one whole frame (its own length field bounds it) and returns type 0 on
 * any failure. */
SQ_EXPORT int32_t encode_cmd(unsigned char *buf, const struct hvdb_cmd *rec);
SQ_EXPORT struct hvdb_cmd decode_cmd(unsigned char *frame);

/* Stream command bodies (types 200..207). */
SQ_EXPORT int32_t sybase_encode_cmd(unsigned char **cur, unsigned char *frame, const struct hvdb_cmd *rec);
SQ_EXPORT void sybase_decode_cmd(unsigned char *body, struct hvdb_cmd *rec);
SQ_EXPORT int32_t database_encode_cmd(unsigned char **cur, unsigned char *frame, const struct hvdb_cmd *rec);
SQ_EXPORT void database_decode_cmd(unsigned char *body, struct hvdb_cmd *rec);

/* Transport and the shared transfer buffer. */
SQ_EXPORT extern unsigned char *sybQuendaBuffer;
SQ_EXPORT extern uint32_t sybQuendaBufferSize;
SQ_EXPORT int hvdb_write_all(int fd, const void *buf, int32_t count);
SQ_EXPORT int hvdb_read_all(int fd, void *buf, int32_t count, int64_t deadline);
SQ_EXPORT struct hvdb_cmd hvdb_recvCommand(int fd, int64_t deadline);

/* Connection and handshake. */
SQ_EXPORT extern const unsigned char secret[HVDB_CHALLENGE_LEN];
SQ_EXPORT int hvdb_connect(int64_t unused1, int32_t unused2, const char *host, int32_t port);
SQ_EXPORT int hvdb_dbmover_connect(const int32_t *port, const char *host);
SQ_EXPORT int hvdb_handshake(int fd, int64_t deadline);
/* 0, or -1 when the digest could not be computed (output untouched). */
SQ_EXPORT int hvdb_compute_response(const unsigned char challenge[HVDB_CHALLENGE_LEN],
                                    unsigned char out[HVDB_CHALLENGE_LEN]);
SQ_EXPORT int hvdb_getmoverport(int fd, int64_t deadline, const struct hvdb_port_req *req, uint32_t *port);

/* Stream operations: 0 on success, -1 on failure (response untouched). */
SQ_EXPORT int hvdb_syb_open(int fd, int64_t deadline, const struct syb_open_req *req, struct syb_open_resp *resp);
SQ_EXPORT int hvdb_syb_write(int fd, int64_t deadline, const struct syb_write_req *req, struct syb_write_resp *resp);
SQ_EXPORT int hvdb_syb_read(int fd, int64_t deadline, const struct syb_read_req *req, struct syb_read_resp *resp);
SQ_EXPORT int hvdb_syb_close(int fd, int64_t deadline, const struct syb_close_req *req, struct syb_close_resp *resp);

/* Response digest (a variant of MD5, see docs/protocol.md). */
typedef struct hvdb_md5_ctx {
    uint32_t state[4];
    uint64_t total;
    unsigned char block[64];
    int32_t fill;
} hvdb_md5_ctx;
SQ_EXPORT hvdb_md5_ctx *hvdb_md5_init(void);
SQ_EXPORT void hvdb_md5_update(hvdb_md5_ctx *ctx, const void *bytes, int32_t count);
SQ_EXPORT void hvdb_md5_pad(hvdb_md5_ctx *ctx);
SQ_EXPORT void hvdb_md5_get(const hvdb_md5_ctx *ctx, unsigned char out[16]);
SQ_EXPORT void hvdb_md5_destroy(hvdb_md5_ctx *ctx);
/* 0, or -1 when no context could be allocated (output untouched). */
SQ_EXPORT int hvdb_md5_compute(const void *bytes, int32_t count, unsigned char out[16]);

/* Challenge generator (MT19937 seeded through 69069). */
SQ_EXPORT extern uint64_t mt[624];
SQ_EXPORT extern int32_t mti;
SQ_EXPORT extern const uint32_t mag01[2];
SQ_EXPORT extern int32_t seeded;
SQ_EXPORT void hvdb_make_challenge(unsigned char out[HVDB_CHALLENGE_LEN]);

#ifdef __cplusplus
}
#endif

#endif
