#!/usr/bin/python3
"""Self-test of the signing-server simulator: its wire codec against protoc's schema-free decoder,
and whole sessions against the real program over loopback."""
import asyncio
import datetime
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import websockets  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

import gateway_wire as gw  # noqa: E402
from sim_client import GatewayClient, sign_digest, standin_blob  # noqa: E402

PY = "/usr/bin/python3"
SERVER = os.path.join(HERE, "signing_server.py")
URL = "type.googleapis.com/ovk.tarvelo.server.agentgw."


def decode_raw(data):
    r = subprocess.run(["protoc", "--decode_raw"], input=data, capture_output=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("protoc --decode_raw failed: %s" % r.stderr.decode())
    return r.stdout.decode()


def make_key(tmp, name, san_ip=False):
    """An EC P-256 key and a self-signed certificate; files NAME.key (PEM), NAME.pem, NAME.der."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
               .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=1)))
    if san_ip:
        import ipaddress
        builder = builder.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                                        critical=False)
    cert = builder.sign(key, hashes.SHA256())
    base = os.path.join(tmp, name)
    with open(base + ".key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(base + ".pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(base + ".der", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))
    return key, cert


class CodecTest(unittest.TestCase):
    def test_encoding_matches_protoc_decode_raw(self):
        # Bytes values start with 0x00 or 0xff so that protoc shows them as strings, not as guessed
        # sub-messages.
        cases = [
            ("Version", {"version": "1.2.3"}, '1: "1.2.3"\n'),
            ("SignAnswer", {"req_id": "r1", "sign": True, "signatures": [b"\x00\x01", b"\xff"]},
             '1: "r1"\n2: 1\n3: "\\000\\001"\n3: "\\377"\n'),
            ("SignAnswer", {"req_id": "r1", "sign": False, "signatures": []}, '1: "r1"\n'),
            ("BindKeyByCredentialsCommand", {"email": "a@b", "password": "pw!"}, '1: "a@b"\n2: "pw!"\n'),
            ("UploadAttrCertCommand", {"attr_cert_bytes": b"\x00ac"}, '1: "\\000ac"\n'),
            ("SignRequest", {"req_id": "q", "sign_type": 3, "client_id": "c", "digests": [b"\x00d1", b"\x00d2"],
                             "description": "why", "attr_cert_serial": "S", "signatures": [b"\x00s"]},
             '1: "q"\n2: 3\n3: "c"\n4: "\\000d1"\n4: "\\000d2"\n5: "why"\n6: "S"\n7: "\\000s"\n'),
            ("SignRequest", {"req_id": "q", "sign_type": 0}, '1: "q"\n'),
            ("SignResult", {"req_id": "q", "error": {"code": "E", "message": "m"}},
             '1: "q"\n2 {\n  1: "E"\n  2: "m"\n}\n'),
            ("SessionOpened", {"state": {"cert_serial": "C", "access_token": "T",
                                         "clients": [{"id": "i1", "name": "n1"}, {"id": "i2"}],
                                         "attr_certs": [{"serial": "A", "valid_since": -1, "valid_until": 1 << 40,
                                                         "subject": "CN=x", "data": b"\x00z"}]}},
             '1 {\n  1: "C"\n  2: "T"\n  3 {\n    1: "i1"\n    2: "n1"\n  }\n  3 {\n    1: "i2"\n  }\n'
             '  4 {\n    1: "A"\n    2: 18446744073709551615\n    3: 1099511627776\n    4: "CN=x"\n'
             '    5: "\\000z"\n  }\n}\n'),
            ("UploadAttrCertResult", {"attr_cert": {"serial": "A", "valid_since": 300}},
             '1 {\n  1: "A"\n  2: 300\n}\n'),
            ("GenerateAccessTokenResult", {"token": "t", "error": {"code": "X"}}, '1: "t"\n2 {\n  1: "X"\n}\n'),
            ("AccessRefused", {"client_id": "c"}, '1: "c"\n'),
            ("AccessConfirmed", {"client": {"id": "c", "name": "n"}}, '1 {\n  1: "c"\n  2: "n"\n}\n'),
            ("BindKeyByCredentialsResult", {"client": {"id": "c"}}, '1 {\n  1: "c"\n}\n'),
            ("AccessTokenReleased", {}, ""),
        ]
        for name, msg, want in cases:
            with self.subTest(name=name, msg=msg):
                data = gw.encode(name, msg)
                self.assertEqual(decode_raw(data), want)
                back = gw.decode(name, data)
                expected = {k: v for k, v in msg.items() if v not in ("", b"", False, 0, [])}
                self.assertEqual(back, expected)

    def test_envelope_matches_protoc_decode_raw(self):
        cases = [
            ("GenerateAccessTokenCommand", {}, '1 {\n  1: "%sGenerateAccessTokenCommand"\n}\n' % URL),
            ("SignResult", {"req_id": "r"}, '1 {\n  1: "%sSignResult"\n  2 {\n    1: "r"\n  }\n}\n' % URL),
        ]
        for name, msg, want in cases:
            with self.subTest(name=name):
                data = gw.encode_envelope(name, msg)
                self.assertEqual(decode_raw(data), want)
                self.assertEqual(gw.decode_envelope(data), (name, msg, URL + name))

    def test_decoding_of_hand_made_bytes(self):
        v = gw.encode_varint
        cases = [
            ("unknown fields of every wire type are skipped",
             "Version", b"\x0a\x01x" + v(9 << 3) + v(300) + v(10 << 3 | 1) + b"8bytes!!" + v(11 << 3 | 5) + b"4byt"
             + v(12 << 3 | 2) + b"\x02ab", {"version": "x", "_unknown": [9, 10, 11, 12]}),
            ("a known number on another wire type is unknown", "SignAnswer", b"\x10\x01\x12\x01x",
             {"sign": True, "_unknown": [2]}),
            ("the last scalar wins, repeated keep order", "SignAnswer",
             b"\x0a\x01a\x1a\x01x\x0a\x01b\x1a\x01y", {"req_id": "b", "signatures": [b"x", b"y"]}),
            ("a default written out is absent", "SignAnswer", b"\x0a\x01a\x0a\x00\x10\x00", {}),
            ("a sub-message seen twice is merged", "SignResult",
             b"\x12\x03\x0a\x01E\x12\x03\x12\x01m", {"error": {"code": "E", "message": "m"}}),
            ("an enum outside the table stays a number", "SignRequest", b"\x10\x07", {"sign_type": 7}),
            ("a negative enum", "SignRequest", b"\x10" + v(-1), {"sign_type": -1}),
        ]
        for what, name, data, want in cases:
            with self.subTest(what):
                self.assertEqual(gw.decode(name, data), want)

    def test_bad_bytes_fail_to_decode(self):
        cases = [
            ("truncated varint", "SignAnswer", b"\x10\x80"),
            ("eleven-byte varint", "SignAnswer", b"\x10" + b"\xff" * 10 + b"\x01"),
            ("length beyond the end", "Version", b"\x0a\x05abc"),
            ("huge length", "Version", b"\x0a" + gw.encode_varint(1 << 62)),
            ("truncated fixed64", "Version", b"\x09abc"),
            ("field number 0", "Version", b"\x02\x00"),
            ("wire type 3", "Version", b"\x0b"),
            ("invalid UTF-8", "Version", b"\x0a\x01\xff"),
        ]
        for what, name, data in cases:
            with self.subTest(what):
                with self.assertRaises(gw.DecodeError):
                    gw.decode(name, data)

    def test_envelope_type_urls(self):
        inner = gw.encode("Version", {"version": "v"})
        cases = [
            (URL + "Version", "Version"),
            ("any.host/path/ovk.tarvelo.server.agentgw.Version", "Version"),
            ("ovk.tarvelo.server.agentgw.Version", None),  # no "/"
            ("type.googleapis.com/Version", None),  # bare name
            (URL + "Version/", None),
            (URL + "Client", None),
            (URL + "Nothing", None),
            ("", None),
        ]
        for url, want in cases:
            with self.subTest(url=url):
                data = gw.encode("Envelope", {"payload": {"type_url": url, "value": inner}})
                if want is None:
                    with self.assertRaises(gw.DecodeError):
                        gw.decode_envelope(data)
                else:
                    self.assertEqual(gw.decode_envelope(data)[0], want)
        with self.assertRaises(gw.DecodeError):
            gw.decode_envelope(b"")  # no payload

    def test_readable_form_masks_the_password_and_the_tokens(self):
        cases = [
            ("BindKeyByCredentialsCommand", {"email": "a@b", "password": "hunter2"},
             'BindKeyByCredentialsCommand{email="a@b" password="***"}'),
            ("SessionOpened", {"state": {"cert_serial": "C", "access_token": "hunter2"}},
             'SessionOpened{state=KeyState{cert_serial="C" access_token="***"}}'),
            ("GenerateAccessTokenResult", {"token": "hunter2"}, 'GenerateAccessTokenResult{token="***"}'),
        ]
        for name, msg, want in cases:
            with self.subTest(name=name):
                self.assertEqual(gw.text(name, msg), want)
        self.assertEqual(gw.masked("BindKeyByCredentialsCommand", {"password": "hunter2"}), {"password": "***"})


class Simulator:
    """The simulator as a child process, with its control port."""

    def __init__(self, tmp, *args):
        self.log_path = os.path.join(tmp, "sim-%d.log" % id(self))
        self.proc = subprocess.Popen([PY, SERVER, "--control", "127.0.0.1:0", "--log", self.log_path, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        control = self.proc.stdout.readline()
        listening = self.proc.stdout.readline()
        if not control.startswith("control on ") or not listening.startswith("listening on "):
            self.proc.kill()
            raise AssertionError("simulator did not start: %r %r %s" % (control, listening, self.proc.stdout.read()))
        host, port = control.split()[-1].rsplit(":", 1)
        self.url = listening.split()[-1]
        self.sock = socket.create_connection((host, int(port)), timeout=30)
        self.reader = self.sock.makefile("r", encoding="utf-8")

    def __call__(self, **cmd):
        self.sock.sendall(json.dumps(cmd).encode() + b"\n")
        return json.loads(self.reader.readline())

    def ok(self, **cmd):
        reply = self(**cmd)
        if not reply.get("ok"):
            raise AssertionError("control %r failed: %r" % (cmd, reply))
        return reply

    def session(self, sid):
        return next(s for s in self.ok(cmd="sessions")["sessions"] if s["id"] == sid)

    def log(self):
        with open(self.log_path, encoding="utf-8") as f:
            return f.read()

    def stop(self):
        self.sock.close()
        self.reader.close()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=20)
        finally:
            self.proc.stdout.close()


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.key, self.cert = make_key(self.tmp, "key1")
        self.other_key, self.other_cert = make_key(self.tmp, "key2")
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            sim.sock.close()
            sim.reader.close()
            if sim.proc.poll() is None:
                sim.proc.kill()
                sim.proc.wait()
            sim.proc.stdout.close()
        self.tmpdir.cleanup()

    def start(self, *args):
        sim = Simulator(self.tmp, *args)
        self.sims.append(sim)
        return sim

    def run_async(self, coro):
        return asyncio.run(asyncio.wait_for(coro, 60))

    async def authenticate(self, client, key):
        await client.send("Version", {"version": "9.8.7"})
        req = await client.expect("SignRequest")
        self.assertEqual(req["sign_type"], 1)
        self.assertEqual(len(req["digests"]), 1)
        self.assertEqual(len(req["digests"][0]), 32)
        await client.send("SignAnswer", {"req_id": req["req_id"], "sign": True,
                                         "signatures": [sign_digest(key, req["digests"][0])]})
        return req["req_id"], await client.expect("SignResult")

    def test_authenticated_session_with_commands_and_plain_requests(self):
        # Two known keys, PEM and DER: the session is bound to the one that authenticated.
        sim = self.start("--auth", "--cert", os.path.join(self.tmp, "key2.der"),
                         "--cert", os.path.join(self.tmp, "key1.pem"), "--email", "u@example.org", "--password", "pw1")
        line = "AC-9|100|200|%X|CN=Attr Nine" % self.cert.serial_number

        async def scenario():
            client = await GatewayClient.connect(sim.url)
            auth_id, result = await self.authenticate(client, self.key)
            self.assertEqual(result, {"req_id": auth_id})
            opened = await client.expect("SessionOpened")
            state = opened["state"]
            self.assertEqual(state["cert_serial"], "%X" % self.cert.serial_number)
            self.assertEqual(state["access_token"], "sim-token-1")
            self.assertEqual(state["clients"], [{"id": "client-1", "name": "Simulator Client"}])
            self.assertEqual(state["attr_certs"][0]["serial"], "AC-1")
            self.assertTrue(state["attr_certs"][0]["data"].decode().startswith("AC-1|"))
            self.assertEqual(state["attr_certs"][0]["data"].decode().split("|")[3], "%X" % self.cert.serial_number)

            # Commands, with failures asked for through the control port.
            await client.send("UploadAttrCertCommand", {"attr_cert_bytes": line.encode()})
            self.assertEqual(await client.expect("UploadAttrCertResult"),
                             {"attr_cert": {"serial": "AC-9", "valid_since": 100, "valid_until": 200,
                                            "subject": "CN=Attr Nine", "data": line.encode()}})
            await client.send("UploadAttrCertCommand", {"attr_cert_bytes": b"\x30\x03opaque"})
            got = await client.expect("UploadAttrCertResult")
            self.assertEqual(len(got["attr_cert"]["serial"]), 16)
            self.assertEqual(got["attr_cert"]["data"], b"\x30\x03opaque")
            self.assertLess(got["attr_cert"]["valid_since"], got["attr_cert"]["valid_until"])
            sim.ok(cmd="fail_next", command="upload", code="BAD_CERT", message="no")
            sim.ok(cmd="fail_next", command="upload", mode="empty")
            await client.send("UploadAttrCertCommand", {"attr_cert_bytes": line.encode()})
            self.assertEqual(await client.expect("UploadAttrCertResult"),
                             {"error": {"code": "BAD_CERT", "message": "no"}})
            await client.send("UploadAttrCertCommand", {"attr_cert_bytes": line.encode()})
            self.assertEqual(await client.expect("UploadAttrCertResult"), {})

            tokens = []
            for _ in range(2):
                await client.send("GenerateAccessTokenCommand", {})
                tokens.append((await client.expect("GenerateAccessTokenResult"))["token"])
            self.assertNotEqual(tokens[0], tokens[1])
            sim.ok(cmd="fail_next", command="token")
            await client.send("GenerateAccessTokenCommand", {})
            self.assertEqual((await client.expect("GenerateAccessTokenResult"))["error"]["code"], "SIMULATED_ERROR")

            for email, password, want in [("u@example.org", "pw1", "client"), ("u@example.org", "pw2", "error"),
                                          ("x@example.org", "pw1", "error")]:
                await client.send("BindKeyByCredentialsCommand", {"email": email, "password": password})
                self.assertEqual(list(await client.expect("BindKeyByCredentialsResult")), [want])

            # Plain requests: each answer form gets its own verdict.
            reply = sim.ok(cmd="sign", count=5, description="Pay", client_id="client-1", attr_cert_serial="AC-1",
                           signatures=["00aa"])
            ids = reply["req_ids"]
            self.assertEqual(len(set(ids)), 5)
            reqs = {}
            for _ in ids:
                req = await client.expect("SignRequest")
                self.assertEqual((req["description"], req["client_id"], req["attr_cert_serial"], req["signatures"]),
                                 ("Pay", "client-1", "AC-1", [b"\x00\xaa"]))
                self.assertNotIn("sign_type", req)
                reqs[req["req_id"]] = req["digests"][0]
            self.assertEqual(sorted(reqs), sorted(ids))
            der1 = self.cert.public_bytes(serialization.Encoding.DER)
            der2 = self.other_cert.public_bytes(serialization.Encoding.DER)
            answers = [
                (ids[0], True, [sign_digest(self.key, reqs[ids[0]])], None),
                (ids[1], True, [standin_blob(der1, sign_digest(self.key, reqs[ids[1]]))], None),
                # key2 is known, but it is not this session's key
                (ids[2], True, [sign_digest(self.other_key, reqs[ids[2]])], "SIGNATURE_INVALID"),
                (ids[3], True, [standin_blob(der2, sign_digest(self.other_key, reqs[ids[3]]))], "SIGNATURE_INVALID"),
                (ids[4], False, [], "SIGN_REFUSED"),
                (ids[0], True, [sign_digest(self.key, reqs[ids[0]])], "DUPLICATE_ANSWER"),
                ("nope", False, [], "UNKNOWN_REQUEST"),
                ("", False, [], "UNKNOWN_REQUEST"),
            ]
            for req_id, sign, sigs, code in answers:
                await client.send("SignAnswer", {"req_id": req_id, "sign": sign, "signatures": sigs})
                result = await client.expect("SignResult")
                self.assertEqual(result.get("req_id", ""), req_id)
                self.assertEqual(result.get("error", {}).get("code"), code, req_id)
            await client.close()

        self.run_async(scenario())
        sim.ok(cmd="wait", session=1, state="closed", timeout=10)
        info = sim.session(1)
        self.assertEqual(info["version"], "9.8.7")
        self.assertEqual(info["key_cert_serial"], "%X" % self.cert.serial_number)
        self.assertEqual(info["counters"], {"requests": 6, "answers": 9, "verified": 3, "unchecked": 0, "invalid": 2,
                                            "refused": 1, "duplicates": 1, "unknown": 2, "commands": 10, "faults": 0})
        msgs = sim.ok(cmd="messages", session=1, type="BindKeyByCredentialsCommand")["messages"]
        self.assertEqual(msgs[0]["fields"], {"email": "u@example.org", "password": "***"})
        log = sim.log()
        self.assertIn('session 1 recv Version{version="9.8.7"}', log)
        self.assertIn('password="***"', log)
        self.assertNotIn("pw1", log)
        self.assertEqual(sim.stop(), 0)

    def test_failed_authentication(self):
        cases = [
            ("stay", "signed by another key", lambda d: [sign_digest(self.other_key, d)], True),
            ("stay", "refused", None, True),
            ("stay", "two signatures", lambda d: [sign_digest(self.key, d)] * 2, True),
            ("close", "signed by another key", lambda d: [sign_digest(self.other_key, d)], False),
        ]
        for mode, what, signer, stays in cases:
            with self.subTest(mode=mode, what=what):
                sim = self.start("--auth", "--auth-fail", mode, "--cert", os.path.join(self.tmp, "key1.pem"))

                async def scenario():
                    client = await GatewayClient.connect(sim.url)
                    await client.send("Version", {"version": "1"})
                    req = await client.expect("SignRequest")
                    answer = {"req_id": req["req_id"], "sign": signer is not None}
                    if signer:
                        answer["signatures"] = signer(req["digests"][0])
                    await client.send("SignAnswer", answer)
                    result = await client.expect("SignResult")
                    self.assertEqual(result["error"]["code"], "SESSION_AUTH_FAILED")
                    if stays:
                        # Still connected and still unopened: a command is answered, no SessionOpened.
                        await client.send("GenerateAccessTokenCommand", {})
                        await client.expect("GenerateAccessTokenResult")
                        self.assertEqual(sim.session(1)["state"], "auth-failed")
                        await client.close()
                    else:
                        with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                            await client.recv()
                        self.assertEqual(closed.exception.code, 1008)

                self.run_async(scenario())
                self.assertNotIn("SessionOpened", sim.log())

    def test_second_authentication_after_a_failure_opens(self):
        sim = self.start("--auth", "--auth-count", "2")

        async def scenario():
            client = await GatewayClient.connect(sim.url)
            await client.send("Version", {"version": "1"})
            first = await client.expect("SignRequest")
            second = await client.expect("SignRequest")
            # No key certificate known yet: authentication cannot pass.
            await client.send("SignAnswer", {"req_id": first["req_id"], "sign": True,
                                             "signatures": [sign_digest(self.key, first["digests"][0])]})
            self.assertEqual((await client.expect("SignResult"))["error"]["code"], "SESSION_AUTH_FAILED")
            sim.ok(cmd="add_cert", path=os.path.join(self.tmp, "key1.der"))
            await client.send("SignAnswer", {"req_id": second["req_id"], "sign": True,
                                             "signatures": [sign_digest(self.key, second["digests"][0])]})
            self.assertNotIn("error", await client.expect("SignResult"))
            await client.expect("SessionOpened")
            await client.close()

        self.run_async(scenario())

    def test_first_message_must_be_version(self):
        cases = [
            ("another message", gw.encode_envelope("SignAnswer", {"req_id": "x"})),
            ("undecodable bytes", b"\xff\xff"),
            ("a server message", gw.encode_envelope("SessionOpened", {})),
        ]
        for what, data in cases:
            with self.subTest(what):
                sim = self.start()

                async def scenario():
                    client = await GatewayClient.connect(sim.url)
                    await client.ws.send(data)
                    with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                        await client.recv()
                    self.assertEqual(closed.exception.code, 1002)

                self.run_async(scenario())
                sim.ok(cmd="wait", session=1, state="closed")
                self.assertEqual(sim.session(1)["counters"]["faults"], 1)
                self.assertIn("session 1 fault: ", sim.log())

    def test_open_without_auth_and_server_pushes(self):
        sim = self.start("--plain-after-open", "2", "--hold-open")

        sim.ok(cmd="set_state", state={"cert_serial": "CS1", "access_token": "", "attr_certs": [
            {"serial": "X", "valid_since": 1, "valid_until": 2, "subject": "s", "data_hex": "00ff"}]})

        async def scenario():
            client = await GatewayClient.connect(sim.url)
            await client.send("Version", {"version": "1"})
            sim.ok(cmd="wait", session=1, state="held")
            with self.assertRaises(asyncio.TimeoutError):
                await client.recv(timeout=0.3)
            sim.ok(cmd="open", session=1)
            self.assertEqual(await client.expect("SessionOpened"), {"state": {"cert_serial": "CS1", "attr_certs": [
                {"serial": "X", "valid_since": 1, "valid_until": 2, "subject": "s", "data": b"\x00\xff"}]}})
            reqs = [await client.expect("SignRequest") for _ in range(2)]
            for req in reqs:
                # No key certificate at all: signatures are taken unchecked.
                await client.send("SignAnswer", {"req_id": req["req_id"], "sign": True, "signatures": [b"sig"]})
                self.assertNotIn("error", await client.expect("SignResult"))

            # Something the agent does not send and a broken frame: reported, the session goes on.
            await client.ws.send(b"\x0a\x05ab")
            await client.send("SignResult", {"req_id": "x"})
            await client.ws.send("text")
            sim.ok(cmd="wait", session=1, counter="faults", at_least=3)

            sim.ok(cmd="access_confirmed", client={"id": "c9", "name": "Nine"})
            self.assertEqual(await client.expect("AccessConfirmed"), {"client": {"id": "c9", "name": "Nine"}})
            sim.ok(cmd="access_refused", client_id="c9")
            self.assertEqual(await client.expect("AccessRefused"), {"client_id": "c9"})
            sim.ok(cmd="token_released")
            self.assertEqual(await client.expect("AccessTokenReleased"), {})
            sim.ok(cmd="send", type="SignRequest", fields={"req_id": "t", "sign_type": "ACCESS_CONFIRM",
                                                            "digests": ["0102"]})
            self.assertEqual(await client.expect("SignRequest"), {"req_id": "t", "sign_type": 2,
                                                                   "digests": [b"\x01\x02"]})
            raw = gw.encode_envelope("AccessRefused", {"client_id": "raw"}).hex()
            sim.ok(cmd="raw", hex=raw)
            self.assertEqual(await client.expect("AccessRefused"), {"client_id": "raw"})
            sim.ok(cmd="raw", hex="0a", text=True)
            self.assertEqual(await client.ws.recv(), "\n")
            sim.ok(cmd="close", code=4001, reason="bye")
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                await client.recv()
            self.assertEqual((closed.exception.code, closed.exception.reason), (4001, "bye"))

        self.run_async(scenario())
        info = sim.ok(cmd="wait", session=1, state="closed")
        self.assertEqual(info["session"], 1)
        self.assertEqual(sim.session(1)["counters"]["unchecked"], 2)

    def test_abrupt_close_and_wait_timeout(self):
        sim = self.start()

        async def scenario():
            client = await GatewayClient.connect(sim.url)
            await client.send("Version", {"version": "1"})
            await client.expect("SessionOpened")
            reply = sim(cmd="wait", session=1, counter="answers", at_least=1, timeout=0.2)
            self.assertEqual((reply["ok"], reply["error"]), (False, "timeout"))
            sim.ok(cmd="close", how="abrupt")
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                await client.recv()
            self.assertEqual(closed.exception.code, 1006)  # no close frame

        self.run_async(scenario())
        sim.ok(cmd="wait", session=1, state="closed")
        self.assertEqual(sim.session(1)["close_code"], 1006)
        self.assertEqual(sim(cmd="sign", session=1), {"ok": False, "error": "ValueError: session 1 is closed"})
        self.assertEqual(sim(cmd="bogus")["ok"], False)

    def test_close_upon_an_answer(self):
        # The connection ends as the marked request's answer arrives: no SignResult for it, the answer
        # counted once, and the request after it left unanswered.
        for how, code in (("close", 1000), ("abrupt", 1006)):
            with self.subTest(how=how):
                sim = self.start()

                async def scenario():
                    client = await GatewayClient.connect(sim.url)
                    await client.send("Version", {"version": "1"})
                    await client.expect("SessionOpened")
                    self.assertEqual(sim(cmd="sign", session=1, close_on_answer="later"),
                                     {"ok": False, "error": "ValueError: close_on_answer is close or abrupt"})
                    (plain,) = sim.ok(cmd="sign", session=1)["req_ids"]
                    (cut,) = sim.ok(cmd="sign", session=1, close_on_answer=how)["req_ids"]
                    (after,) = sim.ok(cmd="sign", session=1)["req_ids"]
                    reqs = [await client.expect("SignRequest") for _ in range(3)]
                    self.assertEqual([r["req_id"] for r in reqs], [plain, cut, after])
                    await client.send("SignAnswer", {"req_id": plain, "sign": True, "signatures": [b"sig"]})
                    self.assertEqual(await client.expect("SignResult"), {"req_id": plain})
                    await client.send("SignAnswer", {"req_id": cut, "sign": True, "signatures": [b"sig"]})
                    with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                        await client.recv()
                    self.assertEqual(closed.exception.code, code)
                    return plain, cut, after

                plain, cut, after = self.run_async(scenario())
                sim.ok(cmd="wait", session=1, state="closed")
                (session,) = sim.ok(cmd="requests")["sessions"]
                self.assertEqual([(r["req_id"], r["answers"], r["verdict"]) for r in session["requests"]],
                                 [(plain, 1, ""), (cut, 1, None), (after, 0, None)])
                self.assertEqual(sim.session(1)["counters"]["answers"], 2)
                self.assertIn("upon the answer to %s" % cut, sim.log())

    def test_load_keeps_its_requests_in_flight_and_times_each(self):
        sim = self.start()
        count, in_flight = 25, 3

        async def scenario():
            client = await GatewayClient.connect(sim.url)
            await client.send("Version", {"version": "1"})
            await client.expect("SessionOpened")
            self.assertIn("in_flight 1..", sim(cmd="load", session=1, count=5, in_flight=0)["error"])
            sim.ok(cmd="load", session=1, count=count, in_flight=in_flight)
            self.assertIn("still sends a load", sim(cmd="load", session=1, count=1)["error"])
            async def arrived():
                """The requests that arrive until the connection has been quiet for a moment."""
                got = []
                while True:
                    try:
                        name, msg = await client.recv(timeout=0.3)
                    except asyncio.TimeoutError:
                        return got
                    if name == "SignRequest":
                        got.append(msg["req_id"])

            pending, sent, most = await arrived(), in_flight, 0
            self.assertEqual(len(pending), in_flight)
            while pending:
                most = max(most, len(pending))
                await client.send("SignAnswer", {"req_id": pending.pop(0), "sign": True, "signatures": [b"s"]})
                # Each answer brings one more request, until all are sent.
                fresh = 0
                while fresh < (1 if sent < count else 0):
                    name, msg = await client.recv()
                    if name == "SignRequest":
                        pending.append(msg["req_id"])
                        fresh += 1
                sent += fresh
            self.assertEqual(await arrived(), [])
            return most

        self.assertEqual(self.run_async(scenario()), in_flight)
        sim.ok(cmd="wait", session=1, counter="answers", at_least=count)
        result = sim.ok(cmd="load_result", session=1)
        self.assertEqual((result["sent"], result["answered"], result["done"]), (count, count, True))
        self.assertEqual(len(result["latencies_ms"]), count)
        self.assertTrue(all(ms is not None and ms > 0 for ms in result["latencies_ms"]), result)
        self.assertGreater(result["seconds"], 0)
        # Neither logged nor kept once answered: a long load does not grow the simulator.
        self.assertEqual(sim.ok(cmd="requests")["sessions"][0]["requests"], [])
        self.assertNotIn("SignRequest", sim.log())
        self.assertEqual(sim.session(1)["counters"]["unchecked"], count)

    def test_wss_and_exit_on_sigterm(self):
        make_key(self.tmp, "tls", san_ip=True)
        sim = self.start("--tls-cert", os.path.join(self.tmp, "tls.pem"), "--tls-key",
                         os.path.join(self.tmp, "tls.key"))
        self.assertTrue(sim.url.startswith("wss://127.0.0.1:"))

        async def scenario():
            client = await GatewayClient.connect(sim.url, os.path.join(self.tmp, "tls.pem"))
            await client.send("Version", {"version": "1"})
            await client.expect("SessionOpened")
            sim.proc.send_signal(signal.SIGTERM)
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                await client.recv()
            self.assertEqual(closed.exception.code, 1001)

        self.run_async(scenario())
        self.assertEqual(sim.proc.wait(timeout=20), 0)
        self.assertTrue(sim.log().endswith("stopped\n"))

    def test_once_exits_after_the_first_session(self):
        sim = self.start("--once")

        async def scenario():
            client = await GatewayClient.connect(sim.url)
            await client.send("Version", {"version": "1"})
            await client.expect("SessionOpened")
            await client.close()

        self.run_async(scenario())
        self.assertEqual(sim.proc.wait(timeout=20), 0)

    def test_client_program_against_the_simulator(self):
        sim = self.start("--auth", "--cert", os.path.join(self.tmp, "key1.pem"), "--plain-after-open", "3")
        r = subprocess.run([PY, os.path.join(HERE, "sim_client.py"), sim.url, "--key", os.path.join(self.tmp, "key1.key"),
                            "--cert", os.path.join(self.tmp, "key1.pem"), "--answers", "3", "--timeout", "20"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith("done\n"))
        sim.ok(cmd="wait", session=1, state="closed")
        self.assertEqual(sim.session(1)["counters"]["verified"], 4)


if __name__ == "__main__":
    unittest.main()
