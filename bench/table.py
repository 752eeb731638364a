#!/usr/bin/python3
"""The table of performance budgets from the BUDGET lines benchmark programs print:

  BUDGET {"budget": ..., "against": ..., "value": ..., "floor": ..., "unit": ..., "ratio": ...,
          "target": ">= 0.95", "met": true, "rounds": 7}

floor and ratio are absent (or null) for a budget measured against a fixed target alone.
Reads the lines from the files given (or standard input), ignores every other line, and prints a
Markdown table; exits 1 when a budget is missed, 2 when no budget line was found."""
import json
import sys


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
