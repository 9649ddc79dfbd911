#include "namesake_watch.h"

#include <unistd.h>

#include <string>

#include "defect.h"
#include "job.h"
#include "namesakes.h"

namespace sybhost {

namespace {

// One plug-in per process, so the real entry points and what is being called
// are process-wide. The stripe is known from syb_open on; every stripe runs
// in a process of its own.
Plugin g_real;
const char *g_call = "loading the plug-in";
long g_stripe = -1;

std::string where() {
    return std::string(g_call) + (g_stripe < 0 ? ", before the stripes" : ", stripe " + std::to_string(g_stripe));
}

[[noreturn]] void defect(const std::string &what) {
    // The plug-in has been writing into the host's objects or running its
    // code: nothing this process holds can be trusted any more, so it ends
    // here, and the parent counts its exit code as a defect.
    report_plugin_defect(where() + ": " + what +
                         " (the plug-in binds its own exported names to the host's definitions)");
    _exit(kDefectExitCode);
}

void on_namesake_call(const sq_namesake *n) {
    defect("it called the host's function " + std::string(n->name));
}

void check() {
    std::string found;
    sq_namesakes_check(
        [](const sq_namesake *n, unsigned long how, void *ctx) {
            auto &s = *static_cast<std::string *>(ctx);
            if (!s.empty()) s += ", ";
            s += n->is_function ? "it called the host's function " + std::string(n->name)
                                : "it wrote into the host's variable " + std::string(n->name) + " at offset " +
                                      std::to_string(how - 1);
        },
        &found);
    if (!found.empty()) defect(found);
}

// Names the call while it runs (a function namesake reports from inside it)
// and checks the variables once it returned.
class Call {
public:
    explicit Call(const char *name) { g_call = name; }
    ~Call() { check(); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
};

void checked_queryapi(appl_info_t *info) {
    Call c("syb_queryapi");
    g_real.syb_queryapi(info);
}

int checked_defineapi(int32_t a, int32_t b, void *c, const void *props) {
    Call call("syb_defineapi");
    return g_real.syb_defineapi(a, b, c, props);
}

void *checked_open(int64_t stripe, syb_info_t *info, int32_t mode, syb_error_t *msg) {
    g_stripe = static_cast<long>(stripe);
    Call c("syb_open");
    return g_real.syb_open(stripe, info, mode, msg);
}

int64_t checked_write(void *h, const void *buf, int64_t len, syb_error_t *msg) {
    Call c("syb_write");
    return g_real.syb_write(h, buf, len, msg);
}

int64_t checked_read(void *h, void *buf, int64_t len, syb_error_t *msg) {
    Call c("syb_read");
    return g_real.syb_read(h, buf, len, msg);
}

int64_t checked_close(void *h, int32_t mode, syb_error_t *msg, void *extra) {
    Call c("syb_close");
    return g_real.syb_close(h, mode, msg, extra);
}

}  // namespace

void watch_namesakes(Plugin &p) {
    // Loading ran the plug-in's initialisers, if it has any.
    check();
    sq_namesake_hook = on_namesake_call;
    g_real = p;
    p.syb_queryapi = checked_queryapi;
    p.syb_defineapi = checked_defineapi;
    p.syb_open = checked_open;
    p.syb_write = checked_write;
    p.syb_read = checked_read;
    p.syb_close = checked_close;
}

}  // namespace sybhost
