// The answer to the data mover's challenge: the digest of the challenge
// XOR the key both sides hold.
#include <cstring>

#include "protocol/db_md5.h"
#include "protocol/protocol.h"
#include "sybquenda/protocol.h"

extern "C" {
// Visibility comes from the declaration; GCC refuses it again on a const definition.
constinit const unsigned char secret[HVDB_CHALLENGE_LEN] = {
    0x3D, 0x9A, 0x0F, 0x62, 0xC4, 0xE1, 0x57, 0x8B, 0xA2, 0xD0, 0x6E, 0x39, 0xF1, 0xC4, 0xB7, 0x5E};
}

namespace sq {

// Computed into a scratch copy so that a failure leaves the caller's output
// as it was.
int compute_response(std::span<const unsigned char, HVDB_CHALLENGE_LEN> challenge,
                     std::span<unsigned char, HVDB_CHALLENGE_LEN> out) {
    unsigned char work[HVDB_CHALLENGE_LEN];
    for (int i = 0; i < HVDB_CHALLENGE_LEN; ++i) work[i] = challenge[i] ^ secret[i];
    if (md5_digest(work, HVDB_CHALLENGE_LEN, work) != 0) return -1;
    std::memcpy(out.data(), work, sizeof work);
    return 0;
}

}  // namespace sq

extern "C" SQ_EXPORT int hvdb_compute_response(const unsigned char challenge[HVDB_CHALLENGE_LEN],
                                               unsigned char out[HVDB_CHALLENGE_LEN]) {
    return sq::compute_response(std::span<const unsigned char, HVDB_CHALLENGE_LEN>(challenge, HVDB_CHALLENGE_LEN),
                                std::span<unsigned char, HVDB_CHALLENGE_LEN>(out, HVDB_CHALLENGE_LEN));
}
