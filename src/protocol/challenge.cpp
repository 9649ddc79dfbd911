// Challenges for the handshake, from MT19937 in the form seeded through the
// multiplier 69069. The seed's lowest bit is forced on, which the data mover
// side reproduces; the state is process-wide like the rest of the library's.
#include <cstring>

#include "common/clock.h"
#include "protocol/generator.h"
#include "sybquenda/protocol.h"

namespace {
constexpr int32_t kN = 624;
constexpr int32_t kM = 397;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7fffffffu;
constexpr int32_t kNeverSeeded = kN + 1;

uint32_t word(int32_t k) { return static_cast<uint32_t>(mt[k]); }

uint32_t twist(int32_t k, int32_t next, int32_t far) {
    uint32_t y = (word(k) & kUpperMask) | (word(next) & kLowerMask);
    return word(far) ^ (y >> 1) ^ mag01[y & 1u];
}

void regenerate() {
    int32_t k = 0;
    for (; k < kN - kM; ++k) mt[k] = twist(k, k + 1, k + kM);
    for (; k < kN - 1; ++k) mt[k] = twist(k, k + 1, k + (kM - kN));
    mt[kN - 1] = twist(kN - 1, 0, kM - 1);
    mti = 0;
}
}  // namespace

extern "C" {

SQ_EXPORT constinit uint64_t mt[624] = {};
SQ_EXPORT constinit int32_t mti = kNeverSeeded;
// Visibility comes from the declaration; GCC refuses it again on a const definition.
constinit const uint32_t mag01[2] = {0x0u, 0x9908b0dfu};
SQ_EXPORT constinit int32_t seeded = 0;

void sgenrand(uint32_t seed) {
    mt[0] = seed | 1u;
    for (int32_t i = 1; i < kN; ++i) mt[i] = static_cast<uint32_t>(69069u * word(i - 1));
    mti = kN;
}

uint32_t genrand(void) {
    if (mti >= kN) {
        if (mti == kNeverSeeded) sgenrand(4357);
        regenerate();
    }
    uint32_t y = word(mti++);
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}

SQ_EXPORT void hvdb_make_challenge(unsigned char out[HVDB_CHALLENGE_LEN]) {
    if (seeded == 0) {
        sgenrand(static_cast<uint32_t>(sq::now()));
        seeded = 1;
    }
    for (int i = 0; i < 4; ++i) {
        uint32_t draw = genrand();
        std::memcpy(out + 4 * i, &draw, sizeof draw);  // native order, as the data mover reads it
    }
}

}  // extern "C"
