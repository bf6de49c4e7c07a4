"""The session's temporary folder is its own and removed at its end (tests/e2e/tmpfolder.py)."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))
from tmpfolder import pytest_configure, pytest_unconfigure  # noqa: E402,F401
