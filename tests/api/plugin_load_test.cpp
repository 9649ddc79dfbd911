// The built plug-in as a host sees it: loaded with dlopen, entry points and
// data objects found by name.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>

#include "support.h"

namespace {

// Opens the built plug-in for the object's lifetime and closes it on destruction. RTLD_NOW makes
// unresolved symbols fail at load time, and RTLD_LOCAL keeps the plug-in's symbols out of the
// global namespace.
class Plugin {
public:
    Plugin() : h_(dlopen(SQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Plugin() {
        if (h_ != nullptr) dlclose(h_);
    }
    void *handle() const { return h_; }
    void *find(const char *name) const { return dlsym(h_, name); }
    // The size the ELF symbol table records for `name`.
    std::size_t size_of(const char *name) const {
        void *addr = find(name);
        if (addr == nullptr) return 0;
        Dl_info info{};
        void *entry = nullptr;
        // RTLD_DL_SYMENT returns a pointer to the ELF symbol-table entry for the address. Its
        // `st_size` is the object's recorded size. A lookup failure and an unknown name both give
        // 0.
        if (dladdr1(addr, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return 0;
        return static_cast<const ElfW(Sym) *>(entry)->st_size;
    }

private:
    void *h_;
};

TEST(PluginLibrary, ExportsTheEntryPoints) {
    Plugin lib;
    ASSERT_NE(lib.handle(), nullptr) << dlerror();
    for (const char *name : {"syb_queryapi", "syb_defineapi", "syb_open", "syb_read", "syb_write", "syb_close",
                             "get_hostname", "get_ipaddr", "get_port", "get_apptype", "get_jobid",
                             "readSybParamFile", "main", "Debug"}) {
        EXPECT_NE(lib.find(name), nullptr) << name;
    }
    // Internal names stay hidden.
    for (const char *name : {"fDebug", "sq_connection_test"}) EXPECT_EQ(lib.find(name), nullptr) << name;
}

TEST(PluginLibrary, DataObjectsWithTheirSizes) {
    Plugin lib;
    ASSERT_NE(lib.handle(), nullptr) << dlerror();
    struct Object {
        const char *name;
        std::size_t size;
        bool zero;
    } objects[] = {
        {"Syb_info", 208, true},
        {"Error", 1032, true},
        {"Appl_info", 56, true},
        {"g_syb_props", 8, true},
        {"diskBasedBackupRestore", 4, true},
        {"gLogPath", 1024, false},
    };
    for (const Object &o : objects) {
        SCOPED_TRACE(o.name);
        auto *p = static_cast<const unsigned char *>(lib.find(o.name));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(lib.size_of(o.name), o.size);
        // Every byte of a zero object must be 0. `gLogPath` is left out because it holds its
        // default path, which is checked below.
        if (o.zero) {
            for (std::size_t i = 0; i < o.size; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
        }
    }
    EXPECT_STREQ(static_cast<const char *>(lib.find("gLogPath")), "/tmp/zududav.log");
}

TEST(PluginLibrary, QueryapiThroughTheLoadedLibrary) {
    Plugin lib;
    ASSERT_NE(lib.handle(), nullptr) << dlerror();
    // Points the log at a directory that does not exist, so no log file can be created while the
    // entry point runs.
    std::strcpy(static_cast<char *>(lib.find("gLogPath")), "/proc/self/no-such-dir/zududav.log");
    auto query = reinterpret_cast<void (*)(appl_info_t *)>(lib.find("syb_queryapi"));
    ASSERT_NE(query, nullptr);
    appl_info_t info{};
    query(&info);
    EXPECT_EQ(info.size, 0x100000);
    // `rfind` at position 0 tests that the name starts with "Quenda ".
    EXPECT_EQ(std::string(info.name).rfind("Quenda ", 0), 0u);
}

TEST(PluginLibrary, MainFailsForAPortOnly) {
    Plugin lib;
    ASSERT_NE(lib.handle(), nullptr) << dlerror();
    std::strcpy(static_cast<char *>(lib.find("gLogPath")), "/proc/self/no-such-dir/zududav.log");
    auto plugin_main = reinterpret_cast<int (*)(int, char **)>(lib.find("main"));
    ASSERT_NE(plugin_main, nullptr);
    char prog[] = "conncheck";
    char port[] = "8400";
    char *argv[] = {prog, port, nullptr};
    // A port as the only argument makes `main` return 1.
    EXPECT_EQ(plugin_main(2, argv), 1);
}

}  // namespace
