"""leaves_nothing (scripts/leaves_nothing.sh, run as scripts/test.sh runs it:
in a shell that is the child subreaper of what it starts) on commands that
leave a process or a file behind: each fails it, the processes are listed
and killed, however they were started (with the test run's mark, with a
fresh environment, in a session of their own); a command that leaves
nothing, or a process that ends within the grace, passes."""
import os
import pathlib
import re
import secrets
import signal
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The command's output goes nowhere, so that what it leaves does not hold the pipes open.
SCRIPT = 'source "$1"; leaves_nothing_grace=3; leaves_nothing sh -c "exec </dev/null >/dev/null 2>&1; $2"'
LEFT_RUNNING = "the tests left these processes running:"
SLEEP = "/bin/sleep {}"  # {}: a length of its own, by which the test finds what it started

CASES = [
    # (the command, what leaves_nothing must report, or None when it passes)
    ("true", None),
    (SLEEP.format("1") + " &", None),
    (SLEEP + " &", LEFT_RUNNING),
    ("env -i " + SLEEP + " &", LEFT_RUNNING),
    ("env -i /usr/bin/setsid /bin/sh -c '" + SLEEP + " &'", LEFT_RUNNING),
    ('touch "$TMPDIR/left"', "the tests left these files in their temporary folder:\n  left"),
]


def sleeping(argument):
    """The live processes that run the sleep of that argument."""
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            alive = stat.read_text().rsplit(")", 1)[1].split()[0] != "Z"
            cmdline = (stat.parent / "cmdline").read_bytes().split(b"\0")
        except (FileNotFoundError, ProcessLookupError):
            continue
        if alive and cmdline[:2] == [b"/bin/sleep", argument.encode()]:
            found.append(int(stat.parent.name))
    return found


@pytest.mark.parametrize("command,report", CASES)
def test_a_command_that_leaves_something_fails_the_stage(tmp_path, command, report):
    argument = f"300.{secrets.randbelow(10**9)}"
    env = dict(os.environ, TMPDIR=str(tmp_path))
    try:
        r = subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "subreaper.py"), "/bin/bash", "-c", SCRIPT,
                            "_", str(ROOT / "scripts" / "leaves_nothing.sh"), command.replace("{}", argument)],
                           env=env, capture_output=True, text=True, timeout=300)
        if report is None:
            assert r.returncode == 0, r.stderr
        else:
            assert r.returncode != 0 and report in r.stderr, r.stderr
        listed = [int(pid) for pid in re.findall(r"^  (\d+) /bin/sleep ", r.stderr, re.M)]
        assert (report == LEFT_RUNNING) == bool(listed), r.stderr
        deadline = time.monotonic() + 30
        while sleeping(argument) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert sleeping(argument) == [], "the processes it listed were not killed"
        assert list(tmp_path.iterdir()) == [], "its temporary folder was not removed"
    finally:
        for pid in sleeping(argument):
            os.kill(pid, signal.SIGKILL)
