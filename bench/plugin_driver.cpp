// One stripe through the built plug-in, driven the way the Backup Server
// drives it and nothing more: dlopen, syb_queryapi, syb_defineapi,
// syb_open, one syb_write or syb_read per block from one buffer, syb_close.
// The host's own work (reading or writing an image, checksums) is left out
// so that the figures are the plug-in's.
//
//   plugin_driver --plugin PATH --mode dump|load --args TEXT --stripe K
//                 --stripes N --block B --bytes X [--server S] [--db D]
//                 [--days N] [--time N]
// In disk mode TEXT holds "-disk" (dump) or "-disk <file>" (load); a load
// reads until the file ends.
#include <dlfcn.h>

#include <vector>

#include "bench_common.h"
#include "sybquenda/host.h"

namespace {

using QueryFn = void (*)(appl_info_t *);
using DefineFn = int (*)(int32_t, int32_t, void *, const void *);
using OpenFn = void *(*)(int64_t, syb_info_t *, int32_t, syb_error_t *);
using IoFn = int64_t (*)(void *, void *, int64_t, syb_error_t *);
using WriteFn = int64_t (*)(void *, const void *, int64_t, syb_error_t *);
using CloseFn = int64_t (*)(void *, int32_t, syb_error_t *, void *);

template <typename Fn>
Fn symbol(void *lib, const char *name) {
    void *p = dlsym(lib, name);
    if (p == nullptr) {
        std::fprintf(stderr, "plugin_driver: %s not found\n", name);
        std::exit(1);
    }
    return reinterpret_cast<Fn>(p);
}

}  // namespace

int main(int argc, char **argv) {
    bench::Options opt{argc, argv};
    const bool dump = std::string_view(opt.require("--mode")) == "dump";
    const auto stripe = static_cast<std::int64_t>(opt.number("--stripe", 0));
    const auto stripes = static_cast<std::int64_t>(opt.number("--stripes", 1));
    const auto block = static_cast<std::uint32_t>(opt.number("--block", 65536));
    const std::uint64_t blocks = opt.number("--bytes", 0) / block;
    std::string args = opt.require("--args");

    void *lib = dlopen(opt.require("--plugin"), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "plugin_driver: %s\n", dlerror());
        return 1;
    }
    auto query = symbol<QueryFn>(lib, "syb_queryapi");
    auto define = symbol<DefineFn>(lib, "syb_defineapi");
    auto open = symbol<OpenFn>(lib, "syb_open");
    auto write = symbol<WriteFn>(lib, "syb_write");
    auto read = symbol<IoFn>(lib, "syb_read");
    auto close = symbol<CloseFn>(lib, "syb_close");

    appl_info_t appl{};
    query(&appl);
    syb_props props{block, block};
    define(0, 0, nullptr, &props);

    std::vector<unsigned char> buf(block);
    bench::fill_block(buf.data(), buf.size(), static_cast<std::uint32_t>(stripe) + 1);
    std::vector<char *> stripe_args(static_cast<std::size_t>(stripes), args.data());
    syb_info_t info{};
    info.stripe_count = stripes;
    info.dump_type = 1;
    std::snprintf(info.server_name, sizeof info.server_name, "%s", opt.get("--server", "BENCH"));
    std::snprintf(info.backup_server_name, sizeof info.backup_server_name, "BENCH_BS");
    std::snprintf(info.database_name, sizeof info.database_name, "%s", opt.get("--db", "plugin"));
    info.dump_days = static_cast<std::int64_t>(opt.number("--days", 46000));
    info.dump_time = static_cast<std::int64_t>(opt.number("--time", 1));
    info.stripe_args = stripe_args.data();
    syb_error_t msg{};

    bench::wait_for_go();
    const double start = bench::monotonic();
    void *h = open(stripe, &info, dump ? 1 : 0, &msg);
    if (h == nullptr) {
        std::fprintf(stderr, "plugin_driver: syb_open failed: %s\n", msg.msgtext);
        return 1;
    }
    std::uint64_t moved = 0;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        int64_t rc = dump ? write(h, buf.data(), block, &msg) : read(h, buf.data(), block, &msg);
        if (rc < 0) {
            std::fprintf(stderr, "plugin_driver: %s failed at block %llu: %s\n", dump ? "syb_write" : "syb_read",
                         static_cast<unsigned long long>(i), msg.msgtext);
            close(h, 1, &msg, nullptr);
            return 1;
        }
        moved += block;
    }
    if (close(h, 0, &msg, nullptr) < 0) {
        std::fprintf(stderr, "plugin_driver: syb_close failed: %s\n", msg.msgtext);
        return 1;
    }
    const double end = bench::monotonic();
    bench::report(moved, start, end);
    return 0;
}
