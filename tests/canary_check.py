#!/usr/bin/python3
"""The sweep for secret canaries (tests/canaries.txt) at the end of a test run.

    canary_check.py mark --stamp FILE
    canary_check.py check --stamp FILE --build DIR --worlds DIR [--log FILE]

`mark` runs first (a CTest fixture's setup): it notes the run's start in FILE (its time, and an id
that it prints, so that the check knows CTest's log for this run's). `check` runs after
every other test (the fixture's cleanup) and fails when a canary turns up in:

- CTest's log of this run (Testing/Temporary/LastTest.log.tmp while the run goes on, under DIR or
  its tests/ folder): every test process's whole output, so the standard error of every agent, crypto
  service and stand-in the tests ran, and the C++ tests' own logs that they print;
- every end-to-end world made since the run started (the folders under --worlds changed since
  FILE): the agent's standard error, which mirrors its in-memory log (logs/agent.log), every file
  the agent wrote (home/), and the stand-ins' logs of what they received (logs/: the simulator's
  messages, the UI application's, the store's requests, the peers' error output).

A stand-in legitimately receives secrets in some fields (the simulator the account password, the UI
application the access token); each logs such a field masked, so any hit is a leak. The only files
of a world that hold canaries by design are the ones the world itself wrote to hand them to a
stand-in (WORLD_CARRIERS, at the world's top): they are skipped.

Each hit is reported as file:line and the canary's name, with the line shown with the value replaced
by <NAME>; the value itself is never printed. Standard library only.
"""
import argparse
import base64
import os
import secrets
import sys
from pathlib import Path

CANARIES = Path(__file__).resolve().parent / "canaries.txt"
SECRET_NAMES = ("KEY_PASSWORD", "ACCOUNT_PASSWORD", "ACCESS_TOKEN", "PROXY_PASSWORD")
# Files at a world's top that the world writes for a stand-in: the UI application's policy (key
# passwords), the simulator's account password and access token.
WORLD_CARRIERS = {"ui-policy.json", "ui-client-policy.json", "simulator-password", "simulator-token"}
CHUNK = 8 << 20
SHOWN = 160  # characters of a line shown around a hit


def load(path=CANARIES):
    """{NAME: value} of the canaries file."""
    values = {}
    for line in path.read_text().splitlines():
        if line and not line.startswith("#") and "=" in line:
            name, value = line.split("=", 1)
            values[name.strip()] = value.strip()
    return values


def patterns(values):
    """[(name, bytes)] to look for: each secret, and the proxy's credentials as they travel in a
    Proxy-Authorization header (Base64 of user:password)."""
    found = [(name, values[name].encode()) for name in SECRET_NAMES]
    basic = base64.b64encode(("%s:%s" % (values["PROXY_USER"], values["PROXY_PASSWORD"])).encode())
    found.append(("PROXY_PASSWORD as Basic credentials", basic))
    return found


def hits_in(path, pats):
    """[(line number, name, shown line)] of every canary in the file, read in chunks."""
    out = []
    keep = max(len(p) for _, p in pats) - 1  # bytes carried over, for a hit across two chunks
    try:
        f = open(path, "rb")
    except OSError as e:
        return [(0, "unreadable", str(e))]
    with f:
        carry, lines_before = b"", 0
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                break
            data = carry + chunk
            for name, pat in pats:
                at = data.find(pat)
                while at != -1:
                    # One wholly inside the carried-over bytes was found with the chunk before.
                    if at + len(pat) > len(carry):
                        out.append((lines_before + data.count(b"\n", 0, at) + 1, name, shown(data, at, name, pats)))
                    at = data.find(pat, at + 1)
            cut = max(0, len(data) - keep)
            lines_before += data.count(b"\n", 0, cut)
            carry = data[cut:]
    return sorted(set(out))


def shown(data, at, name, pats):
    """The line around a hit, every canary in it replaced by its name, cut to SHOWN characters."""
    start = data.rfind(b"\n", 0, at) + 1
    end = data.find(b"\n", at)
    line = data[start:end if end != -1 else len(data)]
    for other, pat in pats:
        line = line.replace(pat, ("<%s>" % other).encode())
    text = line.decode("utf-8", "replace")
    hit = max(0, text.find("<%s>" % name))
    lo = max(0, hit - SHOWN // 2)
    return ("..." if lo else "") + text[lo:lo + SHOWN] + ("..." if len(text) > lo + SHOWN else "")


def ctest_log(build, run_id, given=None):
    """CTest's log of the running run: the given file, else the one under the build folder (or its
    tests/ folder) that holds canary_mark's line. While a run goes on, CTest writes its log to
    LastTest.log.tmp (LastTest_<time>.log.tmp in a dashboard run) and puts it in place at the end."""
    if given:
        return Path(given)
    found = []
    for folder in (Path(build), Path(build) / "tests"):
        for p in (folder / "Testing" / "Temporary").glob("LastTest*.log*"):
            name = p.name.replace(".tmp", "")
            if p.is_file() and (name == "LastTest.log" or (name.startswith("LastTest_") and name.endswith(".log"))):
                found.append(p)
    marked = [p for p in found if run_id and ("canary run %s" % run_id).encode() in p.read_bytes()]
    # The running log first, then the newest.
    for candidates in (marked, found):
        if candidates:
            return max(candidates, key=lambda p: (p.name.endswith(".tmp"), p.stat().st_mtime))
    return None


def check_ctest_log(path, run_id):
    """Problems that make the log unfit to sweep: missing, another run's, cut short."""
    if path is None or not path.exists():
        return ["no CTest log (Testing/Temporary/LastTest.log) to sweep"]
    text = path.read_text(errors="replace")
    problems = []
    # CTest writes each test's record, output included, when the test ends, and flushes it: the
    # line that canary_mark printed at this run's start shows the log is this run's, and so every
    # test that ended before this check began (all the others) is in it.
    if not run_id or ("canary run %s" % run_id) not in text:
        problems.append("%s does not hold canary_mark's line of this run: another run's log, or canary_mark did not"
                        " run" % path)
    if "exceeds the threshold of" in text:
        problems.append("%s holds outputs CTest cut short: CTestCustom.cmake in the build folder must raise "
                        "CTEST_CUSTOM_MAXIMUM_PASSED_TEST_OUTPUT_SIZE (configure the build again)" % path)
    return problems


def worlds_since(root, stamp):
    """The world folders under root changed since the stamp (all of them without a stamp)."""
    root = Path(root)
    if not root.is_dir():
        return []
    since = 0.0
    if stamp and Path(stamp).exists():
        since = Path(stamp).stat().st_mtime
    return sorted(p for p in root.iterdir() if p.is_dir() and not p.is_symlink() and p.stat().st_mtime >= since)


def world_files(world):
    """Every regular file of a world (symbolic links not followed), but its carriers."""
    for dirpath, dirnames, filenames in os.walk(world):
        dirnames[:] = [d for d in dirnames if not os.path.islink(os.path.join(dirpath, d))]
        for name in filenames:
            path = Path(dirpath) / name
            if path.is_symlink() or not path.is_file():
                continue
            if path.parent == world and name in WORLD_CARRIERS:
                continue
            yield path


def sweep_world(world):
    """["file:line: NAME: line shown"] of every canary in one world's files."""
    pats = patterns(load())
    world = Path(world)
    return ["%s:%d: %s: %s" % (path, line, name, text) for path in world_files(world)
            for line, name, text in hits_in(path, pats)]


def check(args):
    values = load()
    pats = patterns(values)
    problems = []
    run_id = None
    if args.stamp and Path(args.stamp).exists():
        run_id = Path(args.stamp).read_text().split()[0]
    log = ctest_log(args.build, run_id, args.log)
    problems += check_ctest_log(log, run_id)
    swept = []
    if log is not None and log.exists():
        swept.append(log)
    worlds = worlds_since(args.worlds, args.stamp)
    for world in worlds:
        swept += list(world_files(world))
    leaks = []
    for path in swept:
        for line, name, text in hits_in(path, pats):
            leaks.append("%s:%d: %s: %s" % (path, line, name, text))
    print("swept %d files: CTest's log %s and %d end-to-end world(s) since the run started%s" % (
        len(swept), log, len(worlds), "".join("\n  " + str(w) for w in worlds)))
    for p in problems:
        print("PROBLEM: " + p)
    for leak in leaks:
        print("LEAK: " + leak)
    if leaks:
        print("%d secret canary hit(s): a password, access token or proxy credential reached a log, an output or a"
              " file the agent wrote" % len(leaks))
    return 1 if problems or leaks else 0


def mark(args):
    run_id = secrets.token_hex(8)
    Path(args.stamp).write_text(run_id + "\n")
    print("canary run %s" % run_id)
    return 0


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("mark")
    m.add_argument("--stamp", required=True)
    c = sub.add_parser("check")
    c.add_argument("--stamp")
    c.add_argument("--build", required=True)
    c.add_argument("--worlds", required=True)
    c.add_argument("--log", help="CTest's log to sweep (default: the newest under the build folder)")
    args = p.parse_args(argv)
    return mark(args) if args.cmd == "mark" else check(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
