"""Request texts as the gateway reads them: line ends, statements, markers and
the rewriting of column types before SQLite sees a CREATE TABLE.

The scanner knows string literals ('...', with '' inside), quoted names
("..."), line comments (-- up to LF) and block comments (/* ... */). Outside
literals a CR (which the driver writes for LF in line comments) becomes LF.
"""

import re

from testgw import otypes


def scan(text, cr_ends_comment=False):
    """Yields (kind, piece) with kind one of 'code', 'str', 'name', 'comment'."""
    i, n = 0, len(text)
    start = 0
    while i < n:
        c = text[i]
        if c in "'\"":
            if start < i:
                yield "code", text[start:i]
            j = i + 1
            while j < n:
                if text[j] == c:
                    if j + 1 < n and text[j + 1] == c:
                        j += 2
                        continue
                    break
                j += 1
            yield ("str" if c == "'" else "name"), text[i:j + 1]
            i = start = j + 1
        elif text.startswith("--", i):
            if start < i:
                yield "code", text[start:i]
            j = text.find("\n", i)
            j = n if j < 0 else j
            if cr_ends_comment:
                k = text.find("\r", i, j)
                j = j if k < 0 else k
            yield "comment", text[i:j]
            i = start = j
        elif text.startswith("/*", i):
            if start < i:
                yield "code", text[start:i]
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            yield "comment", text[i:j]
            i = start = j
        else:
            i += 1
    if start < n:
        yield "code", text[start:]


def normalize_line_ends(text):
    """CR and CR LF outside literals become LF, so that SQLite ends line comments."""
    if "\r" not in text:
        return text
    out = []
    for kind, piece in scan(text, cr_ends_comment=True):
        out.append(piece if kind in ("str", "name") else piece.replace("\r\n", "\n").replace("\r", "\n"))
    return "".join(out)


def split_statements(text):
    """Statements separated by semicolons outside literals and comments (empty ones dropped
    unless the whole text is empty)."""
    parts, cur = [], []
    for kind, piece in scan(text):
        if kind != "code":
            cur.append(piece)
            continue
        while ";" in piece:
            a, piece = piece.split(";", 1)
            cur.append(a)
            parts.append("".join(cur))
            cur = []
        cur.append(piece)
    parts.append("".join(cur))
    stmts = [p for p in parts if strip_comments(p).strip()]
    return stmts or [text]


def strip_comments(text):
    return "".join(p if k != "comment" else " " for k, p in scan(text))


def count_markers(text):
    return sum(p.count("?") for k, p in scan(text) if k == "code")


def replace_markers(text, repl):
    """Replaces each ? outside literals by repl(i) (0-based)."""
    out, i = [], 0
    for k, p in scan(text):
        if k != "code":
            out.append(p)
            continue
        pieces = p.split("?")
        for j, s in enumerate(pieces):
            out.append(s)
            if j < len(pieces) - 1:
                out.append(repl(i))
                i += 1
    return "".join(out)


def words(text, n=4):
    """The first n words of the code (upper case), comments skipped."""
    return re.findall(r"[A-Za-z_][A-Za-z_0-9]*|\S", strip_comments(text))[:n]


def find_close(text, open_pos):
    """Index of the parenthesis closing the one at open_pos (literals respected)."""
    depth = 0
    pos = 0
    for k, p in scan(text):
        if k == "code":
            for j, ch in enumerate(p):
                at = pos + j
                if at < open_pos:
                    continue
                if ch == "(":
                    depth += 1
                elif ch == ")":
                    depth -= 1
                    if depth == 0:
                        return at
        pos += len(p)
    return -1


def split_top(text, sep=","):
    """Splits at separators outside parentheses and literals."""
    out, cur, depth = [], [], 0
    for k, p in scan(text):
        if k != "code":
            cur.append(p)
            continue
        for ch in p:
            if ch == "(":
                depth += 1
            elif ch == ")":
                depth -= 1
            if ch == sep and depth == 0:
                out.append("".join(cur))
                cur = []
            else:
                cur.append(ch)
    out.append("".join(cur))
    return out


CREATE_TABLE_RE = re.compile(
    r"^\s*CREATE\s+(?:(?:MULTISET|SET|VOLATILE|GLOBAL\s+TEMPORARY)\s+)*TABLE\s+"
    r"((?:\"(?:[^\"]|\"\")+\"|[A-Za-z_][\w$]*)(?:\s*\.\s*(?:\"(?:[^\"]|\"\")+\"|[A-Za-z_][\w$]*))?)"
    r"(?:\s*,\s*(?:NO\s+)?(?:FALLBACK|JOURNAL|LOG|BEFORE\s+JOURNAL|AFTER\s+JOURNAL))*\s*\(", re.I | re.S)
TABLE_CONSTRAINT_RE = re.compile(r"^\s*(PRIMARY\s+KEY|UNIQUE|CONSTRAINT|CHECK|FOREIGN\s+KEY)\b", re.I)
COLUMN_NAME_RE = re.compile(r"^\s*(\"(?:[^\"]|\"\")+\"|[A-Za-z_][\w$]*)", re.S)
DROP_ATTR_RE = re.compile(
    r"\b(?:NOT\s+CASESPECIFIC|CASESPECIFIC|UPPERCASE|COMPRESS(?:\s*\([^)]*\)|\s+'(?:[^']|'')*'|\s+\d+)?"
    r"|FORMAT\s+'(?:[^']|'')*'|TITLE\s+'(?:[^']|'')*')", re.I)
INDEX_TAIL_RE = re.compile(r"^\s*(?:(?:UNIQUE\s+)?PRIMARY\s+INDEX\s*(?:\w+\s*)?\([^)]*\)|NO\s+PRIMARY\s+INDEX"
                           r"|ON\s+COMMIT\s+(?:PRESERVE|DELETE)\s+ROWS|,)\s*", re.I)


INTEGER_RANGES = {756: 1 << 7, 500: 1 << 15, 496: 1 << 31, 600: 1 << 63}


def column_checks(name, t):
    """The CHECKs that keep a value the column cannot store out of it, in plain SQL (so that the
    database file stays usable without the gateway). Each is named "gw:<kind>:<column>"; the kind
    names the error (engine.error_of): "type" (bytes for characters or the reverse), "too_long",
    "bad_data" (not a number where a number goes), "overflow" (out of the type's range)."""
    plain = name[1:-1].replace('""', '"') if name.startswith('"') else name
    c = t.code
    checks = []
    if c in otypes.CHARACTERS:
        checks += [("type", f"typeof({name}) <> 'blob'"),
                   ("too_long", f"length({name}) <= {t.max_chars or t.byte_count}")]
    elif c in otypes.BYTES:
        checks += [("type", f"{name} IS NULL OR typeof({name}) = 'blob'"),
                   ("too_long", f"length({name}) <= {t.byte_count}")]
    elif c in INTEGER_RANGES or c == 480:
        checks.append(("bad_data", f"typeof({name}) IN ('integer', 'real', 'null')"))
        if c in INTEGER_RANGES:
            n = INTEGER_RANGES[c]
            checks.append(("overflow", f"{name} BETWEEN {-n} AND {n - 1}"))
    elif c in (484, 604):
        checks.append(("bad_data", f"typeof({name}) IN ('integer', 'real', 'null') OR (typeof({name}) = 'text' AND "
                                   f"{name} GLOB '*[0-9]*' AND {name} NOT GLOB '*[^0-9.eE+-]*')"))
        if c == 484:
            checks.append(("overflow", f"abs(CAST({name} AS REAL)) < 1e{t.precision - t.scale}"))
    else:
        checks.append(("type", f"typeof({name}) <> 'blob'"))
    quoted = plain.replace('"', '""')
    return "".join(f' CONSTRAINT "gw:{kind}:{quoted}" CHECK ({cond})' for kind, cond in checks)


def rewrite_create_table(text):
    """CREATE TABLE with Ostrelda column types -> SQLite text (types kept in the declared
    type, each column checked by column_checks); other texts unchanged. Raises otypes.TypeError_
    for an unknown type."""
    m = CREATE_TABLE_RE.match(text)
    if not m:
        return text
    open_pos = m.end() - 1
    close = find_close(text, open_pos)
    if close < 0:
        raise otypes.TypeError_("column list not closed")
    cols = []
    for item in split_top(text[open_pos + 1:close]):
        if TABLE_CONSTRAINT_RE.match(item) or not item.strip():
            cols.append(item)
            continue
        nm = COLUMN_NAME_RE.match(item)
        if not nm:
            raise otypes.TypeError_(f"cannot read column definition {item.strip()!r}")
        tp = otypes.TypeParser(item, nm.end())
        t = tp.parse()
        rest = DROP_ATTR_RE.sub(" ", item[tp.pos:])
        cols.append(f"{nm.group(1)} {t.decl()}{rest}{column_checks(nm.group(1), t)}")
    tail = text[close + 1:]
    while True:
        t2 = INDEX_TAIL_RE.sub("", tail, count=1)
        if t2 == tail:
            break
        tail = t2
    if strip_comments(tail).strip():
        raise otypes.TypeError_(f"cannot read table options {tail.strip()!r}")
    name = m.group(1)
    return f"CREATE TABLE {name} ({','.join(cols)})"
