// The data path's cost: encoding a 64 KiB SYBASE_WRITE frame should cost
// about one copy of its data (compare with memcpy of the same bytes),
// decoding a SYBASE_READ_RESP must not copy its data at all, and a trace
// while the log is off should cost one failed file check.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "protocol/wire.h"
#include "sybquenda/log.h"

namespace {

constexpr uint32_t kData = 64 * 1024;

void BM_Memcpy64K(benchmark::State &state) {
    std::vector<unsigned char> src(kData, 0x5A), dst(kData + sq::kWriteOverhead);
    for (auto _ : state) {
        std::memcpy(dst.data() + sq::kWriteHeadLen, src.data(), kData);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}
BENCHMARK(BM_Memcpy64K);

void BM_EncodeWrite64K(benchmark::State &state) {
    std::vector<unsigned char> src(kData, 0x5A);
    hvdb_cmd rec{};
    rec.type = HVDB_CMD_SYBASE_WRITE;
    rec.body.write_req.handle = 7;
    rec.body.write_req.size = kData;
    rec.body.write_req.data = src.data();
    std::vector<unsigned char> frame(sq::encoded_frame_size(rec));
    for (auto _ : state) {
        int32_t n = encode_cmd(frame.data(), &rec);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}
BENCHMARK(BM_EncodeWrite64K);

// Header and trailer only, as a transport sending with one sendmsg would.
void BM_EncodeWriteHeadTail(benchmark::State &state) {
    syb_write_req req{};
    req.size = kData;
    std::array<unsigned char, sq::kWriteHeadLen> head;
    std::array<unsigned char, sq::kWriteTailLen> tail;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sq::encode_write_head(head, req));
        sq::encode_write_tail(tail, req.err);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}
BENCHMARK(BM_EncodeWriteHeadTail);

void BM_DecodeReadResp64K(benchmark::State &state) {
    std::vector<unsigned char> frame(kData + sq::kReadRespOverhead, 0);
    unsigned char *p = frame.data();
    encode_uchar(&p, HVDB_CMD_BEGIN_SIG);
    encode_uint32(&p, static_cast<uint32_t>(frame.size()));
    encode_uint16(&p, HVDB_CMD_SYBASE_READ_RESP);
    encode_uint32(&p, 0);
    encode_uint32(&p, kData);
    frame.back() = HVDB_CMD_END_SIG;
    for (auto _ : state) {
        hvdb_cmd rec = decode_cmd(frame.data());
        if (rec.body.read_resp.data != frame.data() + sq::kReadRespHeadLen) {
            state.SkipWithError("the decoder did not hand out the data in place");
            break;
        }
        benchmark::DoNotOptimize(rec);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kData);
}
BENCHMARK(BM_DecodeReadResp64K);

void BM_DebugWhileLogOff(benchmark::State &state) {
    if (access(SQ_PROTOCOL_LOG_DEFAULT, F_OK) == 0) {
        state.SkipWithError(SQ_PROTOCOL_LOG_DEFAULT " exists: the log is on");
        return;
    }
    for (auto _ : state) Debug("bench", "value %d", 42);
}
BENCHMARK(BM_DebugWhileLogOff);

}  // namespace
