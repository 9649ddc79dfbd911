// The data mover protocol as the entry points use it: connecting, the
// handshake, the port query, the per-stripe exchanges and the limits that
// bound them. Private to the library; the exported hvdb_* names are thin
// wrappers over these.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/connection.h"
#include "protocol/link.h"
#include "protocol/stripe_exchanges.h"
#include "protocol/transfer_buffer.h"
#include "sybquenda/protocol.h"

namespace sq {

// The whole handshake (hello, welcome, challenge, response, confirm), its
// two sends and three receives sharing one deadline (seconds since the
// epoch). 0, or -1 (traced).
[[nodiscard]] int handshake(int fd, int64_t deadline);

// Asks the data mover for the port of its stripe service. 0 with `port`
// set, or -1 (traced) with `port` untouched.
[[nodiscard]] int mover_port(int fd, int64_t deadline, const hvdb_port_req &req, uint32_t &port);

// The answer to a challenge: the digest of the challenge XOR the key both
// sides hold. 0, or -1 with `out` untouched.
[[nodiscard]] int compute_response(std::span<const unsigned char, HVDB_CHALLENGE_LEN> challenge,
                                   std::span<unsigned char, HVDB_CHALLENGE_LEN> out);

// One exchange of each stripe call: the request out, its answer checked and
// returned. 0, or -1 (traced) with `resp` untouched. A write request's data
// must be there for its size.
[[nodiscard]] int syb_open_exchange(int fd, int64_t deadline, const syb_open_req &req, syb_open_resp &resp);
[[nodiscard]] int syb_write_exchange(int fd, int64_t deadline, const syb_write_req &req, syb_write_resp &resp);
[[nodiscard]] int syb_read_exchange(int fd, int64_t deadline, const syb_read_req &req, syb_read_resp &resp);
[[nodiscard]] int syb_close_exchange(int fd, int64_t deadline, const syb_close_req &req, syb_close_resp &resp);

}  // namespace sq
