"""Shared fixtures of the end-to-end tests.

`lib` is the shipped library (OSTRELDA_LIB, default build/libostrelda.so);
`fakelib` is its test copy with the stand-in driver registered under a test
name (OSTRELDA_TESTFAKE_LIB, default build/tests/e2e/libostrelda_testfake.so).
`api` and `fakeapi` wrap them with the callers' conventions (ostrelda_ctypes).
Each library is loaded once per test session.
"""
import collections
import os
import pathlib

import pytest

import ostrelda_ctypes

REPO = pathlib.Path(__file__).resolve().parents[2]


def _library(env, default):
    path = os.environ.get(env) or str(REPO / default)
    if not os.path.exists(path):
        pytest.skip(f"{path} is not built (set {env})")
    if ostrelda_ctypes.uses_sanitizer(path):
        pytest.skip(f"{path} is a sanitizer build; run the end-to-end tests against the plain build")
    return path


@pytest.fixture(scope="session")
def lib_path():
    return _library("OSTRELDA_LIB", "build/libostrelda.so")


@pytest.fixture(scope="session")
def lib(lib_path):
    return ostrelda_ctypes.load(lib_path)


@pytest.fixture(scope="session")
def fakelib_path():
    return _library("OSTRELDA_TESTFAKE_LIB", "build/tests/e2e/libostrelda_testfake.so")


@pytest.fixture(scope="session")
def fakelib(fakelib_path):
    return ostrelda_ctypes.load(fakelib_path)


@pytest.fixture(scope="session")
def api(lib):
    return ostrelda_ctypes.Api(lib)


@pytest.fixture(scope="session")
def fakeapi(fakelib):
    return ostrelda_ctypes.Api(fakelib)


def pytest_sessionfinish(session, exitstatus):
    """With OSTRELDA_FAIL_ON_SKIP set (CI), a skipped test fails the run: a
    missing program or library must not hide a suite behind a green result."""
    if not os.environ.get("OSTRELDA_FAIL_ON_SKIP"):
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    skipped = reporter.stats.get("skipped", []) if reporter else []
    if skipped and session.exitstatus == 0:
        print(f"\n{len(skipped)} test(s) skipped; OSTRELDA_FAIL_ON_SKIP counts that as a failure")
        session.exitstatus = 1


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a long run (fault matrix, secrets at every log mask, memory bounds); "
                                       "CTest runs these as e2e_slow")
    config.addinivalue_line("markers", "spread: the file's tests are dealt one by one across the parts of a "
                            "suite run side by side (OSTRELDA_E2E_SHARD), not kept whole in one part")
    config.addinivalue_line("markers", "memory: a resident-set run of millions of rows or a gigabyte; CTest runs "
                                       "these as e2e_memory (label memory), not in e2e_slow")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """OSTRELDA_E2E_SHARD=k/n keeps the k-th of n parts of the selected tests,
    so that CTest can run a suite as n processes side by side (most of their
    time is spent waiting on the gateway). The tests of a file marked spread
    (many long tests, each with a gateway of its own) are dealt one by one to
    the part with the fewest so far; other files go whole to one part, the
    files with the most tests first, each to the part with the fewest so far,
    so that their module fixtures are set up once."""
    shard = os.environ.get("OSTRELDA_E2E_SHARD")
    if not shard:
        return
    k, n = (int(x) for x in shard.split("/"))
    file_of = lambda item: item.nodeid.split("::")[0]  # noqa: E731
    sizes = [0] * n
    part = {}

    def fewest():
        i = sizes.index(min(sizes))
        sizes[i] += 1
        return i
    for item in items:
        if item.get_closest_marker("spread"):
            part[item.nodeid] = fewest()
    counts = collections.Counter(file_of(item) for item in items if item.nodeid not in part)
    for path, count in sorted(counts.items(), key=lambda pc: (-pc[1], pc[0])):
        i = sizes.index(min(sizes))
        part[path] = i
        sizes[i] += count
    in_part = lambda item: part.get(item.nodeid, part.get(file_of(item))) == k - 1  # noqa: E731
    keep = [item for item in items if in_part(item)]
    if len(keep) != len(items):
        config.hook.pytest_deselected(items=[item for item in items if not in_part(item)])
        items[:] = keep
