#!/usr/bin/python3
"""Self-test of the reference UI client: its wire codec against protoc, and the client program,
driven by a policy, against a small scripted agent over loopback."""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import websockets  # noqa: E402

import ui_wire as wire  # noqa: E402

PY = "/usr/bin/python3"
CLIENT = os.path.join(HERE, "agent_ui.py")
SCHEMA = os.path.join(HERE, "..", "..", "api", "agent", "agent.proto")
URL = "type.googleapis.com/ovk.tarvelo.agent."


def protoc(args, data):
    r = subprocess.run(["protoc", *args], input=data, capture_output=True, timeout=30)
    if r.returncode != 0:
        raise AssertionError("protoc %s failed: %s" % (" ".join(args), r.stderr.decode()))
    return r.stdout


def decode_raw(data):
    return protoc(["--decode_raw"], data).decode()


KEY = {"token_serial": "T1", "container_name": "c1"}

# (message, fields, protoc --decode_raw of the encoding). Bytes and texts are chosen so that protoc
# shows them as strings rather than guessing sub-messages; it shows an empty sub-message as "".
CASES = [
    ("OpenSessionCommand", {"key_id": KEY, "auto_sign": True}, '1 {\n  1: "T1"\n  2: "c1"\n}\n2: 1\n'),
    ("OpenSessionCommand", {"key_id": {}}, '1: ""\n'),
    ("SignAnswer", {"req_id": "r1", "sign": True, "password": "pw!"}, '1: "r1"\n2: 1\n3: "pw!"\n'),
    ("SignAnswer", {"req_id": "r1", "sign": False, "password": ""}, '1: "r1"\n'),
    ("ImportCertificateCommand", {"key_id": KEY, "password": "p", "cert_bytes": b"\x00c"},
     '1 {\n  1: "T1"\n  2: "c1"\n}\n2: "p"\n3: "\\000c"\n'),
    ("BindKeyByCredentialsCommand", {"key_id": KEY, "email": "a@b", "password": "x"},
     '1 {\n  1: "T1"\n  2: "c1"\n}\n2: "a@b"\n3: "x"\n'),
    ("UploadAttrCertCommand", {"key_id": KEY, "attr_cert_bytes": b"\xffa"}, '1 {\n  1: "T1"\n  2: "c1"\n}\n2: "\\377a"\n'),
    ("RefreshKeysCommand", {}, ""),
    ("SignRequest", {"req_id": "q", "key_id": KEY, "sign_type": 1, "client_id": "c", "digests": [b"\x00d1", b"\x00d2"],
                     "description": "why", "attr_cert_serial": "S", "signatures": [b"\x00s"]},
     '1: "q"\n2 {\n  1: "T1"\n  2: "c1"\n}\n3: 1\n4: "c"\n5: "\\000d1"\n5: "\\000d2"\n6: "why"\n7: "S"\n8: "\\000s"\n'),
    ("SignRequest", {"req_id": "q", "sign_type": 0}, '1: "q"\n'),
    ("FullState", {"keys": [{"id": KEY, "cert": {"serial": "C", "valid_since": 60, "valid_until": -1, "subject": "CN=a"},
                             "session_open": True, "access_token": "t", "clients": [{"id": "i", "name": "n"}],
                             "attr_certs": [{"serial": "A", "valid_until": 1 << 40}], "auto_sign": True}],
                   "instance_info": {"version": "1.0.0", "server": "PROD", "installed": True, "update_mode": "STABLE",
                                     "latest_version": "1.0.1"}},
     '1 {\n  1 {\n    1: "T1"\n    2: "c1"\n  }\n  2 {\n    1: "C"\n    2: 60\n    3: 18446744073709551615\n'
     '    4: "CN=a"\n  }\n  3: 1\n  4: "t"\n  5 {\n    1: "i"\n    2: "n"\n  }\n  6 {\n    1: "A"\n'
     '    3: 1099511627776\n  }\n  7: 1\n}\n3 {\n  1: "1.0.0"\n  2: "PROD"\n  3: 1\n  4: "STABLE"\n  5: "1.0.1"\n}\n'),
    ("OpenSessionResult", {"key_id": KEY, "state": {"id": {}}, "error": {"code": "E", "message": "m"}},
     '1 {\n  1: "T1"\n  2: "c1"\n}\n2 {\n  1: ""\n}\n3 {\n  1: "E"\n  2: "m"\n}\n'),
]


class CodecTest(unittest.TestCase):
    def test_encoding_matches_protoc_decode_raw(self):
        for name, msg, want in CASES:
            with self.subTest(name=name, msg=msg):
                data = wire.encode(name, msg)
                self.assertEqual(decode_raw(data), want)
                expected = {k: v for k, v in msg.items() if v not in ("", b"", False, 0, [])}
                self.assertEqual(wire.decode(name, data), expected)

    def test_the_agent_schema_encodes_the_same_bytes(self):
        if not os.path.exists(SCHEMA):
            self.skipTest("no agent.proto in this checkout")
        # protoc's text form of each case, through the agent's own schema.
        def text_form(name, msg):
            fields = {fname: (kind, repeated) for _, fname, kind, repeated in wire.MESSAGES[name]}
            out = []
            for fname, value in msg.items():
                kind, repeated = fields[fname]
                for v in (value if repeated else [value]):
                    if kind in wire.MESSAGES:
                        out.append("%s { %s }" % (fname, text_form(kind, v)))
                    elif kind == "bytes":
                        out.append('%s: "%s"' % (fname, "".join("\\%03o" % b for b in v)))
                    elif kind == "string":
                        out.append('%s: "%s"' % (fname, v))
                    elif kind == "bool":
                        out.append("%s: %s" % (fname, "true" if v else "false"))
                    else:
                        out.append("%s: %d" % (fname, v))
            return " ".join(out)

        includes = ["-I", os.path.dirname(os.path.dirname(SCHEMA)), "-I", "/usr/include"]
        for name, msg, _ in CASES:
            with self.subTest(name=name):
                data = protoc(["--encode=ovk.tarvelo.agent." + name, *includes, "agent/agent.proto"],
                              text_form(name, msg).encode())
                self.assertEqual(wire.encode(name, msg), data)

    def test_decoding_of_hand_made_bytes(self):
        v = wire.encode_varint
        cases = [
            ("unknown fields of every wire type are skipped", "SignResult",
             b"\x0a\x01r" + v(9 << 3) + v(300) + v(10 << 3 | 1) + b"8bytes!!" + v(11 << 3 | 5) + b"4byt"
             + v(12 << 3 | 2) + b"\x02ab", {"req_id": "r", "_unknown": [9, 10, 11, 12]}),
            ("a known number on another wire type is unknown", "SignAnswer", b"\x10\x01\x12\x01x",
             {"sign": True, "_unknown": [2]}),
            ("the last scalar wins, repeated keep order", "SignRequest",
             b"\x0a\x01a\x2a\x01x\x0a\x01b\x2a\x01y", {"req_id": "b", "digests": [b"x", b"y"]}),
            ("a default written out is absent", "SignAnswer", b"\x0a\x01a\x0a\x00\x10\x00", {}),
            ("an empty sub-message is present", "KeyDisconnectedEvent", b"\x0a\x00", {"key_id": {}}),
            ("a sub-message seen twice is merged", "SignResult", b"\x12\x03\x0a\x01E\x12\x03\x12\x01m",
             {"error": {"code": "E", "message": "m"}}),
            ("negative times", "Cert", b"\x10" + v(-60), {"valid_since": -60}),
            ("an enum outside the table stays a number", "SignRequest", b"\x18\x07", {"sign_type": 7}),
        ]
        for what, name, data, want in cases:
            with self.subTest(what):
                self.assertEqual(wire.decode(name, data), want)

    def test_bad_bytes_fail_to_decode(self):
        for what, data in [("truncated varint", b"\x10\x80"), ("eleven-byte varint", b"\x10" + b"\xff" * 10 + b"\x01"),
                           ("length beyond the end", b"\x0a\x05abc"), ("huge length", b"\x0a" + wire.encode_varint(1 << 62)),
                           ("truncated fixed64", b"\x09abc"), ("field number 0", b"\x02\x00"), ("wire type 3", b"\x0b"),
                           ("invalid UTF-8", b"\x0a\x01\xff")]:
            with self.subTest(what):
                with self.assertRaises(wire.DecodeError):
                    wire.decode("SignAnswer", data)

    def test_envelope_type_urls(self):
        inner = wire.encode("SignAnswer", {"req_id": "r"})
        for url, want in [(URL + "SignAnswer", "SignAnswer"),
                          ("any.host/a/b/ovk.tarvelo.agent.SignAnswer", "SignAnswer"),
                          ("ovk.tarvelo.agent.SignAnswer", None),  # no slash
                          ("type.googleapis.com/SignAnswer", None),  # the bare name
                          (URL + "SignAnswer/", None),
                          (URL + "KeyState", None),  # a shared record
                          (URL + "Envelope", None),
                          ("", None)]:
            with self.subTest(url=url):
                data = wire.encode("Envelope", {"payload": {"type_url": url, "value": inner}})
                if want is None:
                    with self.assertRaisesRegex(wire.DecodeError, "^unknown message type: %s$" % url):
                        wire.decode_envelope(data)
                else:
                    self.assertEqual(wire.decode_envelope(data), (want, {"req_id": "r"}))
        self.assertEqual(wire.decode_envelope(b""), (None, None))
        self.assertEqual(decode_raw(wire.encode_envelope("PerformUpdateCommand", {})),
                         '1 {\n  1: "%sPerformUpdateCommand"\n}\n' % URL)

    def test_readable_form_masks_secrets(self):
        line = wire.text("SignAnswer", {"req_id": "r", "sign": True, "password": "hunter2"})
        self.assertEqual(line, 'SignAnswer{req_id="r" sign=true password="***"}')
        line = wire.text("OpenSessionResult", {"key_id": KEY, "state": {"id": KEY, "access_token": "tok-secret"}})
        self.assertNotIn("tok-secret", line)


class FakeAgent:
    """The agent's side of one UI connection: sends the given messages, keeps what comes back."""

    def __init__(self, script):
        self.script = script
        self.received = []
        self.paths = []

    async def handle(self, ws, path):
        self.paths.append(path)
        for name, msg in self.script:
            await ws.send(wire.encode_envelope(name, msg))
        try:
            async for data in ws:
                self.received.append(wire.decode_envelope(data))
        except websockets.exceptions.ConnectionClosed:
            pass


class ClientTest(unittest.TestCase):
    def run_client(self, policy, script):
        """Runs the client program as the agent starts it, with a policy, against a fake agent."""
        with tempfile.TemporaryDirectory() as tmp:
            policy_path = os.path.join(tmp, "policy.json")
            log_path = os.path.join(tmp, "ui.log")
            with open(policy_path, "w") as f:
                json.dump(policy, f)
            agent = FakeAgent(script)

            async def session():
                server = await websockets.serve(agent.handle, "127.0.0.1", 0)
                port = server.sockets[0].getsockname()[1]
                env = dict(os.environ, AGENT_UI_POLICY=policy_path, AGENT_UI_LOG=log_path)
                proc = await asyncio.create_subprocess_exec(PY, CLIENT, "--port=%d" % port, "--no-sandbox", env=env,
                                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                status = await asyncio.wait_for(proc.wait(), 30)
                server.close()
                await server.wait_closed()
                return status

            status = asyncio.run(session())
            with open(log_path, encoding="utf-8") as f:
                return status, agent, f.read()

    def test_a_policy_opens_sessions_and_answers_requests(self):
        auth = {"req_id": "r1", "key_id": KEY, "sign_type": 1, "client_id": "srv", "digests": [b"\x01" * 32]}
        state = ("FullState", {"keys": [{"id": KEY, "cert": {"serial": "C1", "subject": "CN=Anna"}}],
                               "sign_requests": [auth], "instance_info": {"version": "2.0.0", "server": "TEST"}})
        cases = [
            ("sign with the password", {"open_sessions": [{"key": "T1/c1", "auto_sign": True}], "password": "pw-1",
                                        "answer": "sign", "exit_after": {"answers": 1}},
             [("OpenSessionCommand", {"key_id": KEY, "auto_sign": True}),
              ("SignAnswer", {"req_id": "r1", "sign": True, "password": "pw-1"})]),
            ("refuse", {"open_sessions": "all", "answer": "refuse", "exit_after": {"answers": 1}},
             [("OpenSessionCommand", {"key_id": KEY}), ("SignAnswer", {"req_id": "r1"})]),
        ]
        for what, policy, want in cases:
            with self.subTest(what):
                status, agent, log = self.run_client(policy, [state])
                self.assertEqual(status, 0, log)
                self.assertEqual(agent.paths, ["/"])
                self.assertEqual(agent.received, want)
                self.assertIn("key [1] T1/c1; cert C1 \"CN=Anna\"", log)
                self.assertIn("request r1: SIGN_SESSION_AUTH for T1/c1", log)
                self.assertNotIn("pw-1", log)

    def test_events_are_shown_and_exit_after_sign_results(self):
        script = [("FullState", {"instance_info": {}}),
                  ("KeyConnectedEvent", {"key_id": KEY}),
                  ("SignRequest", {"req_id": "p1", "key_id": KEY, "description": "pay"}),
                  ("GenerateAccessTokenResult", {"key_id": KEY, "token": "tok-secret"}),
                  ("SignResult", {"req_id": "p1"})]
        status, agent, log = self.run_client({"exit_after": {"sign_results": 1}}, script)
        self.assertEqual(status, 0, log)
        self.assertEqual(agent.received, [])
        for line in ["no keys", "<- KeyConnectedEvent{key_id=KeyContainerID{token_serial=\"T1\" container_name=\"c1\"}}",
                     'request p1: SIGN_PLAIN for T1/c1 by client "", 0 digest(s), "pay"', "<- SignResult{req_id=\"p1\"}"]:
            self.assertIn(line, log)
        self.assertNotIn("tok-secret", log)


if __name__ == "__main__":
    unittest.main()
