#!/usr/bin/env python3
"""Tells which entries of /dev/shm a test stage made, where the stage cannot
have a /dev/shm of its own (scripts/leaves_nothing.sh, when no private mount
namespace is allowed): it watches /dev/shm from before the stage's command
starts until it is stopped (SIGTERM), and notes who holds each entry as it
is made (an open descriptor or a mapping: shm_open and sem_open keep one for
as long as the entry is used).

A process is the stage's when its environment carries the stage's mark
(OSTRELDA_TEST_RUN=MARK) or it descends from the stage's shell (ROOT_PID,
the child subreaper of everything the stage starts). An entry that was not
there when the watch began is another program's when the processes that held
it, when it was made or when the watch ends, were all outside the stage, or
when it belongs to a user other than the one that runs the stage; any other
new entry is the stage's, including one that no process was seen holding.

Usage: scripts/shm_makers.py MARK ROOT_PID
Prints "ready" once it watches; when stopped, a line per new entry:
"stage NAME" or "other NAME WHO" (WHO says which process or user holds it).
"""
import ctypes
import os
import pwd
import select
import signal
import struct
import sys

SHM = "/dev/shm"
IN_CREATE = 0x100
IN_MOVED_TO = 0x80
IN_Q_OVERFLOW = 0x4000
EVENT = struct.Struct("iIII")


class Stopped(Exception):
    pass


def stop(signum, frame):
    raise Stopped()


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def parent_of(pid):
    stat = read_text(f"/proc/{pid}/stat")
    if stat is None:
        return None
    return int(stat.rsplit(b")", 1)[1].split()[1])


def in_stage(pid, mark, root):
    environ = read_text(f"/proc/{pid}/environ")
    if environ is not None and f"OSTRELDA_TEST_RUN={mark}".encode() in environ.split(b"\0"):
        return True
    p, n = pid, 0
    while p and p != 1 and n < 4096:
        if p == root:
            return True
        p, n = parent_of(p), n + 1
    return False


def holders(names):
    """For each name, the processes (other than this one) that hold /dev/shm/NAME open or mapped."""
    paths = {f"{SHM}/{name}": name for name in names}
    held = {name: set() for name in names}
    me = str(os.getpid())
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid == me:
            continue
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    target = os.readlink(f"/proc/{pid}/fd/{fd}")
                except OSError:
                    continue
                name = paths.get(target.removesuffix(" (deleted)"))
                if name is not None:
                    held[name].add(int(pid))
        except OSError:
            pass
        maps = read_text(f"/proc/{pid}/maps")
        for line in (maps or b"").decode(errors="replace").splitlines():
            cut = line.find(f" {SHM}/")
            if cut >= 0:
                name = paths.get(line[cut + 1:].removesuffix(" (deleted)"))
                if name is not None:
                    held[name].add(int(pid))
    return held


def who(pid):
    cmdline = (read_text(f"/proc/{pid}/cmdline") or b"").replace(b"\0", b" ").decode(errors="replace")
    return f"process {pid} ({cmdline.strip()})"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: shm_makers.py MARK ROOT_PID")
    mark, root = sys.argv[1], int(sys.argv[2])
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
    if fd < 0 or libc.inotify_add_watch(fd, SHM.encode(), IN_CREATE | IN_MOVED_TO) < 0:
        # (the machine's limit of watches, say): the holders and owners at the end still tell
        print(f"shm_makers.py: inotify: {os.strerror(ctypes.get_errno())}: who held each entry as it was made "
              f"is not known", file=sys.stderr)
        fd = -1
    before = set(os.listdir(SHM))
    verdicts = {}  # name -> None (the stage's) or what holds it outside the stage

    def judge(names, final):
        for name, pids in holders(names).items():
            ours = [p for p in pids if in_stage(p, mark, root)]
            if ours:
                verdicts[name] = None
            elif pids:
                verdicts.setdefault(name, who(min(pids)))
            elif final and name not in verdicts:
                try:
                    owner = os.stat(f"{SHM}/{name}", follow_symlinks=False).st_uid
                except OSError:
                    continue
                if owner != os.geteuid():
                    try:
                        user = pwd.getpwuid(owner).pw_name
                    except KeyError:
                        user = str(owner)
                    verdicts[name] = f"user {user}"

    def drain():
        names = set()
        while fd >= 0:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                break
            at = 0
            while at < len(data):
                _, mask, _, size = EVENT.unpack_from(data, at)
                name = data[at + EVENT.size:at + EVENT.size + size].split(b"\0", 1)[0]
                at += EVENT.size + size
                if name and not mask & IN_Q_OVERFLOW:
                    names.add(os.fsdecode(name))
        names -= before
        if names:
            judge(names, final=False)

    signal.signal(signal.SIGTERM, stop)
    print("ready", flush=True)
    try:
        while True:
            if fd >= 0:
                select.select([fd], [], [])
                drain()
            else:
                signal.pause()
    except Stopped:
        pass
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    drain()
    new = sorted(set(os.listdir(SHM)) - before)
    judge(new, final=True)
    for name in new:
        if verdicts.get(name) is None:
            print(f"stage {name}")
        else:
            print(f"other {name} {verdicts[name]}")


if __name__ == "__main__":
    main()
