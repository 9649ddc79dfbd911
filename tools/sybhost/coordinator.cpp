// The parent of a run: loads the plug-in, makes the host's first two calls,
// starts one process per stripe, deals the image's blocks out to them in turn
// (dump) or gathers them back in order (load), and decides at the end whether
// the stripes close with success or with a failure close mode.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_trace.h"
#include "common/whole_transfer.h"
#include "channel.h"
#include "defect.h"
#include "entry_calls.h"
#include "host_memory.h"
#include "image_format.h"
#include "job.h"
#include "report.h"
#include "sha256.h"

namespace sybhost {

// Replaces placeholders in a per-stripe argument. For example, "dump-{stripe:02}-of-{stripes}" for
// stripe 3 of 8 gives "dump-03-of-8". At each position the placeholders are tried in array order,
// and text that matches none is copied one character at a time.
std::string expand_stripe_arg(const std::string &text, int stripe, int stripes) {
    char two[16];
    std::snprintf(two, sizeof two, "%02d", stripe);
    const std::pair<std::string, std::string> fields[] = {
        {"{stripe:02}", two}, {"{stripes}", std::to_string(stripes)}, {"{stripe}", std::to_string(stripe)}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto &[name, value] : fields) {
            // Near the end of text, compare sees fewer characters than the name holds and reports
            // a mismatch, so a cut-off placeholder is copied literally.
            if (text.compare(i, name.size(), name) == 0) {
                out += value;
                i += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Makes syb_queryapi and syb_defineapi in the order the job asks: step 0 makes the query when
// query_first is set and the define otherwise. A defect in either call stops the set-up at once,
// before the result is looked at; a nonzero defineapi result fails it as well.
bool set_up(EntryCalls &calls, const Job &job) {
    const bool query_first = job.setup_order == SetupOrder::query_first;
    for (int step = 0; step < 2; ++step) {
        if ((step == 0) == query_first) {
            calls.queryapi();
            if (calls.last_call_defective()) return false;
        } else {
            const int defined = calls.defineapi();
            if (calls.last_call_defective()) return false;
            if (defined != 0) {
                say("sybhost: syb_defineapi failed (returned " + std::to_string(defined) + ")");
                return false;
            }
        }
    }
    return true;
}

namespace {

// Only sets the flag; the I/O loops see it once their blocked call returns with EINTR.
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Defects get their own exit code, so they are told apart from other failures.
int failed_with_defects(const Job &job, unsigned defects) {
    say(std::string("sybhost: ") + (job.direction == Direction::dump ? "dump" : "load") +
        " FAILED: the plug-in showed " + std::to_string(defects) +
        " defect(s), each on a line starting \"sybhost: plug-in defect:\"");
    return kDefectExitCode;
}

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a blocked read or send must return so the run can stop.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a closed socket or pipe then fails with EPIPE instead of killing the parent.
    signal(SIGPIPE, SIG_IGN);
}

// One per stripe process: pid for reaping, fd the parent's end of the socketpair, and exit_code
// set by reap (-1 when the process did not exit normally).
struct Child {
    pid_t pid = -1;
    int fd = -1;
    int exit_code = -1;
};

// Owns one transfer: the data descriptor, the shared stripe figures, the children and their links.
// The destructor closes the links before reaping, so children blocked on their socket see the end
// of the stream and exit.
class Run {
public:
    Run(const Job &job, const Plugin &plugin, HostMemory &memory) : job_(job), plugin_(plugin), memory_(memory) {}

    ~Run() {
        close_links();
        reap();
        if (stats_ != nullptr) munmap(stats_, stats_bytes());
        if (data_fd_ > 2) close(data_fd_);
    }

    int execute() {
        if (!open_data()) return 1;
        // Mapped shared and anonymous before any fork, so each stripe process writes its
        // StripeStat into memory that the parent reads after reaping.
        stats_ = static_cast<StripeStat *>(
            mmap(nullptr, stats_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (stats_ == MAP_FAILED) {
            stats_ = nullptr;
            say("sybhost: cannot map the stripe figures: " + std::string(std::strerror(errno)));
            return 1;
        }
        // Placement new runs StripeStat's constructor in the raw mapping, including the one for
        // the atomic defect count.
        for (int k = 0; k < job_.stripes; ++k) new (&stats_[k]) StripeStat();
        // Stripes already started have their links closed, so they see the end of the stream, and
        // finish then reaps them.
        if (!start_stripes()) {
            close_links();
            return finish(false);
        }
        const bool moved = job_.direction == Direction::dump ? deal() : gather();
        // decide runs only when the blocks moved; otherwise no verdict byte is sent, finish closes
        // the links, and a stripe waiting for the verdict receives 0.
        return finish(moved && decide(moved));
    }

private:
    size_t stats_bytes() const { return sizeof(StripeStat) * static_cast<size_t>(job_.stripes); }

    bool open_data() {
        if (job_.direction == Direction::dump) {
            if (job_.input == "-") {
                if (isatty(STDIN_FILENO)) {
                    say("sybhost: refusing to read the image from a terminal; give --input FILE or use a pipe");
                    return false;
                }
                data_fd_ = STDIN_FILENO;
            } else {
                data_fd_ = open(job_.input.c_str(), O_RDONLY | O_CLOEXEC);
                if (data_fd_ < 0) {
                    say("sybhost: cannot open input " + job_.input + ": " + std::strerror(errno));
                    return false;
                }
            }
            struct stat st {};
            // Only a regular file has a known size, used as the progress total; a pipe leaves
            // expected_ at 0.
            if (fstat(data_fd_, &st) == 0 && S_ISREG(st.st_mode)) expected_ = static_cast<uint64_t>(st.st_size);
        } else {
            if (job_.output == "-") {
                if (isatty(STDOUT_FILENO)) {
                    say("sybhost: refusing to write the image to a terminal; give --output FILE or use a pipe");
                    return false;
                }
                data_fd_ = STDOUT_FILENO;
            } else {
                data_fd_ = open(job_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (data_fd_ < 0) {
                    say("sybhost: cannot create output " + job_.output + ": " + std::strerror(errno));
                    return false;
                }
                // Only a file this run created is unlinked on failure; stdout is never removed.
                created_output_ = true;
            }
        }
        return true;
    }

    bool start_stripes() {
        // children_ is sized before the first fork, so each child sees the whole vector and can
        // close the parent ends opened before it.
        children_.resize(static_cast<size_t>(job_.stripes));
        for (int k = 0; k < job_.stripes; ++k) {
            int sv[2];
            // SOCK_CLOEXEC keeps the links out of any program executed later, while fork still
            // passes them on.
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
                say("sybhost: socketpair: " + std::string(std::strerror(errno)));
                return false;
            }
            const pid_t pid = fork();
            if (pid < 0) {
                say("sybhost: fork: " + std::string(std::strerror(errno)));
                close(sv[0]);
                close(sv[1]);
                return false;
            }
            if (pid == 0) {
                close(sv[0]);
                // _exit leaves the process without running the parent's atexit handlers or
                // flushing its stdio buffers.
                _exit(stripe_process(k, sv[1]));
            }
            // The parent keeps sv[0]; closing sv[1] here means the child's exit shows up as end of
            // stream.
            close(sv[1]);
            children_[static_cast<size_t>(k)].pid = pid;
            children_[static_cast<size_t>(k)].fd = sv[0];
        }
        return true;
    }

    // In the stripe's process, which inherited the loaded plug-in and the
    // state syb_queryapi and syb_defineapi left in it.
    int stripe_process(int stripe, int fd) {
        // Ctrl-C goes to the whole process group; the parent alone decides,
        // and the stripe then closes with a failure close mode.
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_DFL);
        // Closes the parent ends of earlier stripes' links that this child inherited; otherwise a
        // sibling's socket would stay open here after the parent closed it.
        for (const Child &c : children_) {
            if (c.fd >= 0) close(c.fd);
        }
        // Descriptors 0-2 stay open; only a file the parent opened itself is closed.
        if (data_fd_ > 2) close(data_fd_);
        // stats_ is the shared mapping, so what this process writes into stat is what the parent's
        // summary shows.
        StripeStat &stat = stats_[stripe];
        api_trace_set_stripe(stripe);
        // Counted where the parent sees it at once: a stripe process may end
        // in the middle of a call when the plug-in used the host's symbols.
        share_defect_count(&stat.defects);
        int code = 1;
        // An exception is reported here and the exit code stays 1, so it never unwinds past this
        // point in the child.
        try {
            code = run_stripe(stripe, fd, stat);
        } catch (const std::exception &e) {
            stripe_say(stripe, std::string("sybhost: ") + e.what());
        }
        return code;
    }

    int run_stripe(int stripe, int fd, StripeStat &stat) {
        if (job_.setup_in == SetupIn::stripe) {
            // Some servers make the set-up calls again in every process that
            // serves a stripe; the plug-in must cope with both.
            EntryCalls calls(plugin_, memory_, stripe);
            if (!set_up(calls, job_)) {
                stripe_say(stripe, "the set-up calls failed in the stripe's process");
                // failed_call and state are what the parent's summary shows for this stripe.
                std::snprintf(stat.failed_call, sizeof stat.failed_call, "%s", "set-up");
                stat.state = static_cast<int>(StripeState::failed);
                return 1;
            }
        }
        return job_.direction == Direction::dump ? run_dump_stripe(plugin_, job_, memory_, stripe, fd, stat)
                                                 : run_load_stripe(plugin_, job_, memory_, stripe, fd, stat);
    }

    // Reads up to `out.size()` bytes; fewer only at the end of the input.
    ssize_t read_full(std::span<unsigned char> out) {
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = read(data_fd_, out.data() + done, out.size() - done);
            if (n < 0) {
                // EINTR is retried unless the interrupt flag is set; in that case -1 goes back and
                // deal() then finds interrupted() true.
                if (errno == EINTR && g_interrupted == 0) continue;
                return -1;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    // Sets interrupted_, so finish returns 130 instead of 1.
    bool interrupted() {
        if (g_interrupted == 0) return false;
        say("sybhost: interrupted; the stripes close with a failure close mode");
        interrupted_ = true;
        return true;
    }

    bool deal() {
        Progress progress(job_.progress, job_.progress_interval, expected_);
        // Each full read of this buffer is one image block.
        std::vector<unsigned char> payload(payload_capacity(job_.block_size));
        uint64_t index = 0;
        for (;;) {
            // read_full is short only at the end of the input, so a block shorter than the buffer
            // is the last one.
            const ssize_t n = read_full(payload);
            // Interruption is checked before the read result, so a read cut short by the signal is
            // reported as the interrupt, not as a read error.
            if (interrupted()) return false;
            if (n < 0) {
                say("sybhost: reading " + job_.input + ": " + std::strerror(errno));
                return false;
            }
            if (n == 0) break;
            const std::span<const unsigned char> piece(payload.data(), static_cast<size_t>(n));
            image_sha_.update(piece);
            // Blocks go round-robin: block i goes to stripe i mod stripes, so with 3 stripes,
            // blocks 0, 3 and 6 go to stripe 0.
            const int k = static_cast<int>(index % static_cast<uint64_t>(job_.stripes));
            if (!send_frame(children_[static_cast<size_t>(k)].fd,
                            FrameHead{FrameType::data, static_cast<uint32_t>(n), index}, piece)) {
                if (!interrupted()) say("sybhost: stripe " + std::to_string(k) + " stopped taking blocks");
                return false;
            }
            ++index;
            image_bytes_ += static_cast<uint64_t>(n);
            progress.update(image_bytes_);
            // A short block ends the image without another read.
            if (static_cast<size_t>(n) < payload.size()) break;
        }
        progress.finish(image_bytes_);
        // Every stripe gets an end frame with the total length, including a stripe that got no
        // block.
        for (size_t k = 0; k < children_.size(); ++k) {
            if (!send_frame(children_[k].fd, FrameHead{FrameType::end, 0, image_bytes_})) {
                if (!interrupted()) say("sybhost: stripe " + std::to_string(k) + " stopped before the end");
                return false;
            }
        }
        return true;
    }

    bool gather() {
        Progress progress(job_.progress, job_.progress_interval, 0);
        const size_t capacity = payload_capacity(job_.block_size);
        std::vector<unsigned char> payload(capacity);
        uint64_t index = 0;
        bool short_seen = false;
        uint64_t image_length = 0;
        size_t ended = 0;
        for (;;) {
            // Block i is expected from stripe i mod stripes; after the loop, ended names the
            // stripe that sent the end frame.
            ended = static_cast<size_t>(index % static_cast<uint64_t>(job_.stripes));
            FrameHead head;
            const IoResult r = recv_head(children_[ended].fd, head);
            if (interrupted()) return false;
            if (r != IoResult::ok) {
                say("sybhost: stripe " + std::to_string(ended) + " ended before the image was complete");
                return false;
            }
            // The first end frame ends the image, and it comes from the stripe whose turn it was.
            if (head.type == FrameType::end) {
                image_length = head.value;
                break;
            }
            // A block out of turn, larger than the buffer, or arriving after a short block is
            // refused, since a short block may only be the last.
            if (head.value != index || head.len > capacity || short_seen) {
                say("sybhost: stripe " + std::to_string(ended) + " delivered block " + std::to_string(head.value) +
                    " where block " + std::to_string(index) + " belongs");
                return false;
            }
            const std::span<unsigned char> piece(payload.data(), head.len);
            if (read_exact(children_[ended].fd, piece) != IoResult::ok) {
                if (!interrupted()) say("sybhost: stripe " + std::to_string(ended) + " broke off inside a block");
                return false;
            }
            if (!write_all_out(piece)) return false;
            image_sha_.update(piece);
            short_seen = head.len < capacity;
            image_bytes_ += head.len;
            ++index;
            progress.update(image_bytes_);
        }
        progress.finish(image_bytes_);
        // The image ends at the same place for every stripe: each one's next
        // frame must be its end, naming the same length.
        for (size_t k = 0; k < children_.size(); ++k) {
            // This stripe has already delivered its end frame.
            if (k == ended) continue;
            FrameHead head;
            if (recv_head(children_[k].fd, head) != IoResult::ok || head.type != FrameType::end) {
                if (!interrupted()) say("sybhost: stripe " + std::to_string(k) + " does not end where the image ends");
                return false;
            }
            if (head.value != image_length) {
                say("sybhost: the stripes disagree on the image length: is every stripe from the same dump?");
                return false;
            }
        }
        // The length the stripes recorded must equal the bytes written out.
        if (image_length != image_bytes_) {
            say("sybhost: the dump holds " + std::to_string(image_length) + " bytes, but " +
                std::to_string(image_bytes_) + " arrived");
            return false;
        }
        // The output is closed before the verdict, so a write error reported only by close fails
        // the load before any stripe is told to commit.
        if (data_fd_ > 2) {
            const int fd = data_fd_;
            // data_fd_ is cleared first, so the destructor does not close the descriptor again.
            data_fd_ = -1;
            if (close(fd) != 0) {
                say("sybhost: writing " + job_.output + ": " + std::strerror(errno));
                return false;
            }
        }
        return true;
    }

    bool write_all_out(std::span<const unsigned char> bytes) {
        size_t done = 0;
        const int rc = sq::move_whole_with(
            const_cast<unsigned char *>(bytes.data()), bytes.size(), done,
            [&](void *p, size_t n) { return write(data_fd_, p, n); }, [] { return g_interrupted != 0; });
        if (rc != 0 && !interrupted())
            say("sybhost: writing " + job_.output + ": " + std::strerror(rc == sq::kNothingMoved ? EIO : rc));
        return rc == 0;
    }

    // Every stripe reports ready before any is told to close with success, so
    // a failure anywhere rolls every stripe back.
    bool decide(bool moved) {
        bool all_ready = moved;
        // Waiting stops at the first stripe that is not ready; the stripes after it are not read.
        for (size_t k = 0; k < children_.size() && all_ready; ++k) {
            if (recv_byte(children_[k].fd) != kReady) {
                if (!interrupted()) say("sybhost: stripe " + std::to_string(k) + " could not finish");
                all_ready = false;
            }
        }
        // An interrupt that arrived while waiting overrides a full set of ready bytes.
        if (g_interrupted != 0) all_ready = false;
        const char verdict = all_ready ? kCommit : kAbort;
        // Every stripe gets the same verdict; the send results are not checked, and the exit codes
        // gathered in finish judge the outcome.
        for (Child &c : children_) send_byte(c.fd, verdict);
        return all_ready;
    }

    void close_links() {
        for (Child &c : children_) {
            if (c.fd >= 0) close(c.fd);
            c.fd = -1;
        }
    }

    void reap() {
        for (Child &c : children_) {
            if (c.pid <= 0) continue;
            int status = 0;
            // waitpid is retried on EINTR, which can happen here because the handlers are
            // installed without SA_RESTART.
            while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
            }
            // A child ended by a signal gets -1, which finish counts as a failure.
            c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            c.pid = -1;
        }
    }

    int finish(bool ok) {
        close_links();
        reap();
        bool all_zero = true;
        std::vector<int> codes;
        for (const Child &c : children_) {
            codes.push_back(c.exit_code);
            all_zero = all_zero && c.exit_code == 0;
        }
        // Defects from the parent's own calls and from each stripe's shared counter are added up,
        // including those from a stripe that died mid-call.
        unsigned defects = plugin_defects();
        for (size_t k = 0; k < children_.size(); ++k) defects += stats_[k].defects.load();
        // Success needs the caller's result, every child exiting 0, at least one child, and no
        // defect anywhere.
        ok = ok && all_zero && !children_.empty() && defects == 0;
        if (!children_.empty()) print_summary(std::span(stats_, children_.size()), codes);
        if (!ok && created_output_) {
            // Half an image must not pass for a restored one.
            unlink(job_.output.c_str());
        }
        if (ok) {
            // The digest covers the bytes read on a dump or written on a load, in image order, so
            // the lines printed by a dump and by its load can be compared.
            const auto digest = image_sha_.finish();
            const bool dump = job_.direction == Direction::dump;
            say(std::string(dump ? "image" : "output") + ": " + std::to_string(image_bytes_) + " bytes, sha256 " +
                hex(digest));
            if (dump) {
                // These are the settings a load must repeat to put this image back together.
                say("to load this dump: --stripes " + std::to_string(job_.stripes) + " --block-size " +
                    std::to_string(job_.block_size) + " --dump-days " + std::to_string(job_.dump_days) +
                    " --dump-time " + std::to_string(job_.dump_time));
            }
            return 0;
        }
        // Defects decide the exit code ahead of an interruption.
        if (defects > 0) return failed_with_defects(job_, defects);
        say(std::string("sybhost: ") + (job_.direction == Direction::dump ? "dump" : "load") + " FAILED");
        // 130 is 128 plus the number of SIGINT, the shell's usual code for an interrupted command.
        return interrupted_ ? 130 : 1;
    }

    const Job &job_;
    const Plugin &plugin_;
    HostMemory &memory_;
    std::vector<Child> children_;
    StripeStat *stats_ = nullptr;
    int data_fd_ = -1;
    bool created_output_ = false;
    bool interrupted_ = false;
    uint64_t expected_ = 0;
    uint64_t image_bytes_ = 0;
    Sha256 image_sha_;
};

}  // namespace

int run_job(const Job &job) {
    // The trace is opened before the plug-in loads, so the set-up calls are traced and the stripe
    // processes inherit the descriptor.
    if (!job.trace_api.empty()) {
        const std::string error = open_api_trace(job.trace_api);
        if (!error.empty()) {
            say("sybhost: " + error);
            return 1;
        }
        api_trace_line(-1, std::string("sybhost ") + (job.direction == Direction::dump ? "dump" : "load") +
                               " plugin=" + quoted(job.plugin_path) + " stripes=" + std::to_string(job.stripes) +
                               " block_size=" + std::to_string(job.block_size) + " setup_order=" +
                               (job.setup_order == SetupOrder::query_first ? "query-first" : "define-first") +
                               " setup_in=" + (job.setup_in == SetupIn::parent ? "parent" : "stripe"));
    }
    Plugin plugin;
    try {
        plugin = load_plugin(job.plugin_path);
    } catch (const std::exception &e) {
        say(std::string("sybhost: ") + e.what());
        return 1;
    }

    HostMemory memory(job);
    // -1 marks calls made in the parent, before any stripe exists.
    EntryCalls calls(plugin, memory, -1);
    const bool set = set_up(calls, job);
    // Nothing starts after a defect in the set-up calls: no stripe is opened
    // with records the plug-in has already written outside of.
    if (plugin_defects() > 0) return failed_with_defects(job, plugin_defects());
    if (!set) return 1;
    const appl_info_t &appl = *memory.appl();
    const std::string name(appl.name, strnlen(appl.name, sizeof appl.name));
    say("plug-in: " + name + " (" + plugin.path + ")");
    // A size of 0 or less sets no limit; otherwise no block may exceed what the plug-in accepts in
    // one I/O.
    if (appl.size > 0 && job.block_size > static_cast<uint32_t>(appl.size)) {
        say("sybhost: block size " + std::to_string(job.block_size) + " is larger than the plug-in's I/O limit of " +
            std::to_string(appl.size) + " bytes");
        return 1;
    }

    // The handlers are installed only now, just before the stripes are forked; until then a signal
    // has its default effect.
    install_signals();
    Run run(job, plugin, memory);
    return run.execute();
}

}  // namespace sybhost
