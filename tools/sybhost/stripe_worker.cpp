// One stripe's life in its own process, as the Backup Server runs it:
// syb_open, a syb_write (dump) or syb_read (load) per block, syb_close.
#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "entry_calls.h"
#include "host_memory.h"
#include "image_format.h"
#include "job.h"
#include "sha256.h"

namespace sybhost {

namespace {

// Calls the plug-in for one stripe and shows the DBA every message record it
// leaves behind. A data mover may answer every block with the same text; it
// is shown once, and how often it repeated is shown with the close.
class StripeCalls {
public:
    StripeCalls(const Plugin &p, HostMemory &memory, int stripe, StripeStat &stat)
        : calls_(p, memory, stripe), stripe_(stripe), stat_(stat) {}

    bool open(int32_t mode) {
        handle_ = calls_.open(mode);
        show(false);
        // A handle that came with a defect is still closed (with a failure
        // close mode) by abandon(), so the plug-in can let go of the stripe.
        if (calls_.last_call_defective()) return fail("syb_open", "plug-in defect");
        if (handle_ == nullptr) return fail("syb_open", "returned no handle");
        stat_.open_ns = monotonic_ns();
        stat_.state = static_cast<int>(StripeState::open);
        return true;
    }

    bool write(std::span<const unsigned char> block) {
        const int64_t r = calls_.write(handle_, block);
        show(true);
        if (calls_.last_call_defective()) return fail("syb_write", "plug-in defect");
        if (r < 0) return fail("syb_write", "returned " + std::to_string(r));
        count(block.size());
        return true;
    }

    bool read(std::span<unsigned char> block) {
        // A plug-in may deliver fewer bytes than asked without saying so;
        // zeros then fail the tag check instead of passing stale data on.
        std::memset(block.data(), 0, block.size());
        const int64_t r = calls_.read(handle_, block);
        show(true);
        if (calls_.last_call_defective()) return fail("syb_read", "plug-in defect");
        if (r < 0) return fail("syb_read", "returned " + std::to_string(r));
        count(block.size());
        return true;
    }

    // close_mode 0 tells the plug-in the stripe ended well; anything else
    // makes disk mode roll the stripe's files back.
    bool close(int32_t close_mode) {
        if (handle_ == nullptr) return false;
        flush_repeats();
        const int64_t r = calls_.close(handle_, close_mode);
        handle_ = nullptr;
        show(false);
        stat_.end_ns = monotonic_ns();
        if (calls_.last_call_defective()) return fail("syb_close", "plug-in defect");
        if (r < 0) return fail("syb_close", "returned " + std::to_string(r));
        return true;
    }

    // After a failure: close with a failure close mode so nothing half-done
    // is kept. What that close says is shown, its result does not matter.
    void abandon() {
        if (handle_ != nullptr) {
            flush_repeats();
            calls_.close(handle_, 1);
            handle_ = nullptr;
            show(false);
        }
        stat_.end_ns = monotonic_ns();
    }

    bool fail(const char *call, const std::string &what) {
        stripe_say(stripe_, std::string(call) + " failed (" + what + ")");
        std::snprintf(stat_.failed_call, sizeof stat_.failed_call, "%s", call);
        stat_.state = static_cast<int>(StripeState::failed);
        return false;
    }

private:
    void count(size_t bytes) {
        stat_.plugin_bytes.fetch_add(bytes, std::memory_order_relaxed);
        stat_.blocks.fetch_add(1, std::memory_order_relaxed);
    }

    void show(bool data_call) {
        std::string text = message_text(calls_.msg());
        if (text.empty()) return;
        if (data_call && text == last_) {
            ++repeats_;
            return;
        }
        flush_repeats();
        stripe_say(stripe_, text);
        last_ = data_call ? text : std::string();
    }

    void flush_repeats() {
        if (repeats_ > 0) {
            stripe_say(stripe_, "(the message above came " + std::to_string(repeats_) + " more times)");
        }
        repeats_ = 0;
        last_.clear();
    }

    EntryCalls calls_;
    int stripe_;
    StripeStat &stat_;
    void *handle_ = nullptr;
    std::string last_;
    uint64_t repeats_ = 0;
};

StripeHeader header_for(const Job &job, int stripe) {
    StripeHeader h;
    h.stripe = static_cast<uint32_t>(stripe);
    h.stripe_count = static_cast<uint32_t>(job.stripes);
    h.block_size = job.block_size;
    h.dump_type = job.database_dump ? 1 : 0;
    h.dump_days = job.dump_days;
    h.dump_time = job.dump_time;
    return h;
}

// Waits for the parent's verdict and closes accordingly.
int finish(StripeCalls &calls, int fd, StripeStat &stat) {
    if (!send_byte(fd, kReady)) {
        calls.abandon();
        stat.state = static_cast<int>(StripeState::aborted);
        return 3;
    }
    const char verdict = recv_byte(fd);
    if (verdict != kCommit) {
        calls.abandon();
        stat.state = static_cast<int>(StripeState::aborted);
        return 3;
    }
    if (!calls.close(0)) return 1;
    stat.state = static_cast<int>(StripeState::finished);
    return 0;
}

}  // namespace

int run_dump_stripe(const Plugin &plugin, const Job &job, HostMemory &memory, int stripe, int fd, StripeStat &stat) {
    StripeCalls calls(plugin, memory, stripe, stat);
    if (!calls.open(1)) {
        calls.abandon();
        return 1;
    }

    const std::span<unsigned char> block = memory.block(job.block_size);
    std::vector<unsigned char> payload(payload_capacity(job.block_size));
    put_header(block, header_for(job, stripe));
    if (!calls.write(block)) {
        calls.abandon();
        return 1;
    }

    Sha256 sha;
    StripeEnd end;
    uint64_t expected_index = static_cast<uint64_t>(stripe);
    for (;;) {
        FrameHead head;
        const IoResult r = recv_head(fd, head);
        if (r != IoResult::ok) {
            // The parent stopped dealing without an end: another stripe
            // failed or the run was interrupted.
            calls.abandon();
            stat.state = static_cast<int>(StripeState::aborted);
            return 3;
        }
        if (head.type == FrameType::end) {
            end.image_length = head.value;
            break;
        }
        if (head.len > payload.size() || head.value != expected_index ||
            read_exact(fd, std::span(payload.data(), head.len)) != IoResult::ok) {
            calls.fail("dealing", "the parent sent a block out of turn");
            calls.abandon();
            return 1;
        }
        const std::span<const unsigned char> piece(payload.data(), head.len);
        put_data(block, head.value, piece);
        sha.update(piece);
        if (!calls.write(block)) {
            calls.abandon();
            return 1;
        }
        ++end.data_blocks;
        end.payload_bytes += head.len;
        expected_index += static_cast<uint64_t>(job.stripes);
    }
    end.sha256 = sha.finish();
    put_end(block, static_cast<uint32_t>(stripe), end);
    if (!calls.write(block)) {
        calls.abandon();
        return 1;
    }
    return finish(calls, fd, stat);
}

int run_load_stripe(const Plugin &plugin, const Job &job, HostMemory &memory, int stripe, int fd, StripeStat &stat) {
    StripeCalls calls(plugin, memory, stripe, stat);
    if (!calls.open(0)) {
        calls.abandon();
        return 1;
    }

    auto refuse = [&](const std::string &why) {
        calls.fail("checking the stripe", why);
        calls.abandon();
        return 1;
    };

    const std::span<unsigned char> block = memory.block(job.block_size);
    if (!calls.read(block)) {
        calls.abandon();
        return 1;
    }
    Tag tag;
    if (!get_tag(block, tag) || tag.kind != BlockKind::header) {
        return refuse("its first block is not a sybhost stripe header: not a sybhost dump, or a block size other "
                      "than the dump's");
    }
    const StripeHeader h = get_header(block);
    if (h.version != kFormatVersion) return refuse("unknown format version " + std::to_string(h.version));
    if (h.block_size != job.block_size) {
        return refuse("the dump was made with block size " + std::to_string(h.block_size) + "; load with --block-size " +
                      std::to_string(h.block_size));
    }
    if (h.stripe != static_cast<uint32_t>(stripe) || h.stripe_count != static_cast<uint32_t>(job.stripes)) {
        return refuse("this is stripe " + std::to_string(h.stripe) + " of " + std::to_string(h.stripe_count) +
                      ", expected stripe " + std::to_string(stripe) + " of " + std::to_string(job.stripes));
    }

    Sha256 sha;
    StripeEnd seen;
    uint64_t expected_index = static_cast<uint64_t>(stripe);
    for (;;) {
        if (!calls.read(block)) {
            calls.abandon();
            return 1;
        }
        if (!get_tag(block, tag)) return refuse("block " + std::to_string(seen.data_blocks + 1) + " is damaged");
        if (tag.kind == BlockKind::end) break;
        if (tag.kind != BlockKind::data || tag.sequence != expected_index) {
            return refuse("block " + std::to_string(seen.data_blocks + 1) + " is out of order");
        }
        const std::span<const unsigned char> piece(block.data() + kTagSize, tag.payload_len);
        sha.update(piece);
        FrameHead head{FrameType::data, tag.payload_len, tag.sequence};
        if (!send_frame(fd, head, piece)) {
            // The parent gave up (another stripe failed, or interrupted).
            calls.abandon();
            stat.state = static_cast<int>(StripeState::aborted);
            return 3;
        }
        ++seen.data_blocks;
        seen.payload_bytes += tag.payload_len;
        expected_index += static_cast<uint64_t>(job.stripes);
    }
    const StripeEnd end = get_end(block);
    if (tag.sequence != static_cast<uint64_t>(stripe) || end.data_blocks != seen.data_blocks ||
        end.payload_bytes != seen.payload_bytes) {
        return refuse("the stripe's end block does not match its data (" + std::to_string(seen.data_blocks) +
                      " blocks read, " + std::to_string(end.data_blocks) + " written)");
    }
    if (sha.finish() != end.sha256) return refuse("the stripe's data does not match its SHA-256");
    if (!send_frame(fd, FrameHead{FrameType::end, 0, end.image_length})) {
        calls.abandon();
        stat.state = static_cast<int>(StripeState::aborted);
        return 3;
    }
    return finish(calls, fd, stat);
}

}  // namespace sybhost
