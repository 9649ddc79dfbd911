// Frame transport over a connected stream socket.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "protocol/deadline.h"

namespace sq {

// Every send and receive below waits no longer than the exchange's
// deadline; when it passes, the transfer fails like a lost connection (the
// traces say "timed out after N s"). A signal neither ends nor extends it,
// and a transfer it interrupts goes on from the byte where it stopped.

// Sends all bytes; 0 or -1 (traced).
int write_all(int fd, std::span<const unsigned char> bytes, const Deadline &deadline);
// Sends the parts of one frame with as few system calls as the socket
// allows (one in the normal case), straight from the callers' buffers.
int write_all(int fd, std::span<const iovec> parts, const Deadline &deadline);
// Receives exactly dest.size() bytes; 0 or -1 (traced, peer closed early).
int read_all(int fd, std::span<unsigned char> dest, const Deadline &deadline);
// Receives into several destinations in turn, exactly filling each.
int read_all(int fd, std::span<iovec> parts, const Deadline &deadline);
// Receives one whole frame into the transfer buffer, checking signature,
// length limits and end signature. Returns its length, or 0 (traced).
std::uint32_t receive_frame(int fd, const Deadline &deadline);
// The first half of receive_frame: the begin signature and length, checked,
// stored at offsets 0..4 of the transfer buffer, which is grown to hold the
// whole frame. Returns the frame length, or 0 (traced).
std::uint32_t receive_frame_header(int fd, const Deadline &deadline);
// Like receive_frame_header, but the first receive takes whatever part of
// the frame has already arrived, up to `first` bytes (at least 5), so that a
// whole answer usually comes in with one system call. `first` must not
// exceed the shortest frame the caller can accept: then no byte beyond a
// good answer is ever consumed. It still fails at the first byte when that
// is not a begin signature, with the same traces. On success `have` is the
// number of the frame's bytes already in the transfer buffer.
std::uint32_t receive_frame_start(int fd, std::uint32_t first, std::uint32_t &have, const Deadline &deadline);
// The second half: the rest of the frame from offset `have` on into the
// transfer buffer, and the end-signature check. 0 or -1 (traced).
int receive_frame_rest(int fd, std::uint32_t length, std::uint32_t have, const Deadline &deadline);

}  // namespace sq
