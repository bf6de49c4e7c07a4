#!/usr/bin/env python3
"""Runs a program as the child subreaper of everything it starts: a process
that one of its descendants leaves behind when it ends becomes the program's
child instead of init's, however it was started (with a fresh environment,
in a session of its own, through a double fork), so the program can find it
among its descendants. The setting survives the exec; OSTRELDA_SUBREAPER
tells the program its own process id, as a mark that it is in force.

Where the system allows it (root, or the capability to administer mounts),
the program also runs in a mount namespace of its own whose mounts do not
propagate to the rest of the machine, so that scripts/leaves_nothing.sh can
give each test stage a /dev/shm of its own, which no other program on the
machine writes to. OSTRELDA_PRIVATE_MOUNTS then names that namespace (as
/proc/self/ns/mnt reads); leaves_nothing mounts nothing anywhere else. Set
to "off" on entry, it asks for no namespace (the tests of leaves_nothing use
it for the way without one).

Usage: scripts/subreaper.py PROGRAM [ARGUMENT...]
"""
import ctypes
import os
import sys

PR_SET_CHILD_SUBREAPER = 36
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 0x40000


def private_mounts(libc):
    """Enters a mount namespace of its own whose mounts stay in it; its name, or None where none is allowed."""
    if libc.unshare(CLONE_NEWNS) != 0:
        return None
    # Mounts are shared with the namespace they were copied from until made private.
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        return None
    return os.readlink("/proc/self/ns/mnt")


if len(sys.argv) < 2:
    sys.exit("usage: subreaper.py PROGRAM [ARGUMENT...]")
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit(f"subreaper.py: prctl: {os.strerror(ctypes.get_errno())}")
os.environ["OSTRELDA_SUBREAPER"] = str(os.getpid())
if os.environ.get("OSTRELDA_PRIVATE_MOUNTS") != "off":
    os.environ.pop("OSTRELDA_PRIVATE_MOUNTS", None)
    namespace = private_mounts(libc)
    if namespace is not None:
        os.environ["OSTRELDA_PRIVATE_MOUNTS"] = namespace
os.execvp(sys.argv[1], sys.argv[1:])
