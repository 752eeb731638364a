#!/usr/bin/python3
"""The sign path's budgets, measured on the real agent in the stand-in world.

    bench/sign_bench.py [--rounds N] [--long-run COUNT] [--scale-keys K --scale-pending P]
                        [--only sign|long|scale|legs]

Each budget is printed as one BUDGET line (bench/table.py makes the table of them):

  sign    plain requests of one digest from the signing-server simulator to its SignAnswer, each
          confirmed with the key's password by a scripted UI client (bench/ui_confirmer, which costs
          next to nothing) the moment it shows, one at a time (latency) and with --in-flight of them
          outstanding on one key and spread over two (cost per digest), against the bare round trip
          (bench/crypto_round_trip: connect, GenerateSignature, reply, close) to the very crypto
          service the agent runs, one at a time and with one in flight per key (a key's calls are one
          at a time). Rounds alternate which side goes first; figures are medians over rounds.
  long    COUNT plain requests (default 10^6, 10^5 when the first 10^4 show that 10^6 would take
          more than 15 minutes): the agent's resident memory at the end against after the first 10^4.
  scale   K keys with P requests pending on each at once, against one key with P pending: time per
          request, and the agent's resident memory with requests held pending (not confirmed),
          fitted against their number.
  legs    (a profile, not a budget; only when asked for) --latency-count requests one at a time with
          bench/io_stamp.c preloaded into the agent, which stamps its socket calls: the legs of each
          request inside the agent (the server's request in to the UI, the answer in to the crypto
          service, the reply in to the server) against the simulator's whole send to answer.

The simulator keeps the requests in flight itself (its control command "load") and times each from
its send to its answer's arrival, so the figures hold nothing of this program's own pace. Every agent
runs in the world of this program, in build-world/bench/<name>; run it inside a network namespace of
its own (the agent's instance lock is machine-wide):

    unshare -rn sh -c 'ip link set lo up; /usr/bin/python3 bench/sign_bench.py --only sign'

Needs build-world (scripts/build_world.sh) and the round-trip program (built into build-bench on
the first run). Exits 1 when a budget is missed, 2 when a measurement could not be made.
"""
import argparse
import contextlib
import json
import os
import signal
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools" / "world"))
sys.path.insert(0, str(REPO / "bench"))
import world as w  # noqa: E402
from table import BENCH_BUILD, budget, build_preload, build_target, rss_kib, socket_inodes  # noqa: E402

ROUND_TRIP = BENCH_BUILD / "bench" / "crypto_round_trip"
UI_CONFIRMER = BENCH_BUILD / "bench" / "ui_confirmer"

BENCH_WORLDS = REPO / "build-world" / "bench"

DEFAULT_LONG = 10 ** 6
FALLBACK_LONG = 10 ** 5
LONG_FIRST = 10 ** 4
LONG_LIMIT = 15 * 60  # seconds the long run may take before it falls back to FALLBACK_LONG
OPEN_TIMEOUT = 300


def log(text):
    print("# " + text, file=sys.stderr, flush=True)


def listening_ports(pid):
    """The loopback TCP ports a process listens on (from /proc: its sockets' inodes)."""
    inodes = socket_inodes(pid)
    ports = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table, encoding="ascii") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.append(int(fields[1].rsplit(":", 1)[1], 16))
    return sorted(set(ports))


def cpu_seconds(pid):
    """User and system time a process has used so far (all its threads)."""
    with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def median(values):
    return statistics.median(values)


class Bench:
    """One stand-in world with the given keys, each key's session opened without automatic signing,
    so that every request is confirmed by the scripted UI client; the crypto service's port found.

    The scripted client is bench/ui_confirmer (the agent started with -no-ui), which costs next to
    nothing per request; with a policy, it is the agent's own UI application (the reference client),
    which the policy drives."""

    def __init__(self, name, keys, policy=None, on_ui_start=None):
        self.root = BENCH_WORLDS / name
        shutil.rmtree(self.root, ignore_errors=True)
        self.root.mkdir(parents=True)
        self.keys = keys
        self.on_ui_start = on_ui_start
        self.confirmer = None if policy else True
        self.world = w.World(self.root, headless=True, keys=keys, policy=policy or w.manual_policy(keys),
                             copy_agent_log=False, ui_by_hand=self.confirmer is not None)
        self.sessions = {}
        self.port = None

    def __enter__(self):
        for pid in w.orphans(BENCH_WORLDS):
            w.World._end(pid, grace=5)
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_):
        self.stop()

    def start(self):
        started = time.monotonic()
        self.world.start()
        if self.confirmer is not None:
            self.start_confirmer()
        if self.on_ui_start is not None:
            self.wait_ui_clients(1)
            self.on_ui_start()
        opened = self.world.wait_sessions_open(timeout=OPEN_TIMEOUT)
        self.sessions = {k.ref: opened[k.ref]["id"] for k in self.keys}
        (service,) = self.world.wait_pids(self.world.crypto_service_pids, what="the crypto service")
        ports = listening_ports(service)
        if len(ports) != 1:
            raise w.WorldError("the crypto service %d listens on %s, not on one port" % (service, ports))
        self.port = ports[0]
        # The round-trip program reads the password from this file, never from its command line.
        w.write_private(self.root / "bench-password", self.keys[0].password + "\n")
        log("%s: %d sessions open in %.1fs, crypto service on port %d" % (
            self.root.name, len(self.sessions), time.monotonic() - started, self.port))

    def start_confirmer(self):
        self.world.wait_ui_port()
        passwords = self.root / "ui-passwords"
        # Read from a private file, never from the command line.
        w.write_private(passwords, "".join("%s:%s\t%s\n" % (k.serial, k.container, k.password) for k in self.keys))
        log_file = open(self.world.log_path("ui-confirmer"), "ab")
        with log_file:
            # With the world's mark, so that the world's stop ends it.
            self.confirmer = subprocess.Popen([str(UI_CONFIRMER), "--port", str(self.world.ui_port),
                                               "--passwords", str(passwords)], stdin=subprocess.DEVNULL,
                                              stdout=log_file, stderr=subprocess.STDOUT, env=self.world.marked_env())

    def wait_ui_clients(self, count, timeout=OPEN_TIMEOUT):
        """Waits until the agent's UI client has connected count times in this world (each instance
        reads the policy file as it starts, and connects after)."""
        self.world.wait_log("agent-ui", "<- FullState", count=count, timeout=timeout)

    def stop(self):
        left = self.world.stop()
        if isinstance(self.confirmer, subprocess.Popen):
            try:
                self.confirmer.wait(10)
            except subprocess.TimeoutExpired:
                self.confirmer.kill()
                self.confirmer.wait()
        for secret in ("bench-password", "ui-passwords"):
            with contextlib.suppress(FileNotFoundError):
                (self.root / secret).unlink()
        self.world.discard_binaries()
        if left:
            log("still running after the stop: %s" % "; ".join(left))

    def processes(self):
        """{name: pid} of the processes on the sign path."""
        found = {"agent": self.agent_pid(), "simulator": self.world.peers["signing-server"].pid}
        ui_client = self.world.ui_pids
        if self.confirmer is not None:
            ui_client = lambda: [self.confirmer.pid] if self.confirmer.poll() is None else []  # noqa: E731
        for name, finder in (("UI client", ui_client), ("crypto service", self.world.crypto_service_pids)):
            pids = finder()
            if len(pids) == 1:
                found[name] = pids[0]
        return found

    def cpu_per_request(self, count, run):
        """Milliseconds of CPU each process on the path spends per request while run() makes count of
        them; also this program's own (it copies the agent's log)."""
        procs = self.processes()
        before = {name: cpu_seconds(pid) for name, pid in procs.items()}
        own = sum(os.times()[:2])
        run()
        spent = {name: (cpu_seconds(pid) - before[name]) * 1000 / count for name, pid in procs.items()}
        spent["bench (log copy)"] = (sum(os.times()[:2]) - own) * 1000 / count
        return spent

    def agent_pid(self):
        pids = self.world.agent_pids()
        if len(pids) != 1:
            raise w.WorldError("agent processes: %s" % pids)
        return pids[0]

    # ---- the two sides ----

    def floor(self, count, in_flight, gap_ms=0):
        """The bare round trip to the crypto service: {per_second, median_ms, ...}; gap_ms before each
        exchange."""
        key = self.keys[0]
        out = subprocess.run([str(ROUND_TRIP), "--port", str(self.port), "--ref", "%s:%s" % (key.serial, key.container),
                              "--password-file", str(self.root / "bench-password"), "--count", str(count),
                              "--in-flight", str(in_flight), "--gap-ms", str(gap_ms)], capture_output=True, text=True,
                             timeout=1800)
        result = json.loads(out.stdout)
        if out.returncode != 0 or result["errors"]:
            raise w.WorldError("crypto round trip: %d errors, the first: %s" % (result["errors"], result["error"]))
        return result

    def load(self, keys, count, in_flight, timings=True, timeout=3600, during=None, gap_ms=0):
        """count plain requests on each key's session, in_flight of them outstanding on each, every one
        confirmed by the UI client; returns the simulator's load reports (one per key) once all are
        answered and verified; gap_ms between an answer and the request that follows it. during, when
        given, is called with the reports about once a second while the load runs."""
        sessions = [self.sessions[k.ref] for k in keys]
        before = [self.world.counters(s) for s in sessions]
        for session in sessions:
            self.world.sim("load", session=session, count=count, in_flight=in_flight, timings=timings, gap_ms=gap_ms)
        deadline = time.monotonic() + timeout
        if during is not None:
            while True:
                reports = [self.world.sim("load_result", session=s) for s in sessions]
                during(reports)
                if all(r["done"] for r in reports):
                    break
                if time.monotonic() > deadline:
                    raise w.WorldError("load of %d on %d keys: %d answered after %ds" % (
                        count, len(keys), sum(r["answered"] for r in reports), timeout))
                self.world._check_agent_alive()
                time.sleep(1)
        # The simulator waits for the answers itself.
        for session, was in zip(sessions, before):
            self.wait_answers(session, was["answers"] + count, deadline)
        reports = [self.world.sim("load_result", session=s) for s in sessions]
        for key, session, was in zip(keys, sessions, before):
            after = self.world.counters(session)
            if after["verified"] - was["verified"] != count:
                raise w.WorldError("load of %d on %s: %d verified; counters %s; simulator log %s" % (
                    count, key.ref, after["verified"] - was["verified"], after, self.world.log_path("signing-server")))
        return reports

    def wait_answers(self, session, at_least, deadline):
        while True:
            left = deadline - time.monotonic()
            try:
                return self.world.sim("wait", session=session, counter="answers", at_least=at_least,
                                      timeout=max(0, min(60, left)))
            except w.WorldError:
                self.world._check_agent_alive()
                if left <= 0:
                    raise


def agent_latency_ms(reports):
    return median([ms for r in reports for ms in r["latencies_ms"] if ms is not None])


def agent_ms_per_digest(reports):
    """Wall time per request of loads that ran side by side."""
    seconds = max(r["last_answer"] for r in reports) - min(r["first_sent"] for r in reports)
    return seconds * 1000 / sum(r["count"] for r in reports)


# ---- the budgets ----

def sign_budgets(args):
    build_target("crypto_round_trip")
    build_target("ui_confirmer")
    keys = w.default_keys()
    spread = args.in_flight // len(keys)
    measures = (
        # (budget, against, unit, agent side, floor side)
        ("sign path, one request at a time (latency)", "bare crypto-service round trip, one at a time", "ms",
         # A pause after each answer: the agent has delivered the result before the next request
         # comes, so that each request is measured alone. The bare round trips pause as long
         # before each exchange: a request that finds the machine gone quiet costs more than one
         # that follows another at once, on either side.
         lambda b: agent_latency_ms(b.load(keys[:1], args.latency_count, 1, gap_ms=args.gap_ms)),
         lambda b: b.floor(args.latency_count, 1, gap_ms=args.gap_ms)["median_ms"]),
        # A key makes one crypto call at a time (its actor signs in its own task, one request after
        # the other, as a hardware token can only do), so the service never sees more calls at once
        # from the agent than it has keys: the floor of K keys is the bare round trip, K in flight.
        ("sign path, %d in flight on one key (time per digest)" % args.in_flight,
         "bare crypto-service round trip, one at a time (a key's calls are one at a time)", "ms",
         lambda b: agent_ms_per_digest(b.load(keys[:1], args.throughput_count, args.in_flight)),
         lambda b: 1000 / b.floor(args.throughput_count, 1)["per_second"]),
        ("sign path, %d in flight on each of %d keys (time per digest)" % (spread, len(keys)),
         "bare crypto-service round trip, %d in flight" % len(keys), "ms",
         lambda b: agent_ms_per_digest(b.load(keys, args.throughput_count // len(keys), spread)),
         lambda b: 1000 / b.floor(args.throughput_count, len(keys))["per_second"]),
    )
    rows = []
    with Bench("sign", keys) as bench:
        # Both sides warmed (the service's compiler, the agent's first connections) before anything counts.
        bench.floor(args.warmup, 1)
        bench.floor(args.warmup, len(keys))
        bench.load(keys, args.warmup // len(keys), spread)
        for r in range(args.rounds):
            row = []
            for name, _, unit, agent, floor in measures:
                # Which side goes first alternates from round to round.
                if r % 2 == 0:
                    f, a = floor(bench), agent(bench)
                else:
                    a, f = agent(bench), floor(bench)
                row.append((a, f))
                log("round %d, %s: agent %.3f %s, floor %.3f %s (%.2f)" % (r + 1, name, a, unit, f, unit, a / f))
            rows.append(row)
        log("agent resident memory after the sign rounds: %d KiB" % rss_kib(bench.agent_pid()))
        # Where the time goes: CPU per request of each process, through the agent and bare.
        n = args.throughput_count
        for what, run in (("through the agent, %d in flight on one key" % args.in_flight,
                           lambda: bench.load(keys[:1], n, args.in_flight)),
                          ("bare round trip, %d in flight" % args.in_flight, lambda: bench.floor(n, args.in_flight))):
            spent = bench.cpu_per_request(n, run)
            log("CPU per request %s: %s" % (what, ", ".join("%s %.2f ms" % item for item in spent.items())))
    met = True
    for i, (name, against, unit, _, _) in enumerate(measures):
        ratio = median([row[i][0] / row[i][1] for row in rows])
        met &= budget(name, against, median([row[i][0] for row in rows]), median([row[i][1] for row in rows]),
                      unit, ratio, "<= 1.10", ratio <= 1.10, len(rows))
    return met


def long_budget(args):
    build_target("ui_confirmer")
    keys = w.default_keys()
    spread = max(1, args.in_flight // len(keys))
    count = args.long_run
    with Bench("long", keys) as bench:
        pid = bench.agent_pid()
        first = min(LONG_FIRST, count)
        started = time.monotonic()
        bench.load(keys, first // len(keys), spread, timings=False)
        took = time.monotonic() - started
        early = rss_kib(pid)
        projected = took * count / first
        if count == DEFAULT_LONG and projected > LONG_LIMIT:
            log("the first %d took %.0fs: %d would take %.0f min; running %d" % (
                first, took, count, projected / 60, FALLBACK_LONG))
            count = FALLBACK_LONG
        log("after the first %d requests (%.0fs): agent resident memory %d KiB" % (first, took, early))
        peak = [early]
        last_note = [time.monotonic()]

        def watch(reports):
            peak[0] = max(peak[0], rss_kib(pid))
            if time.monotonic() - last_note[0] >= 60:
                last_note[0] = time.monotonic()
                log("  %d of %d answered, resident memory %d KiB" % (
                    first + sum(r["answered"] for r in reports), count, rss_kib(pid)))

        if count > first:
            bench.load(keys, (count - first) // len(keys), spread, timings=False, timeout=6 * 3600, during=watch)
        total = time.monotonic() - started
        end = rss_kib(pid)
        sizes = ", ".join("%s %.1f MiB" % (p.name, p.stat().st_size / 2 ** 20)
                          for p in sorted(bench.world.logs.glob("*.log")))
    ratio = end / early
    log("%d requests in %.0fs (%.0f/s) on %d keys; agent resident memory after %d: %d KiB, at the end: %d KiB, "
        "highest seen %d KiB; logs: %s" % (count, total, count / total, len(keys), first, early, end, peak[0], sizes))
    return budget("long run: %d plain requests (agent resident memory at the end)" % count,
                  "agent resident memory after the first %d" % first, end / 1024, early / 1024, "MiB", ratio,
                  "within ±5 %", 0.95 <= ratio <= 1.05, 1)


def scale_keys(count):
    """count software key containers (the world's own first, then more), each with its password."""
    keys = w.default_keys()
    password = keys[0].password
    for i in range(len(keys), count):
        keys.append(w.Key("S%03d" % i, "scale-%d" % i, "%s-%d" % (password, i),
                          "CN=Scale Key %d, O=Scale, C=RU, UID=key%d@scale.example" % (i, i)))
    return keys[:count]


def linear_fit(points):
    """(slope, intercept, R²) of the least-squares line through (x, y) points."""
    xs, ys = [x for x, _ in points], [y for _, y in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    slope = sxy / sxx
    intercept = my - slope * mx
    total = sum((y - my) ** 2 for y in ys)
    residual = sum((y - intercept - slope * x) ** 2 for x, y in points)
    return slope, intercept, 1 - residual / total if total else 1.0


def scale_budgets(args):
    keys = scale_keys(args.scale_keys)
    k, pending = len(keys), args.scale_pending
    confirm = w.manual_policy(keys)
    hold = dict(confirm, answer="ask")
    # The first UI client confirms the sessions' authentications (one per key) and leaves; the agent
    # starts it again, and the next one reads the policy file as it is then: it holds every request
    # pending (the memory), until the one after it confirms them all.
    first = dict(confirm, exit_after={"answers": k})
    bench = Bench("scale", keys, policy=first, on_ui_start=lambda: bench.world.write_policy(hold))
    with bench:
        pid = bench.agent_pid()
        bench.wait_ui_clients(2)
        time.sleep(1)
        points = [(0, rss_kib(pid))]
        steps = 4
        shown = 0
        for step in range(1, steps + 1):
            per_key = pending * step // steps - pending * (step - 1) // steps
            for key in keys:
                bench.world.sim("sign", session=bench.sessions[key.ref], count=per_key)
            shown += per_key * k
            bench.world.wait_log("agent-ui", "<- SignRequest", count=shown + k, timeout=600)
            time.sleep(1)
            points.append((shown, rss_kib(pid)))
            log("%d requests pending in the agent: resident memory %d KiB" % (shown, points[-1][1]))
        # Fitted from the first step on: the first requests take heap that the sessions' opening freed
        # (their growth is below the rest's), which says nothing of how memory grows with requests.
        slope, _, r2 = linear_fit(points[1:])
        log("resident memory growth per request by step: %s KiB" % ", ".join(
            "%.2f" % ((b[1] - a[1]) / (b[0] - a[0])) for a, b in zip(points, points[1:])))
        # Confirmed at last by a UI client that signs.
        bench.world.write_policy(confirm)
        for ui in bench.world.ui_pids():
            bench.world.kill(ui, signal.SIGTERM)
        deadline = time.monotonic() + 1800
        for key in keys:
            bench.wait_answers(bench.sessions[key.ref], 1 + pending, deadline)
        log("the %d held requests confirmed and answered" % shown)
        # The UI client still hears of their results for a while: a load on one key, not counted,
        # lets the agent and the client settle before the rounds.
        bench.load(keys[:1], pending, pending)
        rows = []
        for r in range(args.scale_rounds):
            one = many = None
            for side in (("one", "many") if r % 2 == 0 else ("many", "one")):
                if side == "one":
                    one = bench.load(keys[:1], pending, pending)
                else:
                    many = bench.load(keys, pending, pending, timeout=3600)
            rows.append((agent_ms_per_digest(many), agent_ms_per_digest(one)))
            log("round %d: %d keys x %d pending %.3f ms per request (median latency %.0f ms), one key x %d pending "
                "%.3f ms per request (median latency %.0f ms)" % (
                    r + 1, k, pending, rows[-1][0], agent_latency_ms(many), pending, rows[-1][1],
                    agent_latency_ms(one)))
    ratio = median([a / b for a, b in rows])
    met = budget("scale: %d keys with %d pending requests each (time per request)" % (k, pending),
                 "one key with %d pending" % pending, median([a for a, _ in rows]), median([b for _, b in rows]), "ms",
                 ratio, "<= 1.20", ratio <= 1.20, len(rows))
    met &= budget("scale: agent resident memory with %d requests pending on %d keys" % (shown, k),
                  "the same with none pending; linear fit over steps 1..%d (ratio: R²), %.2f KiB per request" % (
                      steps, slope), points[-1][1] / 1024, points[0][1] / 1024, "MiB", r2, "R² >= 0.95", r2 >= 0.95, 1)
    return met


# ---- the legs of the path inside the agent (a profile, not a budget) ----

def leg_times(stamps):
    """{leg: [ms]} from the agent's socket-call stamps [(ns, call, fd, bytes)], one entry per request
    that went the whole way: the server's SignRequest in (a receive on the server's connection) to
    the request out to the UI, the UI's answer, the answer in to the connect to the crypto service,
    the crypto call (connect to its reply), the reply in to the SignAnswer out."""
    SEND, RECEIVE, CONNECT = 1, 2, 4
    connects = {fd for _, call, fd, _ in stamps if call == CONNECT}
    # The server's connection carries the SignAnswers, the largest sends; the UI's is the other one
    # that receives.
    largest = {}
    for _, call, fd, size in stamps:
        if call == SEND and fd not in connects:
            largest[fd] = max(largest.get(fd, 0), size)
    server = max(largest, key=largest.get)
    ui = max((fd for fd in largest if fd != server), key=lambda fd: sum(
        1 for _, call, f, _ in stamps if call == RECEIVE and f == fd))
    legs = {name: [] for name in ("SignRequest in -> out to the UI", "the UI's answer",
                                  "answer in -> connect to the crypto service", "crypto call",
                                  "reply in -> SignAnswer out")}

    def before(i, limit, call, fd):
        for j in range(i - 1, -1, -1):
            ns, c, f, _ = stamps[j]
            if ns <= limit and c == call and f == fd:
                return ns
        return None

    for i, (connected, call, fd, _) in enumerate(stamps):
        if call != CONNECT:
            continue
        answered = before(i, connected, RECEIVE, ui)
        shown = answered and before(i, answered, SEND, ui)
        requested = shown and before(i, shown, RECEIVE, server)
        replied = next((ns for ns, c, f, _ in stamps[i:] if c == RECEIVE and f == fd), None)
        signed = replied and next((ns for ns, c, f, _ in stamps[i:] if c == SEND and f == server and ns >= replied), None)
        if not (requested and signed):
            continue
        for name, a, b in zip(legs, (requested, shown, answered, connected, replied),
                              (shown, answered, connected, replied, signed)):
            legs[name].append((b - a) / 1e6)
    return legs


def legs_profile(args):
    build_target("ui_confirmer")
    BENCH_WORLDS.mkdir(parents=True, exist_ok=True)
    library = build_preload("io_stamp", BENCH_WORLDS)
    out = BENCH_WORLDS / "legs-stamps"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    keys = w.default_keys()
    # Every process of the world gets the library; only the agent records (its children do not).
    added = dict(LD_PRELOAD=str(library), TARVELO_IO_STAMP_EXE="/.tarvelo-agent/agent", TARVELO_IO_STAMP_DIR=str(out))
    os.environ.update(added)
    try:
        with Bench("legs", keys) as bench:
            bench.load(keys[:1], args.warmup, 1, gap_ms=args.gap_ms)
            since = time.monotonic_ns()
            latency = agent_latency_ms(bench.load(keys[:1], args.latency_count, 1, gap_ms=args.gap_ms))
            floor = bench.floor(args.latency_count, 1, gap_ms=args.gap_ms)["median_ms"]
    finally:
        for name in added:
            os.environ.pop(name, None)
    files = list(out.glob("io.*"))
    if len(files) != 1:
        raise w.WorldError("the agent's socket stamps: %d files in %s" % (len(files), out))
    with open(files[0], encoding="ascii") as f:
        stamps = [tuple(int(x) for x in line.split()) for line in f]
    legs = leg_times([s for s in stamps if s[0] >= since])
    log("one request at a time, %d requests: simulator send to answer %.3f ms, bare round trip %.3f ms" % (
        args.latency_count, latency, floor))
    for name, values in legs.items():
        log("  %-45s median %.3f ms (%d requests)" % (name, median(values), len(values)))
    inside = sum(median(legs[name]) for name in legs if name not in ("the UI's answer", "crypto call"))
    log("  the agent's own work on the path: %.3f ms; outside the agent (the simulator and its hops): %.3f ms" % (
        inside, latency - sum(median(v) for v in legs.values())))
    return True


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--only", choices=("sign", "long", "scale", "legs"), action="append",
                   help="run only this budget (repeatable; default: all but legs, a profile of the path)")
    p.add_argument("--in-flight", type=int, default=50)
    p.add_argument("--latency-count", type=int, default=200, help="requests one at a time per round")
    p.add_argument("--throughput-count", type=int, default=1000, help="requests with --in-flight per round")
    p.add_argument("--warmup", type=int, default=200)
    p.add_argument("--gap-ms", type=float, default=20,
                   help="pause between requests one at a time, on both sides (default 20)")
    p.add_argument("--long-run", type=int, default=DEFAULT_LONG, metavar="COUNT")
    p.add_argument("--scale-keys", type=int, default=100, metavar="K")
    p.add_argument("--scale-pending", type=int, default=100, metavar="P")
    p.add_argument("--scale-rounds", type=int, default=3)
    args = p.parse_args(argv)
    chosen = args.only or ["sign", "long", "scale"]
    met = True
    try:
        if "sign" in chosen:
            met &= sign_budgets(args)
        if "long" in chosen:
            met &= long_budget(args)
        if "scale" in chosen:
            met &= scale_budgets(args)
        if "legs" in chosen:
            met &= legs_profile(args)
    except (w.WorldError, subprocess.CalledProcessError, OSError, ValueError) as e:
        print("sign_bench: %s" % e, file=sys.stderr)
        return 2
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
