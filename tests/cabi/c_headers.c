/* Every public header included by a C11 translation unit, as a C host or
 * tool would include it. The host records are the Backup Server's binary
 * interface (x86-64): their sizes and field offsets are checked here at
 * compile time, from C, where the host's own compiler sees them. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "sybquenda/api.h"
#include "sybquenda/disk.h"
#include "sybquenda/host.h"
#include "sybquenda/log.h"
#include "sybquenda/net.h"
#include "sybquenda/protocol.h"
#include "sybquenda/registry.h"

_Static_assert(sizeof(struct Syb_info) == 208, "Syb_info size");
_Static_assert(offsetof(struct Syb_info, stripe_count) == 0, "stripe_count");
_Static_assert(offsetof(struct Syb_info, dump_type) == 8, "dump_type");
_Static_assert(offsetof(struct Syb_info, dump_options) == 16, "dump_options");
_Static_assert(offsetof(struct Syb_info, server_name) == 24, "server_name");
_Static_assert(offsetof(struct Syb_info, backup_server_name) == 54, "backup_server_name");
_Static_assert(offsetof(struct Syb_info, database_name) == 84, "database_name");
_Static_assert(offsetof(struct Syb_info, fourth_name) == 114, "fourth_name");
_Static_assert(offsetof(struct Syb_info, fifth_name) == 144, "fifth_name");
_Static_assert(offsetof(struct Syb_info, alignment) == 174, "alignment");
_Static_assert(offsetof(struct Syb_info, dump_days) == 176, "dump_days");
_Static_assert(offsetof(struct Syb_info, dump_time) == 184, "dump_time");
_Static_assert(offsetof(struct Syb_info, stripe_args) == 192, "stripe_args");
_Static_assert(offsetof(struct Syb_info, stripe_values) == 200, "stripe_values");
_Static_assert(sizeof(((struct Syb_info *)0)->server_name) == 30, "name fields are 30 bytes");

_Static_assert(sizeof(struct Error) == 1032, "Error size");
_Static_assert(offsetof(struct Error, msglen) == 0, "msglen");
_Static_assert(sizeof(((struct Error *)0)->msglen) == 8, "msglen is 64-bit");
_Static_assert(offsetof(struct Error, msgtext) == 8, "msgtext");
_Static_assert(sizeof(((struct Error *)0)->msgtext) == 1024, "msgtext is 1024 bytes");

_Static_assert(sizeof(struct Appl_info) == 56, "Appl_info size");
_Static_assert(offsetof(struct Appl_info, api_version) == 0, "api_version");
_Static_assert(offsetof(struct Appl_info, one) == 8, "one");
_Static_assert(offsetof(struct Appl_info, name) == 16, "name");
_Static_assert(offsetof(struct Appl_info, zero) == 48, "zero");
_Static_assert(offsetof(struct Appl_info, size) == 52, "size");

_Static_assert(sizeof(struct syb_stripe_handle) == 8, "stripe handle size");
_Static_assert(offsetof(struct syb_stripe_handle, handle) == 0, "handle");
_Static_assert(offsetof(struct syb_stripe_handle, fd) == 4, "fd");

_Static_assert(sizeof(struct syb_props) == 8, "props size");
_Static_assert(offsetof(struct syb_props, min_io) == 0, "min_io");
_Static_assert(offsetof(struct syb_props, max_io) == 4, "max_io");

/* A C caller fills the host's records through the library: the first entry
 * point the host calls, with a record full of noise that it must overwrite
 * field by field at the offsets above. */
int main(void) {
    struct Appl_info info;
    memset(&info, 0xA5, sizeof info);
    syb_queryapi(&info);
    int bad = 0;
    if (info.api_version != 0x20001) bad |= 1;
    if (info.one != 1) bad |= 2;
    if (info.zero != 0) bad |= 4;
    if (info.size != 0x100000) bad |= 8;
    if (memchr(info.name, '\0', sizeof info.name) == NULL) bad |= 16;
    if (bad != 0) {
        fprintf(stderr, "syb_queryapi from C: wrong fields (mask %d): version %lld one %lld zero %d size %d\n", bad,
                (long long)info.api_version, (long long)info.one, info.zero, info.size);
        return 1;
    }
    printf("host records pinned at compile time; syb_queryapi from C filled name \"%s\"\n", info.name);
    return 0;
}
