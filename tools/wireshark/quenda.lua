-- Wireshark dissector for the Quenda data mover protocol: the TCP link
-- between libSybQuenda (the Sybase Backup Server plug-in) and its data mover.
--
--   wireshark -X lua_script:quenda.lua capture.pcap
--   tshark -X lua_script:quenda.lua -o quenda.tcp_port:8400 -r capture.pcap
--
-- or copy it into ~/.local/lib/wireshark/plugins/. Frames are found on the
-- TCP port of the preference "quenda.tcp_port" (default 8400), and on any
-- port by a heuristic that recognises a frame header at the start of a
-- conversation's data.
--
-- Wire format of a frame:
--   0      1   begin signature 0xEA
--   1      4   frame length, big-endian, from the begin through the end signature
--   5      2   command type, big-endian
--   7      n   body, laid out by type
--   7+n    1   end signature 0xEB
-- Integers in bodies are big-endian, except the one 64-bit value of
-- DB_MOVER_PORT_REQ, which travels least significant byte first.
--
-- The dissector shows what is on the wire and checks nothing that needs the
-- shared key: the challenge and the response are shown, not verified. A
-- frame that breaks the format is flagged with the expert info
-- "quenda.malformed" (filter: quenda.malformed); it never raises a
-- dissector error.

local quenda = Proto("quenda", "Quenda data mover protocol")

local BEGIN_SIG = 0xEA
local END_SIG = 0xEB
local HEADER_LEN = 7              -- begin signature, length, type
local MIN_FRAME = 8               -- a command without a body
local MAX_FRAME = 1052672         -- 1 MiB of data plus 4 KiB; receivers refuse more
local NAME_LEN = 30               -- each of the five names of the open request
local MSG_TEXT_LEN = 1024         -- the text part of a message record
local MSG_TEXT_MAX = 1023         -- longest text that fits with its NUL
local DAYS_1900_TO_1970 = 25567

local command_names = {
    [1] = "HELLO",
    [2] = "WELCOME",
    [3] = "AUTH_CHALLENGE",
    [4] = "AUTH_RESPONSE",
    [5] = "AUTH_CONFIRM",
    [100] = "KEEP_ALIVE",
    [101] = "DB_MOVER_PORT_REQ",
    [102] = "DB_MOVER_PORT_RESP",
    [200] = "SYBASE_OPEN",
    [201] = "SYBASE_OPEN_RESP",
    [202] = "SYBASE_READ",
    [203] = "SYBASE_READ_RESP",
    [204] = "SYBASE_WRITE",
    [205] = "SYBASE_WRITE_RESP",
    [206] = "SYBASE_CLOSE",
    [207] = "SYBASE_CLOSE_RESP",
}

local f = quenda.fields
f.begin_sig = ProtoField.uint8("quenda.begin", "Begin signature", base.HEX)
f.length = ProtoField.uint32("quenda.length", "Frame length", base.DEC)
f.type = ProtoField.uint16("quenda.type", "Command type", base.DEC, command_names)
f.end_sig = ProtoField.uint8("quenda.end", "End signature", base.HEX)
f.body = ProtoField.bytes("quenda.body", "Body")
f.version = ProtoField.uint8("quenda.version", "Version", base.DEC)
f.challenge = ProtoField.bytes("quenda.challenge", "Challenge", base.SPACE)
f.response = ProtoField.bytes("quenda.response", "Response", base.SPACE)
f.port_req_value = ProtoField.uint32("quenda.port_req.value", "Request value", base.DEC)
f.port_req_value64 = ProtoField.int64("quenda.port_req.value64", "Request value (64-bit, little-endian)", base.DEC)
f.mover_port = ProtoField.uint32("quenda.mover_port", "Data mover port", base.DEC)
f.log_dir = ProtoField.string("quenda.log_dir", "Log directory")
f.stripe = ProtoField.uint32("quenda.stripe", "Stripe", base.DEC)
f.mode = ProtoField.uint32("quenda.mode", "Mode", base.DEC)
f.stripe_count = ProtoField.uint32("quenda.stripe_count", "Stripe count", base.DEC)
f.dump_type = ProtoField.uint32("quenda.dump_type", "Dump type", base.DEC)
f.dump_options = ProtoField.uint32("quenda.dump_options", "Options", base.HEX)
f.server = ProtoField.string("quenda.server", "Data server")
f.backup_server = ProtoField.string("quenda.backup_server", "Backup server")
f.database = ProtoField.string("quenda.database", "Database")
f.fourth_name = ProtoField.string("quenda.fourth_name", "Fourth name")
f.fifth_name = ProtoField.string("quenda.fifth_name", "Fifth name")
f.days = ProtoField.uint32("quenda.days", "Dump day (days since 1900-01-01)", base.DEC)
f.time = ProtoField.uint32("quenda.time", "Dump time (1/300 s since midnight)", base.DEC)
f.arg_len = ProtoField.uint32("quenda.arg_len", "Argument string length", base.DEC)
f.arg = ProtoField.string("quenda.arg", "Argument string")
f.stripe_value = ProtoField.uint32("quenda.stripe_value", "Stripe value (KiB)", base.DEC)
f.min_io = ProtoField.uint32("quenda.min_io", "Minimum I/O size", base.DEC)
f.max_io = ProtoField.uint32("quenda.max_io", "Maximum I/O size", base.DEC)
f.handle = ProtoField.uint32("quenda.handle", "Handle", base.DEC)
f.size = ProtoField.uint32("quenda.size", "Size", base.DEC)
f.close_mode = ProtoField.uint32("quenda.close_mode", "Close mode", base.DEC)
f.data = ProtoField.bytes("quenda.data", "Data")
f.result = ProtoField.uint32("quenda.result", "Result", base.DEC)
f.msg_len = ProtoField.uint32("quenda.msg_len", "Message length", base.DEC)
f.msg_text = ProtoField.string("quenda.msg", "Message text")

local e_malformed = ProtoExpert.new("quenda.malformed", "Malformed Quenda frame",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_unknown = ProtoExpert.new("quenda.unknown_type", "Unknown Quenda command type",
    expert.group.UNDECODED, expert.severity.WARN)
local e_msglen = ProtoExpert.new("quenda.msg_len_too_long", "Message length beyond the 1023 characters of the record",
    expert.group.PROTOCOL, expert.severity.WARN)
quenda.experts = { e_malformed, e_unknown, e_msglen }

quenda.prefs.heuristic = Pref.bool("Find conversations on any port", true,
    "Recognise a conversation on any TCP port by its first frame")
quenda.prefs.tcp_port = Pref.uint("TCP port", 8400,
    "TCP port the data mover listens on (quenda-mover --listen); 0 leaves it to the heuristic")

-- A cursor over a frame's body that refuses to read past its end, so that
-- a short or lying frame becomes a malformed-frame note, not a Lua error.
local Body = {}
Body.__index = Body

local function new_body(tvb, first, last)
    return setmetatable({ tvb = tvb, pos = first, last = last, short = nil }, Body)
end

function Body:take(n, what)
    if self.short then return nil end
    if n < 0 or self.pos + n > self.last then
        self.short = string.format("%s needs %d bytes at body offset %d, the frame has %d",
            what, n, self.pos - HEADER_LEN, self.last - self.pos)
        return nil
    end
    local range = n > 0 and self.tvb(self.pos, n) or self.tvb(self.pos, 0)
    self.pos = self.pos + n
    return range
end

function Body:u32(tree, field, what)
    local r = self:take(4, what)
    if not r then return nil end
    tree:add(field, r)
    return r:uint()
end

function Body:name(tree, field, what)
    local r = self:take(NAME_LEN, what)
    if r then tree:add(field, r, r:stringz()) end
end

local function sybase_date(days, ticks)
    if days < 0 or days > 2958463 or ticks >= 300 * 86400 then return nil end
    local secs = (days - DAYS_1900_TO_1970) * 86400 + math.floor(ticks / 300)
    return string.format("%s.%03d", os.date("!%Y-%m-%d %H:%M:%S", secs), math.floor((ticks % 300) * 10 / 3))
end

-- The message record that ends every stream command.
local function message(body, tree)
    local r = body:take(4, "message length")
    if not r then return nil end
    local item = tree:add(f.msg_len, r)
    local len = r:uint()
    if len > MSG_TEXT_MAX then item:add_proto_expert_info(e_msglen) end
    local text = body:take(MSG_TEXT_LEN, "message text")
    if not text then return nil end
    local s = text:stringz()
    tree:add(f.msg_text, text, s)
    return s
end

-- A labelled group over what is left of the body.
local function subtree(tree, body, label)
    if body.pos < body.last then
        return tree:add(quenda, body.tvb(body.pos, body.last - body.pos), label)
    end
    return tree:add(quenda, body.tvb(HEADER_LEN - 2, 2), label)
end

local function open_request(body, tree)
    body:u32(tree, f.stripe, "stripe")
    local mode_r = body:take(4, "mode")
    if mode_r then
        tree:add(f.mode, mode_r):append_text(mode_r:uint() ~= 0 and " (dump)" or " (load)")
    end
    local count = body:u32(tree, f.stripe_count, "stripe count")
    local type_r = body:take(4, "dump type")
    if type_r then
        tree:add(f.dump_type, type_r):append_text(type_r:uint() ~= 0 and " (database)" or " (transaction log)")
    end
    body:u32(tree, f.dump_options, "options")
    body:name(tree, f.server, "data server name")
    body:name(tree, f.backup_server, "backup server name")
    body:name(tree, f.database, "database name")
    body:name(tree, f.fourth_name, "fourth name")
    body:name(tree, f.fifth_name, "fifth name")
    local days_r, time_r = body:take(4, "dump day"), body:take(4, "dump time")
    if days_r and time_r then
        local d = tree:add(f.days, days_r)
        tree:add(f.time, time_r)
        local when = sybase_date(days_r:uint(), time_r:uint())
        if when then d:append_text(" (" .. when .. " UTC)") end
    end
    if not count then return "" end
    -- Every stripe's argument string, then every stripe's value; a lying
    -- count stops at the end of the body.
    local args_start = body.pos
    local args = subtree(tree, body, "Argument strings")
    for i = 0, count - 1 do
        local lr = body:take(4, "length of argument string " .. i)
        if not lr then break end
        local n = lr:uint()
        local sr = body:take(n, "argument string " .. i)
        if not sr then break end
        args:add(f.arg_len, lr)
        local text = sr:stringz()
        args:add(f.arg, sr, text, string.format("Stripe %d: %s", i, text))
    end
    args:set_len(body.pos - args_start)
    local values_start = body.pos
    local values = subtree(tree, body, "Stripe values")
    for i = 0, count - 1 do
        local r = body:take(4, "value of stripe " .. i)
        if not r then break end
        values:add(f.stripe_value, r, r:uint(), string.format("Stripe %d: %d KiB", i, r:uint()))
    end
    values:set_len(body.pos - values_start)
    body:u32(tree, f.min_io, "minimum I/O size")
    body:u32(tree, f.max_io, "maximum I/O size")
    message(body, tree)
    return ""
end

-- Dissects one frame's body by type; returns a short text for the Info
-- column. Reads only through `body`, so it cannot run off the frame.
local function dissect_body(ctype, body, tree)
    if ctype == 1 or ctype == 2 then
        local r = body:take(1, "version")
        if r then tree:add(f.version, r) return string.format("(%d)", r:uint()) end
    elseif ctype == 3 then
        local r = body:take(16, "challenge")
        if r then tree:add(f.challenge, r) end
    elseif ctype == 4 then
        local r = body:take(16, "response")
        if r then tree:add(f.response, r) end
    elseif ctype == 5 or ctype == 100 then
        -- no body
    elseif ctype == 101 then
        for _ = 1, 3 do body:u32(tree, f.port_req_value, "request value") end
        local r = body:take(8, "64-bit request value")
        if r then tree:add_le(f.port_req_value64, r) end
    elseif ctype == 102 then
        local port = body:u32(tree, f.mover_port, "port")
        local r = body:take(MSG_TEXT_LEN, "log directory")
        if r then tree:add(f.log_dir, r, r:stringz()) end
        if port then return string.format("port=%d", port) end
    elseif ctype == 200 then
        return open_request(body, tree)
    elseif ctype == 202 or ctype == 206 then
        local handle = body:u32(tree, f.handle, "handle")
        local second = body:u32(tree, ctype == 202 and f.size or f.close_mode,
            ctype == 202 and "size" or "close mode")
        message(body, tree)
        if handle and second then
            return string.format(ctype == 202 and "handle=%d size=%d" or "handle=%d close_mode=%d", handle, second)
        end
    elseif ctype == 204 then
        local handle = body:u32(tree, f.handle, "handle")
        local size = body:u32(tree, f.size, "size")
        if size then
            local r = body:take(size, "data")
            if r and size > 0 then tree:add(f.data, r) end
        end
        message(body, tree)
        if handle and size then return string.format("handle=%d size=%d", handle, size) end
    elseif ctype == 201 or ctype == 205 or ctype == 207 or ctype == 203 then
        local result = body:u32(tree, f.result, "result")
        local size
        if ctype == 203 then
            size = body:u32(tree, f.size, "size")
            if size then
                local r = body:take(size, "data")
                if r and size > 0 then tree:add(f.data, r) end
            end
        end
        local text = message(body, tree)
        if result then
            local s = string.format("result=%d", result)
            if size then s = s .. string.format(" size=%d", size) end
            if text and #text > 0 then s = s .. string.format(" \"%s\"", text) end
            return s
        end
    end
    return ""
end

-- One whole frame, `flen` bytes from `offset`. Returns the Info text.
local function dissect_frame(tvb, offset, flen, pinfo, tree)
    local ftvb = tvb(offset, flen):tvb()
    local ctype = ftvb(5, 2):uint()
    local name = command_names[ctype] or string.format("type %d", ctype)
    local t = tree:add(quenda, ftvb(), "Quenda " .. name)
    t:add(f.begin_sig, ftvb(0, 1))
    t:add(f.length, ftvb(1, 4))
    local type_item = t:add(f.type, ftvb(5, 2))
    local problems = {}

    local end_byte = ftvb(flen - 1, 1):uint()
    local body = new_body(ftvb, HEADER_LEN, flen - 1)
    local info = ""
    if not command_names[ctype] then
        type_item:add_proto_expert_info(e_unknown)
        if flen - 1 > HEADER_LEN then t:add(f.body, ftvb(HEADER_LEN, flen - 1 - HEADER_LEN)) end
        body.pos = body.last
    else
        local ok, res = pcall(dissect_body, ctype, body, t)
        if ok then
            info = res or ""
        else
            problems[#problems + 1] = "cannot be decoded: " .. tostring(res)
        end
    end
    if body.short then
        problems[#problems + 1] = body.short
    elseif body.pos ~= body.last then
        problems[#problems + 1] = string.format("frame length %d, but the %s body ends %d bytes earlier",
            flen, name, body.last - body.pos)
    end
    local end_item = t:add(f.end_sig, ftvb(flen - 1, 1))
    if end_byte ~= END_SIG then
        problems[#problems + 1] = string.format("end signature 0x%02X, not 0xEB", end_byte)
    end
    for _, p in ipairs(problems) do
        end_item:add_proto_expert_info(e_malformed, "Malformed frame: " .. p)
    end
    t:append_text(string.format(", %d bytes", flen))
    local text = name
    if info ~= "" then text = text .. " " .. info end
    if #problems > 0 then text = text .. " [MALFORMED]" end
    return text
end

-- Bytes that cannot start a frame: the stream has lost its framing and
-- nothing after them in this direction can be trusted (the plug-in also
-- gives up the stripe at this point).
local function unframed(tvb, offset, pinfo, tree, why)
    local t = tree:add(quenda, tvb(offset), "Quenda: bytes outside any frame")
    t:add_proto_expert_info(e_malformed, "Malformed frame: " .. why)
    return "Unframed bytes [MALFORMED]"
end

function quenda.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    local offset = 0
    local infos = {}
    while offset < len do
        local remaining = len - offset
        local first = tvb(offset, 1):uint()
        if first ~= BEGIN_SIG then
            infos[#infos + 1] = unframed(tvb, offset, pinfo, tree,
                string.format("byte 0x%02X where a begin signature 0xEA should be", first))
            offset = len
            break
        end
        if remaining < 5 then
            -- The length is not all here yet: ask TCP for more.
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        end
        local flen = tvb(offset + 1, 4):uint()
        if flen < MIN_FRAME or flen > MAX_FRAME then
            infos[#infos + 1] = unframed(tvb, offset, pinfo, tree,
                string.format("frame length %d outside %d..%d", flen, MIN_FRAME, MAX_FRAME))
            offset = len
            break
        end
        if remaining < flen then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = flen - remaining
            break
        end
        infos[#infos + 1] = dissect_frame(tvb, offset, flen, pinfo, tree)
        offset = offset + flen
    end
    if #infos > 0 then
        pinfo.cols.protocol = "Quenda"
        pinfo.cols.info:set(table.concat(infos, ", "))
    end
    return len
end

-- A conversation is recognised by its first data: a begin signature, a
-- length in range, a known command type and, when the whole frame is
-- there, its end signature. The plug-in's first frame is always the 9-byte
-- HELLO (EA 00 00 00 09 00 01 00 EB).
local function heuristic(tvb, pinfo, tree)
    if not quenda.prefs.heuristic then return false end
    local len = tvb:len()
    if len < 7 or tvb(0, 1):uint() ~= BEGIN_SIG then return false end
    local flen = tvb(1, 4):uint()
    if flen < MIN_FRAME or flen > MAX_FRAME then return false end
    if not command_names[tvb(5, 2):uint()] then return false end
    if len >= flen and tvb(flen - 1, 1):uint() ~= END_SIG then return false end
    pinfo.conversation = quenda
    quenda.dissector(tvb, pinfo, tree)
    return true
end
quenda:register_heuristic("tcp", heuristic)

local registered_port = 0
local function register_port()
    local tcp = DissectorTable.get("tcp.port")
    if registered_port ~= 0 then tcp:remove(registered_port, quenda) end
    registered_port = quenda.prefs.tcp_port
    if registered_port ~= 0 then tcp:add(registered_port, quenda) end
end

function quenda.prefs_changed()
    if quenda.prefs.tcp_port ~= registered_port then register_port() end
end

register_port()
