#!/usr/bin/env python3
"""Runs a program as the child subreaper of everything it starts: a process
that one of its descendants leaves behind when it ends becomes the program's
child instead of init's, however it was started (with a fresh environment,
in a session of its own, through a double fork), so the program can find it
among its descendants. The setting survives the exec; OSTRELDA_SUBREAPER
tells the program its own process id, as a mark that it is in force.

Usage: scripts/subreaper.py PROGRAM [ARGUMENT...]
"""
import ctypes
import os
import sys

PR_SET_CHILD_SUBREAPER = 36

if len(sys.argv) < 2:
    sys.exit("usage: subreaper.py PROGRAM [ARGUMENT...]")
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit(f"subreaper.py: prctl: {os.strerror(ctypes.get_errno())}")
os.environ["OSTRELDA_SUBREAPER"] = str(os.getpid())
os.execvp(sys.argv[1], sys.argv[1:])
