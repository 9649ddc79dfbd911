// The shared transfer buffer: every incoming frame is read into it and read
// and write requests are built in it. It only grows between network closes,
// so a steady stream of equal blocks allocates nothing after the first.
#pragma once

#include <cstdint>

namespace sq {

// Creates the buffer (66560 zero bytes) when there is none. False when the
// allocation failed; the next receive tries again.
bool ensure_transfer_buffer();

// Grows the buffer to `needed` bytes when its recorded size is smaller,
// keeping its content; an absent buffer is created. On failure the old
// buffer (if any) and its recorded size stay as they were and false is
// returned, so nothing is ever read into a buffer that is not there.
bool grow_transfer_buffer(std::uint32_t needed);

// Frees the buffer and records size 0 (the network close does this).
void release_transfer_buffer();

}  // namespace sq
