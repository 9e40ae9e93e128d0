#!/usr/bin/env python3
"""The libcurl names the launcher may use on the oldest supported macOS.

  curl_api.py sources DIR...   every libcurl name in the shipped C++ sources under DIR (tests
                               aside; comments and string literals skipped) must be in
                               curl_api.tsv and no newer than the minimum's libcurl
  curl_api.py imports          the same for symbol names read from standard input (the
                               functions a built binary imports from libcurl)
  curl_api.py stub OUT.tbd     writes the text stub of /usr/lib/libcurl.4.dylib that the cross
                               build links against: the table's functions, nothing else
Exit status 1 names each offending name on standard error.
"""
import os
import re
import sys

# macOS 12, the oldest system the app supports, ships curl 7.79.1.
MINIMUM_MACOS = "12.0"
MINIMUM_CURL = "7.79.1"
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "curl_api.tsv")
NAME = re.compile(r"\b(curl_[A-Za-z0-9_]+|CURL[A-Za-z0-9_]*)\b")


def version(text):
    return tuple(int(p) for p in text.split("."))


def load_table():
    table = {}
    with open(TABLE, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 3 or fields[1] not in ("function", "option", "info", "value", "type"):
                sys.exit(f"{TABLE}:{n}: expected 'name<TAB>kind<TAB>version', got {line!r}")
            table[fields[0]] = (fields[1], fields[2])
    return table


def code_only(text):
    """The text with comments, string and character literals blanked (line breaks kept)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i + 2)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append("\n" * text.count("\n", i, j) + '""')
            i = j
        elif c == '"' or (c == "'" and (i == 0 or not text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def shipped_sources(roots):
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith((".cpp", ".h", ".inc")) and not name.endswith("_test.cpp"):
                    yield os.path.join(dirpath, name)


def judge(uses, table):
    """uses: name -> where it was seen. Gives the complaints."""
    bad = []
    limit = version(MINIMUM_CURL)
    for name in sorted(uses):
        if name not in table:
            bad.append(f"{uses[name]}: {name} is not in {os.path.relpath(TABLE)}: add it with the curl version that added it")
        elif version(table[name][1]) > limit:
            bad.append(f"{uses[name]}: {name} came in curl {table[name][1]}, after {MINIMUM_CURL}, "
                       f"the libcurl of macOS {MINIMUM_MACOS}")
    return bad


def main(argv):
    if len(argv) < 2 or argv[1] not in ("sources", "imports", "stub"):
        sys.exit(__doc__)
    table = load_table()
    mode = argv[1]
    if mode == "stub":
        if len(argv) != 3:
            sys.exit(__doc__)
        functions = sorted(k for k, (kind, v) in table.items()
                           if kind == "function" and version(v) <= version(MINIMUM_CURL))
        with open(argv[2], "w", encoding="utf-8") as f:
            f.write("--- !tapi-tbd\n"
                    "tbd-version:     4\n"
                    "targets:         [ x86_64-macos, arm64-macos ]\n"
                    "install-name:    '/usr/lib/libcurl.4.dylib'\n"
                    "current-version: 7.0.0\n"
                    "compatibility-version: 7.0.0\n"
                    "exports:\n"
                    "  - targets:     [ x86_64-macos, arm64-macos ]\n"
                    "    symbols:     [ " + ", ".join("_" + s for s in functions) + " ]\n"
                    "...\n")
        return 0
    uses = {}
    if mode == "imports":
        for line in sys.stdin:
            name = line.strip()
            name = name[1:] if name.startswith("_") else name  # Mach-O symbols begin with "_"
            if name:
                uses.setdefault(name, "imported")
        if not uses:
            print("curl_api: no libcurl import read", file=sys.stderr)
            return 1
    else:
        roots = argv[2:] or ["."]
        for path in shipped_sources(roots):
            with open(path, encoding="utf-8", errors="replace") as f:
                code = code_only(f.read())
            for n, line in enumerate(code.split("\n"), 1):
                for m in NAME.finditer(line):
                    uses.setdefault(m.group(1), f"{path}:{n}")
    bad = judge(uses, table)
    for b in bad:
        print(b, file=sys.stderr)
    if not bad:
        print(f"curl_api: {len(uses)} libcurl names, all in curl {MINIMUM_CURL} (macOS {MINIMUM_MACOS})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
