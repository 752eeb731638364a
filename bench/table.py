#!/usr/bin/python3
"""The table of performance budgets from the BUDGET lines benchmark programs print:

  BUDGET {"budget": ..., "against": ..., "value": ..., "floor": ..., "unit": ..., "ratio": ...,
          "target": ">= 0.95", "met": true, "rounds": 7}

floor and ratio are absent (or null) for a budget measured against a fixed target alone.
Reads the lines from the files given (or standard input), ignores every other line, and prints a
Markdown table; exits 1 when a budget is missed, 2 when no budget line was found. The benchmarks
import budget(), build_target(), build_preload() and the readers of /proc from here."""
import contextlib
import json
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
BENCH_BUILD = REPO / "build-bench"


def budget(name, against, value, floor, unit, ratio, target, met, rounds):
    """Prints a budget's line for the table; returns met."""
    line = {"budget": name, "against": against, "value": value, "floor": floor, "unit": unit, "ratio": ratio,
            "target": target, "met": bool(met), "rounds": rounds}
    print("BUDGET " + json.dumps(line), flush=True)
    return bool(met)


def build_target(target):
    """A program of bench/, built in release mode into build-bench (configured as bench/run does);
    its path."""
    env = dict(os.environ, CCACHE_BASEDIR=str(REPO), CCACHE_NOHASHDIR="1")
    if not (BENCH_BUILD / "build.ninja").exists():
        subprocess.run(["cmake", "-S", str(REPO), "-B", str(BENCH_BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL, env=env)
    subprocess.run(["cmake", "--build", str(BENCH_BUILD), "--target", target], check=True, stdout=subprocess.DEVNULL,
                   env=env)
    return BENCH_BUILD / "bench" / target


def build_preload(name, folder):
    """bench/<name>.c built as a library to preload, into folder; its path."""
    library = Path(folder) / (name + ".so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(REPO / "bench" / (name + ".c")), "-ldl"],
                   check=True, capture_output=True)
    return library


def socket_inodes(pid):
    """The inodes of the sockets a process holds (as /proc/net/* and ss name them)."""
    inodes = set()
    with contextlib.suppress(OSError):
        for fd in os.listdir("/proc/%d/fd" % pid):
            with contextlib.suppress(OSError):
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
    return inodes


def rss_kib(pid):
    """A process's resident memory (VmRSS) in KiB."""
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise ValueError("no VmRSS for process %d" % pid)


def figure(value, unit):
    if value is None:
        return ""
    text = "%.3g" % value if abs(value) < 1000 else "{:,.0f}".format(value)
    return "%s %s" % (text, unit) if unit else text


def rows(lines):
    for line in lines:
        if line.startswith("BUDGET "):
            yield json.loads(line[len("BUDGET "):])


def table(budgets):
    out = ["| budget | measured against | figure | floor | ratio | target | met | rounds |",
           "|---|---|---|---|---|---|---|---|"]
    for b in budgets:
        ratio = b.get("ratio")
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            b["budget"], b.get("against") or "—", figure(b.get("value"), b.get("unit", "")),
            figure(b.get("floor"), b.get("unit", "")), "" if ratio is None else "%.2f" % ratio, b["target"],
            "yes" if b["met"] else "**no**", b.get("rounds", "")))
    return "\n".join(out)


def main(paths):
    lines = []
    for path in paths or ["-"]:
        stream = sys.stdin if path == "-" else open(path)
        lines.extend(stream.read().splitlines())
    budgets = list(rows(lines))
    if not budgets:
        print("no BUDGET lines", file=sys.stderr)
        return 2
    print(table(budgets))
    return 0 if all(b["met"] for b in budgets) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
