// The walk over a gather list that every whole send and receive shares (the
// library's transport and socket calls, quenda-mover, sybhost): whatever
// pieces the attempts move, the bytes come out once each and in order, and
// a failure says how far the transfer got.
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/whole_transfer.h"

namespace {

// Attempts that each take the next count from `script` (at most what is
// left) and append those bytes to `out`, reading them through the parts
// exactly as a sendmsg would.
struct ScriptedSink {
    std::vector<std::size_t> script;
    std::string out;
    std::size_t calls = 0;
    int fail_at = -1;  // the attempt that fails instead, with code 7

    int operator()(std::span<iovec> rest, std::size_t &n) {
        if (static_cast<int>(calls) == fail_at) return 7;
        std::size_t want = script.at(calls++);
        n = 0;
        for (const iovec &p : rest) {
            const std::size_t take = std::min(want - n, p.iov_len);
            out.append(static_cast<const char *>(p.iov_base), take);
            n += take;
            if (n == want) break;
        }
        return 0;
    }
};

TEST(WholeTransfer, EveryByteOnceAndInOrderWhateverPiecesTheAttemptsMove) {
    struct Case {
        const char *name;
        std::vector<std::string> parts;
        std::vector<std::size_t> script;
    } cases[] = {
        {"all at once", {"head", "data", "tail"}, {12}},
        {"one byte at a time", {"ab", "c"}, {1, 1, 1}},
        {"stops inside a part", {"head", "datadata", "tail"}, {6, 3, 7}},
        {"stops at a part's end", {"head", "data", "tail"}, {4, 4, 4}},
        {"empty parts anywhere", {"", "ab", "", "", "cd", ""}, {3, 1}},
        {"across three parts", {"a", "bc", "d", "efg"}, {5, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> store = c.parts;
        std::vector<iovec> iov;
        std::string want;
        for (auto &s : store) {
            iov.push_back(iovec{s.data(), s.size()});
            want += s;
        }
        ScriptedSink sink{c.script, {}, 0, -1};
        std::size_t moved = 0;
        EXPECT_EQ(sq::move_whole(std::span<iovec>(iov), moved, sink), 0);
        EXPECT_EQ(sink.out, want);
        EXPECT_EQ(moved, want.size());
        EXPECT_EQ(sink.calls, c.script.size()) << "attempts made after everything had moved, or too few";
    }
}

TEST(WholeTransfer, NothingToMoveMakesNoAttempt) {
    std::string a, b;
    iovec iov[2] = {{a.data(), 0}, {b.data(), 0}};
    std::size_t moved = 0;
    ScriptedSink sink{{}, {}, 0, 0};  // any attempt would fail
    EXPECT_EQ(sq::move_whole(std::span<iovec>(iov), moved, sink), 0);
    EXPECT_EQ(moved, 0u);
}

TEST(WholeTransfer, AFailureIsPassedOnWithTheCountThatMovedBeforeIt) {
    std::string head = "head", data = "datadata";
    iovec iov[2] = {{head.data(), head.size()}, {data.data(), data.size()}};
    ScriptedSink sink{{3, 4}, {}, 0, 2};
    std::size_t moved = 0;
    EXPECT_EQ(sq::move_whole(std::span<iovec>(iov), moved, sink), 7);
    EXPECT_EQ(moved, 7u);
    EXPECT_EQ(sink.out, "headdat");
    // The parts now describe exactly what is left to go.
    EXPECT_EQ(iov[1].iov_len, 5u);
    EXPECT_EQ(std::string(static_cast<const char *>(iov[1].iov_base), iov[1].iov_len), "adata");
}

TEST(WholeTransfer, OneBufferGoesTheSameWay) {
    std::string text = "a single buffer";
    ScriptedSink sink{{2, 5, 100}, {}, 0, -1};
    sink.script[2] = text.size() - 7;
    std::size_t moved = 0;
    EXPECT_EQ(sq::move_whole(text.data(), text.size(), moved, sink), 0);
    EXPECT_EQ(sink.out, text);
    EXPECT_EQ(moved, text.size());
}

TEST(WholeTransfer, AnInterruptedCallIsMadeAgainUnlessTheCallerMustStop) {
    struct Case {
        const char *name;
        int interruptions;  // EINTR answers before the call succeeds
        int give_up_after;  // the give-up check says yes from this check on
        ssize_t result;
        int calls;
    } cases[] = {
        {"never interrupted", 0, 0, 42, 1},
        {"interrupted twice, then through", 2, 100, 42, 3},
        {"asked to stop while interrupted", 5, 1, -1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        int checks = 0;
        const ssize_t r = sq::retry_interrupted(
            [&]() -> ssize_t {
                if (calls++ < c.interruptions) {
                    errno = EINTR;
                    return -1;
                }
                return 42;
            },
            [&] { return ++checks > c.give_up_after; });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(calls, c.calls);
        if (r < 0) {
            EXPECT_EQ(errno, EINTR);
        }
    }
    // Any other failure ends it at once.
    int calls = 0;
    const ssize_t r = sq::retry_interrupted([&]() -> ssize_t {
        ++calls;
        errno = EPIPE;
        return -1;
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(calls, 1);
}

TEST(WholeTransfer, OneCallPerAttemptEndsWithAllMovedNothingMovedOrTheCallsError) {
    // Each entry is one call's answer: a count, 0 (nothing moved), or an
    // errno (negative here) that the call fails with.
    struct Case {
        const char *name;
        std::vector<ssize_t> answers;
        int result;
        std::size_t moved;
    } cases[] = {
        {"in pieces, interrupted once", {3, -EINTR, 4, 5}, 0, 12},
        {"the peer closes part-way", {5, 0}, sq::kNothingMoved, 5},
        {"a call fails", {2, -EPIPE}, EPIPE, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "twelve bytes";
        std::string out;
        std::size_t call = 0;
        std::size_t moved = 0;
        const int rc = sq::move_whole_with(text.data(), text.size(), moved, [&](void *p, std::size_t n) -> ssize_t {
            const ssize_t a = c.answers.at(call++);
            if (a < 0) {
                errno = static_cast<int>(-a);
                return -1;
            }
            const std::size_t take = std::min(static_cast<std::size_t>(a), n);
            out.append(static_cast<const char *>(p), take);
            return static_cast<ssize_t>(take);
        });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(out, text.substr(0, c.moved));
        EXPECT_EQ(call, c.answers.size());
    }
}

}  // namespace
