// Every call sybhost makes into the plug-in goes through here: the call is
// timed, written to the API trace, and followed by the host's checks of
// every record (host_memory.h) and of the message record.
//
// The message record after syb_open, syb_read, syb_write and syb_close:
//   always       msglen within 0..1023, and a NUL right after the msglen
//                characters: what any host needs to print the text safely;
//   failed call  also no NUL before msglen: the text is the plug-in's own
//                message, written as a string with its length.
// After a call that succeeded on the network path the record is the one the
// data mover sent, passed on byte for byte beyond its bound; the mover may
// put a NUL early in its own text, which no plug-in can be blamed for, so
// that is not a defect. An untouched record (msglen 0, empty text) passes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "host_memory.h"
#include "plugin.h"

namespace sybhost {

class EntryCalls {
public:
    // `stripe` < 0: the set-up calls the parent makes before any stripe.
    EntryCalls(const Plugin &plugin, HostMemory &memory, int stripe);

    void queryapi();
    int defineapi();
    void *open(int32_t mode);
    int64_t write(void *h, std::span<const unsigned char> block);
    int64_t read(void *h, std::span<unsigned char> block);
    int64_t close(void *h, int32_t close_mode);

    // The plug-in showed a defect during the last call or in what it left.
    bool last_call_defective() const { return defective_; }
    const syb_error_t &msg() const { return *memory_.msg(); }

private:
    void before();
    void stop();
    void after(std::string_view call, const std::string &arguments, const std::string &result, bool with_message,
               bool failed);

    const Plugin &plugin_;
    HostMemory &memory_;
    int stripe_;
    unsigned defects_before_ = 0;
    bool defective_ = false;
    int64_t started_ns_ = 0;
    int64_t elapsed_ns_ = 0;
};

// Checks a message record the plug-in left; reports each defect found.
void check_message(std::string_view where, const syb_error_t &msg, bool call_failed);

}  // namespace sybhost
