#!/usr/bin/env python3
"""Sends crafted frames over loopback, one TCP connection per case, to a
listener of its own: `send_frames.py HOST PORT`.

Prints one line per case: connection index (tcp.stream in the capture),
the number of packets of that connection the dissector must flag as
malformed, the number of HELLO frames it must decode there (the broken
HELLO of the first case included), and the case name.
"""
import socket
import struct
import sys

HELLO = bytes.fromhex("EA 00 00 00 09 00 01 00 EB")


def frame(ctype, body, length=None, end=0xEB):
    n = len(body) + 8 if length is None else length
    return bytes([0xEA]) + struct.pack(">IH", n, ctype) + body + bytes([end])


def message(text=b""):
    return struct.pack(">I", len(text)) + text.ljust(1024, b"\0")


def open_request(args, lengths=None):
    names = b"".join(n.ljust(30, b"\0") for n in (b"SYB1", b"SYB_BACKUP", b"pubs2", b"", b""))
    body = struct.pack(">IIIII", 0, 1, len(args), 1, 0) + names + struct.pack(">II", 46000, 1234)
    for i, a in enumerate(args):
        text = a + b"\0"
        n = len(text) if lengths is None else lengths[i]
        body += struct.pack(">I", n) + text
    body += b"".join(struct.pack(">I", 1024) for _ in args)
    body += struct.pack(">II", 65536, 65536) + message()
    return frame(200, body)


CASES = [
    # name, bytes sent in one segment, malformed packets, HELLO frames decoded
    ("good HELLO then a HELLO whose end signature is 0",
     HELLO + HELLO[:-1] + b"\0", 1, 2),
    ("good HELLO then a length of 5",
     HELLO + bytes.fromhex("EA 00 00 00 05 00 01"), 1, 1),
    ("good HELLO then bytes outside any frame",
     HELLO + b"ABCDEFGH", 1, 1),
    ("read answer whose size runs past its frame",
     frame(203, struct.pack(">II", 0, 70000) + b"x" * 100 + message(b"short")), 1, 0),
    ("answer longer than its body",
     frame(205, struct.pack(">I", 0) + message(b"ok") + b"\0\0\0\0"), 1, 0),
    ("unknown command type 7 (flagged as unknown, not malformed)",
     HELLO + frame(7, b"\1\2\3"), 0, 1),
    ("a well-formed two-stripe open and a write of 0 bytes",
     open_request([b"-hn a -s 1", b"-hn b -s 1"]) + frame(204, struct.pack(">II", 1, 0) + message()), 0, 0),
    ("an open whose first argument string claims length 0",
     open_request([b"-hn a -s 1", b"-hn b -s 1"], lengths=[0, 11]), 1, 0),
    ("a well-formed write and its answer",
     frame(204, struct.pack(">II", 1, 3) + b"abc" + message()) + frame(205, struct.pack(">I", 0) + message(b"ok")), 0, 0),
]


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(8)
    listener.settimeout(10)
    for index, (name, data, malformed, hellos) in enumerate(CASES):
        client = socket.create_connection((host, port), timeout=10)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server, _ = listener.accept()
        server.settimeout(10)
        client.sendall(data)
        client.shutdown(socket.SHUT_WR)
        received = b""
        while True:
            chunk = server.recv(65536)
            if not chunk:
                break
            received += chunk
        if received != data:
            sys.exit(f"case {name}: {len(received)} of {len(data)} bytes arrived")
        server.close()
        client.close()
        print(index, malformed, hellos, name)


if __name__ == "__main__":
    main()
