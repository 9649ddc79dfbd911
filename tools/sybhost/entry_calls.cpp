/*
 * Wraps each plug-in entry point in the same sequence: it clears the message record where there is
 * one, formats the arguments, and times the call between before() and stop(). after() then writes
 * the trace line, runs HostMemory's record checks and the message check, and sets the defect flag.
 * That flag is true when the process's defect count rose during the call. queryapi also checks
 * that the Appl_info name is terminated, after after() has run.
 */
#include "entry_calls.h"

#include <cstdio>
#include <cstring>

#include "api_trace.h"
#include "defect.h"
#include "job.h"

namespace sybhost {

namespace {

// For example, 10 becomes "0x0a". Eight bytes hold the four characters and the NUL.
std::string hex_byte(unsigned char b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", b);
    return text;
}

// The text as a trace shows it: up to its first NUL, never beyond the record.
std::string trace_text(const syb_error_t &msg) {
    return std::string(msg.msgtext, strnlen(msg.msgtext, sizeof msg.msgtext));
}

// Reports the name's byte range within the record, so the report points at the exact bytes that
// lack a terminator.
void check_appl_info(std::string_view where, const appl_info_t &appl) {
    if (std::memchr(appl.name, '\0', sizeof appl.name) == nullptr) {
        report_plugin_defect(std::string(where) + ": Appl_info: name has no NUL in its " +
                             std::to_string(sizeof appl.name) + " bytes (offsets " +
                             std::to_string(offsetof(appl_info_t, name)) + ".." +
                             std::to_string(offsetof(appl_info_t, name) + sizeof appl.name - 1) + ")");
    }
}

}  // namespace

void check_message(std::string_view where, const syb_error_t &msg, bool call_failed) {
    const std::string place = std::string(where) + ": message record: ";
    // One byte of msgtext is kept for the NUL that must follow the text.
    constexpr int64_t kMaxText = SYB_MSGTEXT_LEN - 1;
    if (msg.msglen < 0 || msg.msglen > kMaxText) {
        report_plugin_defect(place + "msglen " + std::to_string(msg.msglen) + " is outside 0.." +
                             std::to_string(kMaxText) + " (the text and its NUL must fit in " +
                             std::to_string(SYB_MSGTEXT_LEN) + " bytes)");
        // Stops here because an out-of-range msglen would make msgtext[len] index outside the
        // array.
        return;
    }
    const auto len = static_cast<size_t>(msg.msglen);
    const size_t offset = offsetof(syb_error_t, msgtext) + len;
    if (msg.msgtext[len] != '\0') {
        report_plugin_defect(place + "no NUL after the " + std::to_string(len) +
                             " characters msglen gives (byte at offset " + std::to_string(offset) + " is " +
                             hex_byte(static_cast<unsigned char>(msg.msgtext[len])) + ")");
        // Returns so that one broken record gives one report.
        return;
    }
    // Bounded by len, so this finds only an early NUL. With msglen 5 and text "ab\0de\0", text_len
    // is 2. That is a defect only when the call failed.
    const size_t text_len = strnlen(msg.msgtext, len);
    if (call_failed && text_len != len) {
        report_plugin_defect(place + "msglen " + std::to_string(len) + " but the text is " + std::to_string(text_len) +
                             " characters (a NUL at offset " +
                             std::to_string(offsetof(syb_error_t, msgtext) + text_len) + ")");
    }
}

EntryCalls::EntryCalls(const Plugin &plugin, HostMemory &memory, int stripe)
    : plugin_(plugin), memory_(memory), stripe_(stripe) {}

void EntryCalls::before() {
    api_trace_set_stripe(stripe_);
    // Saved so that after() can tell whether this call added a defect.
    defects_before_ = plugin_defects();
    started_ns_ = monotonic_ns();
}

// Taken right after the plug-in returns, so the traced time leaves out the host's formatting and
// checks.
void EntryCalls::stop() { elapsed_ns_ = monotonic_ns() - started_ns_; }

void EntryCalls::after(std::string_view call, const std::string &arguments, const std::string &result,
                       bool with_message, bool failed) {
    if (api_trace_on()) {
        std::string line = std::string(call) + "(" + arguments + ") = " + result;
        if (with_message) {
            line += " msglen=" + std::to_string(memory_.msg()->msglen) + " msgtext=" + quoted(trace_text(*memory_.msg()));
        }
        char seconds[32];
        // For example, 1500000 ns prints as " time=0.001500000s".
        std::snprintf(seconds, sizeof seconds, " time=%.9fs", static_cast<double>(elapsed_ns_) / 1e9);
        line += seconds;
        api_trace_line(stripe_, line);
    }
    const std::string where = call_place(call, stripe_);
    // Any guard or record damage is reported under this call's name and stripe.
    memory_.check_after(call, stripe_);
    if (with_message) check_message(where, *memory_.msg(), failed);
    // Counts every defect reported since before(), including those from the checks just above.
    defective_ = plugin_defects() != defects_before_;
}

void EntryCalls::queryapi() {
    appl_info_t *appl = memory_.appl();
    // Zeroed first, so fields the plug-in leaves alone read as 0.
    std::memset(appl, 0, sizeof *appl);
    before();
    plugin_.syb_queryapi(appl);
    stop();
    // Bounded by the array, so an unterminated name is never read past its end. check_appl_info
    // reports it below.
    const size_t name_len = strnlen(appl->name, sizeof appl->name);
    char fields[96];
    std::snprintf(fields, sizeof fields, "void Appl_info={0x%llx, %lld, name=", static_cast<unsigned long long>(appl->api_version),
                  static_cast<long long>(appl->one));
    after("syb_queryapi", "info=" + pointer_text(appl),
          fields + quoted(std::string(appl->name, name_len)) + ", " + std::to_string(appl->zero) +
              ", size=" + std::to_string(appl->size) + "}",
          false, false);
    check_appl_info(call_place("syb_queryapi", stripe_), *appl);
    // Recomputed because check_appl_info runs after after() has set the flag.
    defective_ = plugin_defects() != defects_before_;
}

int EntryCalls::defineapi() {
    syb_props *props = memory_.props();
    // Captures min_io and max_io as they were before the plug-in could write to props.
    const std::string arguments = "0, 0, (nil), props=" + pointer_text(props) + " {min_io=" +
                                  std::to_string(props->min_io) + ", max_io=" + std::to_string(props->max_io) + "}";
    before();
    const int r = plugin_.syb_defineapi(0, 0, nullptr, props);
    stop();
    // Any nonzero result counts as a failure. This call carries no message record.
    after("syb_defineapi", arguments, std::to_string(r), false, r != 0);
    return r;
}

void *EntryCalls::open(int32_t mode) {
    syb_error_t *msg = memory_.msg();
    // Cleared so that a plug-in which never touches the record leaves msglen 0 and empty text,
    // which passes.
    std::memset(msg, 0, sizeof *msg);
    bool present = false;
    // present tells a missing argument string, traced as "(null)", apart from an empty one.
    const std::string given = memory_.current_arg(stripe_, present);
    const std::string arguments = "stripe=" + std::to_string(stripe_) + ", info=" + pointer_text(memory_.info()) +
                                  ", mode=" + std::to_string(mode) + ", msg=" + pointer_text(msg) +
                                  ", args=" + (present ? quoted(given) : std::string("(null)"));
    before();
    void *h = plugin_.syb_open(stripe_, memory_.info(), mode, msg);
    stop();
    std::string result = pointer_text(h);
    // A parameter file's line took the place of the host's string.
    if (memory_.arg_replaced(stripe_)) result += " args_now=" + quoted(memory_.current_arg(stripe_, present));
    // A null handle is the failure case, which turns on the stricter message check.
    after("syb_open", arguments, result, true, h == nullptr);
    return h;
}

int64_t EntryCalls::write(void *h, std::span<const unsigned char> block) {
    syb_error_t *msg = memory_.msg();
    std::memset(msg, 0, sizeof *msg);
    const std::string arguments = "h=" + pointer_text(h) + ", buf=" + pointer_text(block.data()) +
                                  ", len=" + std::to_string(block.size()) + ", msg=" + pointer_text(msg);
    before();
    const int64_t r = plugin_.syb_write(h, block.data(), static_cast<int64_t>(block.size()), msg);
    stop();
    // A negative result marks the call as failed for check_message.
    after("syb_write", arguments, std::to_string(r), true, r < 0);
    return r;
}

int64_t EntryCalls::read(void *h, std::span<unsigned char> block) {
    syb_error_t *msg = memory_.msg();
    std::memset(msg, 0, sizeof *msg);
    const std::string arguments = "h=" + pointer_text(h) + ", buf=" + pointer_text(block.data()) +
                                  ", len=" + std::to_string(block.size()) + ", msg=" + pointer_text(msg);
    before();
    const int64_t r = plugin_.syb_read(h, block.data(), static_cast<int64_t>(block.size()), msg);
    stop();
    after("syb_read", arguments, std::to_string(r), true, r < 0);
    return r;
}

int64_t EntryCalls::close(void *h, int32_t close_mode) {
    syb_error_t *msg = memory_.msg();
    std::memset(msg, 0, sizeof *msg);
    const std::string arguments = "h=" + pointer_text(h) + ", close_mode=" + std::to_string(close_mode) +
                                  ", msg=" + pointer_text(msg) + ", extra=(nil)";
    before();
    const int64_t r = plugin_.syb_close(h, close_mode, msg, nullptr);
    stop();
    after("syb_close", arguments, std::to_string(r), true, r < 0);
    return r;
}

}  // namespace sybhost
