"""Request texts as the gateway reads them: line ends, statements, markers and
the rewriting of column types before SQLite sees a CREATE TABLE.

The scanner knows string literals ('...', with '' inside), quoted names
("..."), line comments (-- up to LF) and block comments (/* ... */). Outside
literals a CR (which the driver writes for LF in line comments) becomes LF.
"""

import decimal
import math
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


# The texts a column of a date, time, interval, period or number type holds,
# in plain SQL over a text e (each function gives a condition that is never
# NULL for a text). They take what otypes reads back (parse_date, parse_time,
# parse_timestamp, split_zone, parse_interval, NUMBER_RE), so that a stored
# value can always be answered.


def _digits(e):
    return f"({e} <> '' AND {e} NOT GLOB '*[^0-9]*')"


def _unsigned(e, signs="+-"):
    """e without a sign at its start (GLOB answers 1 or 0)."""
    return f"substr({e}, 1 + ({e} GLOB '[{signs}]*'))"


def _before(e, ch):
    """e up to its first ch (all of it without one)."""
    return f"substr({e}, 1, instr({e} || '{ch}', '{ch}') - 1)"


def _after(e, ch):
    """e after its first ch ('' without one)."""
    return f"substr({e}, instr({e} || '{ch}', '{ch}') + 1)"


def sql_date(e):
    """'YYYY-MM-DD', a day of the calendar from year 1 on."""
    return (f"({e} GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND {e} NOT GLOB '0000*' "
            f"AND date({e}, '+0 days') IS {e})")


def sql_time(e):
    """'H:MM:SS' or 'HH:MM:SS' (hour to 23), then a fraction after '.' or ','."""
    def fraction(f):
        return (f"({f} = '' OR ({f} GLOB '[.,][0-9]*' AND substr({f}, 2) NOT GLOB '*[^0-9]*' "
                f"AND length({f}) <= {otypes.MAX_FRACTION + 1}))")
    return (f"(({e} GLOB '[0-9]:[0-5][0-9]:[0-5][0-9]*' AND {fraction(f'substr({e}, 8)')}) OR "
            f"(({e} GLOB '[01][0-9]:[0-5][0-9]:[0-5][0-9]*' OR {e} GLOB '2[0-3]:[0-5][0-9]:[0-5][0-9]*') "
            f"AND {fraction(f'substr({e}, 9)')}))")


def sql_timestamp(e):
    """A date, then nothing or a blank or 'T' and a time."""
    return (f"({sql_date(f'substr({e}, 1, 10)')} AND (length({e}) = 10 OR "
            f"(substr({e}, 11, 1) IN (' ', 'T') AND {sql_time(f'trim(substr({e}, 12))')})))")


def sql_zoned(e, body):
    """body's form, then a zone '+hh:mm' (to +14) or '-hh:mm' (to -12) at the very end."""
    hours = " OR ".join(f"({e} GLOB '*{sign}[0-9][0-9]:*' AND substr({e}, -5, 2) <= '{h:02d}')"
                        for sign, h in otypes.ZONE_HOURS.items())
    return (f"({e} GLOB '*[+-][0-9][0-9]:[0-5][0-9]' AND ({hours}) "
            f"AND {body(f'trim(substr({e}, 1, length({e}) - 6))')})")


# The text forms of the date, time and timestamp types, blanks around allowed.
DATETIME_FORMS = {748: lambda e: sql_date(f"trim({e})"), 760: lambda e: sql_time(f"trim({e})"),
                  764: lambda e: sql_timestamp(f"trim({e})"), 768: lambda e: sql_zoned(e, sql_time),
                  772: lambda e: sql_zoned(e, sql_timestamp)}


def sql_interval(e, t):
    """An interval of the type t as parse_interval reads it, its leading field
    no longer than the type's digits, each further field of two digits (a month
    one or two) after its separator."""
    fields = otypes.interval_fields(t.code)
    b = f"ltrim({_unsigned(f'trim({e})', '-')})"
    conds, rest = [], b
    if fields[-1] == "SECOND":
        rest = _before(b, ".")
        conds.append(f"(instr({b}, '.') = 0 OR ({_digits(_after(b, '.'))} "
                     f"AND length({_after(b, '.')}) <= {otypes.MAX_FRACTION}))")
    further = [otypes.INTERVAL_FIELDS[f] for f in fields[1:]]
    if all(least == 2 for _, _, least in further):
        # Fields of two digits each end the text: read at their places from its end.
        n = 3 * len(further)
        lead = f"substr({rest}, 1, length({rest}) - {n})"
        conds += [_digits(lead), f"length(ltrim({lead}, '0')) <= {t.digits}"]
        if n:
            tail = f"substr({rest}, -{n})"
            conds.append(f"{tail} GLOB '" + "".join(sep + "[0-9][0-9]" for sep, _, _ in further) + "'")
            conds += [f"substr({tail}, {3 * i + 2}, 2) <= '{most:02d}'" for i, (_, most, _) in enumerate(further)]
    else:
        # A month of one digit or two after the years (the only field of such a type after its first).
        (sep, most, least), = further
        lead, field = _before(rest, sep), _after(rest, sep)
        conds += [_digits(lead), f"length(ltrim({lead}, '0')) <= {t.digits}", f"instr({rest}, '{sep}') > 0",
                  _digits(field), f"length({field}) BETWEEN {least} AND 2", f"CAST({field} AS INTEGER) <= {most}"]
    return "(" + " AND ".join(conds) + ")"


def sql_period(e, t):
    """Two elements of the period's type, separated by one comma."""
    element = DATETIME_FORMS[otypes.PERIOD_ELEMENTS[t.code]]
    return (f"({e} GLOB '*,*' AND {e} NOT GLOB '*,*,*' AND {element(_before(e, ','))} "
            f"AND {element(_after(e, ','))})")


def sql_number(e):
    """A sign, digits with at most one point, an exponent (otypes.NUMBER_RE)."""
    u = f"lower({_unsigned(f'trim({e})')})"
    mantissa, exponent = _before(u, "e"), _after(u, "e")
    return (f"({mantissa} GLOB '*[0-9]*' AND {mantissa} NOT GLOB '*[^0-9.]*' AND {mantissa} NOT GLOB '*.*.*' "
            f"AND (instr({u}, 'e') = 0 OR {_digits(_unsigned(exponent))}))")


def _zeros(n):
    """A text of at least n zeros."""
    return f"hex(zeroblob({(n + 1) // 2}))"


def _number_parts(e):
    """The significant digits of a number text e (sql_number: one sign and one point at most): its
    digits without a point and without the zeros before them; and how many digits its value has
    before the point (0 or less for a number below 1). Exact for every text, one with an exponent
    too. Each part names e as few times as it can: a CHECK is written out whole, and SQLite parses
    it again whenever it prepares a statement that writes the table."""
    u = f"lower(ltrim(trim({e}), '+-'))"
    mantissa = _before(u, "e")
    digits = f"replace({mantissa}, '.', '')"
    significant = f"ltrim({digits}, '0')"
    # The digits before the point, less the zeros that start the number, plus the exponent ('' is 0).
    before_point = (f"(instr({mantissa} || '.', '.') - 1 - length({digits}) + length({significant}) "
                    f"+ CAST({_after(u, 'e')} AS INTEGER))")
    return significant, before_point


def _beside(before_point, n):
    """-1, 0 or 1 as a number with before_point digits before its point has fewer, n or more."""
    return f"max(-1, min(1, {before_point} - {n}))"


def _at_most(significant, before_point, limit, n, strictly=False):
    """A number of those parts (no sign) whose digits before the point are at most the digits of
    limit, an SQL text of n digits (below them, strictly)."""
    head = f"substr({significant} || {_zeros(n)}, 1, {n})"
    return (f"({significant} = '' OR (CASE {_beside(before_point, n)} WHEN -1 THEN 1 "
            f"WHEN 0 THEN {head} {'<' if strictly else '<='} {limit} ELSE 0 END))")


def sql_fits(e, t):
    """A number e (an integer, a real or a text of sql_number) rounded half up to
    the scale of t is below 10^(precision - scale), as otypes.OType.value_bytes
    requires: exactly for integers and texts."""
    whole, scale = t.precision - t.scale, t.scale
    real = f"abs(CAST({e} AS REAL)) < {10.0 ** whole - 0.5 * 10.0 ** -scale!r}"
    integer = f"{e} BETWEEN {1 - 10 ** whole} AND {10 ** whole - 1}" if whole <= 18 else "1"
    significant, before_point = _number_parts(e)
    # With as many digits before the point as the type holds, the number fits unless rounding its
    # digits to the scale carries into a new one: all of them nines, and the next digit 5 or more.
    kept = f"substr({significant} || {_zeros(t.precision)}, 1, {t.precision})"
    carries = f"({kept} NOT GLOB '*[0-8]*' AND substr({significant} || '0', {t.precision + 1}, 1) >= '5')"
    text = (f"({significant} = '' OR (CASE {_beside(before_point, whole)} WHEN -1 THEN 1 "
            f"WHEN 0 THEN NOT {carries} ELSE 0 END))")
    return f"(CASE typeof({e}) WHEN 'integer' THEN {integer} WHEN 'real' THEN {real} ELSE {text} END)"


def sql_integer_fits(e, n):
    """A number e (an integer, a real or a text of sql_number) without its fraction (cut toward
    zero, as otypes.integer_of) lies from -n to n - 1: exactly (n - 1 has the digits of n)."""
    limit = f"(CASE WHEN trim({e}) GLOB '-*' THEN '{n}' ELSE '{n - 1}' END)"
    text = _at_most(*_number_parts(e), limit, len(str(n)))
    # A real's cut: above -(n + 1) (a double that is no integer there does not exist for n = 2^63), below n.
    real = f"(({e} > {float(-n - 1)!r} OR {e} = {float(-n)!r}) AND {e} < {float(n)!r})"
    return (f"(CASE typeof({e}) WHEN 'integer' THEN {e} BETWEEN {-n} AND {n - 1} WHEN 'real' THEN {real} "
            f"ELSE {text} END)")


# The least number that a double rounds to an infinity: halfway from the largest double
# (1.7976931348623157e308) to 2^1024.
FLOAT_LIMIT = str(2 ** 1024 - 2 ** 970)


def sql_float_fits(e):
    """A number text e (sql_number) lies within a double's range (otypes.float_of): exactly."""
    return _at_most(*_number_parts(e), f"'{FLOAT_LIMIT}'", len(FLOAT_LIMIT), strictly=True)


def column_checks(name, t):
    """The CHECKs that keep a value the column cannot store out of it, in plain SQL (so that the
    database file stays usable without the gateway). Each is named "gw:<kind>:<column>"; the kind
    names the error (engine.error_of): "type" (bytes for a column that is no byte column, or
    characters for a byte column), "too_long", "bad_data" (a text that is no value of the type: no
    number, date, time, timestamp, interval, period or JSON value), "overflow" (out of the type's
    range). They come in this order, the first that fails naming the error."""
    plain = name[1:-1].replace('""', '"') if name.startswith('"') else name
    c = t.code
    checks = []
    if c in otypes.CHARACTERS:
        # A CHAR(n) takes a text whose characters beyond n are blanks (otypes.refusal).
        counted = f"rtrim({name}, ' ')" if c == 452 else name
        checks += [("type", f"typeof({name}) <> 'blob'"),
                   ("too_long", f"length({counted}) <= {t.max_chars or t.byte_count}")]
        if c == 880:
            checks.append(("bad_data", f"{name} IS NULL OR json_valid({name})"))
    elif c in otypes.BYTES:
        checks += [("type", f"{name} IS NULL OR typeof({name}) = 'blob'"),
                   ("too_long", f"length({name}) <= {t.byte_count}")]
    else:
        checks.append(("type", f"typeof({name}) <> 'blob'"))
        numbers = f"typeof({name}) IN ('integer', 'real', 'null') OR (typeof({name}) = 'text' AND {sql_number(name)})"
        if c in otypes.INTEGER_BYTES:
            checks.append(("bad_data", numbers))
            checks.append(("overflow", f"{name} IS NULL OR "
                                       f"{sql_integer_fits(name, 1 << (8 * otypes.INTEGER_BYTES[c] - 1))}"))
        elif c == 480:
            # Numbers, and the texts otypes.float_of reads (the column keeps them as their numbers).
            texts = ", ".join(f"'{t}'" for t in otypes.FLOAT_TEXTS)
            checks.append(("bad_data", f"{numbers} OR (typeof({name}) = 'text' AND lower(trim({name})) IN ({texts}))"))
            checks.append(("overflow", f"typeof({name}) <> 'text' OR NOT {sql_number(name)} OR {sql_float_fits(name)}"))
        elif c in (484, 604):
            checks.append(("bad_data", numbers))
            if c == 484 or t.precision != 128:
                checks.append(("overflow", f"{name} IS NULL OR {sql_fits(name, t)}"))
        else:
            form = DATETIME_FORMS.get(c)
            if c in otypes.INTERVAL_PARTS:
                form = lambda e: sql_interval(e, t)  # noqa: E731
            elif c in otypes.PERIOD_ELEMENTS:
                form = lambda e: sql_period(e, t)  # noqa: E731
            if form is not None:
                checks.append(("bad_data", f"{name} IS NULL OR (typeof({name}) = 'text' AND {form(name)})"))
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
        # A CHAR compares as a database compares it, without the blanks that end it.
        collate = " COLLATE RTRIM" if t.code == 452 else ""
        cols.append(f"{nm.group(1)} {t.decl()}{collate}{rest}{column_checks(nm.group(1), t)}")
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


def code_only(text):
    """The text with its literals and comments blanked out (each character a blank)."""
    return "".join(" " * len(p) if k in ("str", "comment") else p for k, p in scan(text))


def quote(name):
    """A name as a quoted SQL identifier."""
    return '"' + name.replace('"', '""') + '"'


def literal(text):
    return "'" + text.replace("'", "''") + "'"


# The functions (engine.Engine) that the triggers of stored_form_triggers call: the value a column of
# the declared type stores for a value (otypes.stored), and whether a value is not in that form.
STORED, UNSTORED = "gw_stored", "gw_unstored"


def stored_form_triggers(table, columns, number):
    """The CREATE statements of the temporary triggers that make a table keep each value of its typed
    columns in the form its type stores it (otypes.stored), whatever statement wrote it: for each
    such column one after an INSERT and one after an UPDATE of that column, which rewrite the value
    of the row when it is not in that form. columns: (name, SQLite declared type) of each column;
    number: a part of the triggers' names, new for each table and time. A column's CHECKs
    (column_checks) see the value as written, then in its stored form."""
    out = []
    for i, (name, decl) in enumerate(columns):
        if otypes.from_decl(decl) is None:
            continue
        col, t = quote(name), literal(decl)
        body = (f"WHEN {UNSTORED}({t}, NEW.{col}) BEGIN UPDATE {quote(table)} SET {col} = {STORED}({t}, {col}) "
                f"WHERE rowid = NEW.rowid; END")
        on = f"ON main.{quote(table)} {body}"
        out.append(f"CREATE TEMP TRIGGER {quote(f'gw_store_{number}_{i}_i')} AFTER INSERT {on}")
        out.append(f"CREATE TEMP TRIGGER {quote(f'gw_store_{number}_{i}_u')} AFTER UPDATE OF {col} {on}")
    return out


NAME = r'(?:"(?:[^"]|"")+"|[A-Za-z_][\w$]*)'
WRITTEN_RE = re.compile(rf"\b(?:(?:INSERT|REPLACE)\s+(?:OR\s+\w+\s+)?INTO|UPDATE\s+(?:OR\s+\w+\s+)?)\s*"
                        rf"(?:{NAME}\s*\.\s*)?({NAME})", re.I)


def written_tables(text):
    """The names of the tables a statement may write: after INSERT INTO, REPLACE INTO and UPDATE."""
    return [unquote(n) for n in WRITTEN_RE.findall(code_only(text))]


INSERT_VALUES_RE = re.compile(rf"^\s*(?:INSERT|REPLACE)\s+(?:OR\s+\w+\s+)?INTO\s+(?:{NAME}\s*\.\s*)?({NAME})\s*"
                              rf"(\((?:{NAME}|[\s,])*\))?\s*VALUES\s*(?=\()", re.I)
UPDATE_SET_RE = re.compile(rf"^\s*UPDATE\s+(?:OR\s+\w+\s+)?(?:{NAME}\s*\.\s*)?({NAME})\s+SET\s", re.I)
SET_END_RE = re.compile(r"\b(?:WHERE|FROM|RETURNING)\b", re.I)


def unquote(name):
    return name[1:-1].replace('""', '"') if name.startswith('"') else name


def marker_columns(text):
    """For each marker of a statement, the column whose value it is, where the statement says so:
    (table, column name) for a marker that is a whole item of an INSERT's VALUES list (the column
    by its 0-based position when the INSERT names no columns) or the whole value of an UPDATE's SET
    item; None for any other marker."""
    out = [None] * count_markers(text)
    masked = code_only(text)
    m = INSERT_VALUES_RE.match(masked)
    if m:
        table = unquote(m.group(1))
        columns = [unquote(c.strip()) for c in m.group(2)[1:-1].split(",")] if m.group(2) else None
        at, rest = count_markers(text[:m.end()]), text[m.end():]
        for row in split_top(rest):
            row = row.strip()
            if not (row.startswith("(") and row.endswith(")")):
                return out
            for i, item in enumerate(split_top(row[1:-1])):
                if item.strip() == "?" and at < len(out):
                    out[at] = (table, columns[i] if columns and i < len(columns) else i)
                at += count_markers(item)
        return out
    m = UPDATE_SET_RE.match(masked)
    if m:
        table, at = unquote(m.group(1)), count_markers(text[:m.end()])
        end = SET_END_RE.search(masked, m.end())
        for item in split_top(text[m.end():end.start() if end else len(text)]):
            column, eq, value = item.partition("=")
            if eq and value.strip() == "?" and at < len(out):
                out[at] = (table, unquote(column.strip()))
            at += count_markers(item)
    return out


# A number written in the text: digits with at most one point and an exponent, not part of a name,
# with a minus sign before it when that is a sign.
NUMBER_LITERAL_RE = re.compile(r"(?<![\w$.])(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?(?![\w.$])")
# The words after which a minus sign is a sign, not a subtraction.
SIGN_AFTER_WORDS = {"SELECT", "VALUES", "WHERE", "AND", "OR", "NOT", "THEN", "ELSE", "WHEN", "SET", "ON", "BY",
                    "BETWEEN", "IN", "IS", "LIKE", "CASE", "RETURN", "HAVING", "AS"}


def exact_numbers(text):
    """The text with each number that SQLite would read as another value than the one every path
    stores for it (otypes.number_value) written as that value: a number a double holds stays as it
    is; an integer of 64 bits that a double does not hold is written without a fraction (SQLite
    would read 12345678901234567.0 as a double); any other number as its exact text, which a DECIMAL
    or NUMBER column keeps and a FLOAT column reads (12345678901234567890123 into a DECIMAL(38) was
    stored as 12345678901234568000000). A number with an exponent is a FLOAT and stays as it is; one
    beyond a double's range is refused (BadLiteral of kind overflow), as no FLOAT holds it."""
    out = []
    for kind, p in scan(text):
        if kind != "code":
            out.append(p)
            continue
        pos = 0
        for m in NUMBER_LITERAL_RE.finditer(p):
            if m.group(2):
                if math.isinf(float(m.group(0))):
                    raise BadLiteral(f"{m.group(0)} is beyond the range of a FLOAT", "overflow")
                continue
            start = m.start()
            before = p[:start].rstrip()
            if before.endswith("-"):
                word = re.search(r"([A-Za-z_]\w*|\S)?\s*$", before[:-1])
                ahead = word.group(1) if word else None
                if ahead is None or ahead in "(,=<>+-*/" or ahead.upper() in SIGN_AFTER_WORDS:
                    start = len(before) - 1
            value = otypes.number_value(decimal.Decimal(p[start:m.end()].replace(" ", "")))
            if isinstance(value, float):
                continue
            out.append(p[pos:start] + (str(value) if isinstance(value, int) else "'" + value + "'"))
            pos = m.end()
        out.append(p[pos:])
    return "".join(out)


# Typed literals: DATE '...', TIME '...', TIMESTAMP '...' (with a zone in the text: WITH TIME ZONE),
# INTERVAL [-]'...' <qualifier>.
TYPED_LITERAL_RE = re.compile(r"(?<![\w$.\"])(DATE|TIME|TIMESTAMP)\s*$", re.I)
INTERVAL_LITERAL_RE = re.compile(r"(?<![\w$.\"])INTERVAL\s*([+-]?)\s*$", re.I)


class BadLiteral(Exception):
    """A literal that no column of its type holds (detail: why; kind: the error, sql.error_codes)."""

    def __init__(self, detail, kind="bad_data"):
        super().__init__(detail)
        self.kind = kind


def typed_literals(text):
    """The text with each typed literal replaced by its value as a column of its type stores it
    (a character literal). Raises BadLiteral for a literal that such a column would refuse."""
    pieces = list(scan(text))
    out = []
    i = 0
    while i < len(pieces):
        kind, p = pieces[i]
        if kind == "code" and i + 1 < len(pieces) and pieces[i + 1][0] == "str":
            literal = pieces[i + 1][1][1:-1].replace("''", "'")
            m = TYPED_LITERAL_RE.search(p)
            n = None if m else INTERVAL_LITERAL_RE.search(p)
            if m or n:
                after = pieces[i + 2][1] if i + 2 < len(pieces) and pieces[i + 2][0] == "code" else ""
                if m:
                    word = m.group(1).upper()
                    zoned = word != "DATE" and otypes.ZONE_RE.search(literal.strip()) is not None
                    t = otypes.parse_type(word + ("(6)" if word != "DATE" else "") +
                                          (" WITH TIME ZONE" if zoned else ""))
                    value, used = literal, 0
                else:
                    tp = otypes.TypeParser("INTERVAL " + after)
                    try:
                        t = tp.parse()
                    except otypes.TypeError_ as e:
                        raise BadLiteral(f"INTERVAL literal without its fields: {e}") from None
                    value, used = n.group(1).replace("+", "") + literal.strip(), tp.pos - len("INTERVAL ")
                stored = literal_value(t, value)
                out.append(p[:(m or n).start()] + "'" + stored.replace("'", "''") + "'")
                if i + 2 < len(pieces) and pieces[i + 2][0] == "code":
                    pieces[i + 2] = ("code", after[used:])
                i += 2
                continue
        out.append(p)
        i += 1
    return "".join(out)


def literal_value(t, value):
    """The text a column of type t stores for value, or BadLiteral."""
    why = otypes.refusal(t, value)
    if why:
        raise BadLiteral(f"{t.text} literal {value!r}")
    if t.code in (748, 752):
        return otypes.format_date(*otypes.parse_date(value))
    if t.code in otypes.INTERVAL_PARTS:
        return otypes.canonical_interval(t.code, value)
    return otypes.canonical_datetime(t.code, value.strip())


# The function (engine.Engine) that a comparison with a typed column reads a text or a marker through:
# the value of the column's type that it writes, at that type's full precision (otypes.compared).
COMPARED = "gw_compared"

# The words that name no column where a comparison would take them for one.
NOT_COLUMNS = {"AND", "OR", "NOT", "SELECT", "WHERE", "ON", "WHEN", "THEN", "ELSE", "END", "CASE", "IS", "NULL",
               "IN", "BETWEEN", "LIKE", "AS", "BY", "HAVING", "SET", "VALUES", "RETURN", "FROM", "JOIN", "EXISTS"}
TOKEN_RE = re.compile(r"\s+|[A-Za-z_][\w$]*|\?|<>|!=|<=|>=|\|\||[=<>(),.]|\S")
COMPARISON_OPS = {"=", "<>", "!=", "<", ">", "<=", ">="}
# What may stand next to a compared value without making it part of an expression.
VALUE_EDGES = {"(", ")", ",", "AND", "OR", "NOT", "WHERE", "ON", "WHEN", "THEN", "ELSE", "END", "HAVING", ";",
               "ORDER", "GROUP", "LIMIT", "UNION", "EXCEPT", "INTERSECT", "QUALIFY", None} | COMPARISON_OPS


def _tokens(text):
    """The tokens of a statement as (kind, text, start, end): kind 'str' for a text literal, 'name' for a
    word or quoted name, 'marker' for '?', 'op' for anything else; comments and blanks left out."""
    out, at = [], 0
    for kind, piece in scan(text):
        if kind == "str":
            out.append(("str", piece, at, at + len(piece)))
        elif kind == "name":
            out.append(("name", unquote(piece), at, at + len(piece)))
        elif kind == "code":
            for m in TOKEN_RE.finditer(piece):
                s = m.group(0)
                if s.isspace():
                    continue
                k = "marker" if s == "?" else "name" if re.match(r"[A-Za-z_]", s) else "op"
                out.append((k, s, at + m.start(), at + m.end()))
        at += len(piece)
    return out


def _edge(tok):
    """The token as VALUE_EDGES names it (None past either end)."""
    return None if tok is None else tok[1].upper() if tok[0] in ("name", "op") else tok[0]


def compared_values(text):
    """Each text literal or marker of a statement that is compared, whole, with a column: (start, end of the
    value in text, (qualifier or None, column name)). The forms: column op value, value op column (op one of
    COMPARISON_OPS), column [NOT] IN (values...) for the items that are values, column [NOT] BETWEEN value AND
    value."""
    toks = _tokens(text)
    n = len(toks)

    def at(i):
        return toks[i] if 0 <= i < n else None

    def column_ending(i):
        """The column reference that ends at token i: (first token index, (qualifier, name)) or None."""
        t = at(i)
        if t is None or t[0] != "name" or t[1].upper() in NOT_COLUMNS and not text[t[2]] == '"':
            return None
        if at(i - 1) and at(i - 1)[1] == "." and at(i - 2) and at(i - 2)[0] == "name":
            return i - 2, (at(i - 2)[1], t[1])
        return i, (None, t[1])

    def column_starting(i):
        """The column reference that starts at token i: (last token index, (qualifier, name)) or None."""
        t = at(i)
        if t is None or t[0] != "name" or t[1].upper() in NOT_COLUMNS and not text[t[2]] == '"':
            return None
        if at(i + 1) and at(i + 1)[1] == "." and at(i + 2) and at(i + 2)[0] == "name":
            return i + 2, (t[1], at(i + 2)[1])
        return i, (None, t[1])

    def is_value(i):
        return at(i) is not None and at(i)[0] in ("str", "marker")

    out, assigning = [], False
    for i in range(n):
        t = at(i)
        if t[0] == "name" and t[1].upper() in ("SET", "WHERE", "FROM", "RETURNING"):
            assigning = t[1].upper() == "SET"  # an UPDATE's SET items assign, they compare nothing
        if t[0] == "op" and t[1] in COMPARISON_OPS and not assigning:
            left, right = column_ending(i - 1), column_starting(i + 1)
            if left and is_value(i + 1) and _edge(at(i + 2)) in VALUE_EDGES and _edge(at(left[0] - 1)) in VALUE_EDGES:
                out.append((at(i + 1)[2], at(i + 1)[3], left[1]))
            elif right and is_value(i - 1) and _edge(at(i - 2)) in VALUE_EDGES and \
                    _edge(at(right[0] + 1)) in VALUE_EDGES:
                out.append((at(i - 1)[2], at(i - 1)[3], right[1]))
        elif t[0] == "name" and t[1].upper() in ("IN", "BETWEEN"):
            j = i - 1 - (_edge(at(i - 1)) == "NOT")
            ref = column_ending(j)
            if ref is None or _edge(at(ref[0] - 1)) not in VALUE_EDGES:
                continue
            if t[1].upper() == "BETWEEN":
                if is_value(i + 1) and _edge(at(i + 2)) == "AND" and is_value(i + 3) and \
                        _edge(at(i + 4)) in VALUE_EDGES:
                    out += [(at(k)[2], at(k)[3], ref[1]) for k in (i + 1, i + 3)]
            elif _edge(at(i + 1)) == "(":
                k = i + 2
                while is_value(k) and _edge(at(k + 1)) in (",", ")"):
                    out.append((at(k)[2], at(k)[3], ref[1]))
                    if _edge(at(k + 1)) == ")":
                        break
                    k += 2
    return sorted(set(out))


# The alias is looked at ahead, so that a keyword taken for one still starts the next reference (FROM).
TABLE_REF_RE = re.compile(rf"(?:\b(?:FROM|JOIN|UPDATE|INTO)\b|,)\s*(?:{NAME}\s*\.\s*)?({NAME})"
                          rf"(?=(?:\s+(?:AS\s+)?({NAME}))?)", re.I)


def table_references(text):
    """The tables a statement names after FROM, JOIN, UPDATE, INTO or a comma, each with its alias (or None):
    (table, alias) pairs, names unquoted. A word that is no table is dropped by whoever looks the names up."""
    out = []
    for m in TABLE_REF_RE.finditer(code_only(text)):
        alias = m.group(2)
        if alias and alias.upper() in NOT_COLUMNS | VALUE_EDGES | {"WHERE", "SET", "LEFT", "RIGHT", "INNER",
                                                                      "OUTER", "CROSS", "FULL", "NATURAL", "USING"}:
            alias = None
        out.append((unquote(m.group(1)), unquote(alias) if alias else None))
    return out
