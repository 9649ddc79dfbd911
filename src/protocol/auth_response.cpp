// The answer to the data mover's challenge: the digest of the challenge
// XOR the key both sides hold.
#include <cstring>

#include "sybquenda/protocol.h"

extern "C" {

// Visibility comes from the declaration; GCC refuses it again on a const definition.
constinit const unsigned char secret[HVDB_CHALLENGE_LEN] = {
    0x3D, 0x9A, 0x0F, 0x62, 0xC4, 0xE1, 0x57, 0x8B, 0xA2, 0xD0, 0x6E, 0x39, 0xF1, 0xC4, 0xB7, 0x5E};

// Computed into a scratch copy so that a failure leaves the caller's output
// as it was.
SQ_EXPORT int hvdb_compute_response(const unsigned char challenge[HVDB_CHALLENGE_LEN],
                                    unsigned char out[HVDB_CHALLENGE_LEN]) {
    unsigned char work[HVDB_CHALLENGE_LEN];
    for (int i = 0; i < HVDB_CHALLENGE_LEN; ++i) work[i] = challenge[i] ^ secret[i];
    if (hvdb_md5_compute(work, HVDB_CHALLENGE_LEN, work) != 0) return -1;
    std::memcpy(out, work, sizeof work);
    return 0;
}

}  // extern "C"
