#!/usr/bin/python3
"""The start and idle budgets of the real agent in the stand-in world (tools/world/world.py).

    bench/world_bench.py [--rounds N] [--idle-seconds S] [--keys 1|2]

start: from just before the exec of the agent (packages present: the world's agent has run once and
unpacked them; developer mode; -no-embedded-ui -no-ui -no-update) until its UI
port listens, against a minimal Boost.Asio program (bench/min_listen) from its exec until its port
listens; alternating, N rounds after an untimed warm-up, each a cold process start. The moment of
listening is stamped inside each program by bench/listen_stamp.c (preloaded into both), so that no
polling adds its interval or takes a core. The agent is stopped with SIGTERM between rounds, as the
world stops it, and every process it started has ended before the next exec.

idle: with the world's keys (one by default) and one open session per key, nothing happening for S
seconds (default 60): the wake-ups per second of the agent's own threads (voluntary and involuntary
context switches summed over /proc/PID/task/*, the crypto service's and the UI application's
processes not included), and the agent's resident memory at the end (VmRSS; the console form:
-no-embedded-ui). The peers (the simulator and the UI application) send WebSocket pings, which the
agent answers: a wake-up within a sampling step of a message's arrival is counted as answering it,
and reported apart with the messages' rate; the budget is the rest.

Prints one BUDGET line per budget on standard output (bench/table.py makes the table), the rounds
and the threads that woke on standard error. Run it where the agent's machine-wide instance lock is
free, say in a network namespace of its own:
    unshare -rn sh -c 'ip link set lo up; /usr/bin/python3 bench/world_bench.py'
Exits 1 when a budget is missed, 2 when the world could not be measured.
"""
import argparse
import contextlib
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools" / "world"))
sys.path.insert(0, str(REPO / "bench"))
from world import World, WorldError, default_keys, free_port  # noqa: E402
from table import budget, build_preload, build_target, rss_kib, socket_inodes  # noqa: E402

START_TARGET = 1.5
RSS_TARGET_MB = 25.0


def err(*args):
    print(*args, file=sys.stderr, flush=True)


class Launch:
    """One timed start: exec of argv until its listen() on port returned (stamped in the process)."""

    def __init__(self, argv, env, port, stamp_library, stamp_file, log, cwd=None):
        self.port = port
        self.stamp_file = Path(stamp_file)
        with contextlib.suppress(FileNotFoundError):
            self.stamp_file.unlink()
        env = dict(env, LD_PRELOAD=str(stamp_library), TARVELO_LISTEN_STAMP_PORT=str(port),
                   TARVELO_LISTEN_STAMP_FILE=str(self.stamp_file))
        with open(log, "ab") as out:
            self.started = time.monotonic_ns()
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=out,
                                         env=env, cwd=cwd, start_new_session=True)

    def seconds_to_listen(self, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            with contextlib.suppress(OSError, ValueError):
                text = self.stamp_file.read_text()
                if text.endswith("\n"):
                    listened = int(text)
                    break
            if self.proc.poll() is not None:
                raise WorldError("%s ended with status %s before listening" % (self.proc.args[0], self.proc.returncode))
            if time.monotonic() >= deadline:
                raise WorldError("%s did not listen on %d within %ds" % (self.proc.args[0], self.port, timeout))
            time.sleep(0.005)
        # The stamp says listen() returned: the port must take a connection now.
        with socket.create_connection(("127.0.0.1", self.port), timeout=5):
            pass
        return (listened - self.started) / 1e9

    def stop(self, timeout=30):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise WorldError("%s still ran %ds after SIGTERM" % (self.proc.args[0], timeout)) from None


def wait_world_quiet(world, timeout=30):
    """Until no process the agent started (its crypto service, its UI application) is left."""
    deadline = time.monotonic() + timeout
    while True:
        left = world.world_processes()
        if not left:
            return
        if time.monotonic() >= deadline:
            raise WorldError("still running after the agent's stop: %s" % left)
        time.sleep(0.02)


def stop_agent(world):
    agent = world.peers.pop("agent", None)
    if agent is not None:
        agent.proc.send_signal(signal.SIGTERM)
        try:
            agent.proc.wait(30)
        except subprocess.TimeoutExpired:
            raise WorldError("the agent still runs 30 s after SIGTERM") from None
        if agent.reader:
            agent.reader.join(5)
    wait_world_quiet(world)


# ---- idle ----

def thread_counts(pid):
    """{tid: (name, context switches)} of the process's threads."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        with contextlib.suppress(OSError):
            name = open(base + "comm").read().strip()
            switches = 0
            for line in open(base + "status"):
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    switches += int(line.split()[1])
            out[int(tid)] = (name, switches)
    return out


def rss_parts(pid, top=8):
    """(anonymous MB, file-backed MB, [(MB, mapping)] of the largest mappings by resident size)."""
    by_path, anon, current = {}, 0, None
    for line in open("/proc/%d/smaps" % pid):
        fields = line.split()
        if not line[0].isupper() or ":" not in fields[0]:
            current = fields[5] if len(fields) > 5 else "[anonymous]"
        elif fields[0] == "Rss:":
            by_path[current] = by_path.get(current, 0) + int(fields[1])
        elif fields[0] == "Anonymous:":
            anon += int(fields[1])
    total = sum(by_path.values())
    largest = sorted(((kb / 1024.0, path) for path, kb in by_path.items()), reverse=True)[:top]
    return anon / 1024.0, (total - anon) / 1024.0, largest


def messages_in(pid):
    """The data segments the process's TCP connections have received so far (ss: data_segs_in),
    by "local->peer" addresses: a peer's WebSocket ping is one."""
    mine = socket_inodes(pid)
    out = subprocess.run(["ss", "-tinHe"], capture_output=True, text=True, check=True).stdout
    counts, current = {}, None
    for line in out.splitlines():
        if not line.startswith((" ", "\t")):
            fields = line.split()
            ino = next((f[4:] for f in fields if f.startswith("ino:")), None)
            current = "%s->%s" % (fields[3], fields[4]) if ino in mine and len(fields) > 4 else None
        elif current is not None:
            for f in line.split():
                if f.startswith("data_segs_in:"):
                    counts[current] = counts.get(current, 0) + int(f.split(":")[1])
    return counts


def measure_idle(world, seconds, settle=3.0, step=0.25):
    """Samples the agent's threads and the messages its connections received every step seconds
    over the quiet period. A wake-up in a step in which a message came, or in the step after it
    (its answer may spill over), is the agent answering a peer; any other is its own.
    Returns a dict of the figures."""
    agent = world.peers["agent"].pid
    # The session's opening has just been answered: let what follows it (the UI's last lines,
    # the crypto service's) pass before the quiet period starts.
    time.sleep(settle)
    first = last = thread_counts(agent)
    last_in = first_in = messages_in(agent)
    started = time.monotonic()
    own = answering = 0
    spill = False
    own_by_thread = {}
    while time.monotonic() - started < seconds:
        time.sleep(min(step, max(0.0, seconds - (time.monotonic() - started))))
        now = thread_counts(agent)
        now_in = messages_in(agent)
        woke = {tid: switches - last.get(tid, (name, 0))[1] for tid, (name, switches) in now.items()}
        came = sum(now_in.values()) - sum(last_in.values())
        total = sum(woke.values())
        if came or spill:
            answering += total
        else:
            own += total
            for tid, delta in woke.items():
                if delta:
                    own_by_thread[tid] = own_by_thread.get(tid, 0) + delta
        spill = came > 0
        last, last_in = now, now_in
    elapsed = time.monotonic() - started
    by_thread = []
    for tid, (name, switches) in sorted(last.items()):
        delta = switches - first.get(tid, (name, 0))[1]
        if delta:
            by_thread.append((tid, name, delta, own_by_thread.get(tid, 0)))
    gone = sorted(set(first) - set(last))
    names = {":%d->" % world.ui_port: "the UI application", "->127.0.0.1:%d" % world.sim_port: "the simulator"}
    peers = {}
    for conn in last_in:
        name = next((n for key, n in names.items() if key in conn), conn)
        peers[name] = peers.get(name, 0) + last_in[conn] - first_in.get(conn, 0)
    return {"elapsed": elapsed, "own": own / elapsed, "answering": answering / elapsed,
            "messages": sum(peers.values()) / elapsed, "by_peer": peers, "by_thread": by_thread, "gone": gone,
            "rss": rss_kib(agent) / 1024.0}


# ---- the program ----

def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=7, help="start rounds (default %(default)s)")
    p.add_argument("--idle-seconds", type=float, default=60.0, help="the quiet period (default %(default)s)")
    p.add_argument("--keys", type=int, choices=(1, 2), default=1, help="keys in the world (default %(default)s)")
    p.add_argument("--dir", help="the world's folder (default: a new temporary one)")
    args = p.parse_args(argv)
    if args.rounds < 1 or args.idle_seconds <= 0:
        p.error("--rounds and --idle-seconds must be positive")

    min_listen = build_target("min_listen")
    world = World(args.dir, headless=True, keys=default_keys()[:args.keys])
    results = {}
    try:
        world.root.mkdir(parents=True, exist_ok=True)
        stamp = build_preload("listen_stamp", world.root)
        err("world in %s" % world.root)
        # The first run downloads and unpacks the packages and opens a session per key.
        world.start()
        world.wait_sessions_open()
        agent_pid = world.peers["agent"].pid
        err("agent %d: %d session(s) open; quiet for %gs" % (agent_pid, args.keys, args.idle_seconds))
        idle = measure_idle(world, args.idle_seconds)
        still_open = world.wait_sessions_open(timeout=5)
        err("idle over %.1fs: %.3f wake-ups/s of the agent's own, %.3f/s answering peers' messages (%.3f "
            "messages/s came: %s); VmRSS %.1f MB; sessions still open: %s" % (
                idle["elapsed"], idle["own"], idle["answering"], idle["messages"],
                ", ".join("%d from %s" % (n, peer) for peer, n in sorted(idle["by_peer"].items())), idle["rss"],
                sorted(still_open)))
        for tid, name, delta, own in idle["by_thread"]:
            err("  woke: thread %d %-16s %d times, %d of them not answering a peer" % (tid, name, delta, own))
        if idle["gone"]:
            err("  threads that ended meanwhile: %s" % idle["gone"])
        anon, mapped, largest = rss_parts(agent_pid)
        err("  resident: %.1f MB anonymous, %.1f MB of mapped files; largest:" % (anon, mapped))
        for mb, path in largest:
            err("    %6.1f MB %s" % (mb, path))
        results["idle"] = idle

        # Timed starts: no UI application, no window; the packages are in place.
        stop_agent(world)
        world.ui_by_hand = True
        agent_argv = world.agent_argv() + ["-no-update"]
        agent_env = world.agent_env()
        agent_log = world.log_path("agent")
        err("agent: %s" % " ".join(agent_argv))

        def start_agent():
            launch = Launch(agent_argv, agent_env, world.ui_port, stamp, world.root / "stamp", agent_log,
                            cwd=str(world.install))
            try:
                return launch.seconds_to_listen()
            finally:
                launch.stop()
                wait_world_quiet(world)

        def start_floor():
            port = free_port()
            launch = Launch([str(min_listen), str(port)], dict(os.environ), port, stamp, world.root / "stamp",
                            world.log_path("min_listen"))
            try:
                return launch.seconds_to_listen()
            finally:
                launch.stop()

        start_agent(), start_floor()  # warm-up, not counted
        agents, floors, ratios = [], [], []
        for r in range(args.rounds):
            if r % 2 == 0:
                a = start_agent()
                f = start_floor()
            else:
                f = start_floor()
                a = start_agent()
            agents.append(a)
            floors.append(f)
            ratios.append(a / f)
            err("start round %d: agent %.2f ms, min_listen %.2f ms, ratio %.1f" % (r + 1, a * 1e3, f * 1e3, a / f))
        results["start"] = (statistics.median(agents), statistics.median(floors), statistics.median(ratios))
    except (WorldError, subprocess.CalledProcessError, OSError) as e:
        err("FAILED: %s" % e)
        return 2
    finally:
        left = world.stop()
        if left:
            err("still running after the stop: %s" % "; ".join(left))

    agent_s, floor_s, ratio = results["start"]
    budget("start: exec to UI port listening", "min_listen (Boost.Asio) exec to listening", round(agent_s * 1e3, 3),
           round(floor_s * 1e3, 3), "ms", round(ratio, 3), "<= %g" % START_TARGET, ratio <= START_TARGET, args.rounds)
    idle = results["idle"]
    rate, rss = idle["own"], idle["rss"]
    what = "idle %gs, %d key%s with an open session" % (args.idle_seconds, args.keys, "s" if args.keys > 1 else "")
    # The peers' keep-alive pings must be answered: those wake-ups are counted apart (stderr).
    budget(what + ": wake-ups of the agent's threads, peers' pings apart", None, round(rate, 3), None, "/s", None,
           "<= 0", rate <= 0, 1)
    budget(what + ": resident memory (console form)", None, round(rss, 2), None, "MB", None, "<= %g" % RSS_TARGET_MB,
           rss <= RSS_TARGET_MB, 1)
    return 0 if ratio <= START_TARGET and rate <= 0 and rss <= RSS_TARGET_MB else 1


if __name__ == "__main__":
    sys.exit(main())
