// A scripted data mover on loopback for tests that drive the plug-in through
// its exported entry points. It runs in a thread of the test: it accepts every
// connection (the idle first one and the stripe's), answers the handshake and
// the stream requests with well-formed frames, and lets a script replace or
// cut any answer. Every wait is bounded: when the test's time is up the
// mover closes everything it holds, which ends any receive the plug-in is
// blocked in long before its own 1200 s exchange deadline would.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../transport/peer.h"
#include "sybquenda/protocol.h"

namespace nettest {

using sqtest::Bytes;
using Clock = std::chrono::steady_clock;

// ---- frames the mover sends ------------------------------------------------

inline Bytes welcome_frame(unsigned char version = 7) { return sqtest::frame(HVDB_CMD_WELCOME, {version}); }
inline Bytes challenge_frame(const unsigned char (&challenge)[16]) {
    return sqtest::frame(HVDB_CMD_AUTH_CHALLENGE, Bytes(challenge, challenge + 16));
}
inline Bytes confirm_frame() { return sqtest::frame(HVDB_CMD_AUTH_CONFIRM, {}); }

// A message record as the mover sends it: a length (deliberately not the text's
// length, which proves the host gets the length actually kept) and 1024 bytes
// that carry data after the text's NUL, which proves all of them are relayed.
struct MoverMessage {
    uint32_t length;
    unsigned char text[SYB_MSGTEXT_LEN];
};
inline MoverMessage mover_message(const std::string &text, uint32_t length, unsigned char fill) {
    MoverMessage m{};
    m.length = length;
    for (std::size_t i = 0; i < sizeof m.text; ++i) m.text[i] = static_cast<unsigned char>(fill + i * 13);
    std::memcpy(m.text, text.c_str(), text.size() + 1);
    return m;
}
inline void put_mover_message(Bytes &b, const MoverMessage &m) {
    sqtest::put_be32(b, m.length);
    b.insert(b.end(), m.text, m.text + sizeof m.text);
}
// The host record a successful call must leave behind: the mover's bytes,
// with the text ending at its NUL, at the mover's length or after 1023
// characters, whichever comes first, a NUL right after it, and msglen saying
// how long it is.
inline syb_error_t as_host_record(const MoverMessage &m) {
    syb_error_t e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.msgtext, m.text, sizeof e.msgtext);
    std::size_t kept = 0;
    while (kept < m.length && kept < SYB_MSGTEXT_LEN - 1 && m.text[kept] != 0) ++kept;
    e.msgtext[kept] = '\0';
    e.msglen = static_cast<int64_t>(kept);
    return e;
}
inline Bytes result_frame(uint16_t type, uint32_t retval, const MoverMessage &m) {
    Bytes body;
    sqtest::put_be32(body, retval);
    put_mover_message(body, m);
    return sqtest::frame(type, body);
}
inline Bytes read_resp_frame(uint32_t retval, const Bytes &data, const MoverMessage &m) {
    Bytes body;
    sqtest::put_be32(body, retval);
    sqtest::put_be32(body, static_cast<uint32_t>(data.size()));
    body.insert(body.end(), data.begin(), data.end());
    put_mover_message(body, m);
    return sqtest::frame(HVDB_CMD_SYBASE_READ_RESP, body);
}

// Dump data as the mover serves it: byte i of a stream is i mod 251, so no
// data byte is ever 0xFF (the tests' fill for untouched host memory).
inline Bytes block_data(std::size_t n, std::size_t start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((start + i) % 251);
    return b;
}

inline uint32_t be32_at(const Bytes &b, std::size_t off) {
    return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) | b[off + 3];
}
inline uint16_t frame_type(const Bytes &f) { return static_cast<uint16_t>((f[5] << 8) | f[6]); }

// ---- the mover ------------------------------------------------------------

// One request the plug-in sent, as the script sees it.
struct Request {
    int connection;  // 0-based order of acceptance
    uint16_t type;
    Bytes frame;
};

// What the mover does in answer. By default: send `bytes` whole and keep the
// connection open.
struct Answer {
    Bytes bytes;
    std::optional<std::size_t> cut;  // send only this many bytes, then close
    bool close_after = false;        // close once `bytes` are sent
    bool stall = false;              // once `bytes` are sent, read nothing more from
                                     // the connection and keep it open (a mover whose
                                     // process stopped)
};

struct ConnectionRecord {
    Bytes received;               // every byte the plug-in sent on it
    std::vector<Bytes> frames;    // the same, as frames
    unsigned char challenge[16]{};
    bool auth_ok = false;         // the AUTH_RESPONSE matched the digest
    bool closed_by_plugin = false;
    bool closed_by_mover = false;
    bool open() const { return !closed_by_plugin && !closed_by_mover; }
};

class Mover {
public:
    using Script = std::function<void(const Request &, Answer &)>;

    // `address`: "127.0.0.1" or "::1". Check ok() before use.
    explicit Mover(const char *address = "127.0.0.1", std::chrono::seconds budget = std::chrono::seconds(90))
        : address_(address), give_up_(Clock::now() + budget) {
        // Known answers, not the library's own digest, so that a digest or
        // key fault in the library shows as a refused handshake. Made by the
        // independent model in tests/protocol/digest_model.py (which checks
        // itself against the published worked examples).
        static constexpr unsigned char kResponses[kChallenges][16] = {
            {0x4b, 0x37, 0xbd, 0x40, 0xe6, 0xef, 0xac, 0xd6, 0x11, 0x9d, 0xc8, 0xea, 0xf9, 0x69, 0xa5, 0x87},
            {0xf7, 0x7b, 0x85, 0x2e, 0x12, 0xe6, 0x02, 0x77, 0xce, 0xe1, 0x02, 0x63, 0xf7, 0x2d, 0xa1, 0x86},
            {0xa3, 0x16, 0x9f, 0xb0, 0x6a, 0x66, 0xc3, 0xa0, 0x21, 0x9e, 0xb0, 0xde, 0x46, 0x21, 0x8e, 0x10},
            {0x5e, 0x21, 0x50, 0xf9, 0x92, 0xd4, 0xf1, 0x72, 0xd1, 0x27, 0xd7, 0x03, 0x6a, 0x38, 0x88, 0xab},
        };
        for (int c = 0; c < kChallenges; ++c) {
            for (int i = 0; i < 16; ++i) challenges_[c][i] = static_cast<unsigned char>(c * 31 + i * 17 + 5);
            std::memcpy(responses_[c], kResponses[c], 16);
        }
        bool v6 = std::strchr(address, ':') != nullptr;
        listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) return;
        int on = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage ss{};
        socklen_t len;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return;
            len = sizeof *a;
        }
        if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0) return;
        if (::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return;
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~Mover() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (Live &c : live_) ::close(c.fd);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        if (gave_up_) ADD_FAILURE() << "the scripted mover ran out of time and closed its connections";
    }
    Mover(const Mover &) = delete;
    Mover &operator=(const Mover &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string &address() const { return address_; }

    // Replaces the answers the script cares about; the rest stay well formed.
    void script(Script s) {
        std::lock_guard<std::mutex> lock(mu_);
        script_ = std::move(s);
    }
    void set_open_handle(uint32_t h) {
        std::lock_guard<std::mutex> lock(mu_);
        open_handle_ = h;
    }

    // The mover's default answers, so a test can compare what the host got.
    static MoverMessage open_message() { return mover_message("opened by the scripted mover", 0x80000001u, 0x11); }
    static MoverMessage write_message(uint32_t n) {
        return mover_message("wrote block " + std::to_string(n), 7 + n, 0x22);
    }
    static MoverMessage read_message(uint32_t n) { return mover_message("read block " + std::to_string(n), 900 + n, 0x33); }
    static MoverMessage close_message() { return mover_message("closed well", 11, 0x44); }
    static constexpr uint32_t kOpenHandle = 0xC0DE0042u;
    static constexpr uint32_t kCloseResult = 3;
    static uint32_t write_result(uint32_t n) { return 1000 + n; }
    static uint32_t read_result(uint32_t n) { return 2000 + n; }

    // Closes every connection from the mover's side (from any thread).
    void hang_up() { hang_up_ = true; }

    // Connections accepted from now on get a small receive buffer, so a
    // stalled connection stops taking bytes after a few kilobytes.
    void small_receive_buffer() {
        int size = 4096;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

    // A copy of what the mover has seen so far.
    std::vector<ConnectionRecord> connections() {
        std::lock_guard<std::mutex> lock(mu_);
        return records_;
    }
    std::size_t connection_count() {
        std::lock_guard<std::mutex> lock(mu_);
        return records_.size();
    }
    // Waits (bounded) until `pred(records)` holds; false on timeout.
    bool wait_for(const std::function<bool(const std::vector<ConnectionRecord> &)> &pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(mu_);
        return changed_.wait_for(lock, limit, [&] { return pred(records_); });
    }
    // Waits until every connection accepted so far has been closed by one side.
    bool wait_all_closed(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        return wait_for(
            [](const std::vector<ConnectionRecord> &rs) {
                for (const ConnectionRecord &r : rs)
                    if (r.open()) return false;
                return true;
            },
            limit);
    }

private:
    struct Live {
        int fd;
        std::size_t index;  // into records_
        Bytes inbox;
        bool stalled = false;
    };

    ConnectionRecord *record_of(const Live &c) { return &records_[c.index]; }

    static bool send_all(int fd, const unsigned char *p, std::size_t n) {
        while (n > 0) {
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }

    Answer default_answer(ConnectionRecord &rec, const Request &req) {
        Answer a;
        switch (req.type) {
        case HVDB_CMD_HELLO: {
            std::memcpy(rec.challenge, challenges_[req.connection % kChallenges], 16);
            a.bytes = welcome_frame();
            Bytes ch = challenge_frame(rec.challenge);
            a.bytes.insert(a.bytes.end(), ch.begin(), ch.end());
            break;
        }
        case HVDB_CMD_AUTH_RESPONSE: {
            const unsigned char *expected = responses_[req.connection % kChallenges];
            rec.auth_ok = req.frame.size() == 24 && std::memcmp(req.frame.data() + 7, expected, 16) == 0;
            if (rec.auth_ok)
                a.bytes = confirm_frame();
            else
                a.cut = 0;  // a wrong response is answered by closing
            break;
        }
        case HVDB_CMD_SYBASE_OPEN:
            a.bytes = result_frame(HVDB_CMD_SYBASE_OPEN_RESP, open_handle_, open_message());
            break;
        case HVDB_CMD_SYBASE_WRITE: {
            uint32_t n = writes_++;
            a.bytes = result_frame(HVDB_CMD_SYBASE_WRITE_RESP, write_result(n), write_message(n));
            break;
        }
        case HVDB_CMD_SYBASE_READ: {
            uint32_t n = reads_++;
            uint32_t size = req.frame.size() >= 15 ? be32_at(req.frame, 11) : 0;
            a.bytes = read_resp_frame(read_result(n), block_data(size, served_), read_message(n));
            served_ += size;
            break;
        }
        case HVDB_CMD_SYBASE_CLOSE:
            a.bytes = result_frame(HVDB_CMD_SYBASE_CLOSE_RESP, kCloseResult, close_message());
            break;
        default:
            a.cut = 0;  // nothing else is ever sent by the plug-in
        }
        return a;
    }

    void close_live(std::size_t i, bool by_plugin) {
        ::close(live_[i].fd);
        ConnectionRecord *r = record_of(live_[i]);
        (by_plugin ? r->closed_by_plugin : r->closed_by_mover) = true;
        live_.erase(live_.begin() + static_cast<long>(i));
        changed_.notify_all();
    }

    // Handles every whole frame in the inbox; false when the connection was closed.
    bool serve(std::size_t i) {
        for (;;) {
            Live &c = live_[i];
            if (c.inbox.size() < 5) return true;
            uint32_t len = be32_at(c.inbox, 1);
            if (c.inbox[0] != HVDB_CMD_BEGIN_SIG || len < 8 || len > HVDB_MAX_FRAME) {
                close_live(i, false);
                return false;
            }
            if (c.inbox.size() < len) return true;
            Request req{static_cast<int>(c.index), 0, Bytes(c.inbox.begin(), c.inbox.begin() + len)};
            req.type = frame_type(req.frame);
            c.inbox.erase(c.inbox.begin(), c.inbox.begin() + len);
            ConnectionRecord *rec = record_of(c);
            rec->frames.push_back(req.frame);
            Answer a = default_answer(*rec, req);
            if (script_) script_(req, a);
            changed_.notify_all();
            std::size_t n = a.cut ? std::min(*a.cut, a.bytes.size()) : a.bytes.size();
            bool sent = send_all(c.fd, a.bytes.data(), n);
            if (!sent || a.cut || a.close_after) {
                close_live(i, false);
                return false;
            }
            if (a.stall) {
                c.stalled = true;
                return true;
            }
        }
    }

    void run() {
        while (!stop_) {
            std::unique_lock<std::mutex> lock(mu_);
            if (Clock::now() > give_up_) {
                gave_up_ = true;
                while (!live_.empty()) close_live(0, false);
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (hang_up_.exchange(false))
                while (!live_.empty()) close_live(0, false);
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (const Live &c : live_) fds.push_back({c.fd, static_cast<short>(c.stalled ? 0 : POLLIN), 0});
            lock.unlock();
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            lock.lock();
            // Connections first, in the order they came, then new ones.
            for (std::size_t k = fds.size(); k-- > 1;) {
                if (fds[k].revents == 0) continue;
                std::size_t i = k - 1;
                if (live_[i].stalled) {
                    // Only an error or hang-up wakes a stalled connection:
                    // the plug-in has gone, reset included.
                    close_live(i, true);
                    continue;
                }
                unsigned char buf[65536];
                ssize_t n = ::recv(live_[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close_live(i, true);
                    continue;
                }
                ConnectionRecord *r = record_of(live_[i]);
                r->received.insert(r->received.end(), buf, buf + n);
                live_[i].inbox.insert(live_[i].inbox.end(), buf, buf + n);
                serve(i);
            }
            if (fds[0].revents & POLLIN) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int on = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    records_.emplace_back();
                    live_.push_back({fd, records_.size() - 1, {}});
                    changed_.notify_all();
                }
            }
        }
    }

    static constexpr int kChallenges = 4;  // connections take them in turn
    unsigned char challenges_[kChallenges][16];
    unsigned char responses_[kChallenges][16];
    std::string address_;
    Clock::time_point give_up_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hang_up_{false};
    bool gave_up_ = false;

    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<ConnectionRecord> records_;
    std::vector<Live> live_;
    Script script_;
    uint32_t open_handle_ = kOpenHandle;
    uint32_t writes_ = 0;
    uint32_t reads_ = 0;
    std::size_t served_ = 0;
};

// ---- the host side --------------------------------------------------------

// Open descriptors of this process.
inline int open_fd_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

// What a Backup Server would hand over for one dump or load of `count`
// stripes: every stripe's argument string and value, names and date.
struct HostJob {
    syb_info_t info;
    std::vector<std::string> args;
    std::vector<char *> argv;
    std::vector<uint32_t> values;
    syb_error_t msg;

    HostJob(int count, const std::string &stripe_args) : args(static_cast<std::size_t>(count)), argv(args.size()) {
        std::memset(&info, 0, sizeof info);
        info.stripe_count = count;
        info.dump_type = 1;
        info.dump_options = 0x5a5;
        fill_name(info.server_name, "SYB_PROD");
        fill_name(info.backup_server_name, "SYB_PROD_BS");
        fill_name(info.database_name, "pubs2");
        fill_name(info.fourth_name, "fourth");
        fill_name(info.fifth_name, "fifth");
        info.dump_days = 46000;
        info.dump_time = 15307499;
        for (int i = 0; i < count; ++i) {
            set_args(i, stripe_args);
            values.push_back(4096u * static_cast<uint32_t>(i + 1) + 7u);
        }
        info.stripe_args = argv.data();
        info.stripe_values = values.data();
        preset_message("host message before the call");
    }
    void set_args(int i, const std::string &text) {
        args[static_cast<std::size_t>(i)] = text;
        argv[static_cast<std::size_t>(i)] = args[static_cast<std::size_t>(i)].data();
    }
    // A host record with bytes after the text's NUL, so a test sees whether
    // they are sent, replaced or kept.
    void preset_message(const std::string &text) {
        for (std::size_t i = 0; i < sizeof msg.msgtext; ++i) msg.msgtext[i] = static_cast<char>(0x60 + i % 29);
        std::memcpy(msg.msgtext, text.c_str(), text.size() + 1);
        msg.msglen = static_cast<int64_t>(text.size());
    }
    std::string text() const { return std::string(msg.msgtext); }

    // Template bytes (with the name texts' remains after their NULs) so the
    // request's 30-byte fields are checked whole.
    static void fill_name(char (&field)[SYB_NAME_LEN], const char *name) {
        for (std::size_t i = 0; i < sizeof field; ++i) field[i] = static_cast<char>('a' + i % 26);
        std::memcpy(field, name, std::strlen(name) + 1);
    }
};

inline std::string stripe_args_for(const Mover &m, const std::string &extra = "") {
    return "-hn " + m.address() + " -ip " + m.address() + " -s " + std::to_string(m.port()) + " -j 4711 -at 3" + extra;
}

// The SYBASE_OPEN frame the plug-in must send for `job`'s stripe `stripe`,
// built field by field from the wire tables.
inline Bytes expected_open_frame(const HostJob &job, uint32_t stripe, int32_t mode, const syb_props &props,
                                 const syb_error_t &msg) {
    using sqtest::put_be32;
    Bytes b;
    put_be32(b, stripe);
    put_be32(b, static_cast<uint32_t>(mode));
    put_be32(b, static_cast<uint32_t>(job.info.stripe_count));
    put_be32(b, static_cast<uint32_t>(job.info.dump_type));
    put_be32(b, static_cast<uint32_t>(job.info.dump_options));
    for (const char *name : {job.info.server_name, job.info.backup_server_name, job.info.database_name,
                             job.info.fourth_name, job.info.fifth_name})
        b.insert(b.end(), name, name + SYB_NAME_LEN);
    put_be32(b, static_cast<uint32_t>(job.info.dump_days));
    put_be32(b, static_cast<uint32_t>(job.info.dump_time));
    for (int64_t i = 0; i < job.info.stripe_count; ++i) {
        const char *s = job.info.stripe_args[i];
        std::size_t l = std::strlen(s) + 1;
        put_be32(b, static_cast<uint32_t>(l));
        b.insert(b.end(), s, s + l);
    }
    for (int64_t i = 0; i < job.info.stripe_count; ++i) put_be32(b, job.info.stripe_values[i]);
    put_be32(b, props.min_io);
    put_be32(b, props.max_io);
    put_be32(b, static_cast<uint32_t>(msg.msglen));
    b.insert(b.end(), msg.msgtext, msg.msgtext + SYB_MSGTEXT_LEN);
    return sqtest::frame(HVDB_CMD_SYBASE_OPEN, b);
}

// The 1028 bytes a request carries for the host's message record.
inline Bytes wire_message(const syb_error_t &msg) {
    Bytes b;
    sqtest::put_be32(b, static_cast<uint32_t>(msg.msglen));
    b.insert(b.end(), msg.msgtext, msg.msgtext + SYB_MSGTEXT_LEN);
    return b;
}

// Three-field requests (handle, value, message) as the plug-in sends them.
inline Bytes expected_request(uint16_t type, uint32_t handle, uint32_t value, const syb_error_t &msg,
                              const Bytes &data = {}) {
    Bytes b;
    sqtest::put_be32(b, handle);
    sqtest::put_be32(b, value);
    b.insert(b.end(), data.begin(), data.end());
    Bytes m = wire_message(msg);
    b.insert(b.end(), m.begin(), m.end());
    return sqtest::frame(type, b);
}

inline bool same_record(const syb_error_t &a, const syb_error_t &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace nettest
