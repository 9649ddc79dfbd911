// The data mover's half of the stream codec. The library encodes the four
// requests and decodes the four responses; the mover needs the opposite:
// it decodes SYBASE_OPEN/READ/WRITE/CLOSE and encodes their answers. Both
// directions are built on the library's own pieces (its frame layout, its
// bounded body cursor and its exported primitive encodings), so the byte
// layout has one definition. Every read is bounded by the frame's
// own length: a request whose body does not fill its frame exactly is
// refused, whatever a hostile peer puts in its counts.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/frame_layout.h"
#include "sybquenda/host.h"

namespace qm {

// A message record as it travelled: the declared length and the text up to
// its first NUL (or the declared length, whichever is shorter).
struct WireMessage {
    std::uint32_t length = 0;
    std::string text;
};

struct OpenRequest {
    std::uint32_t stripe = 0;
    std::uint32_t mode = 0;  // non-zero: dump, zero: load
    std::uint32_t stripe_count = 0;
    std::uint32_t dump_type = 0;
    std::uint32_t options = 0;
    std::string server, backup_server, database, fourth_name, fifth_name;
    std::uint32_t days = 0;
    std::uint32_t time = 0;
    std::vector<std::string> args;       // one per stripe of the whole dump
    std::vector<std::uint32_t> values;   // one per stripe
    std::uint32_t min_io = 0;
    std::uint32_t max_io = 0;
    WireMessage message;
};

// READ (value = size), WRITE (value = size, data = the block) and CLOSE
// (value = close mode).
struct StreamRequest {
    std::uint32_t handle = 0;
    std::uint32_t value = 0;
    std::span<const unsigned char> data;  // points into the frame
    WireMessage message;
};

// `frame` is one whole frame as received (signatures already checked).
bool decode_open(std::span<unsigned char> frame, OpenRequest &out, std::string &why);
bool decode_stream_request(std::span<unsigned char> frame, int type, StreamRequest &out, std::string &why);

// The message text of a response and the fixed bytes around a response's
// data, kept between calls so that a stream of equal responses allocates
// nothing.
class ResponseFrame {
public:
    // Sets the message record every following response carries.
    void message(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    const char *message_text() const { return text_; }
    // The frame as up to three parts: head, data (READ_RESP only) and tail.
    // The parts stay valid until the next call.
    std::span<const iovec> build(int type, std::uint32_t result, std::span<const unsigned char> data = {});

private:
    static constexpr std::size_t kHeadMax = sq::kReadRespHeadLen;  // header, result, data size
    static constexpr std::size_t kTailLen = sq::kReadRespTailLen;  // message record, end signature
    unsigned char head_[kHeadMax] = {};
    unsigned char tail_[kTailLen] = {};
    char text_[SYB_MSGTEXT_LEN] = {};
    std::uint32_t text_len_ = 0;
    std::array<iovec, 3> parts_{};
};

// The largest data block one READ_RESP can carry within the frame limit.
std::uint32_t max_read_block();

}  // namespace qm
