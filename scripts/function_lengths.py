#!/usr/bin/env python3
"""Checks that no function of src/ is longer than a limit (80 lines by default), counted from the first
line of its signature to its closing brace. Lambdas count as part of the function they stand in; a
lambda bound to a name at namespace scope counts as a function of its own. A function that is a table
of data (a route table, a list of figures) may carry the marker comment

    // function-length: table of data

on one of the comment lines just above its signature (or on the signature itself); it is then listed
but not held to the limit. Functions still waiting to be split are listed in KNOWN below with the
length they have now: such a function may shrink but not grow, and once it is within the limit its entry
goes. Prints every function over the limit, longest first, and exits 1 if one of them is neither marked
nor known, or a known one grew.

    python3 scripts/function_lengths.py [SRC_DIR] [--max N]
"""
import os
import re
import sys

# Functions over the limit that are still to be split: (path below the checkout, function name) and
# their length now. The list only shrinks.
KNOWN = {
}

MARKER = re.compile(r"function-length:\s*table of data")
SCOPE_KEYWORD = re.compile(r"^(?:template\s*<.*>\s*)?(?:namespace|extern|class|struct|union|enum)\b", re.S)
ACCESS = re.compile(r"^(?:(?:public|private|protected)\s*:(?!:)\s*)+")
INIT_LIST = re.compile(r"\)\s*(?:const\s*|noexcept\s*(?:\([^()]*\))?\s*|override\s*|final\s*|&\s*|&&\s*)*:(?!:)")


def strip(text):
    """The text with comments, string and character literals blanked out (quotes kept), so that
    braces and parentheses in them do not count. Line breaks are kept, so offsets keep their lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^ ()\\\t\n]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j - 1]) + c)
            i = j
        elif c == "#" and text[text.rfind("\n", 0, i) + 1:i].strip() == "":
            # A preprocessor line, with its continuations.
            j = i
            while True:
                j = text.find("\n", j)
                if j < 0 or text[j - 1] != "\\":
                    break
                j += 1
            j = n if j < 0 else j
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def classify(head):
    """What a brace opens at namespace or class scope, from the text before it: 'scope' (namespace,
    class, ...), 'function' (a function body, or a lambda bound to a name) or 'data' (an initialiser)."""
    h = ACCESS.sub("", head.strip())
    if SCOPE_KEYWORD.match(h):
        # `enum class E : int {`, `struct S {` ... but not `struct S f() {`.
        before_paren = h.split("(", 1)[0]
        if "(" not in h or re.search(r"\b(?:class|struct|union|enum)\b[^()]*$", before_paren + " x"):
            return "scope"
    if "operator" in h and "(" in h:
        return "function"
    eq = re.search(r"(?<![=!<>])=(?!=)", h)
    if eq:
        return "function" if h[eq.end():].lstrip().startswith("[") else "data"
    return "function" if "(" in h else "data"


def functions(text):
    """Yields (start offset, end offset, head) of every function body at namespace or class scope."""
    s = strip(text)
    stack = []  # kinds of the open braces
    head_start = 0  # where the text before the next brace at this scope begins
    paren = 0
    in_init = False
    i, n = 0, len(s)
    while i < n:
        c = s[i]
        inside = any(k in ("function", "data", "member-init") for k in stack)
        if inside:
            if c == "{":
                stack.append("inner")
            elif c == "}":
                kind = stack.pop()
                if kind == "function":
                    yield body_start, i, s[head_start:body_open]
                    head_start = i + 1
                elif kind in ("data", "member-init"):
                    if kind == "data":
                        head_start = i + 1
            i += 1
            continue
        if c == "(":
            paren += 1
        elif c == ")":
            paren -= 1
        elif c == ";" and paren == 0:
            head_start = i + 1
            in_init = False
        elif c == "{":
            head = s[head_start:i]
            if paren > 0:
                stack.append("data")
            elif in_init and re.search(r"[\w>]\s*$", head):
                stack.append("member-init")
            else:
                kind = classify(head)
                if kind == "function" and not in_init and INIT_LIST.search(head) and not re.search(r"\)\s*$", head) \
                        and re.search(r"[\w>]\s*$", head):
                    # `Foo::Foo() : a_{1} {`: the first brace starts a member initialiser.
                    in_init = True
                    stack.append("member-init")
                    i += 1
                    continue
                in_init = False
                stack.append(kind)
                if kind == "function":
                    body_open = i
                    lead = len(head) - len(head.lstrip())
                    access = ACCESS.match(head[lead:])
                    body_start = head_start + lead + (access.end() if access else 0)
                elif kind == "scope":
                    head_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            head_start = i + 1
            in_init = False
        i += 1


def main():
    args = sys.argv[1:]
    limit = 80
    if "--max" in args:
        k = args.index("--max")
        limit = int(args[k + 1])
        del args[k:k + 2]
    src = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = []
    count = 0
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".cpp", ".h", ".cc", ".hpp")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            lines = text.split("\n")
            for start, end, head in functions(text):
                count += 1
                first = text.count("\n", 0, start)
                last = text.count("\n", 0, end)
                length = last - first + 1
                if length <= limit:
                    continue
                # The marker: on the signature, or in the comment lines just above it.
                marked = any(MARKER.search(lines[k]) for k in range(first, text.count("\n", 0, start + len(head)) + 1))
                k = first - 1
                while not marked and k >= 0 and lines[k].strip().startswith("//"):
                    marked = bool(MARKER.search(lines[k]))
                    k -= 1
                signature = " ".join(ACCESS.sub("", head.strip()).split())
                found.append((length, os.path.relpath(path, os.path.join(src, "..")), first + 1, signature, marked))
    found.sort(key=lambda f: (-f[0], f[1], f[2]))
    def known(f):
        name = re.search(r"([A-Za-z_][\w:]*)\s*\(", f[3])
        name = name.group(1).split("::")[-1] if name else ""
        allowed = KNOWN.get((f[1].replace(os.sep, "/"), name))
        return allowed is not None and f[0] <= allowed

    over = [f for f in found if not f[4] and not known(f)]
    tables = sum(1 for f in found if f[4])
    print(f"{count} functions, {len(over)} longer than {limit} lines"
          + (f", {tables} tables of data exempt" if tables else "")
          + (f", {len(found) - len(over) - tables} known and still to be split" if len(found) - len(over) - tables else ""))
    for length, path, line, signature, marked in found:
        print(f"{length:5}  {path}:{line}  {signature[:100]}{'  (table of data)' if marked else '  (known, to be split)' if known((length, path, line, signature, marked)) else ''}")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
