#!/usr/bin/python3
"""Self-test of the reference UI client: its wire codec against protoc, and the client program,
driven by a policy, against a small scripted agent over loopback."""
import asyncio
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import websockets  # noqa: E402

import agent_ui  # noqa: E402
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
            ("unknown groups are skipped whole, nested ones and their fields too", "SignResult",
             v(9 << 3 | 3) + b"\x08\x01" + v(10 << 3 | 3) + b"\x0a\x01x" + v(10 << 3 | 4) + v(9 << 3 | 4)
             + b"\x0a\x01r" + v(11 << 3 | 3) + v(11 << 3 | 4), {"req_id": "r", "_unknown": [9, 11]}),
            ("a known number as a group is unknown", "SignAnswer", b"\x0b\x0c\x10\x01",
             {"sign": True, "_unknown": [1]}),
            ("a hundred nested groups", "SignAnswer", b"\x0b" * 100 + b"\x0c" * 100, {"_unknown": [1]}),
        ]
        for what, name, data, want in cases:
            with self.subTest(what):
                self.assertEqual(wire.decode(name, data), want)

    def test_bad_bytes_fail_to_decode(self):
        for what, data in [("truncated varint", b"\x10\x80"), ("eleven-byte varint", b"\x10" + b"\xff" * 10 + b"\x01"),
                           ("length beyond the end", b"\x0a\x05abc"), ("huge length", b"\x0a" + wire.encode_varint(1 << 62)),
                           ("truncated fixed64", b"\x09abc"), ("field number 0", b"\x02\x00"), ("wire type 3", b"\x0b"),
                           ("invalid UTF-8", b"\x0a\x01\xff"), ("an end of group that never began", b"\x0c"),
                           ("a group closed by another number", b"\x0b\x14"), ("a group left open", b"\x0b\x13\x1c"),
                           ("groups nested too deep", b"\x0b" * 101 + b"\x0c" * 101), ("wire type 6", b"\x0e"),
                           ("a bad field inside a group", b"\x0b\x12\x05ab\x0c")]:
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

    def test_readable_form_escapes_what_a_terminal_acts_on_and_nothing_else(self):
        cases = [
            ("Оплата счёта №5 — 100 €", "Оплата счёта №5 — 100 €"),
            ("C0 \x1b[2J\r\n\t\x00", "C0 \\x1b[2J\\x0d\\x0a\\x09\\x00"),
            ("DEL \x7f, C1 \x9b31m \x85", "DEL \\x7f, C1 \\x9b31m \\x85"),
            ("reversed \u202egnp.exe, unassigned \U000e0001", "reversed \\u202egnp.exe, unassigned \\U000e0001"),
            ('quotes " and \\x1b as typed', 'quotes \\" and \\\\x1b as typed'),
        ]
        for value, shown in cases:
            with self.subTest(value=value):
                self.assertEqual(wire.text("UpdateFoundEvent", {"version": value}),
                                 'UpdateFoundEvent{version="%s"}' % shown)

    def test_readable_form_masks_secrets(self):
        line = wire.text("SignAnswer", {"req_id": "r", "sign": True, "password": "hunter2"})
        self.assertEqual(line, 'SignAnswer{req_id="r" sign=true password="***"}')
        line = wire.text("OpenSessionResult", {"key_id": KEY, "state": {"id": KEY, "access_token": "tok-secret"}})
        self.assertNotIn("tok-secret", line)


class FakeAgent:
    """The agent's side of one UI connection: sends the given messages, keeps what comes back, and
    answers the n-th message of a name with reactions[name][n] (a list of messages) when given."""

    def __init__(self, script, reactions=None):
        self.script = script
        self.reactions = {name: list(replies) for name, replies in (reactions or {}).items()}
        self.received = []
        self.paths = []

    async def handle(self, ws, path):
        self.paths.append(path)
        try:
            for name, msg in self.script:
                await ws.send(wire.encode_envelope(name, msg))
            async for data in ws:
                name, msg = wire.decode_envelope(data)
                self.received.append((name, msg))
                replies = self.reactions.get(name)
                for reply in replies.pop(0) if replies else []:
                    await ws.send(wire.encode_envelope(*reply))
        except websockets.exceptions.ConnectionClosed:
            pass


class ClientTest(unittest.TestCase):
    def run_client(self, policy, script, reactions=None):
        """Runs the client program as the agent starts it, with a policy, against a fake agent."""
        with tempfile.TemporaryDirectory() as tmp:
            policy_path = os.path.join(tmp, "policy.json")
            log_path = os.path.join(tmp, "ui.log")
            with open(policy_path, "w") as f:
                json.dump(policy, f)
            agent = FakeAgent(script, reactions)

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

    def test_the_policy_asks_for_a_session_once_until_the_key_is_connected_again(self):
        # A failed open (a wrong password, say) must not be tried again and again: each try signs a
        # session authentication and uses up one of the token's password tries.
        failed = ("OpenSessionResult", {"key_id": KEY, "state": {"id": {}}, "error": {"code": "E", "message": "wrong"}})
        opened = ("OpenSessionResult", {"key_id": KEY, "state": {"id": KEY, "session_open": True}})
        closed = ("CloseSessionResult", {"key_id": KEY})
        connected = ("KeyConnectedEvent", {"key_id": KEY})
        end = ("SignResult", {"req_id": "end"})
        no_session = ("FullState", {"keys": [{"id": KEY}], "instance_info": {}})
        in_session = ("FullState", {"keys": [{"id": KEY, "session_open": True, "access_token": "t",
                                              "clients": [{"id": "a"}]}], "instance_info": {}})
        cases = [
            ("a failed open is not tried again", [no_session], [[failed, end]], 1),
            ("a session closed later is not opened again", [no_session], [[opened, closed, end]], 1),
            ("a key connected again is asked for once more", [no_session], [[failed, connected], [failed, end]], 2),
            ("a key announced again has no session any more", [in_session, connected, end], [], 1),
        ]
        for what, script, replies, opens in cases:
            with self.subTest(what):
                status, agent, log = self.run_client({"open_sessions": "all", "exit_after": {"sign_results": 1}},
                                                     script, {"OpenSessionCommand": replies})
                self.assertEqual(status, 0, log)
                self.assertEqual(agent.received, [("OpenSessionCommand", {"key_id": KEY})] * opens, log)

    def test_texts_from_the_agent_reach_the_terminal_escaped(self):
        hostile = "\x1b]0;owned\x07\x1b[2J\r\x9b1A\x7f\u202e"
        key = {"id": {"token_serial": "T\x1b[1m", "container_name": "c1"},
               "cert": {"serial": "S", "subject": "CN=Анна Иванова" + hostile},
               "session_open": True, "clients": [{"id": "i", "name": "Банк" + hostile}]}
        request = {"req_id": "r" + hostile, "client_id": "x" + hostile, "description": "Оплата" + hostile,
                   "attr_cert_serial": hostile}
        script = [("FullState", {"keys": [key], "sign_requests": [request],
                                 "instance_info": {"version": "2.0" + hostile, "server": hostile,
                                                   "update_mode": hostile, "latest_version": hostile}}),
                  ("UpdateFoundEvent", {"version": "9" + hostile}),
                  ("SignResult", {"req_id": "r"})]
        status, _, log = self.run_client({"exit_after": {"sign_results": 1}}, script)
        self.assertEqual(status, 0, log)
        unsafe = sorted({c for line in log.split("\n") for c in line if not c.isprintable()})
        self.assertEqual(unsafe, [], log)
        for shown in ["CN=Анна Иванова\\x1b]0;owned\\x07", 'Банк\\x1b]0;', '"Оплата\\x1b]0;',
                      "agent 2.0\\x1b]0;", "update to 9\\x1b]0;", "key [1] T\\x1b[1m/c1", "\\x9b1A\\x7f\\u202e"]:
            self.assertIn(shown, log)

    def test_a_bad_policy_ends_the_program_before_it_connects(self):
        # Read as it was, the password would break the connection at the first request it answers.
        state = ("FullState", {"sign_requests": [{"req_id": "r1", "key_id": KEY}], "instance_info": {}})
        status, agent, log = self.run_client({"password": 5, "answer": "sign"}, [state])
        self.assertEqual(status, 2, log)
        self.assertEqual(agent.paths, [])
        self.assertRegex(log, r"bad policy \S+policy\.json: password must be a string\n")

    def test_every_policy_value_is_checked_when_it_is_read(self):
        cases = [
            ("not an object", [], "a policy is a JSON object"),
            ("an unknown entry", {"answers": "sign"}, "unknown policy entries: answers"),
            ("a password that is no string", {"password": 1234}, "password must be a string"),
            ("a per-key password that is no string", {"passwords": {"T1/c1": ["x"]}}, "passwords must be"),
            ("passwords that are no table", {"passwords": "x"}, "passwords must be"),
            ("a per-key password for no key", {"passwords": {"T1": "x"}}, "a key is SERIAL/CONTAINER"),
            ("open_sessions neither all nor a list", {"open_sessions": "some"},
             'open_sessions must be "all" or a list'),
            ("an entry without key", {"open_sessions": [{"auto_sign": True}]}, "each entry of open_sessions"),
            ("an entry with a stray field", {"open_sessions": [{"key": "T1/c1", "auto": True}]},
             "each entry of open_sessions"),
            ("a key of another type", {"open_sessions": [{"key": 5}]}, "a key is"),
            ("an auto_sign that is no flag", {"open_sessions": [{"key": "T1/c1", "auto_sign": "no"}]},
             "auto_sign must be true or false"),
            ("a top-level auto_sign that is no flag", {"open_sessions": "all", "auto_sign": 1},
             "auto_sign must be true or false"),
            ("an unknown answer", {"answer": "yes"}, "answer must be one of sign, refuse, ask"),
            ("exit_after that is no object", {"exit_after": 5}, "exit_after takes"),
            ("an unknown exit condition", {"exit_after": {"minutes": 1}}, "exit_after takes"),
            ("seconds as text", {"exit_after": {"seconds": "5"}}, "exit_after.seconds must be a number"),
            ("negative answers", {"exit_after": {"answers": -1}}, "exit_after.answers must be a number"),
            ("a fraction of sign results", {"exit_after": {"sign_results": 1.5}}, "exit_after.sign_results must be"),
            ("a flag as a count", {"exit_after": {"answers": True}}, "exit_after.answers must be"),
        ]
        for what, data, reason in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(ValueError, "^" + re.escape(reason)):
                    agent_ui.Policy(data)
        good = agent_ui.Policy({"open_sessions": [{"key": {"token_serial": "T1", "container_name": "c1"},
                                                   "auto_sign": True}],
                                "password": "p", "passwords": {"T2/c2": "q"}, "answer": "sign",
                                "exit_after": {"seconds": 0.5, "answers": 0, "sign_results": 2}})
        self.assertEqual((good.open_session("T1/c1"), good.password_for("T2/c2"), good.password_for("T1/c1")),
                         (True, "q", "p"))


class FakeSocket:
    """The agent's end of the connection as the UI object sees it: messages are delivered when the
    test says, and what the UI sends is kept."""

    def __init__(self):
        self.inbox = asyncio.Queue()
        self.sent = []
        self.idle = asyncio.Event()

    async def send(self, data):
        self.sent.append(wire.decode_envelope(data))

    def __aiter__(self):
        return self

    async def __anext__(self):
        if self.inbox.empty():
            self.idle.set()
        data = await self.inbox.get()
        if data is None:
            raise StopAsyncIteration
        return data

    async def deliver(self, messages):
        """Hands the messages over and returns once the UI has dealt with them all."""
        if not messages:
            return
        self.idle.clear()
        for name, msg in messages:
            self.inbox.put_nowait(wire.encode_envelope(name, msg))
        await self.idle.wait()

    def end(self):
        self.inbox.put_nowait(None)


class TerminalTest(unittest.TestCase):
    """A person at the terminal: command lines on standard input, passwords typed at the prompt."""

    def type_in(self, script, lines, passwords=(), while_typing=()):
        """Delivers script, then types the lines; at each password prompt the next of passwords is
        typed while the messages of while_typing arrive. Gives (standard output, log, what was sent,
        the prompts)."""
        prompts = []
        stdout = io.StringIO()
        with tempfile.TemporaryDirectory() as tmp:
            log_path = os.path.join(tmp, "ui.log")
            out = agent_ui.Output(log_path)

            async def session():
                loop = asyncio.get_running_loop()
                ws = FakeSocket()
                ui = agent_ui.UI(ws, out, agent_ui.Policy())
                receiving = asyncio.ensure_future(ui.receive())
                await ws.deliver(script)
                typed = iter(passwords)

                def getpass(prompt="Password: "):
                    prompts.append(prompt)
                    asyncio.run_coroutine_threadsafe(ws.deliver(while_typing), loop).result()
                    return next(typed)

                commands = io.StringIO("".join(line + "\n" for line in lines))
                with mock.patch.object(agent_ui.getpass, "getpass", getpass), mock.patch("sys.stdin", commands):
                    await asyncio.to_thread(agent_ui.read_commands, ui, loop)
                ws.end()
                await receiving
                return ws.sent

            with mock.patch("sys.stdout", stdout):
                sent = asyncio.run(session())
            out.log.close()
            with open(log_path, encoding="utf-8") as f:
                log = f.read()
        return stdout.getvalue(), log, sent, prompts

    def test_a_typed_password_goes_where_its_prompt_said(self):
        # The person picks by number; a request or key that arrives during the prompt sorts first.
        request = {"req_id": "r2", "key_id": KEY, "sign_type": 2, "client_id": "bank",
                   "description": "Доступ для bank"}
        other_key = {"token_serial": "T0", "container_name": "c0"}
        state = ("FullState", {"keys": [{"id": KEY}], "sign_requests": [request], "instance_info": {}})
        with tempfile.NamedTemporaryFile() as cert:
            cert.write(b"\x30\x03cer")
            cert.flush()
            cases = [
                ("sign", "sign 1", ("SignRequest", {"req_id": "r1", "key_id": KEY}),
                 ["r2", "SIGN_ACCESS_CONFIRM", "Доступ для bank", "T1/c1"],
                 ("SignAnswer", {"req_id": "r2", "sign": True, "password": "pw"})),
                ("import", "import 1 " + cert.name, ("KeyConnectedEvent", {"key_id": other_key}), ["T1/c1", cert.name],
                 ("ImportCertificateCommand", {"key_id": KEY, "password": "pw", "cert_bytes": b"\x30\x03cer"})),
                ("bind", "bind 1 anna@example.org", ("KeyConnectedEvent", {"key_id": other_key}),
                 ["T1/c1", "anna@example.org"],
                 ("BindKeyByCredentialsCommand", {"key_id": KEY, "email": "anna@example.org", "password": "pw"})),
            ]
            for what, line, arriving, in_prompt, want in cases:
                with self.subTest(what):
                    _, log, sent, prompts = self.type_in([state], [line], ["pw"], [arriving])
                    self.assertEqual(sent, [want], log)
                    self.assertEqual(len(prompts), 1)
                    for text in in_prompt:
                        self.assertIn(text, prompts[0])

    def test_a_request_that_ended_during_the_prompt_is_not_answered(self):
        state = ("FullState", {"sign_requests": [{"req_id": "r1", "key_id": KEY}], "instance_info": {}})
        _, log, sent, _ = self.type_in([state], ["sign r1"], ["pw"], [("SignResult", {"req_id": "r1"})])
        self.assertEqual(sent, [])
        self.assertIn("error: request r1 has ended meanwhile: not answered", log)

    def test_the_key_table_follows_the_events(self):
        state = ("FullState", {"keys": [{"id": KEY, "cert": {"serial": "C1"}, "session_open": True, "auto_sign": True,
                                         "access_token": "t", "attr_certs": [{"serial": "A1"}],
                                         "clients": [{"id": "a", "name": "first"}, {"id": "b", "name": "B"},
                                                     {"id": "a", "name": "again"}]}],
                               "instance_info": {}})
        other = {"token_serial": "T9", "container_name": "c9"}
        cases = [
            ("a key announced again starts afresh with its new certificate",
             [("KeyConnectedEvent", {"key_id": KEY, "cert": {"serial": "C2"}})],
             'key [1] T1/c1; cert C2 "" 1970-01-01..1970-01-01; no session'),
            ("a refused client loses its first grant only", [("AccessRefusedEvent", {"key_id": KEY, "client_id": "a"})],
             'clients: b "B", a "again";'),
            ("a session opened for a key not listed is not listed",
             [("OpenSessionResult", {"key_id": other, "state": {"id": other, "session_open": True}})],
             "key [1] T1/c1; cert C1"),
        ]
        for what, events, line in cases:
            with self.subTest(what):
                stdout, _, _, _ = self.type_in([state] + events, ["keys"])
                # What "keys" printed: the lines after the last event.
                listed = [s for s in stdout.split(wire.text(*events[-1]))[-1].splitlines() if "key [" in s]
                self.assertEqual(len(listed), 1, stdout)
                self.assertIn(line, listed[0])

    def test_files_over_4_mib_are_refused_before_they_are_read(self):
        limit = 4 << 20
        state = ("FullState", {"keys": [{"id": KEY}], "instance_info": {}})
        with tempfile.TemporaryDirectory() as tmp:
            def sized(name, size):
                path = os.path.join(tmp, name)
                with open(path, "wb") as f:
                    f.truncate(size)  # sparse: nothing to read in a refused file costs the test anything
                return path

            small, big = sized("small", 1000), sized("big", limit + 1)
            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)

            def feed_fifo():  # a pipe has no size: only what is read counts
                try:
                    with open(fifo, "wb") as f:
                        f.write(b"\0" * (limit + 1))
                except BrokenPipeError:
                    pass

            cases = [
                ("upload of a small file", "upload 1 " + small, None,
                 [("UploadAttrCertCommand", {"key_id": KEY, "attr_cert_bytes": b"\0" * 1000})]),
                ("upload over the limit", "upload 1 " + big,
                 "error: %s has %d bytes, more than %d" % (big, limit + 1, limit), []),
                ("import over the limit, without asking for the password", "import 1 " + big,
                 "error: %s has" % big, []),
                ("a pipe that gives more", "upload 1 " + fifo, "error: %s has more than %d bytes" % (fifo, limit), []),
                ("a file at the limit makes a message the agent would not take", "upload 1 " + sized("full", limit),
                 "error: UploadAttrCertCommand would be", []),
            ]
            for what, line, error, want in cases:
                with self.subTest(what):
                    writer = threading.Thread(target=feed_fifo)
                    if fifo in line:
                        writer.start()
                    _, log, sent, prompts = self.type_in([state], [line], [])
                    if fifo in line:
                        writer.join()
                    self.assertEqual(sent, want)
                    self.assertEqual(prompts, [])
                    if error:
                        self.assertIn(error, log)

    def test_show_token_prints_the_token_on_the_terminal_only(self):
        state = ("FullState", {"keys": [{"id": KEY, "session_open": True, "access_token": "tok-secret"}],
                               "instance_info": {}})
        stdout, log, sent, _ = self.type_in([state], ["keys", "show-token 1"])
        self.assertIn("T1/c1 token: tok-secret", stdout)
        self.assertNotIn("tok-secret", log)
        self.assertIn("token ***", log)
        self.assertEqual(sent, [])


if __name__ == "__main__":
    unittest.main()
