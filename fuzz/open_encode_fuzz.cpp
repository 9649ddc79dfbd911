// The open request carries every stripe's argument string, which a DBA or a
// parameter file chooses freely. The encoder must size the frame exactly
// (encoded_frame_size) and write nothing past a buffer of that size, with
// both the bounded entry and the exported encode_cmd, and a data mover
// reading the frame must find each argument string as it was given.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "sybquenda/protocol.h"

namespace {

uint32_t be32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void fill_name(FuzzedDataProvider &in, char (&field)[SYB_NAME_LEN]) {
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, SYB_NAME_LEN));
    std::memset(field, 0, sizeof field);
    if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());
}

// What a data mover sees: the header, then each stripe's argument string
// as a length that counts its NUL and the bytes themselves.
void check_as_peer(const unsigned char *frame, size_t size, const hvdb_cmd &rec,
                   const std::vector<const char *> &args) {
    if (frame[0] != HVDB_CMD_BEGIN_SIG || be32(frame + 1) != size || frame[size - 1] != HVDB_CMD_END_SIG)
        __builtin_trap();
    const syb_open_req &req = rec.body.open_req;
    size_t at = sq::kFrameHeaderLen + 5 * 4 + 5 * SYB_NAME_LEN + 2 * 4;
    if (be32(frame + sq::kFrameHeaderLen + 8) != static_cast<uint32_t>(req.info.stripe_count)) __builtin_trap();
    for (const char *arg : args) {
        const char *want = arg != nullptr ? arg : "";
        size_t len = std::strlen(want) + 1;
        if (at + 4 + len > size || be32(frame + at) != len || std::memcmp(frame + at + 4, want, len) != 0)
            __builtin_trap();
        at += 4 + len;
    }
    // Values, the I/O sizes, the message record and the end signature.
    if (at + 4 * args.size() + 8 + sq::kMessageLen + 1 != size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    hvdb_cmd rec{};
    rec.type = HVDB_CMD_SYBASE_OPEN;
    syb_open_req &req = rec.body.open_req;
    req.stripe = in.ConsumeIntegral<uint32_t>();
    req.mode = in.ConsumeIntegral<int32_t>();
    req.props.min_io = in.ConsumeIntegral<uint32_t>();
    req.props.max_io = in.ConsumeIntegral<uint32_t>();
    req.info.dump_type = in.ConsumeIntegral<int64_t>();
    req.info.dump_options = in.ConsumeIntegral<int64_t>();
    req.info.dump_days = in.ConsumeIntegral<int64_t>();
    req.info.dump_time = in.ConsumeIntegral<int64_t>();
    fill_name(in, req.info.server_name);
    fill_name(in, req.info.backup_server_name);
    fill_name(in, req.info.database_name);
    fill_name(in, req.info.fourth_name);
    fill_name(in, req.info.fifth_name);
    req.err.msglen = in.ConsumeIntegral<int64_t>();
    std::string text = in.ConsumeRandomLengthString(SYB_MSGTEXT_LEN - 1);
    std::memcpy(req.err.msgtext, text.data(), text.size());

    const size_t count = in.ConsumeIntegralInRange<size_t>(0, 16);
    const bool no_array = count > 0 && in.ConsumeBool();
    const bool no_values = in.ConsumeBool();
    std::vector<std::string> storage;
    std::vector<const char *> args;
    std::vector<uint32_t> values;
    storage.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        bool absent = no_array || in.ConsumeIntegralInRange<int>(0, 7) == 0;
        storage.push_back(in.ConsumeRandomLengthString(in.ConsumeBool() ? 64 : 1 << 20));
        args.push_back(absent ? nullptr : storage.back().c_str());
        values.push_back(in.ConsumeIntegral<uint32_t>());
    }
    req.info.stripe_count = static_cast<int64_t>(count);
    std::vector<char *> array(args.size());
    for (size_t i = 0; i < args.size(); ++i) array[i] = const_cast<char *>(args[i]);
    req.info.stripe_args = no_array ? nullptr : array.data();
    req.info.stripe_values = no_values ? nullptr : values.data();

    const size_t need = sq::encoded_frame_size(rec);
    if (need == 0) __builtin_trap();
    if (need > HVDB_MAX_FRAME) {
        unsigned char small[64];
        if (sq::encode_frame(small, rec) != -1) __builtin_trap();
        return 0;
    }
    std::unique_ptr<unsigned char[]> frame(new unsigned char[need]);
    if (sq::encode_frame({frame.get(), need}, rec) != static_cast<int32_t>(need)) __builtin_trap();
    if (need > 1 && sq::encode_frame({frame.get(), need - 1}, rec) != -1) __builtin_trap();
    std::unique_ptr<unsigned char[]> exported(new unsigned char[need]);
    if (encode_cmd(exported.get(), &rec) != static_cast<int32_t>(need)) __builtin_trap();
    if (std::memcmp(frame.get(), exported.get(), need) != 0) __builtin_trap();
    if (no_array) args.assign(count, nullptr);
    check_as_peer(frame.get(), need, rec, args);
    return 0;
}
