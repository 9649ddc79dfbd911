// Frames on the wire, from the mover's side: whole frames in (every byte of
// the stream accounted for, every length checked before it is trusted) and
// whole frames out, each in a single sendmsg so that no frame is split into
// pieces that would meet Nagle's algorithm and the peer's delayed ACK.
#pragma once

#include <signal.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm {

// Set by SIGTERM/SIGINT: blocking calls give up and the stripe is abandoned.
extern volatile sig_atomic_t g_stop;

enum class ReadStatus {
    frame,      // a whole, well-framed frame is in the buffer
    closed,     // the peer closed the connection between frames
    cut,        // the peer closed the connection inside a frame
    timeout,    // nothing arrived within the time allowed
    stopped,    // shutdown was asked for
    malformed,  // bad signature or length: the stream cannot be trusted any more
    error,      // socket error
};

class FrameReader {
public:
    FrameReader();
    // Reads the next frame. Its first byte must come within `wait_ms` and
    // the whole frame within `frame_ms` of that first byte, however slowly
    // its bytes trickle in (a negative time: no limit).
    ReadStatus next(int fd, int wait_ms, int frame_ms, std::string &why);
    std::span<unsigned char> frame() { return {buf_.data(), length_}; }
    std::uint32_t length() const { return length_; }
    int type() const { return type_; }

private:
    std::vector<unsigned char> buf_;
    std::uint32_t length_ = 0;
    int type_ = 0;
};

// Sends one frame given in parts with one sendmsg (resumed only after a
// partial send). False on any failure or when shutdown interrupts it.
bool send_frame(int fd, std::span<const iovec> parts);
bool send_frame(int fd, const void *bytes, std::size_t count);

}  // namespace qm
