"""leaves_nothing (scripts/leaves_nothing.sh, run as scripts/test.sh runs it:
in a shell that is the child subreaper of what it starts) on commands that
leave a process or a file behind: each fails it, the processes are listed
and killed, however they were started (with the test run's mark, with a
fresh environment, in a session of their own); a command that leaves
nothing, or a process that ends within the grace, passes. An entry in
/dev/shm fails it when the command made it, and not when another program
made it while the command ran, both with a /dev/shm of the command's own
(a private mount namespace, where the machine allows one) and where the
command shares the machine's."""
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



# How leaves_nothing keeps the command's /dev/shm apart: a tmpfs of the
# command's own in a private mount namespace (what scripts/test.sh gets where
# the system allows it: as root with the right to mount), or the machine's
# /dev/shm with the makers of new entries recorded (where it does not, and
# when OSTRELDA_PRIVATE_MOUNTS=off asks subreaper.py for no namespace). The
# command checks that it got the one this machine gives it.
SHM_WAYS = {"namespace asked for": "", "namespace off": "off"}


def private_mounts_allowed():
    """Whether subreaper.py, asked, gets a private mount namespace on this machine."""
    env = {k: v for k, v in os.environ.items() if k != "OSTRELDA_PRIVATE_MOUNTS"}
    r = subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "subreaper.py"), "/bin/sh", "-c",
                        'echo "${OSTRELDA_PRIVATE_MOUNTS:-}"'], env=env, capture_output=True, text=True,
                       timeout=60, check=True)
    return r.stdout.strip() != ""


# The command starts, makes what its case says, waits until the test has
# made its own entries (a line in the FIFO), and ends.
SHM_COMMAND = '[ "$(stat -c %d /dev/shm)" {same} {outer} ] || exit 3; {make}; read line < {fifo}'
LEFT_IN_SHM = "the tests left these entries in /dev/shm:"
NOT_COUNTED = "not counted: other programs made these entries in /dev/shm meanwhile"

SHM_CASES = [
    # (what the command makes in /dev/shm, what another program makes there meanwhile)
    ("", None),
    ("mine", None),  # made and closed at once: no process of the command is seen holding it
    ("mine held", None),  # held by the command's shell while it runs
    ("", "held"),  # another program holds it while the command runs (a database server's segment)
    ("", "of another user"),
    ("mine", "held"),
]


@pytest.mark.parametrize("way", SHM_WAYS)
@pytest.mark.parametrize("made,stray", SHM_CASES)
def test_only_what_the_command_made_in_dev_shm_fails_the_stage(tmp_path, way, made, stray):
    name = f"ostrelda-test-shm-{secrets.token_hex(6)}"
    mine, theirs = pathlib.Path("/dev/shm") / f"{name}-mine", pathlib.Path("/dev/shm") / f"{name}-theirs"
    make = {"": "true", "mine": f"touch {mine}", "mine held": f"exec 7>{mine}"}[made]
    private = SHM_WAYS[way]
    own = private != "off" and private_mounts_allowed()
    same = "!=" if own else "="
    signals = tmp_path / "signals"
    signals.mkdir()
    fifo = signals / "go"
    os.mkfifo(fifo)
    work = tmp_path / "work"
    work.mkdir()
    command = SHM_COMMAND.format(same=same, outer=os.stat("/dev/shm").st_dev, make=make, fifo=fifo)
    env = dict(os.environ, TMPDIR=str(work), OSTRELDA_PRIVATE_MOUNTS=private)
    proc = subprocess.Popen(["/usr/bin/python3", str(ROOT / "scripts" / "subreaper.py"), "/bin/bash", "-c", SCRIPT,
                             "_", str(ROOT / "scripts" / "leaves_nothing.sh"), command],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    held = None
    try:
        # The FIFO opens for writing once the command reads it: the command runs.
        deadline = time.monotonic() + 120
        while True:
            try:
                go = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
                time.sleep(0.05)
        if stray == "held":
            held = open(theirs, "w")
        elif stray == "of another user":
            theirs.touch()
            os.chown(theirs, 65534, 65534)
        os.write(go, b"go\n")
        os.close(go)
        _, err = proc.communicate(timeout=300)
        if made:
            assert proc.returncode != 0, err
            assert f"{LEFT_IN_SHM}\n  {mine.name}\na test must stop" in err, err
        else:
            assert proc.returncode == 0 and LEFT_IN_SHM not in err, err
        # Another program's entry is named as such where the command shares /dev/shm, and unseen in its own.
        if stray and not own:
            assert f"{NOT_COUNTED} (the entry, and who holds it):\n  {theirs.name} " in err, err
        else:
            assert NOT_COUNTED not in err, err
        # A /dev/shm of the command's own goes with what it held.
        assert mine.exists() == (not own and made != ""), err
        assert theirs.exists() == (stray is not None)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        if held is not None:
            held.close()
        for p in (mine, theirs):
            p.unlink(missing_ok=True)
    assert list(work.iterdir()) == [], "its temporary folder was not removed"
