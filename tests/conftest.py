"""pytest hooks of every suite under tests/ (pytest reads this file for each
of them): the session's temporary folder is its own and is removed when the
session ends (e2e/tmpfolder.py)."""
import pathlib
import sys

sys.path.append(str(pathlib.Path(__file__).resolve().parent / "e2e"))
from tmpfolder import pytest_configure, pytest_unconfigure  # noqa: E402,F401
