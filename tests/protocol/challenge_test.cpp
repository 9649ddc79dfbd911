// The challenge generator against the published MT19937 figures and, for the
// state regeneration, against the standard library's MT19937 started from
// the same state.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/clock.h"
#include "protocol/generator.h"
#include "wire_test_util.h"

using namespace wt;

namespace {

// A std::mt19937 holding our state right after seeding (all 624 words, to
// be regenerated before the first draw).
std::mt19937 reference_after_seeding() {
    std::stringstream s;
    for (int i = 0; i < 624; ++i) s << mt[i] << ' ';
    s << 624;
    std::mt19937 ref;
    s >> ref;
    return ref;
}

}  // namespace

TEST(Generator, NeverSeededStartsFromSeed4357) {
    EXPECT_EQ(mti, 625);
    const uint32_t published[] = {3510405877u, 4290933890u, 2191955339u, 564929546u, 152112058u};
    for (uint32_t want : published) EXPECT_EQ(genrand(), want);
}

TEST(Generator, SeedKeepsItsLowestBitSet) {
    sgenrand(1000);
    EXPECT_EQ(mt[0], 1001u);
    EXPECT_EQ(mt[1], 69138069u);
    EXPECT_EQ(mti, 624);
    const uint32_t want[] = {2077398766u, 4121200438u, 1739976427u};
    for (uint32_t w : want) EXPECT_EQ(genrand(), w);
    sgenrand(1001);
    for (uint32_t w : want) EXPECT_EQ(genrand(), w);
}

TEST(Generator, SecondRegenerationContinuesTheSequence) {
    for (uint32_t seed : {4357u, 1001u, 0xFFFFFFFFu}) {
        sgenrand(seed);
        std::mt19937 ref = reference_after_seeding();
        for (int i = 1; i <= 1300; ++i) {
            uint32_t got = genrand();
            ASSERT_EQ(got, ref()) << "draw " << i << " seed " << seed;
            if (i == 624) {
                EXPECT_EQ(mti, 624);
            }
            if (i == 625) {
                EXPECT_EQ(mti, 1);
            }
        }
    }
}

TEST(Generator, ChallengeFromTheClockOncePerProcess) {
    sq::set_fixed_clock_for_testing(1000000000);
    unsigned char c[16];
    hvdb_make_challenge(c);
    EXPECT_EQ(hex(c, 16), "fb68f3ffe229eae80cd42c5f6c417f44");
    EXPECT_EQ(seeded, 1);

    // Later challenges continue the sequence, whatever the clock says.
    sq::set_fixed_clock_for_testing(2000000000);
    hvdb_make_challenge(c);
    sgenrand(1000000000);
    for (int i = 0; i < 4; ++i) genrand();
    for (int i = 0; i < 4; ++i) {
        uint32_t draw = genrand();
        EXPECT_EQ(hex(c + 4 * i, 4), hex(reinterpret_cast<unsigned char *>(&draw), 4)) << i;
    }
}

TEST(Generator, ChallengeSeedsEvenAfterEarlierDraws) {
    genrand();  // seeds with 4357 on the way
    sq::set_fixed_clock_for_testing(1000000000);
    unsigned char c[16];
    hvdb_make_challenge(c);
    EXPECT_EQ(hex(c, 16), "fb68f3ffe229eae80cd42c5f6c417f44");
}
