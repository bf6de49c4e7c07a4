"""Compiles and runs the C blocks of README.md against the local gateway, so
that a change of the page that breaks a snippet fails.

Usage: run_readme_snippets.py README LIBRARY INCLUDE_DIR

Every ```c block must follow a marker line (blank lines between allowed):
  <!-- c: program -->          the block is the body of main(): it connects
                               itself, with the parameters the README shows
                               (the test puts the gateway's port in place of
                               "dbs_port":"1025", which must appear once)
  <!-- c: on a connection -->  the block runs inside a main() that has
                               connected already: `log`, `con` and
                               `char *err = NULL` are declared; err must be
                               NULL when the block ends
After the block (before the next one), `<!-- output -->` and a fenced block
give the program's expected standard output, and `<!-- file: NAME -->` and a
fenced block the expected content of a file the program writes in its
working directory.

Each block runs against a gateway of its own, with the user demo
(password demo-password) and the tables the snippets use (FIXTURE). Every
request text a block passes to goCreateRows, without its escape functions,
must have reached the gateway.

The ```sh block after <!-- sh: the gateway --> starts the gateway as the
README tells a user to: run from the repository root with TMPDIR set to a
directory of the test's, it must print the ports the system chose and a
certificate under TMPDIR, let the user demo log on, and leave nothing but
its configuration file in TMPDIR once stopped.
"""
import json
import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
import ostrelda_ctypes  # noqa: E402
from gwprocess import RunningGateway  # noqa: E402
from rowcalls import Rows  # noqa: E402
from timescale import HANG_GUARD  # noqa: E402

USERS = {"demo": "demo-password"}
FIXTURE = [
    "CREATE TABLE items (id INTEGER NOT NULL UNIQUE, name VARCHAR(20))",
    "CREATE TABLE items_copy (id INTEGER, name VARCHAR(20))",
    "INSERT INTO items VALUES (1, 'pen')",
    "INSERT INTO items VALUES (2, 'say \"hi\"')",
    "INSERT INTO items VALUES (5, NULL)",
    "INSERT INTO items VALUES (6, '')",
]
PORT_TEXT = '\\"dbs_port\\":\\"1025\\"'

PRELUDE = """#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ostrelda.h"

"""
PROGRAM = PRELUDE + """int main(void) {
%s
  return 0;
}
"""
ON_A_CONNECTION = PRELUDE + """int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char *err = NULL;
  uint64_t log = 0, con = 0;
  goParseParams(argv[1], &err, &log);
  if (!err) goCreateConnection(log, "myprogram 1.0.0-test", argv[1], &err, &con);
  if (err) {
    fprintf(stderr, "connect: %%s\\n", err);
    return 1;
  }
  {
%s
  }
  if (err) {
    fprintf(stderr, "the block ended with an error: %%s\\n", err);
    return 1;
  }
  goCloseConnection(log, con, &err);
  return err ? 1 : 0;
}
"""
MARKER = re.compile(r"^<!-- c: (program|on a connection) -->$")
EXPECTATION = re.compile(r"^<!-- (output|file: (\S+)) -->$")
CREATE_ROWS_TEXT = re.compile(r'goCreateRows\([^,]+,[^,]+,\s*"((?:[^"\\]|\\.)*)"')
ESCAPE = re.compile(r"\{fn [^}]*\}")


def fenced_block(lines, i):
    """(the lines of the fenced block that opens at line i, the index after it)."""
    j = i + 1
    while j < len(lines) and lines[j] != "```":
        j += 1
    if j == len(lines):
        raise SystemExit(f"README line {i + 1}: the block never ends")
    return lines[i + 1:j], j + 1


def snippets(text):
    """[(line number, kind, code, {"output" or file name: expected text})]; an
    expectation belongs to the C block before it."""
    lines = text.split("\n")
    found = []
    i = 0
    while i < len(lines):
        e = EXPECTATION.match(lines[i])
        if e:
            if not found:
                raise SystemExit(f"README line {i + 1}: {lines[i]} before any C block")
            if i + 1 == len(lines) or not lines[i + 1].startswith("```"):
                raise SystemExit(f"README line {i + 2}: a fenced block must follow {lines[i]}")
            body, i = fenced_block(lines, i + 1)
            found[-1][3][e.group(2) or "output"] = "\n".join(body) + "\n"
            continue
        if lines[i] != "```c":
            i += 1
            continue
        k = i - 1
        while k >= 0 and not lines[k].strip():
            k -= 1
        m = MARKER.match(lines[k]) if k >= 0 else None
        if not m:
            raise SystemExit(f"README line {i + 1}: a C block without a <!-- c: ... --> marker")
        start = i + 1
        code, i = fenced_block(lines, i)
        found.append((start, m.group(1), "\n".join(code), {}))
    return found


def set_up(lib, params):
    api = ostrelda_ctypes.Api(lib)
    go = Rows(api, "go")
    err, con = api.create(params)
    assert err is None, err
    for sql in FIXTURE:
        err, h = go.create(con, sql, b"Z")
        assert err is None, err
        assert go.close(h) is None
    assert api.close(con) is None


def run_snippet(lib, lib_path, include_dir, tmp, line, kind, code, expected):
    """The problems of one snippet (empty when it passed)."""
    work = tmp / f"line{line}"
    # Session 999 sets the tables up, so the block's own session is 1000.
    gw = RunningGateway(work / "gw", {"users": USERS, "logon": {"first_session_number": 999}})
    try:
        params = gw.params(user="demo", password=USERS["demo"])
        set_up(lib, params)
        if kind == "program":
            if code.count(PORT_TEXT) != 1:
                return [f'the program does not give {PORT_TEXT} exactly once']
            source = PROGRAM % code.replace(PORT_TEXT, PORT_TEXT.replace("1025", str(gw.db_port)))
            args = []
        else:
            source = ON_A_CONNECTION % code
            args = [params]
        (work / "snippet.c").write_text(source)
        libdir = str(pathlib.Path(lib_path).resolve().parent)
        cc = subprocess.run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", include_dir, "-o",
                             str(work / "snippet"), str(work / "snippet.c"), lib_path, "-Wl,-rpath," + libdir],
                            capture_output=True, text=True)
        if cc.returncode != 0:
            return ["it does not compile:\n" + cc.stderr]
        proc = subprocess.run([str(work / "snippet")] + args, cwd=work, capture_output=True, text=True,
                              timeout=HANG_GUARD)
        problems = []
        if proc.returncode != 0:
            problems.append(f"exit status {proc.returncode}: {proc.stderr}")
        for what, text in expected.items():
            got = proc.stdout if what == "output" else ((work / what).read_text()
                                                        if (work / what).exists() else "<no file>")
            if got != text:
                problems.append(f"{what} differs:\n--- expected\n{text}--- got\n{got}")
        received = [e["text"].strip() for e in gw.entries("request")]
        texts = [t for t in (ESCAPE.sub("", bytes(s, "ascii").decode("unicode_escape")).strip()
                             for s in CREATE_ROWS_TEXT.findall(code)) if t]
        if not texts:
            problems.append("the block sends no request text to look for")
        problems += [f"the gateway never received {t!r}" for t in texts if t not in received]
        return problems
    finally:
        gw.stop()


GATEWAY_MARKER = "<!-- sh: the gateway -->"


def gateway_block(text):
    """The lines of the ```sh block after GATEWAY_MARKER."""
    lines = text.split("\n")
    if GATEWAY_MARKER not in lines:
        raise SystemExit(f"README: no {GATEWAY_MARKER}")
    i = lines.index(GATEWAY_MARKER) + 1
    if lines[i] != "```sh":
        raise SystemExit(f"README line {i + 1}: a ```sh block must follow {GATEWAY_MARKER}")
    return fenced_block(lines, i)[0]


def gone(pid):
    try:
        os.kill(pid, 0)
        return False
    except ProcessLookupError:
        return True


def run_gateway_block(lib, block, repo, tmp):
    """The problems of starting the gateway as the README does (empty when none)."""
    tmpdir = tmp / "tmpdir"
    tmpdir.mkdir()
    # Its own process group: whatever the block starts is stopped with it.
    proc = subprocess.Popen(["sh", "-c", "\n".join(block)], cwd=repo, env=dict(os.environ, TMPDIR=str(tmpdir)),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, start_new_session=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], HANG_GUARD)
        line = proc.stdout.readline().decode() if ready else ""
        if not line:
            return ["the gateway printed no line"]
        ports = json.loads(line)
        problems = []
        if not (ports["db_port"] > 0 and ports["https_port"] > 0 and ports["db_port"] != ports["https_port"]):
            problems.append(f"the ports are not two the system chose: {line}")
        if not ports["cert"].startswith(str(tmpdir) + "/"):
            problems.append(f"the certificate is not under TMPDIR: {ports['cert']}")
        api = ostrelda_ctypes.Api(lib)
        err, con = api.create(json.dumps({"host": "127.0.0.1", "dbs_port": str(ports["db_port"]),
                                          "sslmode": "DISABLE", "user": "demo", "password": USERS["demo"]}))
        if err:
            problems.append("the user demo cannot log on: " + err.splitlines()[0])
        else:
            api.close(con)
        os.kill(ports["pid"], signal.SIGTERM)
        deadline = time.monotonic() + HANG_GUARD
        while not gone(ports["pid"]) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = sorted(p.name for p in tmpdir.iterdir())
        if len(left) != 1 or not left[0].startswith("tmp."):
            problems.append(f"TMPDIR holds {left} once the gateway stopped, not only the configuration file")
        return problems
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        proc.stdout.close()


def main(readme, lib_path, include_dir):
    text = pathlib.Path(readme).read_text()
    found = snippets(text)
    block = gateway_block(text)
    if not found:
        print("FAILED: no C block found in " + readme)
        return 1
    lib = ostrelda_ctypes.load(lib_path)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="ostrelda-readme-") as tmp:
        problems = run_gateway_block(lib, block, HERE.parents[1], pathlib.Path(tmp))
        print(f"== the gateway started as the README does: {'FAILED' if problems else 'ok'}")
        for p in problems:
            print("   " + p)
        failures += bool(problems)
        for line, kind, code, expected in found:
            problems = run_snippet(lib, lib_path, include_dir, pathlib.Path(tmp), line, kind, code, expected)
            print(f"== the C block at README line {line} ({kind}): {'FAILED' if problems else 'ok'}")
            for p in problems:
                print("   " + p)
            failures += bool(problems)
    print(f"{len(found)} C blocks, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    sys.exit(main(*sys.argv[1:]))
