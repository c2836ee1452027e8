#!/usr/bin/env python3
"""Groups C++ sources for a unity build so that no two files of one group
define the same file-local name.

Usage: unity_groups.py <max files per group> <file>...
Prints one line per file: "<group number> <file>", followed by " <MACRO,...>"
when the file defines macros: the unit undefines them after the file.

A unity unit compiles its files as one translation unit, so names each file
keeps to itself (an unnamed namespace, `static` functions and variables,
file-scope using-declarations) meet one another there. Two files sharing such
a name go to different groups. The scan is textual: it may see a name that is
not one (which only costs batching), and it errs towards seeing more.
A macro a file defines would reach every file after it in the unit, so the
unit undefines each one right after the file that defines it.

A file-local name can also clash with a name that another file of the unit
sees through its project headers (an unnamed-namespace helper beside a header
function of the same name makes calls ambiguous). Each file's project headers
are followed transitively and their identifiers collected; a file's local
names must not be among the header identifiers another member sees and the
file itself does not (those it sees too already compile beside it).
Classes a source file defines at namespace scope count as its own names too:
two files may each define one under the same name without meeting today.
"""
import os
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
    if not words or re.fullmatch(r"[A-Z_][A-Z0-9_]*", words[-1]):
        return None  # nothing, or a macro's invocation (TEST(...) and the like)
    return words[-1]


def local_names(path):
    """The names a source file keeps to itself, and the macros it defines.

    A file-scope using-directive is recorded as "using namespace X": it reaches
    every later file of a unit, so grouping checks those files' own names
    against everything the unit's headers declare.
    """
    text = open(path, encoding="utf-8", errors="replace").read()
    macros = re.findall(r"^\s*#\s*define\s+([A-Za-z_]\w*)", text, re.M)
    code = strip_comments_and_literals(text)
    code = re.sub(r"^\s*#(?:[^\n]*\\\n)*[^\n]*$", "", code, flags=re.M)
    names = set()
    scopes = []  # "anon", "ns" or "other" per open brace

    def at_namespace_scope():
        return all(kind != "other" for kind in scopes)

    statement = []
    for c in code:
        if c == "{":
            text_before = "".join(statement)
            if re.search(r"(^|\s)namespace\s*$", text_before):
                scopes.append("anon")
            elif re.search(r"(^|\s)namespace\s+[\w:]+\s*$", text_before) or \
                    re.match(r'\s*extern\s*""\s*$', text_before):
                scopes.append("ns")
            else:
                if at_namespace_scope():
                    name = declared_name(text_before)
                    is_class = re.match(r"\s*(template\s*<.*>\s*)?(struct|class|union|enum)\b",
                                        text_before, re.S)
                    if name and ("anon" in scopes or re.match(r"\s*static\b", text_before)
                                 or is_class):
                        names.add(name)
                scopes.append("other")
            statement = []
        elif c == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif c == ";":
            text_before = "".join(statement)
            if at_namespace_scope():
                directive = re.match(r"\s*using\s+namespace\s+([\w:]+)", text_before)
                if directive:
                    if not scopes:
                        names.add("using namespace " + directive.group(1))
                elif "anon" in scopes or re.match(r"\s*(static|using)\b", text_before):
                    name = declared_name(text_before)
                    if name:
                        names.add(name)
            statement = []
        else:
            statement.append(c)
    return names, sorted(set(macros))


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def resolve_include(name, including_file, roots):
    for base in [os.path.dirname(including_file)] + roots:
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


class HeaderIndex:
    """Identifiers each project header makes visible, followed transitively."""

    def __init__(self, roots):
        self.roots = roots
        self.direct = {}
        self.closure = {}

    def includes(self, path):
        if path not in self.direct:
            text = open(path, encoding="utf-8", errors="replace").read()
            found = []
            for name in INCLUDE.findall(text):
                resolved = resolve_include(name, path, self.roots)
                if resolved and not resolved.endswith(".cpp"):
                    found.append(resolved)
            self.direct[path] = found
        return self.direct[path]

    def tokens(self, header):
        if header not in self.closure:
            self.closure[header] = set()  # breaks include cycles
            code = strip_comments_and_literals(
                open(header, encoding="utf-8", errors="replace").read())
            seen = set(IDENT.findall(code))
            for inner in self.includes(header):
                seen |= self.tokens(inner)
            self.closure[header] = seen
        return self.closure[header]

    def visible_from(self, source):
        seen = set()
        for header in self.includes(source):
            seen |= self.tokens(header)
        return seen


def clash(a, b):
    """Whether sources a and b (names, header identifiers) cannot share a unit."""
    names_a, visible_a = a
    names_b, visible_b = b
    if bool(names_a & (visible_b - visible_a)) or bool(names_b & (visible_a - visible_b)):
        return True
    # A using-directive at file scope brings a namespace's names into every
    # later file: the other file's own names must then meet none of them.
    directive_a = any(n.startswith("using namespace ") for n in names_a)
    directive_b = any(n.startswith("using namespace ") for n in names_b)
    if directive_a or directive_b:
        shared = (names_a & names_b) - {n for n in names_a if n.startswith("using namespace ")}
        return bool(shared) or (directive_a and bool(names_b & (visible_a | visible_b))) or \
            (directive_b and bool(names_a & (visible_a | visible_b)))
    return bool(names_a & names_b)


def main():
    limit = int(sys.argv[1])
    checkout = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    roots = [os.path.join(checkout, d) for d in ("src", "ffi", "tests", "")]
    headers = HeaderIndex(roots)
    groups = []  # members as (names, visible)
    for path in sys.argv[2:]:
        names, macros = local_names(path)
        member = (names, headers.visible_from(path))
        chosen = None
        for index, members in enumerate(groups):
            if len(members) < limit and not any(clash(member, other) for other in members):
                chosen = index
                break
        if chosen is None:
            groups.append([member])
            chosen = len(groups) - 1
        else:
            groups[chosen].append(member)
        line = f"{chosen} {path}"
        if macros:
            line += " " + ",".join(macros)
        print(line)


if __name__ == "__main__":
    main()
