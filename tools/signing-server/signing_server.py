#!/usr/bin/python3
"""A scriptable signing server for tests and the stand-in world: serves the gateway protocol over WebSocket.

Prints "control on HOST:PORT" (with --control) and then "listening on ws://HOST:PORT/" (or wss) once
it accepts connections. Every message received and sent is written as one readable line to stdout
(or --log FILE). See README.md beside this file for the control commands.
"""
import argparse
import asyncio
import copy
import hashlib
import ipaddress
import json
import secrets
import signal
import ssl
import sys
import time
from array import array

import websockets
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed

import gateway_wire as gw

MAX_SIGN_BATCH = 10000
MAX_LOAD = 10_000_000
MAX_IN_FLIGHT = 1000
MAX_DIGESTS = 1000
MAX_WAIT_SECONDS = 600
MAX_CONTROL_LINE = 4 << 20

# The crypto services sign the digest as it stands (NONEwithECDSA); verifying the same way needs the
# hash whose output has the digest's length.
PREHASH_BY_LENGTH = {20: hashes.SHA1, 28: hashes.SHA224, 32: hashes.SHA256, 48: hashes.SHA384, 64: hashes.SHA512}

COUNTERS = ("requests", "answers", "verified", "unchecked", "invalid", "refused", "duplicates", "unknown", "commands",
            "faults")

DEFAULT_SINCE = 1700000000  # 2023-11-14
DEFAULT_UNTIL = 4102444800  # 2100-01-01


class Fault(Exception):
    pass


def split_host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise argparse.ArgumentTypeError("expected HOST:PORT, got %r" % text)
    host = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    if not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError("bad port in %r" % text)
    return host, int(port)


def host_text(host):
    return "[%s]" % host if ":" in host else host


def load_key_certificate(data):
    """An X.509 certificate, PEM or DER."""
    if b"-----BEGIN" in data:
        return x509.load_pem_x509_certificate(data)
    return x509.load_der_x509_certificate(data)


def cert_serial(cert):
    return "%X" % cert.serial_number


def cert_der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def json_ready(value):
    """Bytes as hex so that a message can go into a JSON reply."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {k: json_ready(v) for k, v in value.items()}
    if isinstance(value, list):
        return [json_ready(v) for v in value]
    return value


def from_json(name, fields):
    """The inverse of json_ready for message `name`: bytes from hex, sign types by name or number."""
    specs = {fname: (kind, repeated) for _, fname, kind, repeated in gw.MESSAGES[name]}
    out = {}
    for fname, value in fields.items():
        if fname not in specs:
            raise ValueError("%s has no field %s" % (name, fname))
        kind, repeated = specs[fname]
        items = value if repeated else [value]
        if repeated and not isinstance(value, list):
            raise ValueError("%s.%s is repeated: give a list" % (name, fname))
        conv = []
        for item in items:
            if kind == "bytes":
                conv.append(bytes.fromhex(item))
            elif kind == "enum":
                conv.append(sign_type_number(item))
            elif kind in gw.MESSAGES:
                conv.append(from_json(kind, item))
            elif kind == "bool":
                conv.append(bool(item))
            elif kind == "int64":
                conv.append(int(item))
            else:
                conv.append(str(item))
        out[fname] = conv if repeated else conv[0]
    return out


def sign_type_number(value):
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    name = str(value).upper()
    for candidate in (name, "SIGN_" + name):
        if candidate in gw.SIGN_TYPE_NUMBERS:
            return gw.SIGN_TYPE_NUMBERS[candidate]
    raise ValueError("unknown sign type %r" % value)


def error(code, message):
    return {"code": code, "message": message}


class Request:
    def __init__(self, req_id, sign_type, digests):
        self.req_id = req_id
        self.sign_type = sign_type
        self.digests = digests
        self.answered = False
        self.answers = 0  # every SignAnswer for this id, duplicates included
        # "close" or "abrupt": the connection ends as this request's first answer arrives, before any
        # SignResult, as if the server went away while the answer was on its way.
        self.close_on_answer = None
        self.verdict = None  # the error code of the SignResult sent for the first answer, "" for none
        # Monotonic seconds: as the request went to the connection, and as its first answer arrived.
        self.sent_at = None
        self.answered_at = None
        self.load = None  # the Load it belongs to
        self.load_index = None  # its number in the Load


class Load:
    """Plain requests kept in flight on one session: `in_flight` sent at once, then one more on the first
    answer to each, until `count` are sent. Its requests are neither logged nor kept once answered (a
    run of millions must not grow the simulator); what is kept is the counts and, with timings, the
    send and answer time of each request by its number."""

    def __init__(self, count, in_flight, digest_count, timings, gap=0.0):
        self.count = count
        self.in_flight = in_flight
        # Seconds between an answer and the request sent for it: with one in flight, each request
        # then finds the agent done with the one before (its result delivered) and measures alone.
        self.gap = gap
        self.digest_count = digest_count
        self.sent = 0
        self.answered = 0
        self.sent_at = array("d") if timings else None
        self.answered_at = array("d") if timings else None
        self.first_sent = None
        self.last_answer = None

    def record_sent(self, req):
        req.load_index = self.sent
        self.sent += 1
        if self.first_sent is None:
            self.first_sent = req.sent_at
        if self.sent_at is not None:
            self.sent_at.append(req.sent_at)
            self.answered_at.append(0.0)

    def record_answer(self, req):
        self.answered += 1
        self.last_answer = req.answered_at
        if self.answered_at is not None:
            self.answered_at[req.load_index] = req.answered_at

    def report(self):
        out = {"count": self.count, "in_flight": self.in_flight, "sent": self.sent, "answered": self.answered,
               "done": self.answered >= self.count,
               "seconds": (self.last_answer - self.first_sent) if self.last_answer is not None else None,
               # On the simulator's monotonic clock: loads on several sessions can be put together.
               "first_sent": self.first_sent, "last_answer": self.last_answer}
        if self.sent_at is not None:
            out["latencies_ms"] = [round((a - t) * 1000, 4) if a else None
                                   for t, a in zip(self.sent_at, self.answered_at)]
        return out


class Session:
    def __init__(self, server, sid, ws):
        self.server = server
        self.id = sid
        self.ws = ws
        peer = ws.remote_address
        self.peer = "%s:%d" % (host_text(peer[0]), peer[1]) if peer else "?"
        self.state = "awaiting-version"
        self.version = None
        self.counters = dict.fromkeys(COUNTERS, 0)
        self.requests = {}
        self.auth_pending = set()
        self.key_cert = None
        self.token = None
        self.attr_certs = []
        self.received = []
        self.close_code = None
        self.next_req = 1
        self.load = None  # the newest Load on this session

    def info(self):
        return {"id": self.id, "state": self.state, "peer": self.peer, "version": self.version,
                "counters": dict(self.counters), "key_cert_serial": cert_serial(self.key_cert) if self.key_cert else None,
                "token": self.token, "close_code": self.close_code,
                "pending": sorted(r.req_id for r in self.requests.values() if not r.answered)}

    def log(self, text):
        self.server.log("session %d %s" % (self.id, text))

    def fault(self, text):
        self.counters["faults"] += 1
        self.log("fault: " + text)
        self.server.changed()

    async def send(self, name, msg, type_url=None, quiet=False, stamp=None):
        """Sends one message; quiet: without its log line; stamp: a Request whose sent_at is set just
        before the bytes go to the connection."""
        data = gw.encode_envelope(name, msg, type_url)
        if not quiet:
            # What went on the wire: fields at their default are not there.
            self.log("send " + gw.text(name, gw.decode(name, gw.encode(name, msg))))
        if stamp is not None:
            stamp.sent_at = time.monotonic()
        await self.ws.send(data)

    async def send_raw(self, data, as_text=False):
        self.log("send raw %s frame %s" % ("text" if as_text else "binary", gw.bytes_text(data, 64)))
        await self.ws.send(data.decode("utf-8", "replace") if as_text else data)

    # ---- receiving ----

    async def on_frame(self, frame):
        arrived = time.monotonic()
        if isinstance(frame, str):
            raise Fault("text frame of %d characters" % len(frame))
        try:
            name, msg, _ = gw.decode_envelope(frame)
        except gw.DecodeError as e:
            raise Fault("undecodable message (%s): %s" % (e, gw.bytes_text(frame, 64))) from None
        quiet = False
        if name == "SignAnswer":
            req = self.requests.get(msg.get("req_id", ""))
            quiet = req is not None and req.load is not None
        if not quiet:
            self.log("recv " + gw.text(name, msg))
            self.received.append((name, gw.masked(name, msg)))
        self.server.changed()
        if name not in gw.AGENT_MESSAGES:
            raise Fault("%s is not a message from the agent" % name)
        if self.state == "awaiting-version":
            if name != "Version":
                raise Fault("first message is %s, not Version" % name)
            self.version = msg.get("version", "")
            await self.after_version()
            return
        if name == "Version":
            raise Fault("a second Version")
        if name == "SignAnswer":
            await self.on_answer(msg, arrived)
        else:
            self.counters["commands"] += 1
            await self.on_command(name, msg)
        self.server.changed()

    async def after_version(self):
        cfg = self.server.cfg
        if cfg.auth:
            for _ in range(cfg.auth_count):
                await self.send_sign(sign_type=1, digests=[secrets.token_bytes(32)],
                                     description="Session authentication")
        else:
            await self.ready()

    async def ready(self):
        if self.server.cfg.hold_open:
            self.state = "held"
            self.log("held before opening")
            self.server.changed()
        else:
            await self.open()

    async def open(self):
        self.state = "open"
        state = self.server.key_state(self)
        self.token = state.get("access_token") or None
        self.attr_certs = list(state.get("attr_certs", []))
        await self.send("SessionOpened", {"state": state})
        self.server.changed()
        for _ in range(self.server.cfg.plain_after_open):
            await self.send_sign()

    # ---- sign requests and answers ----

    async def send_sign(self, req_id=None, sign_type=0, digests=None, client_id="", description="",
                        attr_cert_serial="", signatures=(), close_on_answer=None, load=None):
        if req_id is None:
            req_id = "%s-%d-%d" % ("auth" if sign_type == 1 else "req", self.id, self.next_req)
            self.next_req += 1
        if digests is None:
            digests = [secrets.token_bytes(32)]
        req = Request(req_id, sign_type, list(digests))
        req.close_on_answer = close_on_answer
        req.load = load
        self.requests[req_id] = req
        if sign_type == 1 and self.state != "open":
            self.auth_pending.add(req_id)
            self.state = "authenticating"
        self.counters["requests"] += 1
        msg = {"req_id": req_id, "sign_type": sign_type, "client_id": client_id, "digests": list(digests),
               "description": description, "attr_cert_serial": attr_cert_serial}
        if signatures:
            msg["signatures"] = list(signatures)
        if load is not None:
            # Counted before the send: an answer may arrive before the send returns.
            req.sent_at = time.monotonic()
            load.record_sent(req)
        await self.send("SignRequest", msg, quiet=load is not None, stamp=req)
        if load is not None and load.sent_at is not None:
            load.sent_at[req.load_index] = req.sent_at
        self.server.changed()
        return req_id

    async def send_load(self, load, after=0.0):
        if after:
            await asyncio.sleep(after)
            if load.sent >= load.count:  # two answers in the gap may both have asked for the last one
                return
        await self.send_sign(digests=[secrets.token_bytes(32) for _ in range(load.digest_count)], load=load)

    def start_load(self, load):
        self.load = load
        for _ in range(min(load.in_flight, load.count)):
            self.server.spawn(self.send_load(load))

    async def on_answer(self, msg, arrived=None):
        self.counters["answers"] += 1
        req_id = msg.get("req_id", "")
        req = self.requests.get(req_id)
        if req is not None:
            req.answers += 1
            if req.answered_at is None:
                req.answered_at = arrived if arrived is not None else time.monotonic()
            if req.close_on_answer and not req.answered:
                req.answered = True
                self.cut(req.close_on_answer, "upon the answer to %s" % req_id)
                return
        if req is None:
            self.counters["unknown"] += 1
            await self.send("SignResult", {"req_id": req_id,
                                           "error": error("UNKNOWN_REQUEST", "no sign request with id %r" % req_id)})
            return
        if req.answered:
            self.counters["duplicates"] += 1
            await self.send("SignResult", {"req_id": req_id,
                                           "error": error("DUPLICATE_ANSWER", "sign request %r already answered" % req_id)})
            return
        req.answered = True
        is_auth = req_id in self.auth_pending
        self.auth_pending.discard(req_id)
        refused = not msg.get("sign", False)
        if refused:
            self.counters["refused"] += 1
            verdict = error("SIGN_REFUSED", "the key refused the request")
        else:
            verdict = self.check_signatures(req, msg.get("signatures", []), is_auth)
        if is_auth and verdict is not None:
            verdict = error("SESSION_AUTH_FAILED", "session authentication failed: " + verdict["message"])
        req.verdict = verdict["code"] if verdict is not None else ""
        if not (refused and self.server.cfg.refused_result == "none"):
            result = {"req_id": req_id}
            if verdict is not None:
                result["error"] = verdict
            await self.send("SignResult", result, quiet=req.load is not None and verdict is None)
        if req.load is not None:
            load = req.load
            del self.requests[req_id]
            load.record_answer(req)
            if load.sent < load.count:
                if load.gap:
                    self.server.spawn(self.send_load(load, load.gap))
                else:
                    await self.send_load(load)
        if not is_auth:
            return
        if verdict is not None:
            self.state = "auth-failed"
            self.server.changed()
            if self.server.cfg.auth_fail == "close":
                await self.ws.close(1008, "session authentication failed")
        elif not self.auth_pending and self.state != "open":
            await self.ready()

    def cut(self, how, why=""):
        """Ends the connection: "abrupt" drops the TCP connection without a close frame, "close" starts
        the closing handshake (code 1000)."""
        if how == "abrupt":
            self.log("drops the connection %s" % why)
            self.ws.transport.abort()
        else:
            self.log("closes with code 1000 %s" % why)
            self.server.spawn(self.ws.close(1000, "closed by the test"))

    def check_signatures(self, req, signatures, is_auth):
        """None when every signature verifies against the session's key certificate, else an error."""
        if len(signatures) != len(req.digests):
            self.counters["invalid"] += 1
            return error("SIGNATURE_INVALID", "%d signatures for %d digests" % (len(signatures), len(req.digests)))
        candidates = [self.key_cert] if self.key_cert else list(self.server.certs)
        if not candidates:
            if is_auth:
                self.counters["invalid"] += 1
                return error("SIGNATURE_INVALID", "no key certificate to verify against")
            self.counters["unchecked"] += 1
            return None
        for cert in candidates:
            problem = None
            for digest, sig in zip(req.digests, signatures):
                problem = verify(cert, digest, sig)
                if problem:
                    break
            if problem is None:
                if self.key_cert is None:
                    self.key_cert = cert
                    self.log("key certificate %s" % cert_serial(cert))
                self.counters["verified"] += 1
                return None
        self.counters["invalid"] += 1
        return error("SIGNATURE_INVALID", problem)

    # ---- commands ----

    async def on_command(self, name, msg):
        kind = {"UploadAttrCertCommand": "upload", "GenerateAccessTokenCommand": "token",
                "BindKeyByCredentialsCommand": "bind"}[name]
        result_name = name.replace("Command", "Result")
        failure = self.server.take_failure(kind, self.id)
        if failure is not None:
            mode = failure.get("mode", "error")
            if mode == "none":
                self.log("leaves %s unanswered, as asked" % name)
                return
            if mode == "empty":
                await self.send(result_name, {})
                return
            await self.send(result_name, {"error": error(failure.get("code", "SIMULATED_ERROR"),
                                                         failure.get("message", "failure asked for by the test"))})
            return
        if kind == "upload":
            data = msg.get("attr_cert_bytes", b"")
            if not data:
                await self.send(result_name, {"error": error("ILLEGAL_ARGUMENT", "no attribute certificate given")})
                return
            cert = attr_cert_from_bytes(data)
            self.attr_certs.append(cert)
            await self.send(result_name, {"attr_cert": cert})
        elif kind == "token":
            self.server.tokens_made += 1
            if self.server.cfg.tokens_from_state:
                self.token = "%s%d" % (self.server.state_template.get("access_token", ""), self.server.tokens_made)
            else:
                self.token = "tok-" + secrets.token_hex(12)
            await self.send(result_name, {"token": self.token})
        else:
            cfg = self.server.cfg
            if msg.get("email", "") == cfg.email and msg.get("password", "") == cfg.password:
                await self.send(result_name, {"client": dict(self.server.bind_client)})
            else:
                await self.send(result_name, {"error": error("INVALID_CREDENTIALS", "wrong e-mail or password")})


def attr_cert_from_bytes(data):
    """An AttrCert for uploaded bytes: the fields of a "serial|since|until|holder|subject" line (the form
    the stand-in crypto service makes), else a serial taken from the bytes' hash."""
    try:
        f = data.decode("utf-8").strip().split("|", 4)
        if len(f) == 5:
            return {"serial": f[0], "valid_since": int(f[1]), "valid_until": int(f[2]), "subject": f[4],
                    "data": data}
    except (UnicodeDecodeError, ValueError):
        pass
    now = int(time.time())
    return {"serial": hashlib.sha256(data).hexdigest()[:16].upper(), "valid_since": now,
            "valid_until": now + 365 * 86400, "subject": "CN=Uploaded attribute certificate", "data": data}


def verify(cert, digest, sig):
    """None when sig is a signature of digest by cert's key, else why not.

    Two forms are taken: a bare DER ECDSA signature, and the stand-in crypto service's blob (4-byte
    big-endian length, the signer certificate in DER, the DER signature), whose certificate must be
    this one."""
    der_sig = sig
    if len(sig) >= 4:
        n = int.from_bytes(sig[:4], "big")
        if 0 < n <= len(sig) - 4:
            try:
                embedded = x509.load_der_x509_certificate(sig[4:4 + n])
            except ValueError:
                embedded = None
            if embedded is not None:
                if cert_der(embedded) != cert_der(cert):
                    return "signed with certificate %s, not %s" % (cert_serial(embedded), cert_serial(cert))
                der_sig = sig[4 + n:]
    prehash = PREHASH_BY_LENGTH.get(len(digest))
    if prehash is None:
        return "cannot verify over a digest of %d bytes" % len(digest)
    key = cert.public_key()
    if not isinstance(key, ec.EllipticCurvePublicKey):
        return "certificate %s holds no EC key" % cert_serial(cert)
    try:
        key.verify(der_sig, digest, ec.ECDSA(Prehashed(prehash())))
    except InvalidSignature:
        return "the signature does not match the digest"
    except ValueError as e:
        return "not a signature: %s" % e
    return None


class SigningServer:
    def __init__(self, cfg, out):
        self.cfg = cfg
        self.out = out
        self.sessions = {}
        self.next_id = 1
        self.certs = []
        self.failures = []
        self.tick = asyncio.Event()
        self.stop = asyncio.Event()
        self.state_template = None
        self.bind_client = None
        self.tokens_made = 0
        self.tasks = set()

    def log(self, line):
        self.out.write(line + "\n")
        self.out.flush()

    def changed(self):
        self.tick.set()
        self.tick = asyncio.Event()

    def spawn(self, coro):
        task = asyncio.ensure_future(coro)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        task.add_done_callback(self._report)
        return task

    def _report(self, task):
        if not task.cancelled() and task.exception() is not None:
            self.log("task failed: %r" % task.exception())

    def add_cert(self, data):
        cert = load_key_certificate(data)
        if all(cert_der(c) != cert_der(cert) for c in self.certs):
            self.certs.append(cert)
        return cert

    def key_state(self, session):
        state = copy.deepcopy(self.state_template)
        holder = cert_serial(session.key_cert) if session.key_cert else "0"
        if "cert_serial" not in state:
            state["cert_serial"] = holder if session.key_cert else ""
        for ac in state.get("attr_certs", []):
            if "data" not in ac:
                line = "%s|%d|%d|%s|%s" % (ac.get("serial", ""), ac.get("valid_since", 0), ac.get("valid_until", 0),
                                           holder, ac.get("subject", ""))
                ac["data"] = line.encode("utf-8")
        return state

    def take_failure(self, kind, sid):
        for i, f in enumerate(self.failures):
            if f.get("command", "any") in (kind, "any") and f.get("session") in (None, sid):
                return self.failures.pop(i)
        return None

    # ---- the gateway ----

    async def handle(self, ws, path=None):
        session = Session(self, self.next_id, ws)
        self.next_id += 1
        self.sessions[session.id] = session
        session.log("connected from %s" % session.peer)
        self.changed()
        try:
            async for frame in ws:
                try:
                    await session.on_frame(frame)
                except Fault as e:
                    session.fault(str(e))
                    if session.state == "awaiting-version":
                        await ws.close(1002, "expected Version first")
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            session.state = "closed"
            session.close_code = ws.close_code
            session.log("closed (code %s%s)" % (ws.close_code, ", " + ws.close_reason if ws.close_reason else ""))
            self.changed()
            if self.cfg.once:
                self.stop.set()

    # ---- the control port ----

    async def handle_control(self, reader, writer):
        try:
            while True:
                try:
                    line = await reader.readline()
                except (asyncio.LimitOverrunError, ValueError):
                    writer.write(b'{"ok": false, "error": "line too long"}\n')
                    break
                if not line:
                    break
                try:
                    request = json.loads(line)
                    if not isinstance(request, dict):
                        raise ValueError("a command is a JSON object")
                    reply = await self.control(request)
                    reply.setdefault("ok", True)
                except (ValueError, KeyError, TypeError, OSError) as e:
                    reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
                except websockets.exceptions.ConnectionClosed:
                    # The peer went away between the command's check and its send.
                    reply = {"ok": False, "error": "the session's connection is closed"}
                writer.write(json.dumps(reply).encode("utf-8") + b"\n")
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    def session_for(self, request, live=True):
        sid = request.get("session")
        if sid is None:
            if not self.sessions:
                raise ValueError("no session yet")
            sid = max(self.sessions)
        session = self.sessions.get(int(sid))
        if session is None:
            raise ValueError("no session %s" % sid)
        if live and session.state == "closed":
            raise ValueError("session %d is closed" % session.id)
        return session

    async def control(self, r):
        cmd = r.get("cmd")
        if cmd == "sessions":
            return {"sessions": [s.info() for s in self.sessions.values()]}
        if cmd == "requests":
            return {"sessions": [{"id": s.id, "state": s.state, "close_code": s.close_code,
                                  "requests": [{"req_id": q.req_id, "sign_type": q.sign_type, "digests": len(q.digests),
                                                "answers": q.answers, "verdict": q.verdict}
                                               for q in s.requests.values()]}
                                 for s in self.sessions.values()]}
        if cmd == "messages":
            s = self.session_for(r, live=False)
            want = r.get("type")
            return {"messages": [{"type": n, "fields": json_ready(m)} for n, m in s.received if want in (None, n)]}
        if cmd == "sign":
            return await self.control_sign(r)
        if cmd == "load":
            s = self.session_for(r)
            count, in_flight = int(r.get("count", 1)), int(r.get("in_flight", 1))
            digest_count = int(r.get("digest_count", 1))
            gap = float(r.get("gap_ms", 0)) / 1000
            if not 0 <= gap <= 10:
                raise ValueError("gap_ms 0..10000")
            if not 0 < count <= MAX_LOAD or not 0 < in_flight <= MAX_IN_FLIGHT:
                raise ValueError("count 1..%d, in_flight 1..%d" % (MAX_LOAD, MAX_IN_FLIGHT))
            if not 0 < digest_count <= MAX_DIGESTS:
                raise ValueError("digest_count 1..%d" % MAX_DIGESTS)
            if s.load is not None and s.load.sent < s.load.count:
                raise ValueError("session %d still sends a load" % s.id)
            s.start_load(Load(count, in_flight, digest_count, bool(r.get("timings", True)), gap))
            return {}
        if cmd == "load_result":
            s = self.session_for(r, live=False)
            if s.load is None:
                raise ValueError("session %d has run no load" % s.id)
            return s.load.report()
        if cmd == "access_confirmed":
            s = self.session_for(r)
            await s.send("AccessConfirmed", {"client": from_json("Client", r.get("client", {}))})
            return {}
        if cmd == "access_refused":
            s = self.session_for(r)
            await s.send("AccessRefused", {"client_id": str(r.get("client_id", ""))})
            return {}
        if cmd == "token_released":
            s = self.session_for(r)
            s.token = None
            await s.send("AccessTokenReleased", {})
            return {}
        if cmd == "send":
            s = self.session_for(r)
            name = r["type"]
            if name not in gw.MESSAGES:
                raise ValueError("unknown message %r" % name)
            await s.send(name, from_json(name, r.get("fields", {})), r.get("type_url"))
            return {}
        if cmd == "raw":
            s = self.session_for(r)
            await s.send_raw(bytes.fromhex(r["hex"]), bool(r.get("text", False)))
            return {}
        if cmd == "fail_next":
            f = {k: r[k] for k in ("command", "mode", "code", "message", "session") if k in r}
            if f.get("command", "any") not in ("any", "upload", "token", "bind"):
                raise ValueError("command is one of any, upload, token, bind")
            if f.get("mode", "error") not in ("error", "empty", "none"):
                raise ValueError("mode is one of error, empty, none")
            self.failures.append(f)
            return {}
        if cmd == "open":
            s = self.session_for(r)
            if s.state == "open":
                raise ValueError("session %d is already open" % s.id)
            await s.open()
            return {}
        if cmd == "close":
            s = self.session_for(r)
            if r.get("how", "close") == "abrupt":
                s.log("drops the connection")
                s.ws.transport.abort()
            else:
                code, reason = int(r.get("code", 1000)), str(r.get("reason", ""))
                s.log("closes with code %d" % code)
                self.spawn(s.ws.close(code, reason))
            return {}
        if cmd == "add_cert":
            if "path" in r:
                with open(r["path"], "rb") as f:
                    data = f.read()
            else:
                data = bytes.fromhex(r["der_hex"])
            return {"serial": cert_serial(self.add_cert(data))}
        if cmd == "set_state":
            self.state_template = parse_state(r["state"])
            return {}
        if cmd == "wait":
            return await self.control_wait(r)
        if cmd == "shutdown":
            self.stop.set()
            return {}
        raise ValueError("unknown command %r" % cmd)

    async def control_sign(self, r):
        s = self.session_for(r)
        count = int(r.get("count", 1))
        if not 0 < count <= MAX_SIGN_BATCH:
            raise ValueError("count must be 1..%d" % MAX_SIGN_BATCH)
        digests = [bytes.fromhex(d) for d in r["digests"]] if "digests" in r else None
        n_random = int(r.get("digest_count", 1))
        if not 0 <= n_random <= MAX_DIGESTS or (digests is not None and len(digests) > MAX_DIGESTS):
            raise ValueError("at most %d digests" % MAX_DIGESTS)
        if "req_id" in r and count != 1:
            raise ValueError("req_id goes with count 1")
        sign_type = sign_type_number(r.get("sign_type", 0))
        signatures = [bytes.fromhex(x) for x in r.get("signatures", [])]
        cut = r.get("close_on_answer")
        if cut not in (None, "close", "abrupt"):
            raise ValueError("close_on_answer is close or abrupt")
        ids = []
        for _ in range(count):
            ids.append(await s.send_sign(
                req_id=r.get("req_id"), sign_type=sign_type,
                digests=digests if digests is not None else [secrets.token_bytes(32) for _ in range(n_random)],
                client_id=str(r.get("client_id", "")), description=str(r.get("description", "")),
                attr_cert_serial=str(r.get("attr_cert_serial", "")), signatures=signatures, close_on_answer=cut))
        return {"req_ids": ids}

    async def control_wait(self, r):
        timeout = float(r.get("timeout", 10))
        if not 0 <= timeout <= MAX_WAIT_SECONDS:
            raise ValueError("timeout must be 0..%d seconds" % MAX_WAIT_SECONDS)
        at_least = int(r.get("at_least", 1))
        sid = r.get("session")

        def matches(s):
            if "state" in r and s.state != r["state"]:
                return False
            if "counter" in r and s.counters[r["counter"]] < at_least:
                return False
            if "received" in r and sum(1 for n, _ in s.received if n == r["received"]) < at_least:
                return False
            return True

        if "counter" in r and r["counter"] not in COUNTERS:
            raise ValueError("counter is one of " + ", ".join(COUNTERS))

        def found():
            if "sessions" in r:
                return max(self.sessions, default=0) if len(self.sessions) >= int(r["sessions"]) else None
            if sid is None:
                pool = list(self.sessions.values())
            else:
                pool = [self.sessions[int(sid)]] if int(sid) in self.sessions else []
            for s in pool:
                if matches(s):
                    return s.id
            return None

        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            hit = found()
            if hit is not None:
                return {"session": hit}
            left = deadline - asyncio.get_running_loop().time()
            if left <= 0:
                return {"ok": False, "error": "timeout", "sessions": [s.info() for s in self.sessions.values()]}
            try:
                await asyncio.wait_for(self.tick.wait(), left)
            except asyncio.TimeoutError:
                pass


def parse_state(obj):
    """A KeyState from JSON; attribute certificate data as "data_hex" or "data" (text)."""
    state = {}
    if "cert_serial" in obj:
        state["cert_serial"] = str(obj["cert_serial"])
    state["access_token"] = str(obj.get("access_token", ""))
    state["clients"] = [{"id": str(c.get("id", "")), "name": str(c.get("name", ""))} for c in obj.get("clients", [])]
    certs = []
    for ac in obj.get("attr_certs", []):
        cert = {"serial": str(ac.get("serial", "")), "valid_since": int(ac.get("valid_since", 0)),
                "valid_until": int(ac.get("valid_until", 0)), "subject": str(ac.get("subject", ""))}
        if "data_hex" in ac:
            cert["data"] = bytes.fromhex(ac["data_hex"])
        elif "data" in ac:
            cert["data"] = str(ac["data"]).encode("utf-8")
        certs.append(cert)
    state["attr_certs"] = certs
    return state


DEFAULT_STATE = {
    "access_token": "sim-token-1",
    "clients": [{"id": "client-1", "name": "Simulator Client"}],
    # No data: the certificate is made as a stand-in line naming the session's key certificate.
    "attr_certs": [{"serial": "AC-1", "valid_since": DEFAULT_SINCE, "valid_until": DEFAULT_UNTIL,
                    "subject": "CN=Simulator Attribute Certificate"}],
}


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", type=split_host_port, default=("127.0.0.1", 0), metavar="HOST:PORT")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--control", type=split_host_port, metavar="HOST:PORT", help="JSON-lines control port (loopback)")
    p.add_argument("--log", help="write the message log to this file instead of stdout")
    p.add_argument("--auth", action="store_true", help="authenticate each session by a signature")
    p.add_argument("--auth-count", type=int, default=1, help="authentication requests per session")
    p.add_argument("--auth-fail", choices=("stay", "close"), default="stay")
    p.add_argument("--cert", action="append", default=[], help="key certificate (DER or PEM), repeatable")
    p.add_argument("--state", help="JSON file with the KeyState sent in SessionOpened")
    p.add_argument("--hold-open", action="store_true", help="send SessionOpened only on the control command open")
    p.add_argument("--email", default="user@example.org")
    p.add_argument("--password", default="secret")
    p.add_argument("--password-file", metavar="FILE",
                   help="the account password is this file's first line (kept off the command line)")
    p.add_argument("--token-file", metavar="FILE",
                   help="the default key state's access token is this file's first line")
    p.add_argument("--bind-client", default="bound-client-1:Bound Client", metavar="ID:NAME")
    p.add_argument("--tokens-from-state", action="store_true",
                   help="a generated access token is the key state's token and a count (default: a random one)")
    p.add_argument("--refused-result", choices=("error", "none"), default="error",
                   help="answer a refused sign request with an error SignResult, or not at all")
    p.add_argument("--plain-after-open", type=int, default=0, metavar="N")
    p.add_argument("--once", action="store_true", help="exit when the first session ends")
    p.add_argument("--exit-after", type=float, metavar="SECONDS")
    p.add_argument("--max-message", type=int, default=1 << 20, help="largest message taken, in bytes")
    p.add_argument("--ping-interval", type=float, default=20, help="seconds between pings; 0 for none")
    cfg = p.parse_args(argv)
    if cfg.password_file:
        with open(cfg.password_file, encoding="utf-8") as f:
            cfg.password = f.readline().rstrip("\n")
    if bool(cfg.tls_cert) != bool(cfg.tls_key):
        p.error("--tls-cert and --tls-key go together")
    if cfg.control and not ipaddress.ip_address(cfg.control[0]).is_loopback:
        p.error("the control port takes a loopback address only")
    if not 1 <= cfg.auth_count <= 100 or not 0 <= cfg.plain_after_open <= MAX_SIGN_BATCH:
        p.error("--auth-count 1..100, --plain-after-open 0..%d" % MAX_SIGN_BATCH)
    return cfg


async def run(cfg):
    out = open(cfg.log, "a", encoding="utf-8") if cfg.log else sys.stdout
    server = SigningServer(cfg, out)
    for path in cfg.cert:
        with open(path, "rb") as f:
            server.add_cert(f.read())
    if cfg.state:
        with open(cfg.state, encoding="utf-8") as f:
            server.state_template = parse_state(json.load(f))
    else:
        server.state_template = parse_state(DEFAULT_STATE)
        if cfg.token_file:
            with open(cfg.token_file, encoding="utf-8") as f:
                server.state_template["access_token"] = f.readline().rstrip("\n")
    cid, _, cname = cfg.bind_client.partition(":")
    server.bind_client = {"id": cid, "name": cname}

    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, server.stop.set)

    tls = None
    if cfg.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cfg.tls_cert, cfg.tls_key)

    control = None
    if cfg.control:
        control = await asyncio.start_server(server.handle_control, cfg.control[0], cfg.control[1],
                                             limit=MAX_CONTROL_LINE)
        host, port = control.sockets[0].getsockname()[:2]
        print("control on %s:%d" % (host_text(host), port), flush=True)

    ping = cfg.ping_interval or None
    gateway = await websockets.serve(server.handle, cfg.listen[0], cfg.listen[1], ssl=tls, max_size=cfg.max_message,
                                     ping_interval=ping, close_timeout=2, compression=None)
    host, port = gateway.sockets[0].getsockname()[:2]
    print("listening on %s://%s:%d/" % ("wss" if tls else "ws", host_text(host), port), flush=True)

    try:
        await asyncio.wait_for(server.stop.wait(), cfg.exit_after)
    except asyncio.TimeoutError:
        server.log("exit after %g seconds" % cfg.exit_after)
    gateway.close()  # closes every connection with 1001 going away
    await gateway.wait_closed()
    if control:
        control.close()
        await control.wait_closed()
    for task in list(server.tasks):
        task.cancel()
    server.log("stopped")
    if out is not sys.stdout:
        out.close()


def main():
    cfg = parse_args(sys.argv[1:])
    asyncio.run(run(cfg))
    # Closing the loop put the default handlers back: a second SIGTERM now must not spoil the exit.
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, signal.SIG_IGN)
    return 0


if __name__ == "__main__":
    sys.exit(main())
