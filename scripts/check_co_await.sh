#!/usr/bin/env bash
# Fails when a temporary with a destructor is built inside a co_await expression: g++ 12 may
# destroy such a temporary twice or not at all across the suspension (measured with valgrind).
# Name the value on the line before instead.
#
# Looked for in the awaited operand: a string literal, std::string(...), std::to_string(...),
# fmt::format(...), a "+" between arguments (string concatenation), a lambda, a braced list,
# .String(), .string(), .str(), .substr(...), std::vector<...>(...), Bytes(...),
# std::make_shared<...>(...) and std::make_unique<...>(...), and "?:". Types are not known here,
# so a literal that really goes to a const char* or std::string_view parameter is reported too:
# name it anyway, or put the comment "co_await-ok: <reason>" on the line of the co_await.
#
# The cases in scripts/check_co_await_cases.txt are checked first: a pattern that stops finding
# what it should, or starts reporting what it should not, fails the check.
#
#   scripts/check_co_await.sh [FILE...]     (default: every tracked .cpp and .h file)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  files=("$@")
fi
exec python3 - "${files[@]}" <<'EOF'
import re
import sys

IDENT = re.compile(r"[A-Za-z_0-9]")


def blank(text):
    """Comments become spaces and literals keep only their quotes (marked by a placeholder),
    so that brackets and operators inside them are not seen; line breaks stay in place."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not IDENT.match(text[i - 1])):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            body = re.sub(r"[^\n]", " ", text[i:end])
            out.append('"' + body[1:-1] + '"')
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and re.match(r"[0-9A-Fa-f]", text[i - 1]) and i + 1 < n and re.match(r"[0-9A-Fa-f]", text[i + 1]):
                out.append(" ")  # a digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


OPEN, CLOSE = "([{", ")]}"


def operand_end(code, start):
    """End of the operand of the co_await whose keyword ends at start: a unary expression, so
    it stops at the first operator, comma, semicolon or closing bracket at its own depth."""
    depth = 0
    i, n = start, len(code)
    while i < n:
        c = code[i]
        if c in OPEN:
            depth += 1
        elif c in CLOSE:
            if depth == 0:
                return i
            depth -= 1
        elif depth == 0:
            if c == ";" or c == ",":
                return i
            if code.startswith("::", i) or code.startswith("->", i):
                i += 2
                continue
            if c == "<" and i > 0 and IDENT.match(code[i - 1]):
                # template arguments: skip to the matching ">"
                j, level = i, 0
                while j < n and code[j] not in ";{}":
                    level += {"<": 1, ">": -1}.get(code[j], 0)
                    if level == 0:
                        break
                    j += 1
                if j < n and level == 0:
                    i = j + 1
                    continue
            if c in "?:=<>+-*/%&|^!" and not (c in "+-*&!" and not code[start:i].strip()):
                return i
        i += 1
    return n


CHECKS = [
    (re.compile(r"\bstd::string\s*[({]"), "a std::string built in place"),
    (re.compile(r"\bstd::to_string\s*\("), "a std::string built in place"),
    (re.compile(r"\bfmt::format\s*\("), "a std::string built in place"),
    (re.compile(r"(?:\.|->)\s*String\s*\(\s*\)"), "a .String() result"),
    (re.compile(r"(?:\.|->)\s*(?:generic_|u8)?string\s*\(\s*\)"), "a .string() result"),
    (re.compile(r"(?:\.|->)\s*str\s*\(\s*\)"), "a .str() result"),
    (re.compile(r"(?:\.|->)\s*substr\s*\("), "a .substr() result"),
    (re.compile(r"(?<![\w.>])(?:\w+::)*Bytes\s*\("), "a Bytes value built in place"),
    (re.compile(r"\bstd::make_(?:shared|unique)\s*<"), "a smart pointer built in place"),
    (re.compile(r"\?"), "a ?: result"),
    (re.compile(r"\{"), "a braced list"),
]
def builds_vector(operand):
    """std::vector<...>(...) or std::vector<...>{...}; the type alone (a template argument) is none."""
    for m in re.finditer(r"\bstd::vector\s*<", operand):
        i, level = m.end(), 1
        while i < len(operand) and level:
            level += {"<": 1, ">": -1}.get(operand[i], 0)
            i += 1
        if level == 0 and re.match(r"\s*[({]", operand[i:]):
            return True
    return False


def has_lambda(operand):
    """A "[" that starts a lambda rather than a subscript or an attribute."""
    for m in re.finditer(r"\[", operand):
        i = m.start()
        if operand.startswith("[[", i) or (i > 0 and operand[i - 1] == "["):
            continue
        before = operand[:i].rstrip()
        if not before or not (IDENT.match(before[-1]) or before[-1] in ")]"):
            return True
    return False


# "+" of two operands, neither of them a number: a number is arithmetic, not concatenation.
PLUS = re.compile(r"(?<![+])\+(?![+=])")
NUMBER_PLUS = re.compile(r"(?:\b\d[\w.]*\s*\+(?![+=]))|(?:(?<![+])\+\s*\d)")
NON_OWNING = re.compile(r"^(?:const\s+char\s*\*|char\s+const\s*\*|(?:const\s+)?(?:std::)?string_view\b)")


def call_of(code, pos):
    """The function name and argument index of the innermost call whose argument list holds
    pos; None when pos is not directly an argument."""
    depth, commas = 0, 0
    i = pos - 1
    while i >= 0:
        c = code[i]
        if c in CLOSE:
            depth += 1
        elif c in OPEN:
            if depth == 0:
                if c != "(":
                    return None
                m = re.search(r"(\w+)\s*(?:<[^<>;]*>)?\s*$", code[:i])
                return (m.group(1), commas) if m else None
            depth -= 1
        elif c == "," and depth == 0:
            commas += 1
        i -= 1
    return None


def split_top(params):
    parts, depth, cur = [], 0, ""
    for c in params:
        depth += 1 if c in "(<[{" else -1 if c in ")>]}" else 0
        if c == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += c
    return parts + [cur]


DECLS = {}
KEYWORDS = {"co_await", "co_return", "co_yield", "return", "throw", "new", "delete", "else", "case", "do"}


def literal_is_safe(name, index):
    """True when every declaration of name found in the tree takes a non-owning pointer or
    view at that position, so the literal builds no object."""
    if name not in DECLS:
        found = []
        pattern = re.compile(r"(\w*)([>&*]?)\s+(?:\w+::)*" + re.escape(name) +
                             r"\s*\(([^;{}]*?)\)\s*(?:const\s*)?(?:override\s*)?[;{]")
        for code in BLANKED.values():
            for m in pattern.finditer(code):
                # A call after a keyword looks like a declaration; its arguments are no types.
                if (m.group(1) or m.group(2)) and m.group(1) not in KEYWORDS:
                    found.append(split_top(m.group(3)))
        DECLS[name] = found
    decls = DECLS[name]
    return bool(decls) and all(index < len(d) and NON_OWNING.match(d[index].strip()) for d in decls)


def scan(path, quiet=False):
    text = TEXTS[path]
    code = BLANKED[path]
    lines = text.split("\n")
    hits = 0
    for m in re.finditer(r"\bco_await\b", code):
        end = operand_end(code, m.end())
        operand = code[m.end():end]
        line = code.count("\n", 0, m.start()) + 1
        if "co_await-ok:" in lines[line - 1]:
            continue
        found = [what for rx, what in CHECKS if rx.search(operand)]
        if builds_vector(operand):
            found.append("a std::vector built in place")
        literals = [k.start() for k in re.finditer(r'"[^"\n]*"', operand)]
        if any(not (call := call_of(code, m.end() + k)) or not literal_is_safe(*call) for k in literals) and not found:
            found.append("a string literal")
        if has_lambda(operand):
            found = [w for w in found if w != "a braced list"] + ["a lambda"]
        # "+" between arguments; a leading unary "+" of the operand ends nothing and is not one.
        body = operand.lstrip().lstrip("+")
        if len(PLUS.findall(body)) > len(NUMBER_PLUS.findall(body)):
            found.append("a + concatenation")
        if found:
            hits += 1
            if quiet:
                continue
            shown = " ".join(text[m.start():m.start() + len(operand) + 8].split())
            print(f"{path}:{line}: {', '.join(dict.fromkeys(found))} inside co_await: {shown}")
    return hits


def check_cases(path):
    """Every "bad:" line of path must be reported and no "good:" line; each line alone."""
    wrong = 0
    for n, line in enumerate(open(path, encoding="utf-8").read().split("\n"), 1):
        kind, sep, code = line.partition(":")
        if not sep or kind not in ("bad", "good"):
            continue
        name = f"{path}:{n}"
        TEXTS.clear(), BLANKED.clear(), DECLS.clear()
        TEXTS[name], BLANKED[name] = code, blank(code)
        if (scan(name, quiet=True) > 0) != (kind == "bad"):
            wrong += 1
            print(f"{name}: {'missed' if kind == 'bad' else 'reported'}: {code.strip()}")
    TEXTS.clear(), BLANKED.clear(), DECLS.clear()
    return wrong


TEXTS, BLANKED = {}, {}
if check_cases("scripts/check_co_await_cases.txt"):
    print("the check's own cases fail: fix the patterns first", file=sys.stderr)
    sys.exit(2)
for p in sys.argv[1:]:
    TEXTS[p] = open(p, encoding="utf-8", errors="replace").read()
    BLANKED[p] = blank(TEXTS[p])
total = sum(scan(p) for p in sys.argv[1:])
sys.stdout.flush()
if total:
    print(f"{total} temporar{'y' if total == 1 else 'ies'} inside co_await; name them on the line before",
          file=sys.stderr)
    sys.exit(1)
EOF
