// The yardstick of the disk benchmark: a plain stdio loop of the same block
// size to the same directory. A dump ends, as a backup must, with the data
// on disk (fflush + fsync); a load reads the file back block by block.
//
//   stdio_disk --mode dump|load --file PATH --block B --bytes X
#include <vector>

#include "bench_common.h"

int main(int argc, char **argv) {
    bench::Options opt{argc, argv};
    const bool dump = std::string_view(opt.require("--mode")) == "dump";
    const char *path = opt.require("--file");
    const auto block = static_cast<std::size_t>(opt.number("--block", 65536));
    const std::uint64_t blocks = opt.number("--bytes", 0) / block;
    std::vector<unsigned char> buf(block);
    bench::fill_block(buf.data(), buf.size(), 7);

    bench::wait_for_go();
    const double start = bench::monotonic();
    std::FILE *f = std::fopen(path, dump ? "w" : "r");
    if (f == nullptr) {
        std::perror(path);
        return 1;
    }
    std::uint64_t moved = 0;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        std::size_t n = dump ? std::fwrite(buf.data(), 1, block, f) : std::fread(buf.data(), 1, block, f);
        if (n != block) {
            std::fprintf(stderr, "stdio_disk: short %s at block %llu\n", dump ? "write" : "read",
                         static_cast<unsigned long long>(i));
            return 1;
        }
        moved += n;
    }
    if (dump && (std::fflush(f) != 0 || fsync(fileno(f)) != 0)) {
        std::perror("flush");
        return 1;
    }
    std::fclose(f);
    const double end = bench::monotonic();
    bench::report(moved, start, end);
    return 0;
}
