// Frame transport over a connected stream socket.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>

namespace sq {

// Sends all bytes; 0 or -1 (traced).
int write_all(int fd, std::span<const unsigned char> bytes);
// Sends the parts of one frame with as few system calls as the socket
// allows (one in the normal case), straight from the callers' buffers.
int write_all(int fd, std::span<const iovec> parts);
// Receives exactly dest.size() bytes; 0 or -1 (traced, peer closed early).
int read_all(int fd, std::span<unsigned char> dest);
// Receives one whole frame into the transfer buffer, checking signature,
// length limits and end signature. Returns its length, or 0 (traced).
std::uint32_t receive_frame(int fd);

}  // namespace sq
