// The link between sybhost and one stripe process: a socketpair carrying
// small framed messages. Data frames move image blocks (parent to stripe on
// a dump, stripe to parent on a load); an end frame carries the image length;
// single bytes carry the stripe's "ready" and the parent's verdict.
#pragma once

#include <csignal>
#include <cstdint>
#include <span>

namespace sybhost {

// Set by SIGINT/SIGTERM in the parent; blocking I/O gives up when it is set.
extern volatile std::sig_atomic_t g_interrupted;

enum class FrameType : uint32_t { data = 1, end = 2 };

struct FrameHead {
    FrameType type{};
    uint32_t len = 0;    // payload bytes that follow (data frames)
    uint64_t value = 0;  // data: image block index; end: image length
};

constexpr char kReady = 'R';   // stripe: all blocks written or read, waiting for the verdict
constexpr char kCommit = 'C';  // parent: every stripe is ready, close with success
constexpr char kAbort = 'A';   // parent: something failed, close with a failure close mode

enum class IoResult { ok, eof, error };

bool write_all(int fd, std::span<const unsigned char> bytes);
IoResult read_exact(int fd, std::span<unsigned char> bytes);

bool send_frame(int fd, const FrameHead &head, std::span<const unsigned char> payload = {});
IoResult recv_head(int fd, FrameHead &head);

bool send_byte(int fd, char c);
// The byte received, or 0 when the peer went away.
char recv_byte(int fd);

}  // namespace sybhost
