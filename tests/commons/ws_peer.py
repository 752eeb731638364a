#!/usr/bin/python3
"""A WebSocket server peer for the transport's tests, written on raw sockets so that every byte
it sends is under the test's control and nothing is shared with the code under test.

  ws_peer.py MODE [--host H] [--port P] [--tls-cert C --tls-key K]

Prints "port=N" once listening, then serves connections one after another. Except in echo and
frames mode the peer waits for one message from the client before it acts:
  echo              echoes every binary message
  frames            echoes as echo does, and prints the header of each frame it receives
                    ("frame fin=1 opcode=2 masked=1 length=5 mask=1a2b3c4d")
  text-then-binary  sends a text message, then the binary message "the payload", then echoes
  fragmented        sends a text message in two fragments, then the binary message "fragmented"
                    in three with a ping between them, then echoes
  ping              sends a ping, and on the matching pong the binary message "pong:" + the
                    ping's payload
  close             sends a close frame (4000, "bye now")
  close-empty       sends a close frame without a status code
  bad-utf8          sends a text frame that is not UTF-8
  frame-after-101   sends the 101 response and a binary frame in one write
  bad-opcode        sends a frame with a reserved opcode (3)
  reserved-bits     sends a binary frame with RSV1 set (no extension was agreed)
  masked            sends a masked binary frame (a server never masks)
  fragmented-ping   sends a ping without its FIN bit
  oversized         sends the head of a binary frame that announces 5 MiB
In the close modes, bad-utf8 and the hostile modes after it the code of the client's close frame is printed ("client close
4000", "client close none" when it carries none). Each request's first line and Host header are
printed ("request GET / HTTP/1.1", "host h:p"), and each connection's end as "closed".
"""

import argparse
import base64
import hashlib
import socket
import ssl
import struct
import sys

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def say(text):
    print(text, flush=True)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise EOFError
        data += chunk
        if len(data) > 65536:
            raise ValueError("request too long")
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    say("request " + lines[0])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    say("host " + headers.get("host", ""))
    return headers


def response(headers):
    accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest()).decode()
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode()


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def read_frame(conn, report=False):
    b0, b1 = read_exact(conn, 2)
    opcode = b0 & 0x0F
    masked = b1 & 0x80
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", read_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if masked else b""
    if report:
        say("frame fin=%d opcode=%d masked=%d length=%d mask=%s" % (b0 >> 7, opcode, bool(masked), n, mask.hex()))
    if not masked:
        raise ValueError("client frame not masked")
    data = bytearray(read_exact(conn, n))
    for i in range(n):
        data[i] ^= mask[i % 4]
    return opcode, bytes(data), bool(b0 & 0x80)


def echo(conn, report=False):
    message = b""
    while True:
        opcode, data, fin = read_frame(conn, report)
        if opcode == 8:
            conn.sendall(frame(8, data[:2]))
            return
        if opcode in (0, 2):
            message += data
            if fin:
                conn.sendall(frame(2, message))
                message = b""


HOSTILE = {
    "bad-opcode": bytes([0x83, 1]) + b"x",
    "reserved-bits": bytes([0xC2, 1]) + b"x",
    "masked": bytes([0x82, 0x81]) + b"\x01\x02\x03\x04" + bytes([ord("x") ^ 1]),
    "fragmented-ping": bytes([0x09, 1]) + b"x",
    "oversized": bytes([0x82, 127]) + struct.pack("!Q", 5 << 20),
}


def serve(conn, mode):
    headers = read_request(conn)
    if mode == "frame-after-101":
        conn.sendall(response(headers) + frame(2, b"early"))
        echo(conn)
        return
    conn.sendall(response(headers))
    if mode not in ("echo", "frames"):
        # Frames sent before the client spoke could come with the 101 in one read.
        read_frame(conn)
    if mode == "text-then-binary":
        conn.sendall(frame(1, b"skip me"))
        conn.sendall(frame(2, b"the payload"))
    elif mode == "fragmented":
        for part in [frame(1, b"sk", fin=False), frame(0, b"ip"), frame(2, b"frag", fin=False),
                     frame(9, b"between"), frame(0, b"men", fin=False), frame(0, b"ted")]:
            conn.sendall(part)
    elif mode == "ping":
        conn.sendall(frame(9, b"are you there"))
        while True:
            opcode, data, _ = read_frame(conn)
            if opcode == 10:
                say("pong " + data.decode())
                conn.sendall(frame(2, b"pong:" + data))
                break
    elif mode in ("close", "close-empty", "bad-utf8") or mode in HOSTILE:
        conn.sendall(dict(HOSTILE, **{"close": frame(8, struct.pack("!H", 4000) + b"bye now"),
                                      "close-empty": frame(8, b""),
                                      "bad-utf8": frame(1, b"ok \xc3\x28")})[mode])
        while True:
            opcode, data, _ = read_frame(conn)
            if opcode == 8:
                say("client close %s" % (struct.unpack("!H", data[:2])[0] if len(data) >= 2 else "none"))
                return
    echo(conn, report=mode == "frames")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["echo", "frames", "text-then-binary", "fragmented", "ping", "close",
                                         "close-empty", "bad-utf8", "frame-after-101"] + list(HOSTILE))
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    say("port=%d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        try:
            if context:
                conn = context.wrap_socket(conn, server_side=True)
            serve(conn, args.mode)
        except (EOFError, OSError, ValueError, ssl.SSLError):
            pass
        finally:
            conn.close()
            say("closed")


if __name__ == "__main__":
    sys.exit(main())
