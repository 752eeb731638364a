#!/usr/bin/python3
"""The stand-in world: the real agent against loopback stand-ins of everything it talks to.

    world.py [--headless] [--dir DIR] [--count N] [--ui-by-hand]
    world.py sign [--key N] [--count C] [--dir DIR]       (to a world running in another terminal)

One program starts and ends every peer, each on a free loopback port, with every log in one folder:
the download store (tools/store over TLS, with the world's own CA) serving the stand-in packages
and the published agent builds (signed with the world's release key), the signing-server
simulator (plain ws), two software key containers in the agent's install folder, and the agent of
build-world/current, installed in the world's home and started from there. The agent's own UI
application (the reference client) follows a policy that opens each key's session with automatic
signing and confirms the session's authentication with the key's password.

Out of the box it walks the road of a sign request: both keys' sessions opened with session
authentication verified by the simulator, then plain requests sent through the simulator's control
port, each signed automatically and its signature verified by the simulator. The interactive form
(default) then keeps running for a person; --headless stops everything after the walk and exits 0
on success, 1 with the reason otherwise. Ctrl-C, SIGINT, SIGTERM or SIGHUP (its terminal closed) end
every process it started: each carries the world's mark (TARVELO_WORLD=<folder>) in its environment,
and stopping ends those and nothing else.

Needs build-world (scripts/build_world.sh, which scripts/world.sh runs). Standard library only;
end-to-end tests import `World` from here.
"""
import argparse
import contextlib
import datetime
import json
import re
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))
# The suite's secret canaries (tests/canaries.txt): the world's key passwords, the simulator's access
# tokens and its account password are made of them, so that the sweep at the end of a test run
# (tests/canary_check.py) finds any of them that leaks into a log or a file of the agent's.
from canary_check import load as canaries  # noqa: E402
PYTHON = "/usr/bin/python3"
STANDIN_STORE = REPO / "build" / "standin" / "store"
WORLD_BUILDS = REPO / "build-world"
KEYS = WORLD_BUILDS / "keys"
DEFAULT_DIR = WORLD_BUILDS / "run"
AGENT_IN_BUILD = Path("src") / "cmd" / "agent" / "agent"
# The build of build-world the world installs: "current", or "asan" (scripts/build_world.sh --asan).
AGENT_BUILD = os.environ.get("TARVELO_WORLD_AGENT_BUILD", "current")
# The agent's machine-wide instance lock: a name in the abstract Unix socket namespace.
INSTANCE_LOCK = "@ovk-tarvelo-agent"
# Every variable by which the agent would pick a proxy: the world's peers are reached directly.
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                   "NO_PROXY")
# The account the simulator binds a key to by credentials.
ACCOUNT_EMAIL = "anna@alpha.example"
# Set to the world's folder in the environment of every process the world starts; the agent's
# children and the agent it hands over to inherit it. Stopping a world ends exactly the processes
# that carry its mark, never one that merely runs in its folder (a person's shell in logs/).
MARKER = "TARVELO_WORLD"


class WorldError(Exception):
    """Something in the world did not happen as it should; the text says what."""


class Key:
    """A software key container: its token serial, container name, password and subject."""

    def __init__(self, serial, container, password, subject):
        self.serial = serial
        self.container = container
        self.password = password
        self.subject = subject
        self.cert_serial = None  # as the simulator names it, known once the world has started

    @property
    def ref(self):
        return "%s/%s" % (self.serial, self.container)

    def __repr__(self):
        return "Key(%s)" % self.ref


def default_keys():
    password = canaries()["KEY_PASSWORD"]
    return [
        Key("A1B2", "world-1", password + "1",
            "CN=Anna Petrova, SURNAME=Petrova, GIVENNAME=Anna, T=Director, O=Alpha, L=Moscow, C=RU, "
            "UID=anna@alpha.example"),
        Key("C3D4", "world-2", password + "2",
            "CN=Boris Orlov, SURNAME=Orlov, GIVENNAME=Boris, T=Accountant, O=Beta, L=Kazan, C=RU, "
            "UID=boris@beta.example"),
    ]


def auto_sign_policy(keys):
    """Each key's session opened with automatic signing; the session's authentication (the one request
    the person sees) confirmed with the key's password."""
    return {"open_sessions": [{"key": k.ref, "auto_sign": True} for k in keys],
            "passwords": {k.ref: k.password for k in keys}, "answer": "sign"}


def manual_policy(keys):
    """Each key's session opened without automatic signing: every request, the plain ones too, is
    shown to the UI application and confirmed there with the key's password."""
    return {"open_sessions": [{"key": k.ref, "auto_sign": False} for k in keys],
            "passwords": {k.ref: k.password for k in keys}, "answer": "sign"}


def masked(reply):
    """A simulator's reply with the sessions' access tokens masked, for an error text: the tokens are
    canaries, and a failing test prints its error."""
    if isinstance(reply, dict):
        return {k: ("***" if k == "token" and v else masked(v)) for k, v in reply.items()}
    if isinstance(reply, list):
        return [masked(v) for v in reply]
    return reply


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agent_version(binary):
    """The version an agent binary reports in its help text."""
    env = dict(os.environ, DEV_MODE="true")
    out = subprocess.run([str(binary), "-h"], env=env, capture_output=True, text=True, timeout=30)
    for line in (out.stdout + out.stderr).splitlines():
        if line.startswith("Version: "):
            return line[len("Version: "):].split(",")[0].strip()
    raise WorldError("%s -h names no version: %s" % (binary, out.stdout + out.stderr))


def sign_file(private_key, path, out):
    """The raw 64-byte Ed25519 signature of the file's bytes."""
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(private_key), "-in", str(path), "-out",
                    str(out)], check=True, capture_output=True)


def proc_info(pid):
    """(exe, cwd, cmdline) of a process, each None when it cannot be read (gone, or not ours)."""
    base = Path("/proc") / str(pid)
    out = []
    for name in ("exe", "cwd"):
        try:
            out.append(os.readlink(base / name))
        except OSError:
            out.append(None)
    try:
        out.append((base / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace").strip())
    except OSError:
        out.append(None)
    return tuple(out)


def kernel_thread(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            return int(f.read().rsplit(")", 1)[1].split()[6]) & 0x00200000 != 0  # PF_KTHREAD
    except (OSError, IndexError, ValueError):
        return False


def world_mark(pid):
    """The world folder a process is marked with (MARKER in its environment), or None."""
    for _ in range(100):
        try:
            environ = (Path("/proc") / str(pid) / "environ").read_bytes()
        except OSError:
            return None
        # Empty for a moment while the process executes a new program (and for good in kernel
        # threads and zombies): a process caught then is read again.
        if environ or kernel_thread(pid) or not alive(pid):
            break
        time.sleep(0.002)
    prefix = (MARKER + "=").encode()
    for entry in environ.split(b"\0"):
        if entry.startswith(prefix):
            return entry[len(prefix):].decode("utf-8", "replace")
    return None


def parent(pid):
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def marks():
    """{pid: world folder} of every marked process and of every descendant of one: a child given
    an environment of its own (the agent's crypto service is) is still its parent's."""
    found = {}
    for pid in all_pids():
        mark = world_mark(pid)
        if mark:
            found[pid] = mark
    for pid in all_pids():
        seen, up = [], pid
        while up > 1 and up not in found and len(seen) < 64:
            seen.append(up)
            up = parent(up)
        if up in found:
            for p in seen:
                found[p] = found[up]
    return {pid: mark for pid, mark in found.items() if alive(pid)}


def orphans(under):
    """Processes marked by a world in a folder under `under` whose world is no longer run (its
    world.json names no living owner): left behind when the program that ran the world was killed."""
    under = str(Path(under).resolve())
    found = []
    for pid, mark in marks().items():
        if pid == os.getpid() or not (mark == under or mark.startswith(under + "/")):
            continue
        owner = None
        with contextlib.suppress(OSError, ValueError, KeyError, TypeError):
            owner = json.loads((Path(mark) / "world.json").read_text())["pid"]
        if owner is None or owner == os.getpid() or not alive(owner):
            found.append(pid)
    return found


def write_private(path, text):
    """Writes a file only its owner may read, from its creation on: it holds passwords."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def process_state(pid):
    """The process's state letter ("R", "S", "T" stopped, "Z"...), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def lock_holders():
    """The processes that hold the agent's machine-wide instance lock (one when all is well)."""
    inodes = set()
    with open("/proc/net/unix", encoding="utf-8") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if len(fields) >= 8 and fields[7] == INSTANCE_LOCK:
                inodes.add(fields[6])
    holders = set()
    for pid in all_pids():
        try:
            for fd in os.listdir("/proc/%d/fd" % pid):
                with contextlib.suppress(OSError):
                    link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                    if link.startswith("socket:[") and link[8:-1] in inodes:
                        holders.add(pid)
        except OSError:
            continue
    return sorted(holders)


class Peer:
    """A process the world started, with its log file."""

    def __init__(self, name, proc, log):
        self.name = name
        self.proc = proc
        self.log = log
        self.reader = None

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None


class UiClient:
    """The reference UI client run by the world itself on a pseudo-terminal, so that line commands
    ("refresh", "open 1 auto", ...) can be typed into it; its lines go to logs/agent-ui.log."""

    def __init__(self, world, policy=None):
        policy_path = None
        if policy is not None:
            policy_path = world.root / "ui-client-policy.json"
            write_private(policy_path, json.dumps(policy))
        argv, env = world.ui_client_command(policy_path)
        master, slave = os.openpty()
        try:
            self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, start_new_session=True)
        finally:
            os.close(slave)
        self.master = master
        # Its terminal output is read all the time, so that the client never blocks on a full
        # terminal, and the newest of it kept for wait_output (its lines are in the log anyway).
        self.output = ""
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        with contextlib.suppress(OSError):
            while True:
                data = os.read(self.master, 65536)
                if not data:
                    break
                with self.changed:
                    self.output = (self.output + data.decode("utf-8", "replace"))[-65536:]
                    self.changed.notify_all()

    def wait_output(self, text, timeout=30):
        """Waits until the client's terminal shows text (say a password prompt: a line typed before
        the prompt is dropped, since the prompt discards pending input when it turns echo off)."""
        with self.changed:
            if not self.changed.wait_for(lambda: text in self.output, timeout):
                raise WorldError("the UI client's terminal did not show %r within %ds" % (text, timeout))

    @property
    def pid(self):
        return self.proc.pid

    def send(self, line):
        os.write(self.master, (line + "\n").encode())

    def running(self):
        return self.proc.poll() is None


class World:
    """The stand-in world. Start it, drive it, stop it:

        world = World(headless=True)
        try:
            world.start()
            world.wait_sessions_open()
            session, req_ids = world.sign(world.keys[0], count=3)
            world.wait_counter(session, "verified", 4)
        finally:
            world.stop()

    Every wait has a time limit and raises WorldError with what it saw when the limit passes.
    """

    def __init__(self, root=None, *, headless=True, echo=False, policy=None, keys=None, builds=WORLD_BUILDS,
                 ui_by_hand=False, agent_args=(), copy_agent_log=True):
        # Resolved: it is compared with the paths the kernel reports for the world's processes.
        self.root = (Path(root) if root else Path(tempfile.mkdtemp(prefix="tarvelo-world-"))).resolve()
        self.logs = self.root / "logs"
        self.home = self.root / "home"
        self.install = self.home / ".tarvelo-agent"
        self.tokens = self.install / "tokens"
        self.store_root = self.root / "store"
        self.builds = Path(builds)
        self.headless = headless
        self.echo = echo
        self.keys = keys if keys is not None else default_keys()
        self.policy = policy if policy is not None else auto_sign_policy(self.keys)
        self.ui_by_hand = ui_by_hand
        self.agent_args = list(agent_args)
        # False: the agent's standard error goes straight to its log file, with no copy through this
        # process (and no echo), so that a benchmark's own process takes no part in the agent's logging.
        self.copy_agent_log = copy_agent_log
        self.peers = {}
        self.store_port = None
        self.sim_port = None
        self.control_port = None
        self.ui_port = None
        self.current_version = None
        secrets = canaries()
        # The simulator's account (bind by credentials) and the access tokens it hands out.
        self.account_email = ACCOUNT_EMAIL
        self.account_password = secrets["ACCOUNT_PASSWORD"]
        self.access_token = secrets["ACCESS_TOKEN"]
        self._left = None  # what would not end, once stopped

    # ---- paths ----

    @property
    def current_build(self):
        return self.builds / AGENT_BUILD / AGENT_IN_BUILD

    @property
    def next_build(self):
        return self.builds / "next" / AGENT_IN_BUILD

    @property
    def installed_agent(self):
        return self.install / "agent"

    def log_path(self, name):
        return self.logs / (name + ".log")

    def marked_env(self, base=None):
        """An environment (os.environ by default) with the world's mark."""
        return dict(os.environ if base is None else base, **{MARKER: str(self.root)})

    # ---- start and stop ----

    def start(self, agent=True):
        """Makes the world's folders and key containers, then starts the store, the simulator and
        (unless told not to) the agent. On any failure whatever was started is stopped again."""
        for needed in (self.current_build, KEYS / "store.pem", KEYS / "release.key", STANDIN_STORE / "tarvelo"):
            if not needed.exists():
                raise WorldError("%s is missing: run scripts/build.sh build and scripts/build_world.sh" % needed)
        try:
            for folder in (self.logs, self.install, self.store_root):
                folder.mkdir(parents=True, exist_ok=True)
            self.make_containers()
            self.start_store()
            self.current_version = agent_version(self.current_build)
            self.publish_agent(self.current_build, self.current_version)
            self.start_simulator()
            self.write_policy()
            self.write_state()
            if agent:
                self.install_agent()
                self.start_agent()
        except BaseException:
            self.stop()
            raise
        return self

    def make_containers(self):
        """The key containers, in the install folder's "tokens" where the crypto service looks. keytool
        is slow to start, so each container is made once under build-world/keys and copied."""
        cache = KEYS / "tokens"
        for key in self.keys:
            made = cache / key.serial / (key.container + ".json")
            recipe = {"password": key.password, "subject": key.subject}
            p12 = cache / key.serial / (key.container + ".p12")
            current = None
            with contextlib.suppress(OSError, ValueError):
                current = json.loads(made.read_text())
            if current != recipe or not p12.exists():
                subprocess.run([str(REPO / "tools" / "crypto-service" / "make-container.sh"), str(cache), key.serial,
                                key.container, key.password, key.subject], check=True, capture_output=True)
                write_private(made, json.dumps(recipe))
            elif made.stat().st_mode & 0o077:  # made by an older world, readable by others
                write_private(made, json.dumps(recipe))
            self.plug(key, source=cache)

    def plug(self, key, source=None):
        """Puts the key's token in place (plugged in), from source (a folder of token folders; by
        default where unplug put it)."""
        source = Path(source or self.root / "unplugged")
        target = self.tokens / key.serial
        target.mkdir(parents=True, exist_ok=True)
        for suffix in (".p12", ".cer"):
            shutil.copyfile(source / key.serial / (key.container + suffix), target / (key.container + suffix))

    def unplug(self, key):
        """Takes the key's token away: its folder moves out of "tokens"."""
        aside = self.root / "unplugged"
        aside.mkdir(exist_ok=True)
        shutil.rmtree(aside / key.serial, ignore_errors=True)
        os.rename(self.tokens / key.serial, aside / key.serial)

    def _spawn(self, name, argv, log, env=None, cwd=None, stdout=subprocess.DEVNULL):
        err = open(log, "ab")
        try:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=err,
                                    env=self.marked_env(env), cwd=cwd, start_new_session=True)
        finally:
            err.close()
        peer = Peer(name, proc, log)
        self.peers[name] = peer
        return peer

    @staticmethod
    def _read_line(peer, prefix, timeout=30):
        """The first line of the peer's standard output that starts with prefix."""
        result = {}

        def read():
            for raw in peer.proc.stdout:
                line = raw.decode("utf-8", "replace").strip()
                if line.startswith(prefix):
                    result["line"] = line
                    return

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(timeout)
        if "line" not in result:
            raise WorldError("%s printed no %r within %ds (log %s)" % (peer.name, prefix, timeout, peer.log))
        return result["line"]

    def start_store(self):
        for package in ("agent-ui", "corvik-agent", "orvajceprov"):
            shutil.copytree(STANDIN_STORE / "tarvelo" / package, self.store_root / "tarvelo" / package,
                            dirs_exist_ok=True)
        (self.store_root / "tarvelo" / "agent").mkdir(parents=True, exist_ok=True)
        peer = self._spawn("store", [PYTHON, str(REPO / "tools" / "store" / "store.py"), "--root", str(self.store_root),
                                     "--tls-cert", str(KEYS / "store.pem"), "--tls-key", str(KEYS / "store.key"),
                                     "--log", str(self.log_path("store-requests"))],
                           self.log_path("store"), stdout=subprocess.PIPE)
        self.store_port = int(self._read_line(peer, "port=").split("=", 1)[1])
        peer.proc.stdout.close()

    def start_simulator(self, port=None):
        """Starts the simulator, on port when given (say the port of one stopped before: the agent's
        server address names it), and tells it the keys' certificates."""
        # Secrets go to the simulator in files, never on its command line, which the world prints
        # when a process is left after the stop.
        write_private(self.root / "simulator-password", self.account_password + "\n")
        write_private(self.root / "simulator-token", self.access_token + "\n")
        listen = "127.0.0.1:%d" % (port or 0)
        peer = self._spawn("signing-server",
                           [PYTHON, str(REPO / "tools" / "signing-server" / "signing_server.py"), "--listen",
                            listen, "--control", "127.0.0.1:0", "--auth", "--log",
                            str(self.log_path("signing-server")), "--email", self.account_email,
                            "--password-file", str(self.root / "simulator-password"),
                            "--token-file", str(self.root / "simulator-token"), "--tokens-from-state"],
                           self.log_path("signing-server.stderr"), stdout=subprocess.PIPE)
        self.control_port = int(self._read_line(peer, "control on ").rsplit(":", 1)[1])
        self.sim_port = int(self._read_line(peer, "listening on ").rstrip("/").rsplit(":", 1)[1])
        peer.proc.stdout.close()
        for key in self.keys:
            key.cert_serial = self.sim("add_cert", path=str(self.tokens / key.serial / (key.container + ".cer")))["serial"]
        self.write_state()

    def stop_simulator(self, timeout=30):
        """Ends the simulator (its sessions closed with code 1001); its port refuses connections until
        start_simulator(port=world.sim_port). What it knew of sessions and requests goes with it."""
        peer = self.peers.pop("signing-server")
        self._end(peer.pid, peer.proc, grace=timeout)
        if peer.running():
            raise WorldError("the simulator still runs after %ds" % timeout)

    def write_policy(self, policy=None):
        if policy is not None:
            self.policy = policy
        path = self.root / "ui-policy.json"
        write_private(path, json.dumps(self.policy, indent=1))
        return path

    def write_state(self):
        """What `world.py sign` in another terminal needs to reach this world."""
        state = {"pid": os.getpid(), "control_port": self.control_port, "store_port": self.store_port,
                 "sim_port": self.sim_port, "ui_port": self.ui_port, "logs": str(self.logs),
                 "keys": [{"ref": k.ref, "cert_serial": k.cert_serial} for k in self.keys]}
        (self.root / "world.json").write_text(json.dumps(state, indent=1))

    def install_agent(self, binary=None):
        """Copies an agent build to the install folder as "agent"."""
        binary = Path(binary or self.current_build)
        self.install.mkdir(parents=True, exist_ok=True)
        tmp = self.install / ".agent.copy"
        shutil.copyfile(binary, tmp)
        tmp.chmod(0o755)
        os.replace(tmp, self.installed_agent)

    def agent_env(self):
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES and k != "OVK_TARVELO_HOME"}
        env.update(HOME=str(self.home), DEV_MODE="true", AGENT_UI_POLICY=str(self.root / "ui-policy.json"),
                   AGENT_UI_LOG=str(self.log_path("agent-ui")))
        # A sanitized build's reports go to files of their own (logs/sanitizer.<pid>): after a hand-over
        # the agent's standard error is the null device. Other builds ignore these.
        reports = str(self.logs / "sanitizer")
        env.update(ASAN_OPTIONS="log_path=%s:detect_leaks=1:verify_asan_link_order=0" % reports,
                   UBSAN_OPTIONS="log_path=%s:print_stacktrace=1:halt_on_error=1" % reports)
        return self.marked_env(env)

    def sanitizer_reports(self):
        """The reports a sanitized agent wrote (paths); none from a sound run or another build."""
        return sorted(self.logs.glob("sanitizer.*"))

    def agent_argv(self, program=None):
        if self.ui_port is None:
            self.ui_port = free_port()
            self.write_state()
        argv = [str(program or self.installed_agent), "-server-addr=ws://127.0.0.1:%d" % self.sim_port,
                "-store-url=https://127.0.0.1:%d" % self.store_port, "-ws-listen-addr=127.0.0.1:%d" % self.ui_port]
        if self.headless or not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            argv.append("-no-embedded-ui")
        if self.ui_by_hand:
            argv.append("-no-ui")
        return argv + self.agent_args

    def start_agent(self, program=None, extra_args=(), cwd=None, stop_at=None):
        """Starts the agent (by default the installed one) with the world's settings; its standard
        error goes to logs/agent.log (and to the console when echo is on). stop_at ("EXE CALL PATH
        [N]", see stop_at.c) stops the agent, or a process it starts, just before that file call:
        wait_stopped() finds it."""
        # The instance lock is machine-wide: an agent from elsewhere (a test of another build, a
        # person's own world) would make this one give way at once.
        mine = set(self.world_processes())
        foreign = [p for p in lock_holders() if p not in mine]
        if foreign:
            raise WorldError("another agent holds the machine-wide instance lock: %s" % "; ".join(
                "%d %s" % (p, proc_info(p)[2]) for p in foreign))
        argv = self.agent_argv(program) + list(extra_args)
        log = self.log_path("agent")
        with open(log, "ab") as f:
            f.write(("---- %s %s\n" % (datetime.datetime.now().strftime("%H:%M:%S"), " ".join(argv))).encode())
        env = self.agent_env()
        if stop_at is not None:
            env.update(LD_PRELOAD=str(self.stop_at_library()), TARVELO_STOP_AT=stop_at)
        if not self.copy_agent_log:
            with open(log, "ab") as f:
                proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f, env=env,
                                        cwd=str(cwd or self.install), start_new_session=True)
            self.peers["agent"] = Peer("agent", proc, log)
            return self.peers["agent"]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=env, cwd=str(cwd or self.install), start_new_session=True)
        peer = Peer("agent", proc, log)

        def copy():
            with open(log, "ab", buffering=0) as f:
                for line in proc.stderr:
                    f.write(line)
                    if self.echo:
                        sys.stderr.write("agent: " + line.decode("utf-8", "replace"))
                        sys.stderr.flush()
            proc.stderr.close()

        peer.reader = threading.Thread(target=copy, name="agent-log", daemon=True)
        peer.reader.start()
        self.peers["agent"] = peer
        return peer

    def stop_at_library(self):
        """tools/world/stop_at.c built into the world's folder (once per world)."""
        library = self.root / "stop_at.so"
        if not library.exists():
            subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(REPO / "tools" / "world" /
                                                                                       "stop_at.c"), "-ldl"],
                           check=True, capture_output=True)
        return library

    def wait_stopped(self, timeout=60):
        """Waits until a process of the world has stopped itself where stop_at said; returns its pid.
        It stays stopped until it is killed or continued."""
        deadline = time.monotonic() + timeout
        while True:
            stopped = [pid for pid in self.world_processes() if process_state(pid) == "T"]
            if stopped:
                return stopped[0]
            self._check_agent_alive()
            if time.monotonic() >= deadline:
                raise WorldError("no process of the world stopped where stop_at said within %ds (log %s)" % (
                    timeout, self.log_path("agent")))
            time.sleep(0.02)

    def stop(self):
        """Ends the agent (SIGTERM, which also ends its crypto service and UI application), whatever
        else runs from the world's folder, the simulator and the store. Returns what would not end
        (an empty list when nothing is left)."""
        if self._left is not None:
            return self._left
        for name, peer in self.peers.items():
            if name.startswith("ui-client-"):
                self._end(peer.pid, peer.proc)
        agent = self.peers.get("agent")
        if agent:
            self._end(agent.proc.pid, agent.proc)
            if agent.reader:
                agent.reader.join(5)
        # An agent started detached (installed elsewhere, or after an update) is not our child.
        for pid in self.world_processes():
            self._end(pid)
        for name in ("signing-server", "store"):
            if name in self.peers:
                self._end(self.peers[name].pid, self.peers[name].proc)
        self._left = ["%d %s" % (pid, proc_info(pid)[2])
                      for pid in self.world_processes() + [p.pid for p in self.peers.values() if p.running()]]
        return self._left

    @staticmethod
    def _end(pid, proc=None, grace=15):
        """SIGTERM, then SIGKILL when the process has not ended within grace seconds."""
        for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5)):
            if proc is not None:
                proc.send_signal(sig)  # nothing once it has been waited for
            else:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, sig)
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                if proc is not None:
                    if proc.poll() is not None:
                        return
                elif not alive(pid):
                    return
                time.sleep(0.05)

    def world_processes(self):
        """Every process with the world's mark, the agent's children and detached agents included;
        the store, the simulator and the world's own UI clients excluded."""
        root = str(self.root)
        peers = {p.pid for name, p in self.peers.items() if name != "agent"}
        return [pid for pid, mark in marks().items() if pid != os.getpid() and pid not in peers and mark == root]

    def discard_binaries(self):
        """Removes the world's copies of agent builds (large, and made again from build-world),
        keeping the logs; for a stopped world."""
        for folder in (self.install, self.store_root / "tarvelo" / "agent", self.root / "downloads"):
            for path in (p for p in folder.glob("agent*") if p.is_file()):
                with contextlib.suppress(OSError):
                    path.unlink()

    # ---- the agent and its children ----

    def wait_ui_port(self, timeout=120):
        """Waits until the agent's UI port takes connections (its run has started)."""
        deadline = time.monotonic() + timeout
        while True:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.ui_port), timeout=1):
                return
            self._check_agent_alive()
            if time.monotonic() >= deadline:
                raise WorldError("the agent's UI port %d is not open after %ds" % (self.ui_port, timeout))
            time.sleep(0.1)

    def ui_client_command(self, policy_path=None):
        """(argv, env) of the reference UI client against the agent's UI port."""
        argv = [PYTHON, str(REPO / "tools" / "agent-ui" / "agent_ui.py"), "--port=%d" % self.ui_port]
        if policy_path is not None:
            argv.append("--policy=%s" % policy_path)
        return argv, self.marked_env(dict(os.environ, AGENT_UI_LOG=str(self.log_path("agent-ui"))))

    def start_ui_client(self, policy=None):
        """Starts the reference client on a pseudo-terminal against the agent's UI port (for an agent
        started with -no-ui, see ui_by_hand); returns the UiClient."""
        self.wait_ui_port()
        client = UiClient(self, policy)
        self.peers["ui-client-%d" % client.pid] = client
        return client

    def agent_pids(self):
        """Every agent process of the world (by executable in the install folder, or our child)."""
        out = []
        for pid in self.world_processes():
            exe = proc_info(pid)[0] or ""
            if exe.startswith(str(self.install) + "/agent") or exe == str(self.current_build.resolve()):
                out.append(pid)
        agent = self.peers.get("agent")
        if agent and agent.running() and agent.pid not in out:
            out.append(agent.pid)
        return sorted(out)

    def crypto_service_pids(self):
        return [p for p in self.world_processes() if "tarvelo.standin.corvik" in (proc_info(p)[2] or "")]

    def ui_pids(self):
        """The UI application the agent started: it runs in its package folder."""
        return [p for p in self.world_processes() if proc_info(p)[1] == str(self.install / "agent-ui")]

    def wait_pids(self, finder, present=True, timeout=60, what="process"):
        """Waits until finder() returns some pids (present) or none; returns the last answer."""
        deadline = time.monotonic() + timeout
        while True:
            pids = finder()
            if bool(pids) == present:
                return pids
            if time.monotonic() >= deadline:
                raise WorldError("%s %s after %ds" % (what, "not running" if present else "still running", timeout))
            time.sleep(0.1)

    def kill(self, pid, sig=signal.SIGKILL):
        """Sends sig to one of the world's processes (say a pid from crypto_service_pids)."""
        if pid not in self.world_processes() and pid not in [p.pid for p in self.peers.values()]:
            raise WorldError("process %d is not the world's" % pid)
        os.kill(pid, sig)

    def restart_agent(self, timeout=30):
        """Ends the running agent with SIGTERM and starts the installed one again."""
        agent = self.peers.get("agent")
        if agent and agent.running():
            agent.proc.send_signal(signal.SIGTERM)
            self.agent_exit(timeout)
        for pid in self.agent_pids():
            self._end(pid)
        return self.start_agent()

    def agent_exit(self, timeout=30):
        """Waits for the agent this world started to exit; returns its status."""
        try:
            return self.peers["agent"].proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WorldError("the agent still runs after %ds" % timeout) from None

    # ---- the store ----

    def publish_agent(self, binary, version=None, channels=("stable", "latest"), signature="good"):
        """Publishes an agent build: agent-<v>-linux-x64, its .sig (signed with the world's release key;
        "bad": a signature of other bytes; "none": no .sig) and the channels' version files."""
        version = version or agent_version(binary)
        folder = self.store_root / "tarvelo" / "agent"
        folder.mkdir(parents=True, exist_ok=True)
        exe = folder / ("agent-%s-linux-x64" % version)
        with contextlib.suppress(FileNotFoundError):
            exe.unlink()
        # The store only reads it: a hard link spares a copy of a large build.
        try:
            os.link(binary, exe)
        except OSError:
            shutil.copyfile(binary, exe)
        sig = folder / ("agent-%s-linux-x64.sig" % version)
        with contextlib.suppress(FileNotFoundError):
            sig.unlink()
        if signature == "good":
            sign_file(KEYS / "release.key", exe, sig)
        elif signature == "bad":
            other = self.root / "other-bytes"
            other.write_bytes(b"not the published executable")
            sign_file(KEYS / "release.key", other, sig)
        elif signature != "none":
            raise ValueError("signature is good, bad or none")
        for channel in channels:
            (folder / ("%s-version" % channel)).write_text(version)
        return version

    def store_fault(self, path, mode, count=1):
        """Spoils the store's next count answers for path ("/tarvelo/..."): mode cut, garbage, short
        or long (see tools/store/store.py)."""
        target = self.store_root / path.lstrip("/")
        if not target.is_file():
            raise WorldError("the store has no %s" % path)
        tmp = target.with_name(target.name + ".fault.tmp")
        tmp.write_text("%s %d\n" % (mode, count))
        os.replace(tmp, target.with_name(target.name + ".fault"))

    def package_paths(self):
        """The store paths of the component packages ("/tarvelo/agent-ui/agent-ui-....zip", ...)."""
        return sorted("/" + str(p.relative_to(self.store_root)) for p in (self.store_root / "tarvelo").glob("*/*.zip"))

    def store_requests(self):
        path = self.log_path("store-requests")
        return path.read_text().splitlines() if path.exists() else []

    # ---- the simulator ----

    def sim(self, cmd, **args):
        """One control command; raises WorldError when the simulator answers ok false."""
        request = dict(args, cmd=cmd)
        wait = float(args.get("timeout", 0)) + 10
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=wait) as s:
            s.sendall(json.dumps(request).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        reply = json.loads(data)
        if not reply.get("ok"):
            raise WorldError("simulator %s: %s" % (cmd, json.dumps(masked(reply))))
        return reply

    def sessions(self, key=None):
        """The simulator's sessions, only those of one key when given (by its certificate)."""
        found = self.sim("sessions")["sessions"]
        if key is not None:
            found = [s for s in found if s.get("key_cert_serial") == key.cert_serial]
        return found

    def session_of(self, key, state="open"):
        """The newest session of the key in that state, or None."""
        matching = [s for s in self.sessions(key) if state is None or s["state"] == state]
        return max(matching, key=lambda s: s["id"]) if matching else None

    def wait_sessions_open(self, keys=None, timeout=180, newer_than=0):
        """Waits until each key has an open session (opened after a verified session authentication),
        numbered above newer_than; returns {key ref: session}."""
        keys = self.keys if keys is None else keys
        deadline = time.monotonic() + timeout
        while True:
            found = {}
            for s in self.sim("sessions")["sessions"]:
                for k in keys:
                    if (s["state"] == "open" and s.get("key_cert_serial") == k.cert_serial and s["id"] > newer_than
                            and s["counters"]["verified"] >= 1):
                        found[k.ref] = s
            if len(found) == len(keys):
                return found
            self._check_agent_alive()
            if time.monotonic() >= deadline:
                sessions = masked(self.sim("sessions")["sessions"])
                raise WorldError("sessions open for %s of %s after %ds; simulator sessions: %s" % (
                    sorted(found), [k.ref for k in keys], timeout, json.dumps(sessions)))
            time.sleep(0.2)

    def _check_agent_alive(self):
        agent = self.peers.get("agent")
        if agent and not agent.running() and not self.agent_pids():
            run = self.read_log("agent").rsplit("\n---- ", 1)[-1].splitlines()[1:]
            shown = run if len(run) <= 8 else run[:3] + ["..."] + run[-5:]
            raise WorldError("the agent ended with status %s; its log %s:\n  %s" % (
                agent.proc.returncode, agent.log, "\n  ".join(shown)))

    def sign(self, key, count=1, session=None, **args):
        """Sends plain sign requests on the key's open session; returns (session id, req_ids)."""
        if session is None:
            found = self.session_of(key)
            if found is None:
                raise WorldError("%s has no open session" % key.ref)
            session = found["id"]
        return session, self.sim("sign", session=session, count=count, **args)["req_ids"]

    def counters(self, session):
        return next(s for s in self.sim("sessions")["sessions"] if s["id"] == session)["counters"]

    def wait_counter(self, session, counter, at_least, timeout=60):
        reply = self.sim("wait", session=session, counter=counter, at_least=at_least, timeout=timeout)
        return reply["session"]

    def wait_state(self, state, session=None, timeout=60):
        args = {"state": state, "timeout": timeout}
        if session is not None:
            args["session"] = session
        return self.sim("wait", **args)["session"]

    def account(self, ui=True):
        """What became of every sign request the simulator sent (see Account)."""
        return Account(self.sim("requests")["sessions"], self.read_log("agent-ui") if ui else None)

    def wait_sign_results(self, req_ids, timeout=60):
        """Waits until the UI application has logged a SignResult for each request: the simulator
        counts an answer before the agent has told the UI its outcome."""
        for req_id in req_ids:
            self.wait_log("agent-ui", '<- SignResult{req_id="%s"' % req_id, timeout=timeout)

    # ---- logs ----

    def read_log(self, name):
        path = self.log_path(name)
        return path.read_text(errors="replace") if path.exists() else ""

    def wait_log(self, name, text, count=1, timeout=60):
        """Waits until logs/<name>.log holds text at least count times; returns the log."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.read_log(name)
            if got.count(text) >= count:
                return got
            if time.monotonic() >= deadline:
                raise WorldError("%r seen %d of %d times in %s after %ds" % (
                    text, got.count(text), count, self.log_path(name), timeout))
            time.sleep(0.05)


class Account:
    """Every sign request the simulator sent, by what became of it. A request is answered once (the
    simulator received exactly one SignAnswer for it), or ended by its session's close (the server saw
    the connection end, and the UI application a SignResult with an error for it). Anything else is a
    fault: lost (no answer on a session still open, or no word to the UI of its end) or answered twice.
    With the UI application's log, every request must also have reached it as exactly one SignResult
    (a UI application that was away when the result came cannot have seen it: pass ui=False then)."""

    def __init__(self, sessions, ui_log=None):
        self.sent = []
        self.answered = []  # (req_id, verdict): "" verified, else the server's error code
        self.ended_by_close = []
        self.lost = []
        self.twice = []
        self.ui_missing = []
        results = {}
        if ui_log is not None:
            for line in ui_log.splitlines():
                found = re.search(r'<- SignResult\{req_id="([^"]*)"', line)
                if found:
                    results.setdefault(found.group(1), []).append(line)
        for session in sessions:
            for r in session["requests"]:
                req_id = r["req_id"]
                self.sent.append(req_id)
                seen = results.get(req_id, [])
                if r["answers"] > 1:
                    self.twice.append(req_id)
                elif r["answers"] == 1:
                    self.answered.append((req_id, r["verdict"]))
                elif session["state"] == "closed" and (ui_log is None or any(" error=" in line for line in seen)):
                    self.ended_by_close.append(req_id)
                else:
                    self.lost.append(req_id)
                if ui_log is not None and len(seen) != 1 and req_id not in self.lost:
                    self.ui_missing.append((req_id, len(seen)))

    @property
    def verified(self):
        return [req_id for req_id, verdict in self.answered if verdict == ""]

    def faults(self):
        """The reasons this account is not clean, as text; empty when every request is accounted for."""
        reasons = []
        if self.lost:
            reasons.append("lost: %s" % ", ".join(self.lost[:20]))
        if self.twice:
            reasons.append("answered twice: %s" % ", ".join(self.twice[:20]))
        if self.ui_missing:
            reasons.append("SignResults seen by the UI application (id, count): %s" % self.ui_missing[:20])
        return reasons

    def figures(self):
        return {"sent": len(self.sent), "answered": len(self.answered), "verified": len(self.verified),
                "ended_by_close": len(self.ended_by_close), "lost": len(self.lost) + len(self.twice)}


# ---- the program ----

def walk(world, count=2, out=print, timeout=180):
    """The road of a sign request: both keys' sessions open after a verified session authentication,
    then count plain requests per key, signed without asking the person and verified by the simulator.
    Raises WorldError with the reason when a step does not happen."""
    out("Waiting for the agent to open a session for each key (packages downloaded, crypto service started,"
        " session authentication signed)...")
    opened = world.wait_sessions_open(timeout=timeout)
    for key in world.keys:
        s = opened[key.ref]
        out("  %s: session %d open, session authentication verified by the simulator" % (key.ref, s["id"]))
    for key in world.keys:
        round_ = sign_round(world, key, count, session=opened[key.ref]["id"])
        round_.wait_answers()
        verified = round_.delta("verified")
        bad = {c: round_.delta(c) for c in ("invalid", "refused", "duplicates", "unknown") if round_.delta(c)}
        if verified != count or bad:
            raise WorldError("%s: %d of %d plain requests verified (%s); simulator log %s" % (
                key.ref, verified, count, bad, world.log_path("signing-server")))
        # The session was opened with automatic signing: a plain request put to the person means
        # the road walked is not the one reported.
        shown = round_.shown_to_ui()
        if shown:
            raise WorldError("%s: plain requests %s were shown to the UI application, though the session was opened"
                             " with automatic signing; UI log %s" % (key.ref, ", ".join(shown),
                                                                     world.log_path("agent-ui")))
        out("  %s: %d plain requests signed automatically, signatures verified by the simulator (%s)" % (
            key.ref, count, ", ".join(round_.req_ids)))


class SignRound:
    """Plain requests sent on one session, with the session's counters from before."""

    def __init__(self, world, key, session, before, req_ids):
        self.world = world
        self.key = key
        self.session = session
        self.before = before
        self.req_ids = req_ids
        self.after = before

    def wait_answers(self, timeout=60):
        try:
            self.world.wait_counter(self.session, "answers", self.before["answers"] + len(self.req_ids),
                                    timeout=timeout)
        finally:
            self.after = self.world.counters(self.session)

    def delta(self, counter):
        return self.after[counter] - self.before[counter]

    def shown_to_ui(self):
        """The round's requests the UI application was asked about."""
        lines = [line for line in self.world.read_log("agent-ui").splitlines() if "<- SignRequest" in line]
        return [r for r in self.req_ids if any(r in line for line in lines)]


def sign_round(world, key, count, session=None):
    """Sends count plain requests on the key's session (by default its newest open one)."""
    if session is None:
        found = world.session_of(key)
        if found is None:
            raise WorldError("%s has no open session" % key.ref)
        session = found["id"]
    before = world.counters(session)
    _, req_ids = world.sign(key, count=count, session=session)
    return SignRound(world, key, session, before, req_ids)


HELP = """Drive it by hand:
  sign [KEY] [COUNT]   send COUNT plain sign requests (default 1) on KEY's session (1, 2 or SERIAL/CONTAINER)
  sessions             the simulator's sessions and their counters
  logs                 where the logs are
  quit                 stop everything (Ctrl-C does the same)
From another terminal: tools/world/world.py sign --key 2 --count 3"""


def key_by_name(keys, name):
    if name.isdigit() and 1 <= int(name) <= len(keys):
        return keys[int(name) - 1]
    for key in keys:
        if name in (key.ref, key.serial):
            return key
    raise WorldError("no key %r: 1..%d or one of %s" % (name, len(keys), ", ".join(k.ref for k in keys)))


def sign_and_report(world, key, count, out=print):
    round_ = sign_round(world, key, count)
    out("sent %s on session %d of %s" % (", ".join(round_.req_ids), round_.session, key.ref))
    try:
        round_.wait_answers()
    except WorldError:
        out("not all answered yet (a request may be waiting for the person in the UI application)")
    out("session %d: %d answered, %d verified, %d invalid, %d refused" % (
        round_.session, round_.delta("answers"), round_.delta("verified"), round_.delta("invalid"),
        round_.delta("refused")))


def show_sessions(world, out=print):
    by_cert = {k.cert_serial: k.ref for k in world.keys}
    for s in world.sim("sessions")["sessions"]:
        c = s["counters"]
        out("session %d %-8s %-16s requests %d answers %d verified %d invalid %d refused %d" % (
            s["id"], s["state"], by_cert.get(s.get("key_cert_serial"), "-"), c["requests"], c["answers"],
            c["verified"], c["invalid"], c["refused"]))


def prompt_loop(world, out=print):
    """Line commands until quit or the end of input; a signal interrupts it."""
    while True:
        try:
            line = input("world> ")
        except EOFError:
            # No terminal to read: run until a signal ends the world.
            while True:
                signal.pause()
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "sign":
                key = key_by_name(world.keys, words[1]) if len(words) > 1 else world.keys[0]
                sign_and_report(world, key, int(words[2]) if len(words) > 2 else 1, out)
            elif words[0] == "sessions":
                show_sessions(world, out)
            elif words[0] == "logs":
                out("logs in %s" % world.logs)
            elif words[0] in ("quit", "exit"):
                return
            else:
                out(HELP)
        except (WorldError, ValueError, OSError) as e:
            out("error: %s" % e)


class Stop(Exception):
    """A signal asked the world to end."""


def on_signal(signum, _frame):
    raise Stop(signal.Signals(signum).name)


ENDING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)  # SIGHUP: the terminal was closed


def looks_like_world(root):
    """True for a folder the world may empty: missing, empty, or one a world made."""
    if not root.exists():
        return True
    if not root.is_dir():
        return False
    return not any(root.iterdir()) or (root / "world.json").exists() or (root / "logs").is_dir()


def run_world(args):
    out = print
    root = Path(args.dir)
    state = root / "world.json"
    with contextlib.suppress(OSError, ValueError, KeyError, TypeError):
        pid = json.loads(state.read_text())["pid"]
        if pid != os.getpid() and alive(pid):
            print("a world already runs in %s (process %d)" % (root, pid), file=sys.stderr)
            return 1
    if not looks_like_world(root):
        print("%s is not a world's folder (no world.json, no logs/) and not empty: not emptying it" % root,
              file=sys.stderr)
        return 1
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    world = World(root, headless=args.headless, echo=not args.headless and not args.ui_by_hand,
                  ui_by_hand=args.ui_by_hand, agent_args=args.agent_args, builds=args.builds)
    for sig in ENDING_SIGNALS:
        signal.signal(sig, on_signal)
    try:
        out("The stand-in world in %s; logs in %s" % (root, world.logs))
        world.start()
        out("store https://127.0.0.1:%d, signing-server simulator ws://127.0.0.1:%d (control 127.0.0.1:%d), agent %s "
            "(UI port %d, version %s)" % (world.store_port, world.sim_port, world.control_port, world.installed_agent,
                                          world.ui_port, world.current_version))
        if args.ui_by_hand:
            out("The agent starts no UI application: this terminal is the reference UI client's ('help' lists its"
                " commands, 'open 1 auto' opens a key's session, the password is %s or %s). Sign requests come from"
                " another terminal: tools/world/world.py sign --key 1" % tuple(k.password for k in world.keys[:2]))
            world.wait_ui_port()
            argv, env = world.ui_client_command()
            subprocess.call(argv, env=env)
            # The client also ends when the agent does: say why.
            world._check_agent_alive()
            return 0
        walk(world, count=args.count, out=out)
        out("The road of a sign request is walked: sessions authenticated, plain requests auto-signed and verified.")
        if args.headless:
            return 0
        out("")
        out("The world keeps running. Logs: %s (agent.log, agent-ui.log, signing-server.log, store-requests.log)" %
            world.logs)
        out(HELP)
        prompt_loop(world, out)
        return 0
    except Stop as s:
        out("%s: stopping the world" % s)
        return 0 if not args.headless else 1
    except (WorldError, subprocess.CalledProcessError, OSError) as e:
        out("FAILED: %s" % e)
        return 1
    finally:
        for sig in ENDING_SIGNALS:
            signal.signal(sig, signal.SIG_IGN)
        left = world.stop()
        if left:
            out("FAILED: still running after the stop: %s" % "; ".join(left))
        else:
            out("Stopped: no process of the world is left. Logs in %s" % world.logs)
        with contextlib.suppress(OSError):
            state.unlink()


def run_sign(args):
    path = Path(args.dir) / "world.json"
    try:
        state = json.loads(path.read_text())
    except (OSError, ValueError) as e:
        print("error: no world runs in %s (%s): start one with scripts/world.sh, or name its folder with --dir" % (
            args.dir, e), file=sys.stderr)
        return 1
    world = World(args.dir)
    world.control_port = state["control_port"]
    for key, saved in zip(world.keys, state["keys"]):
        key.cert_serial = saved["cert_serial"]
    try:
        sign_and_report(world, key_by_name(world.keys, args.key), args.count)
    except WorldError as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    return 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["sign"]:
        p = argparse.ArgumentParser(prog="world.py sign", description="plain sign requests to a running world")
        p.add_argument("--key", default="1", help="1, 2 or SERIAL/CONTAINER (default 1)")
        p.add_argument("--count", type=int, default=1)
        p.add_argument("--dir", default=str(DEFAULT_DIR), help="the world's folder (default %(default)s)")
        return run_sign(p.parse_args(argv[1:]))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--headless", action="store_true", help="no window; walk the road, stop, exit 0 or 1")
    p.add_argument("--dir", default=str(DEFAULT_DIR),
                   help="the world's folder, emptied first; a non-empty folder that is not a world's is refused "
                        "(default %(default)s)")
    p.add_argument("--count", type=int, default=2, help="plain requests per key in the walk (default 2)")
    p.add_argument("--builds", default=str(WORLD_BUILDS), help="the agent builds' folder (default %(default)s)")
    p.add_argument("--ui-by-hand", action="store_true",
                   help="the agent starts no UI application; this terminal runs the reference client")
    p.add_argument("agent_args", nargs="*", help="more options for the agent (after --)")
    return run_world(p.parse_args(argv))


if __name__ == "__main__":
    sys.exit(main())
