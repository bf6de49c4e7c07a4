"""The temporary folder of a pytest session: one of its own, made in the
temporary folder (TMPDIR) when the session starts and removed with all that
its tests wrote there when it ends, passed or failed (pytest itself keeps
the folders of the last three sessions). A --basetemp given on the command
line is left as it is. tests/conftest.py (read for every suite under tests/)
and testgw/tests/conftest.py import the hooks below."""
import shutil
import tempfile

import pytest

_made = []


def use_own_basetemp(config):
    if config.option.basetemp is None:
        config.option.basetemp = tempfile.mkdtemp(prefix="pytest-")
        _made.append(config.option.basetemp)


def remove_own_basetemp(config):
    while _made:
        shutil.rmtree(_made.pop(), ignore_errors=True)


# tryfirst: before pytest reads the option.
@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    use_own_basetemp(config)


def pytest_unconfigure(config):
    remove_own_basetemp(config)
