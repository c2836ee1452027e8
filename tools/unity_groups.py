#!/usr/bin/env python3
"""Groups C++ sources for a unity build so that no two files of one group
define the same file-local name.

Usage: unity_groups.py <max files per group> <file>...
Prints one line per file: "<group number> <file>".

A unity unit compiles its files as one translation unit, so names each file
keeps to itself (an unnamed namespace, `static` functions and variables,
file-scope using-declarations) meet one another there. Two files sharing such
a name go to different groups. The scan is textual: it may see a name that is
not one (which only costs batching), and it errs towards seeing more.
Files that define macros keep a group of their own: a macro reaches every file
after it in the unit.
"""
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {"const", "constexpr", "static", "inline", "struct", "class", "enum",
            "union", "template", "typename", "using", "namespace", "return",
            "unsigned", "signed", "long", "short", "int", "char", "bool", "void",
            "float", "double", "auto", "volatile", "thread_local", "extern",
            "operator", "noexcept", "final", "override", "friend", "virtual",
            "explicit", "consteval", "constinit", "alignas", "decltype", "std"}


def strip_comments_and_literals(text):
    """Blanks comments, string and character literals (keeps newlines)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                i = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""')
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def declared_name(statement):
    """The name a declaration statement introduces, or None."""
    s = re.sub(r"template\s*<[^{;]*?>\s*", "", statement.strip())
    s = re.sub(r"\[\[[^\]]*\]\]", "", s)
    m = re.match(r"(?:enum\s+(?:class|struct)\s+|struct\s+|class\s+|union\s+|enum\s+)([A-Za-z_]\w*)", s)
    if m:
        return m.group(1)
    m = re.match(r"using\s+([A-Za-z_]\w*)\s*=", s)
    if m:
        return m.group(1)
    m = re.match(r"using\s+(?:typename\s+)?[\w:]*::([A-Za-z_]\w*)\s*$", s)
    if m:
        return m.group(1)
    if s.startswith(("using", "namespace", "static_assert", "#")):
        return None
    head = re.split(r"[(=\[{;]", s, maxsplit=1)[0]
    if "operator" in head:
        return None
    words = [w for w in IDENT.findall(head) if w not in KEYWORDS]
    return words[-1] if words else None


def local_names(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    defines_macros = re.search(r"^\s*#\s*define\b", text, re.M) is not None
    code = strip_comments_and_literals(text)
    code = re.sub(r"^\s*#.*$", "", code, flags=re.M)
    names = set()
    # Depths at which an unnamed namespace's members live.
    local_depths = []
    depth = 0
    statement = []
    i, n = 0, len(code)
    while i < n:
        c = code[i]
        if c == "{":
            text_before = "".join(statement)
            if re.search(r"(^|\s)namespace\s*$", text_before):
                local_depths.append(depth + 1)
            elif depth in local_depths or (depth <= 1 + (local_depths[-1] if local_depths else 0)
                                           and re.match(r"\s*static\b", text_before)):
                name = declared_name(text_before)
                if name and (depth in local_depths or re.match(r"\s*static\b", text_before)):
                    names.add(name)
            depth += 1
            statement = []
        elif c == "}":
            if local_depths and local_depths[-1] == depth:
                local_depths.pop()
            depth -= 1
            statement = []
        elif c == ";":
            text_before = "".join(statement)
            if depth in local_depths or re.match(r"\s*static\b", text_before) or \
                    re.match(r"\s*using\s", text_before):
                if not re.match(r"\s*using\s+namespace\b", text_before) or depth in local_depths:
                    name = declared_name(text_before)
                    if name:
                        names.add(name)
            statement = []
        else:
            statement.append(c)
        i += 1
    return names, defines_macros


def main():
    limit = int(sys.argv[1])
    groups = []  # (names, count, solo)
    for path in sys.argv[2:]:
        names, solo = local_names(path)
        chosen = None
        if not solo:
            for index, (taken, count, group_solo) in enumerate(groups):
                if not group_solo and count < limit and not (taken & names):
                    chosen = index
                    break
        if chosen is None:
            groups.append((set(names), 1, solo))
            chosen = len(groups) - 1
        else:
            taken, count, group_solo = groups[chosen]
            groups[chosen] = (taken | names, count + 1, group_solo)
        print(f"{chosen} {path}")


if __name__ == "__main__":
    main()
