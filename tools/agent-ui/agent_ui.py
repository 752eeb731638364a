#!/usr/bin/python3
"""The reference UI application: connects to the agent's UI port and shows what the agent reports.

    agent-ui --port=N [--no-sandbox] [--policy=FILE]

It connects to ws://127.0.0.1:N/, prints the full state and every event in readable form, and is
driven by a person through line commands on standard input ("help" lists them) or by a policy file
(--policy=FILE, or the environment variable AGENT_UI_POLICY, since the agent starts it with the port
alone). AGENT_UI_LOG=FILE appends everything it prints to FILE as well, except an access token
that "show-token" prints. When the connection ends the program ends (status 0; 1 when it could not
connect; 2 for a bad policy): the agent starts it again 5 seconds later.
"""
import argparse
import asyncio
import datetime
import getpass
import json
import os
import sys
import threading

# Its module lies beside it; nothing is written into the installed folder.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import websockets  # noqa: E402

import ui_wire as wire  # noqa: E402

MAX_MESSAGE = 16 << 20
# The largest message the agent takes; anything bigger would cost the connection.
AGENT_MAX_MESSAGE = 4 << 20
# The largest certificate file that import and upload read.
MAX_FILE = 4 << 20


class Output:
    """Lines with the time of day, to standard output and the optional log file. Texts in them come
    from the agent (and through it from servers and tokens), so every line is made safe for a
    terminal on the way out."""

    def __init__(self, log_path=None):
        self.log = open(log_path, "a", encoding="utf-8", buffering=1) if log_path else None

    def __call__(self, line):
        self._write(line, (sys.stdout, self.log))

    def terminal(self, line):
        """A line for the person only, never kept in the log: a secret shown on request."""
        self._write(line, (sys.stdout,))

    @staticmethod
    def _write(line, streams):
        stamped = "%s %s" % (datetime.datetime.now().strftime("%H:%M:%S"), wire.printable(line))
        for stream in streams:
            if stream is None:
                continue
            try:
                stream.write(stamped + "\n")
                stream.flush()
            except (OSError, ValueError):
                pass


def key_ref(key_id):
    return "%s/%s" % (key_id.get("token_serial", ""), key_id.get("container_name", ""))


def key_id_of(ref):
    """"SERIAL/CONTAINER" (split at the first slash) or {"token_serial", "container_name"}."""
    if isinstance(ref, dict):
        return {"token_serial": str(ref.get("token_serial", "")), "container_name": str(ref.get("container_name", ""))}
    serial, sep, name = str(ref).partition("/")
    if not sep:
        raise ValueError("a key is SERIAL/CONTAINER, not %r" % ref)
    return {"token_serial": serial, "container_name": name}


def _require(ok, reason):
    if not ok:
        raise ValueError(reason)


def _flag(entries, name):
    value = entries.get(name, False)
    _require(isinstance(value, bool), "%s must be true or false" % name)
    return value


def _count(entries, name, kinds):
    value = entries.get(name)
    _require(value is None or (isinstance(value, kinds) and not isinstance(value, bool) and value >= 0),
             "exit_after.%s must be a number, 0 or more" % name)
    return value


def _key_id(ref):
    _require(isinstance(ref, str) or (isinstance(ref, dict) and all(
        isinstance(ref.get(f, ""), str) for f in ("token_serial", "container_name"))),
             'a key is "SERIAL/CONTAINER" or {"token_serial": ..., "container_name": ...}')
    return key_id_of(ref)


class Policy:
    """What to do without a person. JSON:
      {"open_sessions": "all" or [{"key": "SERIAL/CONTAINER", "auto_sign": true}, ...],
       "auto_sign": false,            (for "all")
       "password": "...",             (to sign with; "passwords": {"SERIAL/CONTAINER": "..."} per key)
       "answer": "sign" | "refuse" | "ask",
       "exit_after": {"seconds": S, "answers": N, "sign_results": N}}   (whichever comes first)
    """

    ANSWERS = ("sign", "refuse", "ask")
    ENTRIES = {"open_sessions", "auto_sign", "password", "passwords", "answer", "exit_after"}
    EXIT_AFTER = {"seconds", "answers", "sign_results"}

    def __init__(self, data=None):
        # Everything is checked here, so that a mistake in the file stops the program at once
        # with its reason instead of breaking each connection when the value is first used.
        data = {} if data is None else data
        _require(isinstance(data, dict), "a policy is a JSON object")
        unknown = set(data) - self.ENTRIES
        _require(not unknown, "unknown policy entries: %s" % ", ".join(sorted(unknown)))
        opens = data.get("open_sessions", [])
        self.open_all = opens == "all"
        self.auto_sign_all = _flag(data, "auto_sign")
        self.opens = {}
        if not self.open_all:
            _require(isinstance(opens, list), 'open_sessions must be "all" or a list')
            for item in opens:
                _require(isinstance(item, dict) and "key" in item and not set(item) - {"key", "auto_sign"},
                         'each entry of open_sessions is {"key": ..., "auto_sign": ...}')
                self.opens[key_ref(_key_id(item["key"]))] = _flag(item, "auto_sign")
        self.password = data.get("password")
        _require(self.password is None or isinstance(self.password, str), "password must be a string")
        passwords = data.get("passwords", {})
        _require(isinstance(passwords, dict) and all(isinstance(v, str) for v in passwords.values()),
                 'passwords must be {"SERIAL/CONTAINER": "password", ...}')
        self.passwords = {key_ref(_key_id(k)): v for k, v in passwords.items()}
        self.answer = data.get("answer", "ask")
        _require(self.answer in self.ANSWERS, "answer must be one of %s" % ", ".join(self.ANSWERS))
        exit_after = data.get("exit_after", {})
        _require(isinstance(exit_after, dict) and not set(exit_after) - self.EXIT_AFTER,
                 "exit_after takes %s" % ", ".join(sorted(self.EXIT_AFTER)))
        self.exit_seconds = _count(exit_after, "seconds", (int, float))
        self.exit_answers = _count(exit_after, "answers", int)
        self.exit_results = _count(exit_after, "sign_results", int)

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f))

    def open_session(self, ref):
        """None: leave the key alone; else the auto_sign flag to open it with."""
        if self.open_all:
            return self.auto_sign_all
        return self.opens.get(ref)

    def password_for(self, ref):
        return self.passwords.get(ref, self.password)


HELP = """commands (KEY: a number from "keys" or SERIAL/CONTAINER; REQ: a number from "requests" or a req_id;
FILE: at most 4 MiB):
  state | keys | requests          show the state, the keys, the pending sign requests
  open KEY [auto]                  open a server session (auto: sign plain requests without asking)
  close KEY                        close the session
  sign REQ | refuse REQ            answer a sign request (sign asks for the key password)
  import KEY FILE                  write a certificate file into the key container (asks for its password)
  upload KEY FILE                  upload an attribute certificate file
  token KEY | show-token KEY       ask for a new access token | print the key's current token
                                   (on the terminal only, never in the log)
  bind KEY EMAIL                   bind the key to an account (asks for the account password)
  refresh | update                 look for keys again | install the update found
  quit"""


class UI:
    def __init__(self, ws, out, policy):
        self.ws = ws
        self.out = out
        self.policy = policy
        self.keys = {}  # ref -> KeyState
        self.requests = {}  # req_id -> SignRequest
        self.info = {}
        # Keys whose session the policy has asked for: once per connection and key, until the key is
        # connected again. A failed open is not retried at once, since each try with a wrong password
        # signs a session authentication and uses up one of the token's password tries.
        self.opening = set()
        self.answered = set()
        self.answers = 0
        self.sign_results = 0
        self.done = asyncio.Event()

    # ---- sending ----

    async def send(self, name, msg):
        data = wire.encode_envelope(name, msg)
        if len(data) > AGENT_MAX_MESSAGE:
            raise ValueError("%s would be %d bytes, more than the agent takes (%d)" %
                             (name, len(data), AGENT_MAX_MESSAGE))
        self.out("-> " + wire.text(name, msg))
        await self.ws.send(data)

    async def answer(self, req_id, sign, password=""):
        self.answered.add(req_id)
        msg = {"req_id": req_id, "sign": sign}
        if sign:
            msg["password"] = password
        await self.send("SignAnswer", msg)
        self.answers += 1
        self.check_exit()

    def check_exit(self):
        p = self.policy
        if (p.exit_answers is not None and self.answers >= p.exit_answers) or (
                p.exit_results is not None and self.sign_results >= p.exit_results):
            self.done.set()

    # ---- receiving ----

    async def receive(self):
        async for data in self.ws:
            if isinstance(data, str):
                self.out("fault: a text message from the agent (%d characters)" % len(data))
                continue
            try:
                name, msg = wire.decode_envelope(data)
            except wire.DecodeError as e:
                self.out("fault: %s" % e)
                continue
            if name is None:
                self.out("fault: an envelope without payload")
                continue
            self.apply(name, msg)
            await self.act()

    def apply(self, name, msg):
        if name == "FullState":
            self.keys = {key_ref(k.get("id", {})): k for k in msg.get("keys", [])}
            self.requests = {r.get("req_id", ""): r for r in msg.get("sign_requests", [])}
            self.info = msg.get("instance_info", {})
            self.out("<- FullState")
            self.show_state()
            return
        self.out("<- " + wire.text(name, msg))
        ref = key_ref(msg.get("key_id", {}))
        key = self.keys.get(ref)
        ok = "error" not in msg
        if name == "KeyConnectedEvent":
            # Plugged in or announced again: a key starts afresh, with no session.
            self.keys[ref] = {"id": msg.get("key_id", {})}
            if "cert" in msg:
                self.keys[ref]["cert"] = msg["cert"]
            self.opening.discard(ref)
        elif name == "KeyDisconnectedEvent":
            self.keys.pop(ref, None)
            self.opening.discard(ref)
        elif key is None:
            pass  # about a key this UI does not list: the result is shown, nothing is kept
        elif name == "OpenSessionResult" and ok:
            self.keys[ref] = dict(msg.get("state", {}), id=key.get("id", {}))
        elif name == "CloseSessionResult" and ok:
            for field in ("session_open", "access_token", "clients", "attr_certs", "auto_sign"):
                key.pop(field, None)
        elif name == "ImportCertificateResult" and ok and "cert" in msg:
            key["cert"] = msg["cert"]
        elif name == "UploadAttrCertResult" and ok and "attr_cert" in msg:
            key.setdefault("attr_certs", []).append(msg["attr_cert"])
        elif name == "GenerateAccessTokenResult" and ok:
            key["access_token"] = msg.get("token", "")
        elif name == "AccessTokenReleased":
            key.pop("access_token", None)
        elif name == "AccessConfirmedEvent" and "client" in msg:
            key.setdefault("clients", []).append(msg["client"])
        elif name == "AccessRefusedEvent":
            # The first grant of that client goes, as in the agent's own table.
            clients = key.get("clients", [])
            for i, c in enumerate(clients):
                if c.get("id", "") == msg.get("client_id", ""):
                    del clients[i]
                    break
        if name == "SignRequest":
            self.requests[msg.get("req_id", "")] = msg
            self.out("   " + self.request_line(msg))
        elif name == "SignResult":
            self.requests.pop(msg.get("req_id", ""), None)
            self.sign_results += 1
            self.check_exit()
        elif name == "UpdateFoundEvent":
            self.out('   an update to %s is available: "update" installs it' % msg.get("version", "?"))

    async def act(self):
        """What the policy does with the state as it stands."""
        for ref, key in sorted(self.keys.items()):
            auto_sign = self.policy.open_session(ref)
            if auto_sign is None or key.get("session_open") or ref in self.opening:
                continue
            self.opening.add(ref)
            await self.send("OpenSessionCommand", {"key_id": key.get("id", {}), "auto_sign": auto_sign})
        if self.policy.answer == "ask":
            return
        for req_id, req in list(self.requests.items()):
            if req_id in self.answered:
                continue
            if self.policy.answer == "refuse":
                await self.answer(req_id, False)
                continue
            password = self.policy.password_for(key_ref(req.get("key_id", {})))
            if password is None:
                self.answered.add(req_id)
                self.out("   no password for %s in the policy: request %s is left to the user" %
                         (key_ref(req.get("key_id", {})), req_id))
                continue
            await self.answer(req_id, True, password)

    # ---- showing ----

    @staticmethod
    def cert_text(cert):
        def day(t):
            try:
                return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%d")
            except (OverflowError, OSError, ValueError):
                return str(t)
        return '%s "%s" %s..%s' % (cert.get("serial", ""), cert.get("subject", ""), day(cert.get("valid_since", 0)),
                                    day(cert.get("valid_until", 0)))

    def key_line(self, ref, key):
        parts = [ref]
        parts.append("cert " + self.cert_text(key["cert"]) if "cert" in key else "no certificate")
        if key.get("session_open"):
            parts.append("session open" + (", auto-sign" if key.get("auto_sign") else ""))
            parts.append("token ***" if key.get("access_token") else "no token")
        else:
            parts.append("no session")
        clients = ", ".join('%s "%s"' % (c.get("id", ""), c.get("name", "")) for c in key.get("clients", []))
        if clients:
            parts.append("clients: " + clients)
        attrs = ", ".join(self.cert_text(a) for a in key.get("attr_certs", []))
        if attrs:
            parts.append("attribute certificates: " + attrs)
        return "; ".join(parts)

    @staticmethod
    def request_line(req):
        return 'request %s: %s for %s by client "%s", %d digest(s)%s%s' % (
            req.get("req_id", ""), wire.SIGN_TYPES.get(req.get("sign_type", 0), req.get("sign_type")),
            key_ref(req.get("key_id", {})), req.get("client_id", ""), len(req.get("digests", [])),
            ', "%s"' % req["description"] if req.get("description") else "",
            ", attribute certificate %s" % req["attr_cert_serial"] if req.get("attr_cert_serial") else "")

    def key_list(self):
        return sorted(self.keys)

    def request_list(self):
        return sorted(self.requests)

    def show_state(self):
        i = self.info
        self.out("   agent %s, server %s, %s, update mode %s, latest version %s" % (
            i.get("version", "?"), i.get("server", "?"), "installed" if i.get("installed") else "not installed",
            i.get("update_mode", "-") or "-", i.get("latest_version", "-") or "-"))
        self.show_keys()
        self.show_requests()

    def show_keys(self):
        if not self.keys:
            self.out("   no keys")
        for n, ref in enumerate(self.key_list(), 1):
            self.out("   key [%d] %s" % (n, self.key_line(ref, self.keys[ref])))

    def show_requests(self):
        if not self.requests:
            self.out("   no pending sign requests")
        for n, req_id in enumerate(self.request_list(), 1):
            self.out("   [%d] %s" % (n, self.request_line(self.requests[req_id])))

    # ---- commands of a person ----

    def find(self, table, order, word):
        if word.isdigit() and 1 <= int(word) <= len(order):
            return order[int(word) - 1]
        if word in table:
            return word
        raise ValueError("no such entry: %s" % word)

    def find_key(self, word):
        """(ref, key id) of a key the person names."""
        ref = self.find(self.keys, self.key_list(), word)
        return ref, self.keys[ref].get("id", {})

    async def prepare(self, words):
        """Checks a command line and settles, once, what it acts on: a request or key given by its
        number is looked up now, and a file is read now, so that what arrives while the person types
        a password cannot turn the command (and the password) to another request or key. Returns
        (the password prompt or None, a coroutine function that takes the password and does it);
        raises ValueError."""
        if not words:
            return None, _nothing
        cmd, args = words[0], words[1:]
        arity = {"open": (1, 2), "close": (1, 1), "sign": (1, 1), "refuse": (1, 1), "import": (2, 2),
                 "upload": (2, 2), "token": (1, 1), "show-token": (1, 1), "bind": (2, 2)}
        if cmd in arity:
            low, high = arity[cmd]
            if not low <= len(args) <= high:
                raise ValueError("usage: see help")
        plain = {"help": lambda: self.out_lines(HELP), "state": self.show_state, "keys": self.show_keys,
                 "requests": self.show_requests, "quit": self.done.set}
        if cmd in plain:
            return None, _now(plain[cmd])
        if cmd == "refresh":
            return None, self.sender("RefreshKeysCommand", {})
        if cmd == "update":
            return None, self.sender("PerformUpdateCommand", {})
        if cmd in ("sign", "refuse"):
            req_id = self.find(self.requests, self.request_list(), args[0])
            req = self.requests[req_id]
            prompt = None
            if cmd == "sign":
                prompt = "%s\n%s" % (wire.printable(self.request_line(req)), wire.printable(
                    "password of key %s to sign request %s: " % (key_ref(req.get("key_id", {})), req_id)))
            return prompt, self.answerer(req_id, cmd == "sign")
        if cmd not in arity:
            raise ValueError('unknown command "%s": try help' % cmd)
        ref, key_id = self.find_key(args[0])
        if cmd == "open":
            return None, self.sender("OpenSessionCommand", {"key_id": key_id, "auto_sign": args[1:] == ["auto"]})
        if cmd == "close":
            return None, self.sender("CloseSessionCommand", {"key_id": key_id})
        if cmd == "token":
            return None, self.sender("GenerateAccessTokenCommand", {"key_id": key_id})
        if cmd == "show-token":
            token = self.keys[ref].get("access_token", "") or "(none)"
            return None, _now(lambda: self.out.terminal("   %s token: %s" % (ref, token)))
        if cmd in ("upload", "import"):
            # Off the loop: a slow disk or a pipe must not hold up the connection.
            data = await asyncio.to_thread(read_file, args[1])
        if cmd == "upload":
            return None, self.sender("UploadAttrCertCommand", {"key_id": key_id, "attr_cert_bytes": data})
        if cmd == "import":
            prompt = wire.printable("password of key %s to import %s (%d bytes): " % (ref, args[1], len(data)))
            return prompt, self.sender("ImportCertificateCommand", {"key_id": key_id, "cert_bytes": data},
                                       password_field="password")
        # bind
        prompt = wire.printable("account password of %s, to bind key %s: " % (args[1], ref))
        return prompt, self.sender("BindKeyByCredentialsCommand", {"key_id": key_id, "email": args[1]},
                                   password_field="password")

    def sender(self, name, msg, password_field=None):
        """Sends the message, the typed password in `password_field` when it takes one."""
        async def run(typed):
            if password_field is not None:
                msg[password_field] = typed or ""
            await self.send(name, msg)
        return run

    def answerer(self, req_id, sign):
        async def run(typed):
            if req_id not in self.requests:
                raise ValueError("request %s has ended meanwhile: not answered" % req_id)
            await self.answer(req_id, sign, typed or "")
        return run

    def out_lines(self, text):
        for line in text.splitlines():
            self.out(line)


async def _nothing(typed):
    pass


def _now(action):
    async def run(typed):
        action()
    return run


def read_file(path, limit=MAX_FILE):
    """The whole file, when it holds at most `limit` bytes; its size is checked before anything is
    read, and no more than one byte over the limit is ever read (a file can grow, and a pipe or a
    device has no size)."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size > limit:
            raise ValueError("%s has %d bytes, more than %d" % (path, size, limit))
        data = f.read(limit + 1)
    if len(data) > limit:
        raise ValueError("%s has more than %d bytes" % (path, limit))
    return data


def read_commands(ui, loop):
    """The terminal side, on a thread of its own: reads command lines, asks for passwords without
    echo, and hands each command to the loop. Ends quietly at the end of the input."""
    def on_loop(coro):
        return asyncio.run_coroutine_threadsafe(coro, loop).result()

    for line in sys.stdin:
        words = line.split()
        try:
            prompt, action = on_loop(ui.prepare(words))
            password = getpass.getpass(prompt) if prompt else None
            on_loop(action(password))
        except (ValueError, OSError, KeyError) as e:
            ui.out("error: %s" % e)
        except Exception as e:  # the connection went away under the command
            ui.out("error: %s" % e)
            return


async def run(port, policy, out, interactive):
    url = "ws://127.0.0.1:%d/" % port
    try:
        ws = await websockets.connect(url, max_size=MAX_MESSAGE, compression=None, open_timeout=10)
    except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException) as e:
        out("can't connect to %s: %s" % (url, e))
        return 1
    out("connected to %s" % url)
    ui = UI(ws, out, policy)
    if interactive:
        threading.Thread(target=read_commands, args=(ui, asyncio.get_running_loop()), daemon=True).start()
    receiving = asyncio.ensure_future(ui.receive())
    finishing = asyncio.ensure_future(ui.done.wait())
    waits = [receiving, finishing]
    if policy.exit_seconds is not None:
        waits.append(asyncio.ensure_future(asyncio.sleep(policy.exit_seconds)))
    await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
    for w in waits:
        w.cancel()
    if receiving.done() and not receiving.cancelled() and receiving.exception():
        e = receiving.exception()
        out("connection lost: %s" % e)
    elif receiving.done():
        out("the agent closed the connection (%s)" % ws.close_code)
    await ws.close()
    out("done")
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="agent-ui", description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True, help="the agent's UI port on 127.0.0.1")
    p.add_argument("--no-sandbox", action="store_true", help="accepted; nothing to sandbox here")
    p.add_argument("--policy", default=os.environ.get("AGENT_UI_POLICY"), help="policy file (JSON)")
    args = p.parse_args(argv)
    if not 0 < args.port < 65536:
        p.error("--port must be a port number")
    out = Output(os.environ.get("AGENT_UI_LOG"))
    try:
        policy = Policy.load(args.policy) if args.policy else Policy()
    except (OSError, ValueError) as e:
        out("bad policy %s: %s" % (args.policy, e))
        return 2
    # A person at a terminal can drive it, a policy or not; without a terminal (as the agent
    # starts it) standard input is left alone.
    interactive = sys.stdin is not None and sys.stdin.isatty()
    if interactive:
        out('type "help" for the commands')
    return asyncio.run(run(args.port, policy, out, interactive))


if __name__ == "__main__":
    sys.exit(main())
