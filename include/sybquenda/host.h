/* Records the Backup Server hands to the plug-in, and the stripe handle we hand
 * back. Layouts are the host's binary interface (x86-64, little-endian): every
 * size and offset is pinned by a static assertion below. */
#ifndef SYBQUENDA_HOST_H
#define SYBQUENDA_HOST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(SYBQUENDA_BUILDING)
#define SQ_EXPORT __attribute__((visibility("default")))
#else
#define SQ_EXPORT
#endif

#define SYB_NAME_LEN 30
#define SYB_MSGTEXT_LEN 1024

/* The host's description of one dump or load (208 bytes). */
struct Syb_info {
    int64_t stripe_count;     /* bounds stripe_args and stripe_values */
    int64_t dump_type;        /* non-zero: database dump, zero: transaction log */
    int64_t dump_options;
    char server_name[SYB_NAME_LEN];
    char backup_server_name[SYB_NAME_LEN];
    char database_name[SYB_NAME_LEN];
    char fourth_name[SYB_NAME_LEN];
    char fifth_name[SYB_NAME_LEN];
    char alignment[2];
    int64_t dump_days;        /* Sybase day count, days since 1 Jan 1900 */
    int64_t dump_time;        /* 1/300 s since midnight, low 25 bits */
    char **stripe_args;       /* stripe_count argument strings; array and entries may be null */
    uint32_t *stripe_values;  /* stripe_count sizes in KiB; may be null */
};

/* The host's message record (1032 bytes). */
struct Error {
    int64_t msglen;                 /* length of msgtext without its NUL */
    char msgtext[SYB_MSGTEXT_LEN];
};

/* Filled by syb_queryapi (56 bytes). */
struct Appl_info {
    int64_t api_version;   /* 0x20001 */
    int64_t one;           /* 1 */
    char name[32];
    int32_t zero;          /* 0 */
    int32_t size;          /* 0x100000 */
};

/* The opaque handle syb_open returns on the network path (8 bytes). */
struct syb_stripe_handle {
    uint32_t handle;  /* the data mover's handle for the stripe */
    int32_t fd;       /* socket of the stripe's connection */
};

/* I/O properties copied by syb_defineapi (8 bytes). */
struct syb_props {
    uint32_t min_io;
    uint32_t max_io;
};

typedef struct Syb_info syb_info_t;
typedef struct Error syb_error_t;
typedef struct Appl_info appl_info_t;

/* Zero-filled data objects the host expects to find by name. */
SQ_EXPORT extern struct Syb_info Syb_info;
SQ_EXPORT extern struct Error Error;
SQ_EXPORT extern struct Appl_info Appl_info;

#ifdef __cplusplus
}  /* extern "C" */

static_assert(sizeof(struct Syb_info) == 208);
static_assert(offsetof(struct Syb_info, stripe_count) == 0);
static_assert(offsetof(struct Syb_info, dump_type) == 8);
static_assert(offsetof(struct Syb_info, dump_options) == 16);
static_assert(offsetof(struct Syb_info, server_name) == 24);
static_assert(offsetof(struct Syb_info, backup_server_name) == 54);
static_assert(offsetof(struct Syb_info, database_name) == 84);
static_assert(offsetof(struct Syb_info, fourth_name) == 114);
static_assert(offsetof(struct Syb_info, fifth_name) == 144);
static_assert(offsetof(struct Syb_info, dump_days) == 176);
static_assert(offsetof(struct Syb_info, dump_time) == 184);
static_assert(offsetof(struct Syb_info, stripe_args) == 192);
static_assert(offsetof(struct Syb_info, stripe_values) == 200);
static_assert(sizeof(struct Error) == 1032);
static_assert(offsetof(struct Error, msgtext) == 8);
static_assert(sizeof(struct Appl_info) == 56);
static_assert(offsetof(struct Appl_info, one) == 8);
static_assert(offsetof(struct Appl_info, name) == 16);
static_assert(offsetof(struct Appl_info, zero) == 48);
static_assert(offsetof(struct Appl_info, size) == 52);
static_assert(sizeof(struct syb_stripe_handle) == 8);
static_assert(offsetof(struct syb_stripe_handle, fd) == 4);
static_assert(sizeof(struct syb_props) == 8);
#endif

#endif
