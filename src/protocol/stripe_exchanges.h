// The per-stripe exchanges (open, write, read, close) as the entry points use them.
#pragma once

#include <cstdint>
#include <span>

#include "sybquenda/protocol.h"

namespace sq {

// A read exchange that receives the response's data straight into `dest`
// (the host's buffer) instead of the transfer buffer, so a block is never
// copied on its way in. Every check of the ordinary exchange still runs
// before success is reported. On success `delivered` is the number of data
// bytes placed at the start of `dest`: the smaller of the response's size
// and dest.size(). On failure -1 (traced) and `resp` is untouched; `dest`
// may then hold bytes of the failed response's data.
int syb_read_into(int fd, std::int64_t deadline, const syb_read_req &req, syb_read_resp &resp,
                  std::span<unsigned char> dest, std::uint32_t &delivered);

}  // namespace sq
