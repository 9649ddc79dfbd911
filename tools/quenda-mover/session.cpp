/*
 * Runs one accepted connection from start to end: a fixed handshake (HELLO, then WELCOME with a
 * challenge, then a checked AUTH_RESPONSE, then AUTH_CONFIRM), followed by a request loop that
 * serves exactly one dump or load stripe. Session holds the whole state of that conversation. The
 * frame reader brings in each request, a handler checks it against the stripe's kind and handle,
 * works on the DumpStripe or LoadStripe, and answers through one shared response frame. A handler
 * returning false ends the loop, and so the connection. Requests that cannot be honoured get a
 * KEEP_ALIVE frame in place of the expected answer, which keeps the stream in step. The server's
 * stop handler reaches the socket through g_session_fd.
 */
#include "session.h"

#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "catalog.h"
#include "frame_io.h"
#include "mover_log.h"
#include "names.h"
#include "peer_codec.h"
#include "store.h"
#include "stripe_io.h"

namespace qm {

// Set by the connection process before the session runs and read by its SIGTERM/SIGINT handler,
// which shuts this socket down; -1 means there is no socket to shut. It is volatile so the handler
// sees the current value.
volatile int g_session_fd = -1;

namespace {

// Exact frame lengths that expect() requires reader_.length() to report for HELLO and
// AUTH_RESPONSE; a frame of any other length is refused before it is decoded.
constexpr std::uint32_t kHelloLen = 9;
constexpr std::uint32_t kAuthResponseLen = 24;

// Only for log text. The final return covers a value outside the enumerators, which the switch
// does not handle.
const char *status_text(ReadStatus s) {
    switch (s) {
    case ReadStatus::frame: return "frame";
    case ReadStatus::closed: return "closed by the peer";
    case ReadStatus::cut: return "cut off";
    case ReadStatus::timeout: return "timed out";
    case ReadStatus::stopped: return "interrupted by shutdown";
    case ReadStatus::malformed: return "malformed frame";
    case ReadStatus::error: return "socket error";
    }
    return "?";
}

// Decimal megabytes: 8,000,000 bytes in 2 s gives 4.00. A zero or negative duration gives 0
// instead of dividing by zero.
double mb_per_s(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

// One object per connection, driven only by run(). kind_ moves from none to dump or load on a
// successful SYBASE_OPEN. It goes back to none only through end_abruptly.
class Session {
public:
    // The challenge is copied, so later use does not depend on the caller's array. config_ is kept
    // by reference and must outlive the session.
    Session(int fd, const std::string &peer, const unsigned char (&challenge)[HVDB_CHALLENGE_LEN],
            const SessionConfig &config)
        : fd_(fd), peer_(peer), config_(config) {
        std::memcpy(challenge_, challenge, sizeof challenge_);
    }

    // serve() runs only after the handshake succeeds. Either way, returning here lets run_session
    // return to a caller that closes the socket.
    void run() {
        if (!handshake()) return;
        serve();
    }

private:
    enum class Kind { none, dump, load };

    // ---- handshake ---------------------------------------------------------

    // What is left of the handshake's time, for the next frame.
    int handshake_left() const {
        // A negative hello timeout means no limit: -1 goes to the reader for both of its timeouts.
        if (config_.hello_timeout_ms < 0) return -1;
        double left = handshake_deadline_ - monotonic_seconds();
        // What remains is rounded down to whole milliseconds and never goes below zero. For
        // example, deadline 10.0 and now 9.25 gives 750 ms.
        return left > 0 ? static_cast<int>(left * 1000) : 0;
    }

    bool handshake() {
        std::string why;
        // One deadline covers both frames the plug-in sends, HELLO and AUTH_RESPONSE. Time spent
        // on the first is taken from the second.
        handshake_deadline_ = monotonic_seconds() + config_.hello_timeout_ms / 1000.0;
        // The same remaining time is passed as both timeouts. In serve() these two slots take the
        // idle timeout and the per-frame timeout.
        ReadStatus s = reader_.next(fd_, handshake_left(), handshake_left(), why);
        if (s == ReadStatus::closed) {
            // The plug-in opens one connection per stripe that never carries
            // anything; it is normal, not worth a line unless asked.
            log_detail("%s: closed without sending anything", peer_.c_str());
            return false;
        }
        if (s == ReadStatus::timeout) {
            log_line("%s: no whole HELLO within %d s%s%s; connection closed", peer_.c_str(),
                     config_.hello_timeout_ms / 1000, why.empty() ? "" : ": ", why.c_str());
            return false;
        }
        if (s != ReadStatus::frame) {
            log_line("%s: handshake refused: %s%s%s", peer_.c_str(), status_text(s), why.empty() ? "" : ": ",
                     why.c_str());
            return false;
        }
        if (!expect(HVDB_CMD_HELLO, kHelloLen, "HELLO")) return false;
        log_detail("%s: HELLO", peer_.c_str());

        // WELCOME and the challenge leave together: the plug-in reads both
        // before it answers, so there is no reason to make it wait between.
        hvdb_cmd welcome{};
        welcome.type = HVDB_CMD_WELCOME;
        hvdb_cmd challenge{};
        challenge.type = HVDB_CMD_AUTH_CHALLENGE;
        std::memcpy(challenge.body.challenge, challenge_, sizeof challenge_);
        // Both encoded commands fit in 64 bytes each. A non-positive length from encode_cmd counts
        // as a send failure.
        unsigned char out1[64], out2[64];
        int32_t n1 = encode_cmd(out1, &welcome);
        int32_t n2 = encode_cmd(out2, &challenge);
        const iovec both[] = {{out1, static_cast<size_t>(n1)}, {out2, static_cast<size_t>(n2)}};
        if (n1 <= 0 || n2 <= 0 || !send_frame(fd_, both)) {
            log_line("%s: cannot send WELCOME and AUTH_CHALLENGE: %s", peer_.c_str(), std::strerror(errno));
            return false;
        }

        s = reader_.next(fd_, handshake_left(), handshake_left(), why);
        if (s != ReadStatus::frame) {
            log_line("%s: handshake ended before AUTH_RESPONSE: %s%s%s", peer_.c_str(), status_text(s),
                     why.empty() ? "" : ": ", why.c_str());
            return false;
        }
        if (!expect(HVDB_CMD_AUTH_RESPONSE, kAuthResponseLen, "AUTH_RESPONSE")) return false;
        // Decoding is safe at this point: expect() has already checked the type and the exact
        // length.
        hvdb_cmd answer = decode_cmd(reader_.frame().data());
        unsigned char wanted[HVDB_CHALLENGE_LEN];
        // The expected answer is computed locally from the same challenge that was sent. If it
        // cannot be computed, the peer is turned away rather than let in.
        if (hvdb_compute_response(challenge_, wanted) != 0) {
            log_line("%s: cannot compute the expected response; connection closed", peer_.c_str());
            return false;
        }
        unsigned char diff = 0;  // compare every byte: no early exit to time
        for (int i = 0; i < HVDB_CHALLENGE_LEN; ++i) diff |= wanted[i] ^ answer.body.response[i];
        if (diff != 0) {
            log_line("%s: handshake refused: wrong AUTH_RESPONSE (the peer does not hold the shared key); "
                     "connection closed",
                     peer_.c_str());
            return false;
        }
        hvdb_cmd confirm{};
        confirm.type = HVDB_CMD_AUTH_CONFIRM;
        unsigned char out3[16];
        int32_t n3 = encode_cmd(out3, &confirm);
        if (n3 <= 0 || !send_frame(fd_, out3, static_cast<size_t>(n3))) {
            log_line("%s: cannot send AUTH_CONFIRM: %s", peer_.c_str(), std::strerror(errno));
            return false;
        }
        log_detail("%s: handshake done", peer_.c_str());
        return true;
    }

    // The handshake frames have fixed lengths; anything else is refused
    // before the library's decoder looks at it.
    bool expect(int type, std::uint32_t length, const char *name) {
        // The header's type and length must both match. The decoded type is then checked again, so
        // a frame whose body decodes to another command is also refused.
        if (reader_.type() == type && reader_.length() == length) {
            hvdb_cmd c = decode_cmd(reader_.frame().data());
            if (c.type == type) return true;
        }
        log_line("%s: handshake refused: expected %s (%u bytes), got type %d of %u bytes; connection closed",
                 peer_.c_str(), name, length, reader_.type(), reader_.length());
        return false;
    }

    // ---- stripe ------------------------------------------------------------

    void serve() {
        // Between requests the idle timeout applies, and within a frame the frame timeout. Any
        // status other than a whole frame ends the stripe through end_abruptly.
        for (;;) {
            std::string why;
            ReadStatus s = reader_.next(fd_, config_.idle_timeout_ms, config_.frame_timeout_ms, why);
            // A reason from the reader is kept. The idle text is filled in only when the reader
            // gave none.
            if (s == ReadStatus::timeout && why.empty())
                why = "no request for " + std::to_string(config_.idle_timeout_ms / 1000) + " s (idle timeout)";
            if (s != ReadStatus::frame) {
                end_abruptly(s, why);
                return;
            }
            bool go_on = false;
            switch (reader_.type()) {
            case HVDB_CMD_SYBASE_OPEN: go_on = on_open(); break;
            case HVDB_CMD_SYBASE_WRITE: go_on = on_write(); break;
            case HVDB_CMD_SYBASE_READ: go_on = on_read(); break;
            case HVDB_CMD_SYBASE_CLOSE: go_on = on_close(); break;
            case HVDB_CMD_KEEP_ALIVE: go_on = true; break;  // asks for no answer
            default:
                protocol_error("unexpected command type " + std::to_string(reader_.type()));
                go_on = false;
            }
            if (!go_on) return;
        }
    }

    bool on_open() {
        std::string why;
        OpenRequest req;
        // Decoding comes before the state check, so a malformed OPEN is a protocol error even when
        // it is a second open.
        if (!decode_open(reader_.frame(), req, why)) return protocol_error(why);
        if (kind_ != Kind::none) return refuse("a second SYBASE_OPEN on one connection");
        req_ = req;
        label_ = label_of(req.server, req.database);
        // The process id serves as the handle. Each connection has its own process, so handles are
        // distinct among live connections. Later requests must echo it back.
        handle_ = static_cast<std::uint32_t>(getpid());
        // A nonzero mode opens a dump stripe; zero opens a load stripe.
        if (req.mode != 0) {
            key_ = "dump " + label_ + " " + moment_name(req.days, req.time) + " stripe " + std::to_string(req.stripe) +
                   "/" + std::to_string(req.stripe_count);
            if (!dump_.open(*config_.store, req, peer_, why)) {
                // Closing is how an open fails: the plug-in takes any
                // SYBASE_OPEN_RESP as success.
                log_line("%s: open refused, connection closed: %s", key_.c_str(), why.c_str());
                return false;
            }
            kind_ = Kind::dump;
            response_.message("Quenda: dump %s stripe %u of %u opened", label_.c_str(), req.stripe,
                              req.stripe_count);
            log_line("%s: opened by %s into %s", key_.c_str(), peer_.c_str(), dump_.place().c_str());
        } else {
            key_ = "load " + label_ + " stripe " + std::to_string(req.stripe) + "/" + std::to_string(req.stripe_count);
            if (!load_.open(*config_.store, req, why)) {
                log_line("%s: open refused, connection closed: %s", key_.c_str(), why.c_str());
                return false;
            }
            kind_ = Kind::load;
            key_ += " from dump " + load_.dump_name();
            // Which dump it got, said where the DBA and the log both see it.
            const DumpState &d = load_.dump();
            const std::string which = moment_date(d.id.days, d.id.time) + ", completed " + time_text(d.completed_unix);
            const char *checked = load_.checked() ? "checked against its SHA-256 as it is sent"
                                                  : "written without checksums by an older quenda-mover, not checked";
            response_.message("Quenda: load %s stripe %u of %u opened from dump %s (taken %s), %" PRIu64 " bytes, %s",
                              label_.c_str(), req.stripe, req.stripe_count, load_.dump_name().c_str(), which.c_str(),
                              load_.size(), checked);
            log_line("%s: opened by %s: dump taken %s, %" PRIu64 " bytes, %s", key_.c_str(), peer_.c_str(),
                     which.c_str(), load_.size(), checked);
        }
        // The OPEN_RESP result carries the handle that every later WRITE, READ and CLOSE must
        // match.
        return send(HVDB_CMD_SYBASE_OPEN_RESP, handle_);
    }

    bool on_write() {
        std::string why;
        StreamRequest req;
        if (!decode_stream_request(reader_.frame(), HVDB_CMD_SYBASE_WRITE, req, why)) return protocol_error(why);
        if (kind_ != Kind::dump) return refuse("SYBASE_WRITE without an open dump stripe");
        if (req.handle != handle_) return refuse("SYBASE_WRITE for handle " + std::to_string(req.handle));
        // Once a block is lost, no later block reaches the store. failure_ keeps the first reason
        // for the CLOSE answer.
        if (dump_.failed()) return refuse("SYBASE_WRITE after the stripe failed: " + failure_);
        if (!dump_.append(req.data, why)) {
            // failure_ is set before the abandon, so the reason is still at hand when the host
            // closes the stripe.
            failure_ = why;
            dump_.abandon("failed", why);
            log_line("%s: %s", key_.c_str(), why.c_str());
            // Answering with anything but SYBASE_WRITE_RESP fails the host's
            // write: the block is not stored and it must not think otherwise.
            return refuse("the block could not be stored");
        }
        // No text per block: the Backup Server would show one line per block.
        response_.message("%s", "");
        return send(HVDB_CMD_SYBASE_WRITE_RESP, 0);
    }

    bool on_read() {
        std::string why;
        StreamRequest req;
        if (!decode_stream_request(reader_.frame(), HVDB_CMD_SYBASE_READ, req, why)) return protocol_error(why);
        if (kind_ != Kind::load) return refuse("SYBASE_READ without an open load stripe");
        if (req.handle != handle_) return refuse("SYBASE_READ for handle " + std::to_string(req.handle));
        // A block larger than one frame can carry is answered with what fits.
        std::uint32_t want = req.value < max_read_block() ? req.value : max_read_block();
        std::span<const unsigned char> block;
        if (!load_.next(want, block, why)) {
            log_line("%s: %s", key_.c_str(), why.c_str());
            failure_ = why;
            return refuse("the stored stripe cannot be served");
        }
        // An empty block for a nonzero request means the stripe was already fully sent. A
        // zero-byte request falls through and is answered with an empty block.
        if (block.empty() && req.value > 0)
            return refuse("a read of " + std::to_string(req.value) + " bytes after the end of the stripe (" +
                          std::to_string(load_.size()) + " bytes sent)");
        if (block.size() < req.value)
            response_.message("Quenda: stripe %u ends: %zu of the %u bytes asked for sent, %" PRIu64
                              " bytes in all; the stripe holds no more",
                              req_.stripe, block.size(), req.value, load_.sent());
        else
            response_.message("%s", "");
        return send(HVDB_CMD_SYBASE_READ_RESP, 0, block);
    }

    bool on_close() {
        std::string why;
        StreamRequest req;
        if (!decode_stream_request(reader_.frame(), HVDB_CMD_SYBASE_CLOSE, req, why)) return protocol_error(why);
        if (kind_ == Kind::none) return refuse("SYBASE_CLOSE without an open stripe");
        if (req.handle != handle_) return refuse("SYBASE_CLOSE for handle " + std::to_string(req.handle));
        // The request's value field is read as a signed close mode. Zero is treated as a
        // successful close, and anything else as the host reporting failure.
        const auto close_mode = static_cast<int32_t>(req.value);

        // A load stripe is always answered and the session always ends. The close mode and any
        // earlier failure only change the text.
        if (kind_ == Kind::load) {
            if (!failure_.empty())
                response_.message("Quenda: load %s stripe %u FAILED after %" PRIu64 " of %" PRIu64 " bytes: %s",
                                  label_.c_str(), req_.stripe, load_.sent(), load_.size(), failure_.c_str());
            else
                response_.message("Quenda: load %s stripe %u closed, %" PRIu64 " of %" PRIu64 " bytes sent",
                                  label_.c_str(), req_.stripe, load_.sent(), load_.size());
            log_stripe_end(close_mode == 0 ? "closed" : "closed by the host with a failure", load_.sent(),
                           load_.elapsed());
            // The send result is not checked because the session ends either way. If the send
            // fails, end_abruptly logs nothing more, since load_closed_ is already set.
            send(HVDB_CMD_SYBASE_CLOSE_RESP, 0);
            return false;
        }

        double seconds = dump_.elapsed();
        // If a dump lost a block, an explicit close with mode 0 gets a refusal so the host sees
        // the failure. Any other close mode gets CLOSE_RESP carrying the reason.
        if (dump_.failed()) {
            log_stripe_end("NOT stored", dump_.bytes(), seconds, failure_);
            // A close that reports success must not succeed on a stripe that
            // lost a block; a close that reports failure gets the reason.
            if (close_mode == 0) {
                refuse("close of a stripe that failed: " + failure_);
                return false;
            }
            response_.message("Quenda: dump %s stripe %u NOT stored: %s", label_.c_str(), req_.stripe,
                              failure_.c_str());
            send(HVDB_CMD_SYBASE_CLOSE_RESP, 0);
            return false;
        }
        if (close_mode != 0) {
            std::string reason = "the host closed the stripe with close mode " + std::to_string(close_mode);
            dump_.abandon("abandoned", reason, close_mode);
            log_stripe_end("abandoned", dump_.bytes(), seconds, reason);
            response_.message("Quenda: dump %s stripe %u abandoned (close mode %d), NOT stored: its %" PRIu64
                              " bytes are discarded",
                              label_.c_str(), req_.stripe, close_mode, dump_.bytes());
            send(HVDB_CMD_SYBASE_CLOSE_RESP, 0);
            return false;
        }
        // Commit is reached only for a stripe that lost no block and that the host closed with
        // mode 0.
        if (!dump_.commit(why)) {
            log_stripe_end("NOT stored", dump_.bytes(), seconds, why);
            refuse("the stripe could not be committed: " + why);
            return false;
        }
        log_stripe_end("complete", dump_.bytes(), dump_.elapsed());  // the fsync counts too
        response_.message("Quenda: stripe %u stored, %" PRIu64 " bytes", req_.stripe, dump_.bytes());
        send(HVDB_CMD_SYBASE_CLOSE_RESP, 0);
        return false;
    }

    // ---- answers -----------------------------------------------------------

    bool send(int type, std::uint32_t result, std::span<const unsigned char> data = {}) {
        // If the stop handler shut the socket down, the log shows "shutdown" rather than the errno
        // text.
        if (send_frame(fd_, response_.build(type, result, data))) return true;
        log_line("%s: cannot send the answer: %s", key_.empty() ? peer_.c_str() : key_.c_str(),
                 g_stop ? "shutdown" : std::strerror(errno));
        end_abruptly(ReadStatus::error, "the answer could not be sent");
        return false;
    }

    // A well-formed frame of another type fails the pending call on the
    // plug-in's side while keeping the stream in step, so the stripe's
    // SYBASE_CLOSE can still be answered (with the reason in its message).
    bool refuse(const std::string &why) {
        // KEEP_ALIVE stands in for the expected answer type. The pending call fails on the
        // plug-in's side, but the frame stream stays aligned.
        log_line("%s: refused: %s", key_.empty() ? peer_.c_str() : key_.c_str(), why.c_str());
        hvdb_cmd refusal{};
        refusal.type = HVDB_CMD_KEEP_ALIVE;
        unsigned char out[16];
        int32_t n = encode_cmd(out, &refusal);
        if (n <= 0 || !send_frame(fd_, out, static_cast<size_t>(n))) {
            end_abruptly(ReadStatus::error, "the refusal could not be sent");
            return false;
        }
        return true;
    }

    // No answer is sent, because after a malformed frame the stream can no longer be trusted to be
    // in step.
    bool protocol_error(const std::string &why) {
        end_abruptly(ReadStatus::malformed, why);
        return false;
    }

    // The connection ends without a SYBASE_CLOSE: a dump stripe in progress
    // stays incomplete.
    void end_abruptly(ReadStatus s, const std::string &why) {
        // Only an open dump stripe is abandoned as cut off. A dump that already failed or was
        // abandoned is skipped, if is_open reports it closed.
        if (kind_ == Kind::dump && dump_.is_open()) {
            std::string reason = s == ReadStatus::stopped ? std::string("the mover was shut down")
                                 : s == ReadStatus::closed ? std::string("the peer closed the connection")
                                                           : std::string(status_text(s)) + (why.empty() ? "" : ": ") + why;
            double seconds = dump_.elapsed();
            dump_.abandon("cut-off", reason);
            log_stripe_end("cut off, not complete", dump_.bytes(), seconds, reason);
        } else if (kind_ == Kind::load && !load_closed_) {
            log_stripe_end("cut off", load_.sent(), load_.elapsed(), status_text(s));
        } else if (kind_ == Kind::none && s != ReadStatus::closed) {
            log_line("%s: %s%s%s; connection closed", key_.empty() ? peer_.c_str() : key_.c_str(), status_text(s),
                     why.empty() ? "" : ": ", why.c_str());
        }
        // Resetting both makes a second call log nothing for the stripe that has already ended.
        load_closed_ = true;
        kind_ = Kind::none;
    }

    void log_stripe_end(const char *outcome, std::uint64_t bytes, double seconds, const std::string &why = {}) {
        log_line("%s: %s, %" PRIu64 " bytes in %.3f s (%.2f MB/s)%s%s", key_.c_str(), outcome, bytes, seconds,
                 mb_per_s(bytes, seconds), why.empty() ? "" : ": ", why.c_str());
        // Set for dumps as well. It only matters to end_abruptly's load branch.
        load_closed_ = true;
    }

    int fd_;
    std::string peer_;
    const SessionConfig &config_;
    unsigned char challenge_[HVDB_CHALLENGE_LEN];
    FrameReader reader_;
    ResponseFrame response_;
    Kind kind_ = Kind::none;
    // The OPEN request is kept so later messages can name the stripe number.
    OpenRequest req_;
    std::uint32_t handle_ = 0;
    // label_ is server and database; key_ prefixes every stripe log line; failure_ holds the first
    // reason the stripe went wrong, or is empty.
    std::string label_, key_, failure_;
    DumpStripe dump_;
    LoadStripe load_;
    bool load_closed_ = false;
    // Monotonic seconds, set once when the handshake starts.
    double handshake_deadline_ = 0;
};

}  // namespace

// The temporary Session lives only for this call. The call returns when the connection should
// close, and the caller then closes fd.
void run_session(int fd, const std::string &peer, const unsigned char (&challenge)[HVDB_CHALLENGE_LEN],
                 const SessionConfig &config) {
    Session(fd, peer, challenge, config).run();
}

}  // namespace qm
