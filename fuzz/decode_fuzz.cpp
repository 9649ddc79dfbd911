// The decoder is the first code a hostile or broken data mover reaches. This
// target feeds it arbitrary bytes three ways: the bounded entry over the
// input, the exported decode_cmd the way the receive path calls it, and the
// split read-response path, which must agree with the whole-frame decode.
#include <cstdint>
#include <cstring>
#include <memory>

#include "protocol/wire.h"
#include "sybquenda/log.h"

namespace {

// Reads every byte a decoded record points at, so the sanitizer checks that
// the pointer and size stay inside the frame.
unsigned touch(const hvdb_cmd &rec) {
    unsigned sum = 0;
    if (rec.type == HVDB_CMD_SYBASE_READ_RESP) {
        for (uint32_t i = 0; i < rec.body.read_resp.size; ++i) sum += rec.body.read_resp.data[i];
    }
    return sum;
}

void check_split_read_resp(const uint8_t *data, size_t size) {
    if (size < sq::kReadRespHeadLen) return;
    std::span<const unsigned char, sq::kReadRespHeadLen> head(data, sq::kReadRespHeadLen);
    sq::ReadRespHead h = sq::peek_read_resp_head(head);
    if (!h.ok || sq::kReadRespOverhead + std::size_t{h.size} > size) return;
    std::span<const unsigned char, sq::kReadRespTailLen> tail(data + sq::kReadRespHeadLen + h.size,
                                                              sq::kReadRespTailLen);
    hvdb_cmd split = sq::decode_read_resp(head, const_cast<unsigned char *>(data + sq::kReadRespHeadLen), tail);
    hvdb_cmd whole = sq::decode_frame({data, size});
    if (std::memcmp(&split, &whole, sizeof whole) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::strcpy(gLogPath, SQ_PROTOCOL_LOG_DEFAULT);

    hvdb_cmd rec = sq::decode_frame({data, size});
    unsigned sink = touch(rec);

    // The receive path hands decode_cmd a frame whose first byte is the begin
    // signature and whose declared length, 1 to HVDB_MAX_FRAME, has arrived
    // in full; the header's five bytes are always there.
    if (size >= 5 && data[0] == HVDB_CMD_BEGIN_SIG) {
        uint32_t declared = sq::wire::load_be32(data + 1);
        if (declared >= 1 && declared <= HVDB_MAX_FRAME && declared <= size) {
            std::size_t held = declared < 5 ? 5 : declared;
            std::unique_ptr<unsigned char[]> frame(new unsigned char[held]);
            std::memcpy(frame.get(), data, held);
            sink += touch(decode_cmd(frame.get()));
        }
    }
    check_split_read_resp(data, size);
    __asm__ volatile("" : : "r"(sink));
    return 0;
}
