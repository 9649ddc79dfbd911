// A host program that defines and exports a namesake of every name the
// plug-in exports (as a large C server may well do: a global `fp`, a
// function `Debug`), loads the plug-in as the Backup Server does, and runs a
// network and a disk dump and load through it. The plug-in must bind every
// reference to its own definitions: after every entry-point call each
// namesake must be untouched (no call counted, canary whole), and the data
// must come back as it went in. The control case loads a build of the same
// library linked without symbolic binding, to show the harness catches it.
//
// This program must not link the library's code: its only copy of the
// plug-in is the one it loads.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "namesakes.h"
#include "sandbox.h"
#include "sybquenda/host.h"

namespace {

using Bytes = std::vector<unsigned char>;

// ---- the namesakes ---------------------------------------------------------

const sq_namesake *namesake(const char *name) {
    for (std::size_t i = 0; i < sq_namesake_count; ++i)
        if (std::strcmp(sq_namesakes[i].name, name) == 0) return &sq_namesakes[i];
    return nullptr;
}

// "fp (variable, first damaged byte 0), Debug (function, called 3 times)".
std::string touched_namesakes() {
    std::string out;
    sq_namesakes_check(
        [](const sq_namesake *n, unsigned long how, void *ctx) {
            auto &s = *static_cast<std::string *>(ctx);
            if (!s.empty()) s += ", ";
            s += n->name;
            s += n->is_function ? " (function, called " + std::to_string(how) + " times)"
                                : " (variable, first damaged byte " + std::to_string(how - 1) + ")";
        },
        &out);
    return out;
}

// The fixture is only worth something if the namesakes are really there and
// really exported: otherwise nothing could bind to them and every case would
// pass for nothing.
void expect_namesakes_armed() {
    ASSERT_GT(sq_namesake_count, 100u);
    for (const char *name : {"fp", "mt", "secret", "Debug", "get_hostname", "hvdb_connect", "Error", "syb_open",
                             "sybQuendaBuffer", "diskBasedBackupRestore", "ZONET_recv"}) {
        const sq_namesake *n = namesake(name);
        ASSERT_NE(n, nullptr) << name << " has no namesake";
        void *found = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(found, nullptr) << name << " is not exported by the host program";
        if (!n->is_function) {
            EXPECT_EQ(found, const_cast<unsigned char *>(n->bytes)) << name << ": the host's symbol is not the namesake";
        }
    }
    EXPECT_EQ(touched_namesakes(), "") << "touched before the plug-in was loaded";
}

// ---- the plug-in -----------------------------------------------------------

struct Plugin {
    void *lib = nullptr;
    void (*queryapi)(appl_info_t *) = nullptr;
    int (*defineapi)(int32_t, int32_t, void *, const void *) = nullptr;
    void *(*open)(int64_t, syb_info_t *, int32_t, syb_error_t *) = nullptr;
    int64_t (*write)(void *, const void *, int64_t, syb_error_t *) = nullptr;
    int64_t (*read)(void *, void *, int64_t, syb_error_t *) = nullptr;
    int64_t (*close)(void *, int32_t, syb_error_t *, void *) = nullptr;
};

template <typename Fn>
void resolve(void *lib, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(lib, name));
    ASSERT_NE(fn, nullptr) << name << ": " << dlerror();
    ASSERT_FALSE(namesake(name) != nullptr && reinterpret_cast<void *>(fn) == dlsym(RTLD_DEFAULT, name))
        << name << " resolved to the host's namesake";
}

void load(const char *path, int scope, Plugin &p) {
    p.lib = dlopen(path, RTLD_NOW | scope);
    ASSERT_NE(p.lib, nullptr) << dlerror();
    resolve(p.lib, "syb_queryapi", p.queryapi);
    resolve(p.lib, "syb_defineapi", p.defineapi);
    resolve(p.lib, "syb_open", p.open);
    resolve(p.lib, "syb_write", p.write);
    resolve(p.lib, "syb_read", p.read);
    resolve(p.lib, "syb_close", p.close);
}

// After every entry-point call: nothing of the host's was used.
#define EXPECT_UNTOUCHED(call) EXPECT_EQ(touched_namesakes(), "") << "after " << (call)

// What the Backup Server hands over for a one-stripe job.
struct Host {
    syb_info_t info{};
    std::string args;
    char *argv[1] = {nullptr};
    uint32_t value = 2048;
    syb_error_t msg{};

    explicit Host(std::string stripe_args) : args(std::move(stripe_args)) {
        info.stripe_count = 1;
        info.dump_type = 1;
        std::strcpy(info.server_name, "SYB1");
        std::strcpy(info.backup_server_name, "SYB1_BS");
        std::strcpy(info.database_name, "pubs2");
        info.dump_days = 46000;
        info.dump_time = 12345678;
        argv[0] = args.data();
        info.stripe_args = argv;
        info.stripe_values = &value;
    }
    std::string text() const { return std::string(msg.msgtext, strnlen(msg.msgtext, sizeof msg.msgtext)); }
};

Bytes image(std::size_t n) {
    Bytes b(n);
    uint32_t x = 0x12345678;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 23);
    }
    return b;
}

const std::size_t kBlock = 65536;
const Bytes kImage = image(5 * kBlock + 1000);

// Runs the set-up calls, one dump stripe and one load stripe, checking the
// namesakes after every call, and returns what the load gave back. On the
// network path the stripe handle is the host's to free after the close.
Bytes dump_and_load(const Plugin &p, bool network, const std::string &dump_args,
                    const std::function<std::string()> &load_args) {
    appl_info_t appl{};
    p.queryapi(&appl);
    EXPECT_UNTOUCHED("syb_queryapi");
    EXPECT_EQ(std::string(appl.name).rfind("Quenda ", 0), 0u) << appl.name;
    const syb_props props{static_cast<uint32_t>(kBlock), static_cast<uint32_t>(kBlock)};
    EXPECT_EQ(p.defineapi(0, 0, nullptr, &props), 0);
    EXPECT_UNTOUCHED("syb_defineapi");

    {
        Host host(dump_args);
        void *h = p.open(0, &host.info, 1, &host.msg);
        EXPECT_UNTOUCHED("syb_open (dump)");
        if (h == nullptr) {
            ADD_FAILURE() << "dump open: " << host.text();
            return {};
        }
        for (std::size_t off = 0; off < kImage.size(); off += kBlock) {
            const std::size_t n = std::min(kBlock, kImage.size() - off);
            const int64_t r = p.write(h, kImage.data() + off, static_cast<int64_t>(n), &host.msg);
            EXPECT_UNTOUCHED("syb_write at " + std::to_string(off));
            if (r < 0) {
                ADD_FAILURE() << "write at " << off << ": " << host.text();
                p.close(h, 1, &host.msg, nullptr);
                if (network) std::free(h);
                return {};
            }
        }
        EXPECT_GE(p.close(h, 0, &host.msg, nullptr), 0) << host.text();
        EXPECT_UNTOUCHED("syb_close (dump)");
        if (network) std::free(h);
    }

    Host host(load_args());
    void *h = p.open(0, &host.info, 0, &host.msg);
    EXPECT_UNTOUCHED("syb_open (load)");
    if (h == nullptr) {
        ADD_FAILURE() << "load open: " << host.text();
        return {};
    }
    Bytes back(kImage.size());
    for (std::size_t off = 0; off < back.size(); off += kBlock) {
        const std::size_t n = std::min(kBlock, back.size() - off);
        const int64_t r = p.read(h, back.data() + off, static_cast<int64_t>(n), &host.msg);
        EXPECT_UNTOUCHED("syb_read at " + std::to_string(off));
        if (r < 0) {
            ADD_FAILURE() << "read at " << off << ": " << host.text();
            break;
        }
    }
    EXPECT_GE(p.close(h, 0, &host.msg, nullptr), 0) << host.text();
    EXPECT_UNTOUCHED("syb_close (load)");
    if (network) std::free(h);
    return back;
}

// ---- the data mover ----------------------------------------------------------

// quenda-mover as a child on a free loopback port, its store in a fresh
// directory under the sandbox's /tmp.
class MoverProcess {
public:
    MoverProcess() {
        char dir[] = "/tmp/interpose.XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        const std::string port_file = dir_ + "/port", store = dir_ + "/store", log = dir_ + "/mover.log";
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(SQ_MOVER_PATH, SQ_MOVER_PATH, "--listen", "127.0.0.1:0", "--store", store.c_str(), "--port-file",
                  port_file.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && port_ == 0 && pid_ > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string text = sqtest::file_exists(port_file) ? sqtest::read_file(port_file) : "";
            if (!text.empty() && text.back() == '\n') port_ = std::atoi(text.c_str());
        }
    }
    ~MoverProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    MoverProcess(const MoverProcess &) = delete;
    MoverProcess &operator=(const MoverProcess &) = delete;
    int port() const { return port_; }
    std::string log() const { return sqtest::read_file(dir_ + "/mover.log"); }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---- the cases -------------------------------------------------------------

struct Scope {
    const char *label;
    int flag;
};
void PrintTo(const Scope &s, std::ostream *os) { *os << s.label; }

class Namesakes : public ::testing::TestWithParam<Scope> {
protected:
    void SetUp() override {
        SQ_REQUIRE_SANDBOX();
        alarm(100);  // a hung plug-in call ends the process
        expect_namesakes_armed();
    }
};

TEST_P(Namesakes, NetworkDumpAndLoadLeaveTheHostsNamesakesAlone) {
    if (std::strlen(SQ_MOVER_PATH) == 0) GTEST_SKIP() << "quenda-mover was not built (libcli11-dev missing)";
    MoverProcess mover;
    ASSERT_GT(mover.port(), 0) << "quenda-mover did not start";
    Plugin p;
    ASSERT_NO_FATAL_FAILURE(load(SQ_PLUGIN_PATH, GetParam().flag, p));
    EXPECT_UNTOUCHED("dlopen");
    const std::string args = "-hn 127.0.0.1 -ip 127.0.0.1 -s " + std::to_string(mover.port()) + " -j 1 -at 1";
    const Bytes back = dump_and_load(p, true, args, [&] { return args; });
    EXPECT_TRUE(back == kImage) << "the network load does not give back what was dumped\n" << mover.log();
}

TEST_P(Namesakes, DiskDumpAndLoadLeaveTheHostsNamesakesAlone) {
    const std::string reg = "/etc/HalvernRegistry/Quenda/Instance001/SybaseAgent";
    ASSERT_EQ(std::system(("mkdir -p " + reg + " /tmp/dumps").c_str()), 0);
    sqtest::write_file(reg + "/.properties", "sDiskDumpDir /tmp/dumps\n");
    Plugin p;
    ASSERT_NO_FATAL_FAILURE(load(SQ_PLUGIN_PATH, GetParam().flag, p));
    const Bytes back = dump_and_load(p, false, "-disk", [] {
        // The dump's one file in the database's directory.
        std::string found;
        if (DIR *d = opendir("/tmp/dumps/SYB1/pubs2")) {
            while (dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                if (name.rfind("pubs2-1.DB.", 0) == 0) found = "/tmp/dumps/SYB1/pubs2/" + name;
            }
            closedir(d);
        }
        EXPECT_NE(found, "") << "no dump file was written";
        return "-disk " + found;
    });
    EXPECT_TRUE(back == kImage) << "the disk load does not give back what was dumped";
}

INSTANTIATE_TEST_SUITE_P(Dlopen, Namesakes,
                         ::testing::Values(Scope{"RTLD_LOCAL", RTLD_LOCAL}, Scope{"RTLD_GLOBAL", RTLD_GLOBAL}),
                         [](const auto &info) { return std::string(info.param.label); });

// The same library linked without symbolic binding: its process-wide
// variables reach the host's namesakes, and the checks above would say so.
// Its functions do not: the library's own code traces through its private
// trace functions, never through the exported Debug, so even unbound it
// leaves the host's Debug alone.
TEST(NamesakesControl, AnUnboundLibraryIsCaught) {
    SQ_REQUIRE_SANDBOX();
    alarm(100);
    expect_namesakes_armed();
    Plugin p;
    ASSERT_NO_FATAL_FAILURE(load(SQ_UNBOUND_PLUGIN_PATH, RTLD_LOCAL, p));
    appl_info_t appl{};
    p.queryapi(&appl);
    const syb_props props{512, 512};
    p.defineapi(0, 0, nullptr, &props);
    const std::string touched = touched_namesakes();
    EXPECT_EQ(touched.find("Debug (function"), std::string::npos) << touched;
    EXPECT_NE(touched.find("g_syb_props (variable, first damaged byte 0)"), std::string::npos) << touched;
}

}  // namespace
