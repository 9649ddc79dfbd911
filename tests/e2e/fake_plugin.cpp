// A stand-in plug-in for testing sybhost alone. It keeps each stripe in a file
// under the directory named by "-dir PATH" in the stripe's argument string:
// a dump writes <dir>/stripe-<k>.part and renames it to stripe-<k>.dat when
// closed with close_mode 0, removing it otherwise; a load reads
// <dir>/stripe-<k>.dat. Every call is appended to the file named by
// $SQ_FAKE_LOG (one line per call, with the caller's pid) so tests can check
// the calling order and the records the host passed.
//
// Faults, also from the argument string: "-fail-open", "-fail-write N" (the
// N-th write, 1-based), "-fail-read N", "-fail-close"; "-barrier" makes each
// open wait (at most 20 s) until every stripe of the job has opened, which
// only works when the host runs the stripes at the same time; "-quote" puts
// a quote, a tab and a control character into the open's message.
//
// Planted defects, for the host's checks: $SQ_FAKE_DEFECT = CALL:KIND or
// CALL:KIND:STRIPE makes the first such call (of that stripe) misbehave in
// one way a broken plug-in might, for example "open:msg-overrun" writes one
// byte past the message record. Each kind is listed where it is planted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

#include "sybquenda/host.h"

namespace {

struct Stripe {
    int64_t number = -1;
    bool dump = false;
    FILE *file = nullptr;
    char part[4096] = {};
    char done[4096] = {};
    int64_t fail_write = 0;
    int64_t fail_read = 0;
    bool fail_close = false;
    int64_t calls = 0;
    int64_t bytes = 0;
};

bool g_queried = false;
bool g_defined = false;
syb_props g_props{};
Stripe g_stripe;

void log_call(const char *fmt, ...) {
    const char *path = std::getenv("SQ_FAKE_LOG");
    if (path == nullptr) return;
    char line[6000];
    int n = std::snprintf(line, sizeof line, "pid=%d ", static_cast<int>(getpid()));
    va_list ap;
    va_start(ap, fmt);
    n += std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fmt, ap);
    va_end(ap);
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    // O_APPEND and one write per line: stripe processes never interleave.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
    close(fd);
}

void set_message(syb_error_t *msg, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(msg->msgtext, sizeof msg->msgtext, fmt, ap);
    va_end(ap);
    msg->msglen = n < 0 ? 0 : (n >= static_cast<int>(sizeof msg->msgtext) ? sizeof msg->msgtext - 1 : n);
}

// The value after an option ("-dir /x" gives "/x"), up to the next blank.
bool option(const char *args, const char *name, char *out, size_t size) {
    if (args == nullptr) return false;
    const char *at = std::strstr(args, name);
    if (at == nullptr) return false;
    at += std::strlen(name);
    while (*at == ' ') ++at;
    size_t n = 0;
    while (at[n] != '\0' && at[n] != ' ' && n + 1 < size) ++n;
    std::memcpy(out, at, n);
    out[n] = '\0';
    return true;
}

// Whether $SQ_FAKE_DEFECT asks `call` of `stripe` (-1: a set-up call) for
// `kind`. Each process plants a defect once.
bool planted(const char *call, const char *kind, int64_t stripe = -1) {
    static bool done = false;
    const char *want = std::getenv("SQ_FAKE_DEFECT");
    if (done || want == nullptr) return false;
    char spec[128];
    std::snprintf(spec, sizeof spec, "%s:%s", call, kind);
    const size_t n = std::strlen(spec);
    if (std::strncmp(want, spec, n) != 0) return false;
    if (want[n] == ':') {
        if (stripe < 0 || std::atoll(want + n + 1) != stripe) return false;
    } else if (want[n] != '\0') {
        return false;
    }
    done = true;
    return true;
}

// A record's bytes, for writing where a correct plug-in never would.
unsigned char *bytes_of(void *p) { return static_cast<unsigned char *>(p); }

// Defects of the message record, planted in open, read, write or close.
void plant_message_defects(const char *call, int64_t stripe, syb_error_t *msg) {
    if (planted(call, "msg-overrun", stripe)) {
        bytes_of(msg)[sizeof *msg] = 'x';  // one past its 1032 bytes
    } else if (planted(call, "msg-underrun", stripe)) {
        bytes_of(msg)[-1] = 'x';
    } else if (planted(call, "msglen-1024", stripe)) {
        std::memset(msg->msgtext, 'a', sizeof msg->msgtext - 1);
        msg->msgtext[sizeof msg->msgtext - 1] = '\0';
        msg->msglen = 1024;
    } else if (planted(call, "msglen-huge", stripe)) {
        std::snprintf(msg->msgtext, sizeof msg->msgtext, "from the wire");
        msg->msglen = 0xFFFFFFFF;
    } else if (planted(call, "msglen-negative", stripe)) {
        msg->msgtext[0] = '\0';
        msg->msglen = -1;
    } else if (planted(call, "unterminated", stripe)) {
        std::memset(msg->msgtext, 'X', sizeof msg->msgtext);  // no NUL anywhere
        msg->msglen = 5;
    } else if (planted(call, "msglen-long", stripe)) {
        set_message(msg, "fake: short text");
        msg->msglen = 40;  // a NUL at 16, 24 characters too soon
    } else if (planted(call, "early-nul", stripe)) {
        // A data mover's own record, passed on as it sent it: text shorter
        // than its length, a NUL right after the length. Not a defect on a
        // call that succeeds.
        std::memset(msg->msgtext, 0, sizeof msg->msgtext);
        std::memcpy(msg->msgtext, "mover says", 10);
        msg->msglen = 40;
    }
}

// Kept only to plant a defect after syb_open; a correct plug-in keeps no
// pointer into the host's records.
syb_info_t *g_info = nullptr;

int count_barrier_files(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return 0;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, "barrier-", 8) == 0) ++n;
    }
    closedir(d);
    return n;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void syb_queryapi(appl_info_t *info) {
    std::memset(info, 0, sizeof *info);
    info->api_version = 0x20001;
    info->one = 1;
    std::snprintf(info->name, sizeof info->name, "Fake test plug-in 1.0");
    info->size = 0x100000;
    if (planted("queryapi", "appl-overrun")) bytes_of(info)[sizeof *info] = 0;
    // Only when called again, as a stripe process does with the set-up calls
    // repeated: the parent's first call stays clean.
    if (g_queried && planted("queryapi", "again-appl-overrun")) bytes_of(info)[sizeof *info] = 0;
    if (planted("queryapi", "name-unterminated")) std::memset(info->name, 'N', sizeof info->name);
    g_queried = true;
    log_call("queryapi");
}

__attribute__((visibility("default"))) int syb_defineapi(int32_t, int32_t, void *, const void *props) {
    std::memcpy(&g_props, props, sizeof g_props);
    if (planted("defineapi", "props-write")) bytes_of(const_cast<void *>(props))[0] ^= 1;
    g_defined = true;
    log_call("defineapi min_io=%u max_io=%u", g_props.min_io, g_props.max_io);
    return 0;
}

__attribute__((visibility("default"))) void *syb_open(int64_t stripe, syb_info_t *info, int32_t mode,
                                                      syb_error_t *msg) {
    const char *args = info->stripe_args != nullptr ? info->stripe_args[stripe] : nullptr;
    log_call("open stripe=%ld mode=%d count=%ld type=%ld options=%ld server=%s backup=%s db=%s days=%ld time=%ld "
             "value=%s%u queried=%d defined=%d args=[%s]",
             static_cast<long>(stripe), mode, static_cast<long>(info->stripe_count), static_cast<long>(info->dump_type),
             static_cast<long>(info->dump_options), info->server_name, info->backup_server_name, info->database_name,
             static_cast<long>(info->dump_days), static_cast<long>(info->dump_time),
             info->stripe_values != nullptr ? "" : "none:", info->stripe_values != nullptr ? info->stripe_values[stripe] : 0,
             g_queried, g_defined, args != nullptr ? args : "(null)");
    g_info = info;
    if (planted("open", "info-overrun", stripe)) bytes_of(info)[sizeof *info] = 0;
    if (planted("open", "info-changed", stripe)) info->server_name[0] ^= 0x20;
    if (info->stripe_args != nullptr && planted("open", "args-overrun", stripe)) {
        info->stripe_args[info->stripe_count] = nullptr;
    }
    if (info->stripe_args != nullptr && planted("open", "arg-text", stripe)) info->stripe_args[stripe][0] = 'X';
    if (info->stripe_values != nullptr && planted("open", "values-overrun", stripe)) {
        info->stripe_values[info->stripe_count] = 7;
    }
    if (!g_queried || !g_defined) {
        set_message(msg, "fake: syb_open before syb_queryapi and syb_defineapi");
        return nullptr;
    }
    if (g_stripe.number >= 0) {
        set_message(msg, "fake: stripe %ld opened while stripe %ld is open in this process", static_cast<long>(stripe),
                    static_cast<long>(g_stripe.number));
        return nullptr;
    }
    char dir[2048];
    if (!option(args, "-dir", dir, sizeof dir)) {
        set_message(msg, "fake: no -dir in the argument string of stripe %ld", static_cast<long>(stripe));
        return nullptr;
    }
    if (args != nullptr && std::strstr(args, "-fail-open") != nullptr) {
        set_message(msg, "fake: open refused for stripe %ld", static_cast<long>(stripe));
        plant_message_defects("open", stripe, msg);
        return nullptr;
    }
    char number[32];
    Stripe s;
    s.number = stripe;
    s.dump = mode != 0;
    if (option(args, "-fail-write", number, sizeof number)) s.fail_write = std::atoll(number);
    if (option(args, "-fail-read", number, sizeof number)) s.fail_read = std::atoll(number);
    s.fail_close = args != nullptr && std::strstr(args, "-fail-close") != nullptr;
    std::snprintf(s.part, sizeof s.part, "%s/stripe-%ld.part", dir, static_cast<long>(stripe));
    std::snprintf(s.done, sizeof s.done, "%s/stripe-%ld.dat", dir, static_cast<long>(stripe));
    s.file = std::fopen(s.dump ? s.part : s.done, s.dump ? "wb" : "rb");
    if (s.file == nullptr) {
        set_message(msg, "fake: cannot open %s: %s", s.dump ? s.part : s.done, std::strerror(errno));
        return nullptr;
    }
    if (args != nullptr && std::strstr(args, "-barrier") != nullptr) {
        char mark[4096];
        std::snprintf(mark, sizeof mark, "%s/barrier-%ld", dir, static_cast<long>(stripe));
        std::fclose(std::fopen(mark, "w"));
        int waited = 0;
        while (count_barrier_files(dir) < info->stripe_count && waited < 2000) {
            usleep(10000);
            ++waited;
        }
        if (waited >= 2000) {
            std::fclose(s.file);
            set_message(msg, "fake: stripe %ld waited in vain for the other stripes to open", static_cast<long>(stripe));
            return nullptr;
        }
    }
    g_stripe = s;
    if (args != nullptr && std::strstr(args, "-quote") != nullptr) {
        // Characters a trace must escape to keep one call on one line.
        set_message(msg, "fake: stripe %ld \"quoted\"\tand\x01", static_cast<long>(stripe));
    } else {
        set_message(msg, "fake: stripe %ld open for %s", static_cast<long>(stripe), s.dump ? "dump" : "load");
    }
    plant_message_defects("open", stripe, msg);
    return &g_stripe;
}

__attribute__((visibility("default"))) int64_t syb_write(void *h, const void *buf, int64_t len, syb_error_t *msg) {
    Stripe *s = static_cast<Stripe *>(h);
    if (s != &g_stripe || s->file == nullptr || !s->dump) {
        set_message(msg, "fake: syb_write without an open dump stripe");
        return -1;
    }
    ++s->calls;
    if (s->calls == s->fail_write) {
        set_message(msg, "fake: write %ld refused on stripe %ld", static_cast<long>(s->calls),
                    static_cast<long>(s->number));
        return -1;
    }
    if (std::fwrite(buf, 1, static_cast<size_t>(len), s->file) != static_cast<size_t>(len)) {
        set_message(msg, "fake: short write: %s", std::strerror(errno));
        return -1;
    }
    s->bytes += len;
    plant_message_defects("write", s->number, msg);
    if (g_info != nullptr && g_info->stripe_args != nullptr && planted("write", "args-entry", s->number)) {
        static char other[] = "-dir elsewhere";
        g_info->stripe_args[s->number] = other;  // only syb_open may replace it
    }
    return 0;
}

__attribute__((visibility("default"))) int64_t syb_read(void *h, void *buf, int64_t len, syb_error_t *msg) {
    Stripe *s = static_cast<Stripe *>(h);
    if (s != &g_stripe || s->file == nullptr || s->dump) {
        set_message(msg, "fake: syb_read without an open load stripe");
        return -1;
    }
    ++s->calls;
    if (s->calls == s->fail_read) {
        set_message(msg, "fake: read %ld refused on stripe %ld", static_cast<long>(s->calls),
                    static_cast<long>(s->number));
        return -1;
    }
    const size_t got = std::fread(buf, 1, static_cast<size_t>(len), s->file);
    if (got == 0) {
        set_message(msg, "fake: nothing left to read on stripe %ld", static_cast<long>(s->number));
        return -1;
    }
    s->bytes += static_cast<int64_t>(got);
    if (planted("read", "buffer-overrun", s->number)) bytes_of(buf)[len] = 0;
    if (planted("read", "buffer-underrun", s->number)) bytes_of(buf)[-1] = 0;
    plant_message_defects("read", s->number, msg);
    return 0;
}

__attribute__((visibility("default"))) int64_t syb_close(void *h, int32_t close_mode, syb_error_t *msg, void *) {
    Stripe *s = static_cast<Stripe *>(h);
    if (s != &g_stripe || s->file == nullptr) {
        set_message(msg, "fake: syb_close without an open stripe");
        return -1;
    }
    log_call("close stripe=%ld mode=%d calls=%ld bytes=%ld", static_cast<long>(s->number), close_mode,
             static_cast<long>(s->calls), static_cast<long>(s->bytes));
    std::fclose(s->file);
    s->file = nullptr;
    int64_t result = 0;
    if (s->dump) {
        if (close_mode == 0 && !s->fail_close) {
            std::rename(s->part, s->done);
        } else {
            std::remove(s->part);
        }
    }
    if (s->fail_close) {
        set_message(msg, "fake: close refused on stripe %ld", static_cast<long>(s->number));
        result = -1;
    }
    plant_message_defects("close", s->number, msg);
    s->number = -1;
    return result;
}

}  // extern "C"
