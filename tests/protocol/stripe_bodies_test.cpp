// Stream command bodies: the requests byte for byte, the responses field by
// field, and frame sizing for requests of any size.
#include <gtest/gtest.h>

#include "protocol/wire.h"
#include "wire_test_util.h"

using namespace wt;

namespace {

// The whole field is zeroed first because open requests send every byte of each name field,
// including the bytes after the text. strncpy leaves no NUL when the text fills the field.
void set_name(char (&field)[SYB_NAME_LEN], const char *text) {
    std::memset(field, 0, sizeof field);
    std::strncpy(field, text, sizeof field);
}

// Stripe 1 of a two-stripe database dump.
struct OpenFixture {
    char arg0[8] = "-hn a";
    char arg1[8] = "-hn b";
    // The record points at this object's own arrays. An OpenFixture must therefore be used where
    // it was built, because a copy's record would still point into the original.
    char *args[2] = {arg0, arg1};
    // There is one value per stripe, and all of them are sent after all the argument strings.
    uint32_t values[2] = {1024, 2048};
    hvdb_cmd rec{};
    OpenFixture() {
        rec.type = HVDB_CMD_SYBASE_OPEN;
        syb_open_req &r = rec.body.open_req;
        r.stripe = 1;
        r.mode = 1;
        r.info.stripe_count = 2;
        r.info.dump_type = 1;
        r.info.dump_options = 0x10;
        set_name(r.info.server_name, "SRV");
        set_name(r.info.backup_server_name, "SRV_BS");
        set_name(r.info.database_name, "sales");
        set_name(r.info.fourth_name, "four");
        set_name(r.info.fifth_name, "five");
        r.info.fifth_name[20] = 'x';  // after the NUL: still sent
        r.info.dump_days = 45000;
        r.info.dump_time = 1234567;
        r.info.stripe_args = args;
        r.info.stripe_values = values;
        // min_io comes first and max_io second, in the order open_frame writes them.
        r.props = {2048, 65536};
        // msglen travels as its own field, ahead of the full 1024-byte msgtext.
        r.err.msglen = 5;
        std::strcpy(r.err.msgtext, "hello");
    }
};

// The open request's body as it must travel, built field by field.
Bytes open_frame(const syb_open_req &r, const std::vector<std::string> &args, const std::vector<uint32_t> &values) {
    // The field order is: stripe, mode, stripe count, dump type and options, five 30-byte names,
    // days and time. Then come every argument string, each with a length that counts its NUL, then
    // every stripe value, then min and max I/O and the message. Arguments and values form two
    // separate runs, not one pair per stripe.
    Build b = Build::header(200);
    b.be32(r.stripe).be32(static_cast<uint32_t>(r.mode)).be32(static_cast<uint32_t>(r.info.stripe_count));
    b.be32(static_cast<uint32_t>(r.info.dump_type)).be32(static_cast<uint32_t>(r.info.dump_options));
    b.raw(r.info.server_name, 30).raw(r.info.backup_server_name, 30).raw(r.info.database_name, 30);
    b.raw(r.info.fourth_name, 30).raw(r.info.fifth_name, 30);
    b.be32(static_cast<uint32_t>(r.info.dump_days)).be32(static_cast<uint32_t>(r.info.dump_time));
    // For example, "-hn a" goes out as length 6, its five characters and a NUL.
    for (auto &a : args) b.be32(static_cast<uint32_t>(a.size() + 1)).raw(a.c_str(), a.size() + 1);
    for (auto v : values) b.be32(v);
    b.be32(r.props.min_io).be32(r.props.max_io).be32(static_cast<uint32_t>(r.err.msglen)).raw(r.err.msgtext, 1024);
    return b.frame();
}

// The buffer is sized exactly, and the encoder must report that it filled all of it.
Bytes encode(const hvdb_cmd &rec) {
    Bytes buf(sq::encoded_frame_size(rec));
    int32_t n = encode_cmd(buf.data(), &rec);
    EXPECT_EQ(n, static_cast<int32_t>(buf.size()));
    return buf;
}

hvdb_cmd decode(const Bytes &frame) {
    Exact e(frame);
    return decode_cmd(e.data());
}

// The length is written as given and has no tie to the text, so a case can send a length that
// disagrees with it. The text goes into a zeroed 1024-byte field, so it must be shorter than 1024.
Bytes message(uint32_t len, const char *text) {
    char t[1024] = {};
    std::strcpy(t, text);
    return Build().be32(len).raw(t, 1024).b;
}

}  // namespace

TEST(OpenRequest, TwoStripesByteForByteWithTraces) {
    trace_on();
    OpenFixture f;
    Bytes got = encode(f.rec);
    Bytes want = open_frame(f.rec.body.open_req, {"-hn a", "-hn b"}, {1024, 2048});
    // The fixed part adds up to 1222: 7 header bytes, 20 for five numbers, 150 for five 30-byte
    // names, 8 for days and time, 12 for min, max and message length, 1024 of text and 1 end byte.
    // Each stripe adds a 4-byte length, its string with NUL (6 here) and a 4-byte value.
    EXPECT_EQ(got.size(), 1222u + 2 * (8 + 6));
    EXPECT_EQ(hex(got), hex(want));
    // Both argument strings, each after its length 6, in stripe order.
    EXPECT_EQ(hex(got.data() + 7 + 20 + 150 + 8, 20), "000000062d686e206100000000062d686e206200");
    // Then the two per-stripe sizes.
    EXPECT_EQ(hex(got.data() + 7 + 20 + 150 + 8 + 20, 8), "0000040000000800");
    std::string log = trace_log();
    const char *lines[] = {
        "stripe num: 1 mode: 1 type: 1, options: 16, server: SRV, bkup server: SRV_BS db: sales",
        "days: 45000, time: 1234567",
        "index: 0 size: 6, string: -hn a",
        "index: 1 size: 6, string: -hn b",
        "Min IO: 2048 MAX io: 65536",
    };
    // The encoder's trace lists each stripe's argument by index, together with the length it
    // sends.
    for (const char *l : lines) EXPECT_TRUE(traced(log, "sybase_encode_cmd", l)) << l << "\n" << log;
}

// Absent parts of the host's stripe lists: no values means zeros; an absent
// argument string travels as the empty string (length 1, one NUL), so the
// data mover still finds one entry per stripe.
TEST(OpenRequest, AbsentValuesAndArgumentStrings) {
    struct Case {
        const char *name;
        bool args_array, entry0, values_array;
        std::vector<std::string> args;
        std::vector<uint32_t> values;
    } cases[] = {
        {"no values array", true, true, false, {"-hn a", "-hn b"}, {0, 0}},
        {"absent entry", true, false, true, {"", "-hn b"}, {1024, 2048}},
        {"no argument array", false, false, true, {"", ""}, {1024, 2048}},
    };
    for (auto &c : cases) {
        OpenFixture f;
        syb_info_t &info = f.rec.body.open_req.info;
        if (!c.values_array) info.stripe_values = nullptr;
        // f.args is the array the record's stripe_args points at, so clearing entry 0 here reaches
        // the encoder. In the last case the whole array is then dropped as well.
        if (!c.entry0) f.args[0] = nullptr;
        if (!c.args_array) info.stripe_args = nullptr;
        Bytes got = encode(f.rec);
        EXPECT_EQ(hex(got), hex(open_frame(f.rec.body.open_req, c.args, c.values))) << c.name;
    }
}

TEST(OpenRequest, ManyStripesAreSizedAndEncodedWhole) {
    std::vector<std::string> args;
    std::vector<char *> ptrs;
    std::vector<uint32_t> values;
    for (int i = 0; i < 300; ++i) {
        args.push_back("-hn host" + std::to_string(i) + " -s " + std::string(100, 'p'));
        values.push_back(static_cast<uint32_t>(i));
    }
    // The pointers are taken only after the vector has stopped growing, so no later push_back can
    // move the strings they point into.
    for (auto &a : args) ptrs.push_back(a.data());
    OpenFixture f;
    f.rec.body.open_req.info.stripe_count = 300;
    f.rec.body.open_req.info.stripe_args = ptrs.data();
    f.rec.body.open_req.info.stripe_values = values.data();
    size_t want_size = 1222;
    // This is the same arithmetic as the two-stripe case: 1222, plus 8 and the string with its NUL
    // for each stripe.
    for (auto &a : args) want_size += 8 + a.size() + 1;
    ASSERT_GT(want_size, 4096u);
    EXPECT_EQ(sq::encoded_frame_size(f.rec), want_size);
    Bytes got = encode(f.rec);
    EXPECT_EQ(hex(got), hex(open_frame(f.rec.body.open_req, args, values)));
}

TEST(OpenRequest, AboveTheFrameLimitIsRefusedAndNothingWritten) {
    trace_on();
    std::string big(4000, 'q');
    std::vector<char *> ptrs(300, big.data());
    OpenFixture f;
    f.rec.body.open_req.info.stripe_count = 300;  // about 1.2 MB
    f.rec.body.open_req.info.stripe_args = ptrs.data();
    // Absent values still count in the size, since they are sent as zeros.
    f.rec.body.open_req.info.stripe_values = nullptr;
    // 300 stripes of a 4000-character argument come to 1222 + 300 × (8 + 4001) = 1203922 bytes.
    EXPECT_GT(sq::encoded_frame_size(f.rec), HVDB_MAX_FRAME);
    Bytes buf(HVDB_MAX_FRAME, 0x5A);
    EXPECT_EQ(sq::encode_frame(buf, f.rec), -1);
    // The buffer is as large as the limit allows, yet even its first byte keeps the fill. A
    // refused command writes no begin signature at all.
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_TRUE(traced(trace_log(), "encode_cmd", "=> Command exceeds the frame limit of 1052672 bytes"))
        << trace_log();
}

TEST(Encode, NeverWritesPastTheGivenBuffer) {
    trace_on();
    OpenFixture f;
    // For the fixture, need is 1250: 1222 plus two stripes of 14.
    size_t need = sq::encoded_frame_size(f.rec);
    Bytes buf(need + 16, 0x5A);
    // A buffer one byte short is refused, and all need + 16 bytes keep their fill, so the size is
    // checked before anything is written.
    EXPECT_EQ(sq::encode_frame({buf.data(), need - 1}, f.rec), -1);
    for (unsigned char b : buf) ASSERT_EQ(b, 0x5A);
    EXPECT_TRUE(traced(trace_log(), "encode_cmd", "=> Command of 1250 bytes does not fit its buffer of 1249"));
    EXPECT_EQ(sq::encode_frame({buf.data(), need}, f.rec), static_cast<int32_t>(need));
    // With the exact size the whole buffer is written, and the byte after it keeps its fill.
    EXPECT_EQ(buf[need], 0x5A);
}

TEST(Requests, ReadWriteCloseBodies) {
    std::string data(300, 'd');
    struct Case {
        const char *name;
        hvdb_cmd rec;
        Bytes want;
    };
    std::vector<Case> cases;
    {
        hvdb_cmd r{};
        r.type = HVDB_CMD_SYBASE_READ;
        r.body.read_req.handle = 0x1122334455667788ull;  // the low 32 bits travel
        r.body.read_req.size = 65536;
        r.body.read_req.err.msglen = 2;
        std::strcpy(r.body.read_req.err.msgtext, "ok");
        // Only the low half of the handle, 0x55667788, appears on the wire.
        Build b = Build::header(202).be32(0x55667788).be32(65536);
        Bytes m = message(2, "ok");
        b.b.insert(b.b.end(), m.begin(), m.end());
        // 7 header bytes, 4 handle, 4 size, 4 + 1024 message and 1 end byte: 1044, because a read
        // request carries no data.
        cases.push_back({"read of 65536 bytes carries no data", r, b.frame()});
    }
    {
        hvdb_cmd r{};
        r.type = HVDB_CMD_SYBASE_WRITE;
        r.body.write_req.handle = 9;
        r.body.write_req.size = 0;
        Build b = Build::header(204).be32(9).be32(0);
        Bytes m = message(0, "");
        b.b.insert(b.b.end(), m.begin(), m.end());
        // A write of size 0 needs no data pointer.
        cases.push_back({"write of 0 bytes", r, b.frame()});
    }
    {
        hvdb_cmd r{};
        r.type = HVDB_CMD_SYBASE_WRITE;
        r.body.write_req.handle = 9;
        r.body.write_req.size = static_cast<uint32_t>(data.size());
        r.body.write_req.data = reinterpret_cast<const unsigned char *>(data.data());
        // The data bytes sit between the size field and the message.
        Build b = Build::header(204).be32(9).be32(300).raw(data.data(), 300);
        Bytes m = message(0, "");
        b.b.insert(b.b.end(), m.begin(), m.end());
        cases.push_back({"write of 300 bytes", r, b.frame()});
    }
    {
        hvdb_cmd r{};
        r.type = HVDB_CMD_SYBASE_CLOSE;
        r.body.close_req.handle = 3;
        r.body.close_req.close_mode = -2;
        r.body.close_req.err.msglen = 4;
        std::strcpy(r.body.close_req.err.msgtext, "done");
        // close_mode -2 travels in its 32-bit two's-complement form.
        Build b = Build::header(206).be32(3).be32(0xfffffffe);
        Bytes m = message(4, "done");
        b.b.insert(b.b.end(), m.begin(), m.end());
        cases.push_back({"close", r, b.frame()});
    }
    for (auto &c : cases) {
        EXPECT_EQ(sq::encoded_frame_size(c.rec), c.want.size()) << c.name;
        EXPECT_EQ(hex(encode(c.rec)), hex(c.want)) << c.name;
    }
    EXPECT_EQ(cases[0].want.size(), 1044u);
}

TEST(Requests, WriteWithoutDataOrAboveTheLimitIsRefused) {
    trace_on();
    hvdb_cmd r{};
    r.type = HVDB_CMD_SYBASE_WRITE;
    r.body.write_req.size = 10;  // but no data pointer
    // buf is sized for a 10-byte write, 1054 bytes, and is reused for the two oversize cases
    // below.
    Bytes buf(sq::encoded_frame_size(r));
    // A non-zero size with a null data pointer is refused.
    EXPECT_EQ(encode_cmd(buf.data(), &r), -1);
    EXPECT_TRUE(traced(trace_log(), "encode_cmd", "=> Invalid command encountered"));

    // A write frame is 1044 bytes plus its data, so this size makes the frame exactly one byte
    // over the limit.
    r.body.write_req.size = HVDB_MAX_FRAME - 1044 + 1;
    EXPECT_EQ(sq::encoded_frame_size(r), HVDB_MAX_FRAME + 1);
    EXPECT_EQ(sq::encode_frame(buf, r), -1);
    r.body.write_req.size = 0xFFFFFFFFu;  // no 32-bit wrap of the frame length
    // Summed in 32 bits, 1044 + 0xFFFFFFFF would come to 1043, small enough for buf. The refusal
    // shows the size is not taken that way.
    EXPECT_EQ(sq::encode_frame(buf, r), -1);
}

TEST(Responses, DecodedFieldByField) {
    struct Case {
        const char *name;
        int type;
        const char *trace;
    } cases[] = {
        {"open", 201, " <= SYBASE_OPEN_RESP (77, 5)"},
        {"write", 205, " <= SYBASE_WRITE_RESP (77, 5)"},
        {"close", 207, " <= SYBASE_CLOSE_RESP (77, 5)"},
    };
    for (auto &c : cases) {
        trace_on();
        // Each of these responses is a 4-byte return value and a message: 7 + 4 + 4 + 4 + 1024 + 1
        // = 1044 would be wrong, since the message length and retval make 7 + 4 + 4 + 1024 + 1 =
        // 1040 in all.
        Build b = Build::header(static_cast<unsigned>(c.type)).be32(77);
        Bytes m = message(5, "fine.");
        b.b.insert(b.b.end(), m.begin(), m.end());
        Bytes f = b.frame();
        ASSERT_EQ(f.size(), 1040u);
        hvdb_cmd rec = decode(f);
        ASSERT_EQ(rec.type, c.type) << c.name;
        EXPECT_EQ(rec.length, 1040u);
        // The three responses keep retval and err in different body members, so the member is
        // chosen by type.
        const syb_error_t &err = c.type == 201 ? rec.body.open_resp.err
                                 : c.type == 205 ? rec.body.write_resp.err
                                                 : rec.body.close_resp.err;
        uint64_t retval = c.type == 201 ? rec.body.open_resp.retval
                          : c.type == 205 ? rec.body.write_resp.retval
                                          : rec.body.close_resp.retval;
        EXPECT_EQ(retval, 77u) << c.name;
        EXPECT_EQ(err.msglen, 5);
        EXPECT_STREQ(err.msgtext, "fine.");
        // traced() already puts a blank after the colon, so the leading blank in each expected
        // text means the logged line carries two.
        EXPECT_TRUE(traced(trace_log(), "sybase_decode_cmd", c.trace)) << trace_log();
    }
}

TEST(Responses, ReadResponsePointsIntoTheFrame) {
    for (uint32_t size : {0u, 3u, 70000u}) {
        trace_on();
        // A read response holds retval, the data size, the data itself, then the message. The data
        // starts at offset 15: 7 header, 4 retval, 4 size.
        Build b = Build::header(203).be32(1).be32(size).fill(size, 0xD7);
        Bytes m = message(7, "partial");
        b.b.insert(b.b.end(), m.begin(), m.end());
        // e must outlive rec, because rec's data pointer refers into e's copy.
        Exact e(b.frame());
        hvdb_cmd rec = decode_cmd(e.data());
        ASSERT_EQ(rec.type, HVDB_CMD_SYBASE_READ_RESP) << size;
        EXPECT_EQ(rec.body.read_resp.retval, 1u);
        EXPECT_EQ(rec.body.read_resp.size, size);
        // In place, not copied: with no data it points at the message length.
        EXPECT_EQ(rec.body.read_resp.data, e.data() + 15);
        EXPECT_EQ(rec.body.read_resp.err.msglen, 7);
        EXPECT_STREQ(rec.body.read_resp.err.msgtext, "partial");
        EXPECT_TRUE(traced(trace_log(), "sybase_decode_cmd",
                           " <= SYBASE_READ_RESP (1, " + std::to_string(size) + " 7)"));
    }
}

TEST(Responses, MessageLengthIsKeptAsSent) {
    Build b = Build::header(205).be32(0);
    // A length far above the 1024-byte text is kept as sent, not clamped.
    Bytes m = message(0xFFFFFFF0u, "x");
    b.b.insert(b.b.end(), m.begin(), m.end());
    hvdb_cmd rec = decode(b.frame());
    ASSERT_EQ(rec.type, 205);
    // The comparison is on a 64-bit value, 4294967280 and not -16, so the length is not read as a
    // signed 32-bit number.
    EXPECT_EQ(rec.body.write_resp.err.msglen, 0xFFFFFFF0ll);
}

TEST(Responses, BadEndSignatureAndUnknownTypes) {
    Build b = Build::header(205).be32(0);
    Bytes m = message(0, "");
    b.b.insert(b.b.end(), m.begin(), m.end());
    Bytes bad = b.frame();
    // The end signature is replaced by the begin signature byte, 0xEA.
    bad.back() = 0xEA;
    struct Case {
        const char *name;
        Bytes frame;
        const char *trace;
    } cases[] = {
        {"205 without end signature", bad, "ERROR: Failed to decode incoming command: missing end signature."},
        {"type 209", Build::header(209).frame(), "Received unknown command for decoding..."},
        {"a request coming back", Build::header(200).frame(), "Received unknown command for decoding..."},
    };
    // 200 is the open request, which this side encodes. Like 209, it is not decoded, so both come
    // back zeroed.
    for (auto &c : cases) {
        trace_on();
        hvdb_cmd rec = decode(c.frame);
        EXPECT_EQ(rec.type, 0) << c.name;
        EXPECT_EQ(rec.length, 0u) << c.name;
        EXPECT_TRUE(traced(trace_log(), "sybase_decode_cmd", c.trace)) << c.name << "\n" << trace_log();
    }
}

TEST(StreamCodec, ExportedEntriesForwardAndAdvanceTheCursor) {
    hvdb_cmd rec{};
    rec.type = HVDB_CMD_SYBASE_CLOSE;
    rec.body.close_req.handle = 1;
    // A close request body is handle 4, mode 4, message length 4 and 1024 of text: 1036 bytes. The
    // 8 spare bytes show that nothing is written past it.
    Bytes body(1036 + 8, 0x5A);
    unsigned char *cur = body.data();
    // The stream encoder writes the body only, with no header or end signature, and moves the
    // cursor by what it wrote.
    EXPECT_EQ(database_encode_cmd(&cur, body.data(), &rec), 0);
    EXPECT_EQ(cur, body.data() + 1036);
    EXPECT_EQ(body[1036], 0x5A);

    rec.type = HVDB_CMD_SYBASE_OPEN_RESP;
    cur = body.data();
    // A response type is refused, and the cursor stays where it was.
    EXPECT_EQ(sybase_encode_cmd(&cur, body.data(), &rec), -1);
    EXPECT_EQ(cur, body.data());

    // Decoding: the record's frame length bounds the body.
    Build resp = Build::header(207).be32(4);
    Bytes m = message(0, "");
    resp.b.insert(resp.b.end(), m.begin(), m.end());
    Bytes f = resp.frame();
    // The copy starts after the 7-byte header, where the stream decoder expects the body, and ends
    // at the end signature.
    Exact e(Bytes(f.begin() + 7, f.end()));
    hvdb_cmd out{};
    out.type = 207;
    // The record carries the whole frame's length, 1040, as decode_cmd would have set it.
    out.length = static_cast<uint32_t>(f.size());
    database_decode_cmd(e.data(), &out);
    EXPECT_EQ(out.type, 207);
    EXPECT_EQ(out.body.close_resp.retval, 4u);
    out = hvdb_cmd{};
    out.type = 207;
    out.length = static_cast<uint32_t>(f.size() - 1);  // one byte short
    sybase_decode_cmd(e.data(), &out);
    // One byte short, the decode fails and the type is cleared.
    EXPECT_EQ(out.type, 0);
}
