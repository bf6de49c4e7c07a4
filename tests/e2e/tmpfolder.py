"""The temporary folder of a pytest session: one of its own, made in the
temporary folder (TMPDIR) when the session starts and removed with all that
its tests wrote there when it ends, passed or failed (pytest itself keeps
the folders of the last three sessions). A --basetemp given on the command
line is left as it is. The suites' conftest.py files call these from their
pytest_configure (tryfirst: before pytest reads the option) and
pytest_unconfigure, or import the hooks below."""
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


# The hooks, for a conftest.py that has no pytest_configure of its own to
# import as they stand.
@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    use_own_basetemp(config)


def pytest_unconfigure(config):
    remove_own_basetemp(config)
