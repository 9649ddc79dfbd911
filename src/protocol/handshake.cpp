// The challenge-response handshake that proves to the data mover that we
// hold the shared key, and the port query.
#include <cstring>

#include "protocol/protocol.h"
#include "protocol/transfer_buffer.h"
#include "protocol/transport.h"
#include "protocol/wire.h"
#include "log/trace.h"
#include "sybquenda/protocol.h"

namespace sq {
namespace {

constexpr const char *kHandshake = "hvdb_handshake";

// The handshake frames are tiny (9, 24 and 28 bytes); 1024 bytes is ample,
// and the encoder never writes past them.
int send_command(int fd, const hvdb_cmd &cmd, const char *trace_name, const Deadline &deadline) {
    unsigned char frame[1024];
    int32_t len = encode_frame(frame, cmd);
    if (len < 0 || write_all(fd, std::span<const unsigned char>(frame, static_cast<std::size_t>(len)), deadline) != 0) {
        sq::trace(trace_name, "hvdb_write_all failed");
        return -1;
    }
    return 0;
}

// As hvdb_recvCommand, within the caller's deadline. The frame is decoded
// within the length receive_frame checked and stored.
hvdb_cmd receive_command(int fd, const Deadline &deadline) {
    const std::uint32_t length = receive_frame(fd, deadline);
    if (length == 0) return hvdb_cmd{};
    return decode_frame(std::span<const unsigned char>(sybQuendaBuffer, length));
}

}  // namespace

// The whole handshake, its two sends and three receives, shares one deadline.
int handshake(int fd, int64_t deadline) {
    const Deadline limit = Deadline::at(deadline);
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_HELLO;  // version 0
    if (send_command(fd, cmd, kHandshake, limit) != 0) return -1;

    cmd = receive_command(fd, limit);
    if (cmd.type != HVDB_CMD_WELCOME) {
        sq::trace(kHandshake, "Didn't get expected WELCOME command.");
        return -1;
    }
    sq::trace(kHandshake, "Received WELCOME command.");
    sq::trace(kHandshake, "Performing authendication now");

    cmd = receive_command(fd, limit);
    if (cmd.type != HVDB_CMD_AUTH_CHALLENGE) {
        sq::trace(kHandshake, "Didn't get expected AUTH_CHALLENGE command.");
        return -1;
    }
    sq::trace(kHandshake, "Received AUTH_CHALLENGE ");

    unsigned char response[HVDB_CHALLENGE_LEN];
    if (compute_response(cmd.body.challenge, response) != 0) {
        sq::trace(kHandshake, "Unable to compute the response to the challenge");
        return -1;
    }
    cmd.type = HVDB_CMD_AUTH_RESPONSE;
    std::memcpy(cmd.body.response, response, sizeof response);
    if (send_command(fd, cmd, kHandshake, limit) != 0) return -1;

    cmd = receive_command(fd, limit);
    if (cmd.type == HVDB_CMD_AUTH_CONFIRM) {
        sq::trace(kHandshake, "Received AUTH_CONFIRM ");
        return 0;
    }
    sq::trace(kHandshake, "Didn't get expected AUTH_CONFIRM command.");
    return -1;
}

int mover_port(int fd, int64_t deadline, const hvdb_port_req &req, uint32_t &port) {
    constexpr const char *kName = "hvdb_getmoverport";
    hvdb_cmd cmd{};
    cmd.type = HVDB_CMD_DB_MOVER_PORT_REQ;
    cmd.body.port_req = req;
    const Deadline limit = Deadline::at(deadline);
    if (send_command(fd, cmd, kName, limit) != 0) return -1;
    sq::trace(kName, "Sent the DB_MOVER_PORT_REQ command");

    // Decoding the answer has already moved the protocol trace log.
    cmd = receive_command(fd, limit);
    if (cmd.type != HVDB_CMD_DB_MOVER_PORT_RESP) {
        sq::trace(kName, "Didn't get expected DB_MOVER_PORT_RESP command.");
        return -1;
    }
    sq::trace(kName, "Received the DB_MOVER_PORT_RESP command, port=%u", cmd.body.port_resp.port);
    port = cmd.body.port_resp.port;
    return 0;
}

}  // namespace sq

extern "C" SQ_EXPORT int hvdb_handshake(int fd, int64_t deadline) { return sq::handshake(fd, deadline); }

extern "C" SQ_EXPORT int hvdb_getmoverport(int fd, int64_t deadline, const struct hvdb_port_req *req,
                                           uint32_t *port) {
    if (req == nullptr || port == nullptr) return -1;
    return sq::mover_port(fd, deadline, *req, *port);
}
