// Growable descriptor sets: each case is a script of operations on one set,
// with the answer every step must give.
#include <malloc.h>

#include <vector>

#include "common/alloc.h"
#include "net_support.h"

namespace {

// Each Op maps to one hvfdset call or field check; Zero, Free and FailNextAlloc return nothing, so
// the script's expected value is echoed back for them.
enum class Op { Alloc, Set, Clr, IsSet, Highest, Zero, Free, OnHeap, HasArray, FailNextAlloc };

struct Step {
    Op op;
    int arg;     // descriptor, or the maximum for Alloc
    int expect;  // the call's answer (or 1/0 for OnHeap/HasArray)
};

struct Script {
    const char *name;
    std::vector<Step> steps;
};

void PrintTo(const Script &s, std::ostream *os) { *os << s.name; }

class FdsetScript : public ::testing::TestWithParam<Script> {};

TEST_P(FdsetScript, EveryStepAnswersAsExpected) {
    hvfdset set;
    // Filling with 0xA5 makes any field that hvfdset_alloc leaves unset show up as garbage.
    std::memset(&set, 0xA5, sizeof set);  // initialisation must not rely on a clean structure
    int i = 0;
    for (const Step &s : GetParam().steps) {
        int got = 0;
        switch (s.op) {
        case Op::Alloc: got = hvfdset_alloc(s.arg, &set); break;
        case Op::Set: got = hvfdset_set(s.arg, &set); break;
        case Op::Clr: got = hvfdset_clr(s.arg, &set); break;
        case Op::IsSet: got = hvfdset_isset(s.arg, &set); break;
        case Op::Highest: got = hvfdset_get_maxfd(&set); break;
        case Op::Zero: hvfdset_zero(&set); got = s.expect; break;
        case Op::Free: hvfdset_free(&set); got = s.expect; break;
        // True once bits points away from the inline array, that is, after the set has grown.
        case Op::OnHeap: got = set.bits != nullptr && set.bits != set.inline_bits; break;
        case Op::HasArray: got = hvfdset_get_fdsetp(&set) != nullptr; break;
        // Sets fail_at to 1 in sq::alloc_faults; the scripts using it expect the following growth
        // to fail.
        case Op::FailNextAlloc: sq::alloc_faults().fail_at = 1; got = s.expect; break;
        }
        // One script runs many steps, so the step index, op number and argument identify the one
        // that failed.
        EXPECT_EQ(got, s.expect) << "step " << i << " (op " << static_cast<int>(s.op) << ", arg " << s.arg << ")";
        ++i;
    }
    hvfdset_free(&set);
}

// Answers across the scripts: 0 for done, 1 or 0 from IsSet, -1 for a descriptor outside the size
// or maximum (negatives included), -2 once the set has no array after release or failed growth. A
// maximum of 0, 100 or 8192 gives an inline set of 8192 bits, so 8191 is in range and 8192 is not.
// Clearing the highest scans down to the next set bit across 64-bit words, and a set grows once,
// straight to its maximum, keeping its bits.
const Script kScripts[] = {
    {"SmallMaximumBecomesInlineCapacity",
     {{Op::Alloc, 100, 0}, {Op::Highest, 0, -1}, {Op::OnHeap, 0, 0}, {Op::IsSet, 0, 0}, {Op::IsSet, 8191, 0},
      {Op::IsSet, 8192, -1}}},
    {"HighestFollowsAddAndRemove",
     {{Op::Alloc, 0, 0}, {Op::Set, 5, 0}, {Op::Set, 3, 0}, {Op::Highest, 0, 5}, {Op::Clr, 5, 0},
      {Op::Highest, 0, 3}, {Op::Clr, 3, 0}, {Op::Highest, 0, -1}}},
    {"RemovingTheHighestScansDownAcrossWords",
     {{Op::Alloc, 0, 0}, {Op::Set, 1, 0}, {Op::Set, 64, 0}, {Op::Set, 130, 0}, {Op::Clr, 130, 0},
      {Op::Highest, 0, 64}, {Op::Clr, 1, 0}, {Op::Highest, 0, 64}, {Op::Clr, 64, 0}, {Op::Highest, 0, -1}}},
    {"DefaultMaximumRefusesLargeDescriptorUnchanged",
     {{Op::Alloc, 8192, 0}, {Op::Set, 7, 0}, {Op::Set, 9000, -1}, {Op::OnHeap, 0, 0}, {Op::Highest, 0, 7},
      {Op::IsSet, 7, 1}, {Op::IsSet, 9000, -1}}},
    {"NegativeDescriptorCountsAsTooLarge",
     {{Op::Alloc, 16384, 0}, {Op::Set, -1, -1}, {Op::IsSet, -1, -1}, {Op::Clr, -1, -1}, {Op::Highest, 0, -1}}},
    {"GrowsOnceStraightToTheMaximumKeepingBits",
     {{Op::Alloc, 16384, 0}, {Op::Set, 7, 0}, {Op::Set, 9000, 0}, {Op::OnHeap, 0, 1}, {Op::IsSet, 7, 1},
      {Op::IsSet, 9000, 1}, {Op::Highest, 0, 9000}, {Op::Set, 16383, 0}, {Op::Set, 16384, -1},
      {Op::Highest, 0, 16383}}},
    {"InlineSetBelowMaximumAnswersZeroBeyondSize",
     {{Op::Alloc, 16384, 0}, {Op::IsSet, 9000, 0}, {Op::IsSet, 20000, -1}, {Op::Clr, 9000, 0},
      {Op::Clr, 20000, -1}, {Op::OnHeap, 0, 0}, {Op::Highest, 0, -1}}},
    {"ReleasedSetHasNoArrayUntilInitialisedAgain",
     {{Op::Alloc, 16384, 0}, {Op::Set, 9000, 0}, {Op::Free, 0, 0}, {Op::Set, 3, -2}, {Op::Clr, 3, -2},
      {Op::IsSet, 3, -2}, {Op::HasArray, 0, 0}, {Op::Highest, 0, -1}, {Op::Free, 0, 0}, {Op::Alloc, 0, 0},
      {Op::Set, 3, 0}, {Op::IsSet, 3, 1}, {Op::HasArray, 0, 1}}},
    {"ZeroClearsEveryBitBelowSize",
     {{Op::Alloc, 16384, 0}, {Op::Set, 0, 0}, {Op::Set, 8191, 0}, {Op::Set, 16383, 0}, {Op::Zero, 0, 0},
      {Op::IsSet, 0, 0}, {Op::IsSet, 8191, 0}, {Op::IsSet, 16383, 0}, {Op::Highest, 0, -1}}},
    {"FailedGrowthLeavesNoArrayUntilReinitialised",
     {{Op::Alloc, 16384, 0}, {Op::Set, 7, 0}, {Op::FailNextAlloc, 0, 0}, {Op::Set, 9000, -1},
      {Op::HasArray, 0, 0}, {Op::Set, 7, -2}, {Op::Clr, 7, -2}, {Op::IsSet, 7, -2}, {Op::Free, 0, 0},
      {Op::Alloc, 16384, 0}, {Op::Set, 9000, 0}, {Op::IsSet, 9000, 1}}},
};

INSTANTIATE_TEST_SUITE_P(Fdset, FdsetScript, ::testing::ValuesIn(kScripts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Fdset, InitialisedSetHasInlineCapacityAndClearBits) {
    hvfdset set;
    std::memset(&set, 0xFF, sizeof set);
    ASSERT_EQ(hvfdset_alloc(100, &set), 0);
    EXPECT_EQ(set.bits, set.inline_bits);
    // A requested maximum of 100 is raised to the inline capacity of 8192.
    EXPECT_EQ(set.size, 8192);
    EXPECT_EQ(set.maximum, 8192);
    EXPECT_EQ(set.highest, -1);
    for (uint64_t w : set.inline_bits) ASSERT_EQ(w, 0u);
    hvfdset_free(&set);
    // After release the size is 0 and bits is null, so later calls find no array.
    EXPECT_EQ(set.size, 0);
    EXPECT_EQ(set.bits, nullptr);
}

TEST(Fdset, BitLayoutIsTheSystemFdSet) {
    hvfdset set;
    hvfdset_alloc(0, &set);
    hvfdset_set(70, &set);
    // Descriptor 70 is bit 6 of 64-bit word 1 (70 = 64 + 6), the layout FD_ISSET reads, so the
    // pointer from hvfdset_get_fdsetp works with the FD_ macros.
    EXPECT_EQ(set.bits[1], uint64_t{1} << 6);
    fd_set *fs = hvfdset_get_fdsetp(&set);
    EXPECT_TRUE(FD_ISSET(70, fs));
    EXPECT_FALSE(FD_ISSET(69, fs));
}

TEST(Fdset, GrownArrayHoldsTheMaximum) {
    hvfdset set;
    hvfdset_alloc(16384, &set);
    ASSERT_EQ(hvfdset_set(9000, &set), 0);
    EXPECT_EQ(set.size, 16384);
    // 16384 bits need 2048 bytes, so growth allocates for the whole maximum, not just up to
    // descriptor 9000.
    EXPECT_GE(malloc_usable_size(set.bits), 2048u);
    hvfdset_free(&set);
}

TEST(Fdset, NullSetAnswers) {
    // Alloc on null answers -1 while set, clr and isset answer -2; free and zero on null just
    // return.
    EXPECT_EQ(hvfdset_alloc(0, nullptr), -1);
    EXPECT_EQ(hvfdset_set(1, nullptr), -2);
    EXPECT_EQ(hvfdset_clr(1, nullptr), -2);
    EXPECT_EQ(hvfdset_isset(1, nullptr), -2);
    EXPECT_EQ(hvfdset_get_fdsetp(nullptr), nullptr);
    EXPECT_EQ(hvfdset_get_maxfd(nullptr), -1);
    hvfdset set;
    hvfdset_alloc(0, &set);
    EXPECT_EQ(hvfdset_copy_fdset(nullptr, &set), -1);
    EXPECT_EQ(hvfdset_copy_fdset(&set, nullptr), -1);
    hvfdset_free(nullptr);
    hvfdset_zero(nullptr);
}

TEST(Fdset, ProcessMaximumIsStoredUnvalidated) {
    EXPECT_EQ(hvfdset_maxsock_get(), 8192);
    // The process default is 8192, and the setter stores -5 without checking it.
    EXPECT_EQ(__max_sock_count, 8192);
    hvfdset_maxsock_set(-5);
    EXPECT_EQ(hvfdset_maxsock_get(), -5);
}

// Copy: source and destination shapes, the answer, and what the destination
// holds afterwards.
struct CopyCase {
    const char *name;
    int32_t src_max;
    int src_fd;  // added to the source (grows it when >= 8192)
    int32_t dst_max;
    bool dst_grown_first;
    bool fail_alloc;
    int expect;
    int32_t dst_size_after;
};

void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

class FdsetCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FdsetCopy, Copies) {
    const CopyCase &c = GetParam();
    hvfdset src, dst;
    hvfdset_alloc(c.src_max, &src);
    hvfdset_alloc(c.dst_max, &dst);
    hvfdset_set(7, &src);
    ASSERT_EQ(hvfdset_set(c.src_fd, &src), 0);
    // Setting the top descriptor first moves the destination onto the heap with size 16384 before
    // the copy.
    if (c.dst_grown_first) {
        ASSERT_EQ(hvfdset_set(c.dst_max - 1, &dst), 0);
    }
    if (c.fail_alloc) sq::alloc_faults().fail_at = 1;

    // On success the destination takes the source's size, highest descriptor and bits; a failed
    // growth leaves it with no array.
    EXPECT_EQ(hvfdset_copy_fdset(&dst, &src), c.expect);
    if (c.expect == 0) {
        EXPECT_EQ(dst.size, c.dst_size_after);
        EXPECT_EQ(hvfdset_get_maxfd(&dst), c.src_fd);
        EXPECT_EQ(hvfdset_isset(7, &dst), 1);
        EXPECT_EQ(hvfdset_isset(c.src_fd, &dst), 1);
    } else if (c.fail_alloc) {
        EXPECT_EQ(hvfdset_get_fdsetp(&dst), nullptr);
    }
    hvfdset_free(&src);
    hvfdset_free(&dst);
}

// A grown source cannot go into a destination whose maximum is 8192, and copying an inline source
// into a grown destination cuts its size back to 8192.
const CopyCase kCopies[] = {
    {"InlineIntoInline", 8192, 100, 8192, false, false, 0, 8192},
    {"GrownIntoSmallerMaximumRefused", 16384, 9000, 8192, false, false, -1, 0},
    {"GrownIntoFreshLargerSetGrowsIt", 16384, 9000, 16384, false, false, 0, 16384},
    {"GrownIntoSetFailingToGrow", 16384, 9000, 16384, false, true, -1, 0},
    {"InlineIntoGrownShrinksItsSize", 8192, 100, 16384, true, false, 0, 8192},
};

INSTANTIATE_TEST_SUITE_P(Fdset, FdsetCopy, ::testing::ValuesIn(kCopies),
                         [](const auto &info) { return std::string(info.param.name); });

// After that shrink the destination refuses 9000 with -1 and reads it as 0; only a free and a
// fresh alloc with maximum 16384 let it grow again.
TEST(Fdset, DestinationShrunkByACopyTakesNoLargeDescriptorUntilReinitialised) {
    hvfdset src, dst;
    hvfdset_alloc(8192, &src);
    hvfdset_alloc(16384, &dst);
    ASSERT_EQ(hvfdset_set(9000, &dst), 0);
    ASSERT_EQ(hvfdset_copy_fdset(&dst, &src), 0);
    EXPECT_EQ(hvfdset_set(9000, &dst), -1);
    EXPECT_EQ(hvfdset_isset(9000, &dst), 0);
    hvfdset_free(&dst);
    hvfdset_alloc(16384, &dst);
    EXPECT_EQ(hvfdset_set(9000, &dst), 0);
    hvfdset_free(&dst);
    hvfdset_free(&src);
}

}  // namespace
