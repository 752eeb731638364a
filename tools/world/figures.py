#!/usr/bin/python3
"""Prints the figures the end-to-end runs kept (build-world/e2e/*/figure.json) as a Markdown table:
tools/world/figures.py [FOLDER]"""
import json
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
COLUMNS = ("sent", "answered", "verified", "ended_by_close", "lost", "recover_s")


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else REPO / "build-world" / "e2e"
    rows = []
    for path in sorted(root.glob("*/figure.json")):
        try:
            rows.append(json.loads(path.read_text()))
        except (OSError, ValueError) as e:
            print("%s: %s" % (path, e), file=sys.stderr)
            return 1
    print("| run | " + " | ".join(c.replace("_", " ") for c in COLUMNS) + " | more |")
    print("|---|" + "---:|" * len(COLUMNS) + "---|")
    for row in sorted(rows, key=lambda r: r["what"]):
        cells = ["" if row.get(c) is None else str(row[c]) for c in COLUMNS]
        more = ", ".join("%s %s" % (k.replace("_", " "), v) for k, v in row.items()
                         if k not in COLUMNS and k not in ("what", "test"))
        print("| %s | %s | %s |" % (row["what"], " | ".join(cells), more))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
