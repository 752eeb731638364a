#!/usr/bin/env python3
"""A download store for tests and the stand-in world: serves a folder over HTTP or HTTPS on loopback.

Prints "port=N" once it listens. Besides the files under --root it answers a few paths that
let tests reach the failure cases of a real store:

  /status/CODE/...        answers CODE with its reason phrase and an empty body
  /bare-status/CODE/...   answers CODE with no reason phrase and an empty body
  /endless/CODE           answers CODE with a body that never ends (no Content-Length)
  /unsized/PATH           sends PATH's body without a Content-Length; the close ends it
  /redirect/N/PATH        redirects N times in all, the last time to /PATH
  /redirect-to?url=URL    redirects to URL
  /loop/PATH              redirects to itself, for ever
  /stall/PATH             sends the headers and half of PATH's body, then stalls

A file PATH.status under --root makes PATH answer the status it holds ("429") with an empty
body, so that one file of a release can fail while its neighbours are served.

A file PATH.fault under --root holding "MODE [COUNT]" spoils the next COUNT answers for PATH
(default 1; the file goes once they are used up), with PATH's whole length announced:
  cut       the headers and half of the body, then the connection is closed
  garbage   a body of the right length in which every byte is wrong
  short     only the first half of the body, announced as all there is
  long      the body and as many bytes again, announced as all there is
A spoilt request is logged with " [MODE]" after its path.

A CONNECT request (the store taken for a proxy) is refused with 407 and logged as
"CONNECT target Proxy-Authorization-value" ("-" when the request has none).

Every request path is appended to --log when one is given.
"""
import argparse
import contextlib
import http.server
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse


FAULT_MODES = ("cut", "garbage", "short", "long")


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    log_path = None
    log_lock = threading.Lock()
    fault_lock = threading.Lock()

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def record(self, line=None):
        if self.log_path:
            with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
                f.write((self.path if line is None else line) + "\n")

    def do_CONNECT(self):
        self.record("CONNECT %s %s" % (self.path, self.headers.get("Proxy-Authorization", "-")))
        self.send_empty(407, [("Proxy-Authenticate", 'Basic realm="store"')])

    def stream_without_end(self):
        chunk = b"x" * 65536
        try:
            while True:
                self.wfile.write(chunk)
        except OSError:  # the client went away
            pass

    def send_empty(self, code, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def take_fault(self, rel):
        """The fault mode PATH.fault holds for this request, or None; uses up one of its count."""
        full = os.path.realpath(os.path.join(self.root, rel.lstrip("/") + ".fault"))
        if not full.startswith(os.path.realpath(self.root) + os.sep):
            return None
        with self.fault_lock:
            try:
                with open(full, encoding="utf-8") as f:
                    words = f.read().split()
            except OSError:
                return None
            if not words or words[0] not in FAULT_MODES or len(words) > 2 or (
                    len(words) == 2 and not re.fullmatch(r"[0-9]+", words[1])):
                raise ValueError("%s: MODE [COUNT] with MODE one of %s" % (full, ", ".join(FAULT_MODES)))
            left = int(words[1]) if len(words) == 2 else 1
            if left <= 1:
                os.unlink(full)
            else:
                with open(full + ".tmp", "w", encoding="utf-8") as f:
                    f.write("%s %d\n" % (words[0], left - 1))
                os.replace(full + ".tmp", full)
            return words[0] if left > 0 else None

    def send_spoilt(self, mode, body):
        """PATH's answer spoilt as mode says (see the module's text)."""
        if mode == "garbage":
            sent = bytes(b ^ 0x5A for b in body)
        elif mode == "short":
            sent = body[: len(body) // 2]
        elif mode == "long":
            sent = body + bytes(b ^ 0x5A for b in body)
        else:
            sent = body[: len(body) // 2]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body) if mode in ("cut", "garbage") else len(sent)))
        self.end_headers()
        self.wfile.write(sent)
        self.wfile.flush()
        if mode == "cut":
            # Ended at once, in the middle of the announced body (over TLS without a close_notify,
            # as a dropped connection ends).
            self.close_connection = True
            with contextlib.suppress(OSError):
                self.connection.shutdown(socket.SHUT_RDWR)

    def file_bytes(self, rel):
        full = os.path.realpath(os.path.join(self.root, rel.lstrip("/")))
        if not full.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        fault = self.take_fault(url.path)
        self.record(None if fault is None else "%s [%s]" % (self.path, fault))
        parts = url.path.split("/")
        if len(parts) > 2 and parts[1] == "status":
            return self.send_empty(int(parts[2]))
        if len(parts) > 2 and parts[1] == "bare-status":
            self.send_response_only(int(parts[2]), "")
            self.send_header("Content-Length", "0")
            return self.end_headers()
        if len(parts) > 2 and parts[1] == "endless":
            self.send_response(int(parts[2]))
            self.end_headers()
            return self.stream_without_end()
        if len(parts) > 3 and parts[1] == "redirect":
            left = int(parts[2])
            rest = "/".join(parts[3:])
            target = "/redirect/%d/%s" % (left - 1, rest) if left > 1 else "/" + rest
            return self.send_empty(302, [("Location", target)])
        if len(parts) > 2 and parts[1] == "loop":
            return self.send_empty(302, [("Location", url.path)])
        if url.path == "/redirect-to":
            target = urllib.parse.parse_qs(url.query)["url"][0]
            return self.send_empty(302, [("Location", target)])
        status = self.file_bytes(url.path + ".status")
        if status is not None:
            return self.send_empty(int(status))
        stall = len(parts) > 2 and parts[1] == "stall"
        unsized = len(parts) > 2 and parts[1] == "unsized"
        body = self.file_bytes("/".join(parts[2:]) if stall or unsized else url.path)
        if body is None:
            return self.send_empty(404)
        if fault is not None:
            return self.send_spoilt(fault, body)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if not unsized:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if stall:
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            while True:
                time.sleep(3600)
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--log")
    args = parser.parse_args()

    Handler.root = args.root
    Handler.log_path = args.log
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port=%d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
