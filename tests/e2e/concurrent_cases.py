"""The cases of a table run at once, each reported as a test of its own.

Most cases of the outcome tables spend their time waiting (a bound of the
library's, a gateway's hold, and with a broken rule the hang guard), so one
after another their waits add up: a rule broken for one kind of request
makes every case of that kind wait out the hang guard in turn. Run at once,
a file takes about as long as its longest case, and such a run still ends
and reports every case.

A test written as usual and decorated with at_once (under its parametrize
marks) becomes a case: when the file's first such test runs, the fixture
at_once_cases starts every case that the run selected (the items pytest
kept, one part of OSTRELDA_E2E_SHARD for instance), each in a thread of its
own; each test then waits for its case and passes, or fails with the case's
own exception. A case gets its parameters, the fixtures of wider scope it
names (resolved before the threads start), and its own `tmp_path` and
`gateway` (a factory as gwfixture's: every gateway it starts stops when the
case ends). The functions a case calls must be safe to call from several
threads at once.

The first case of each kind (pilot_key: the first of each test, or of each
value of the key a test names) runs first, with the other pilots; the rest
start together once the pilots have ended, or once PILOT_BOUND has passed
(a pilot that waits out the hang guard where a rule is broken delays the
others no longer). The library reads the debug information that names an
error's call chain when a thread first needs a part of it, and every thread
that needs that part before the first has finished reads it too, some tens
of MB each: the pilots read most of what the others need.

A test module imports the fixture by name:
    from concurrent_cases import at_once, at_once_cases  # noqa: F401
"""
import inspect
import re
import sys
import threading
import time

import pytest

from gwprocess import RunningGateway
from timescale import HANG_GUARD, scaled

# The longest a case may take: it waits out the hang guard once where a rule is broken, and tries a few
# longer bounds where a loaded machine outlasts one; this only ends the wait for a case that hangs.
CASE_BOUND = 4 * HANG_GUARD
# The longest the other cases wait for the pilots: far longer than a pilot takes where no rule is broken.
PILOT_BOUND = scaled(30)
# The fixtures that a case gets of its own.
OWN = ("tmp_path", "gateway")


def at_once(body=None, *, pilot_key=None):
    """The test body(...) as a case run at once with the others (see the module's comment); pilot_key(params)
    names the kinds of its cases (default: one kind)."""
    if body is None:
        return lambda b: at_once(b, pilot_key=pilot_key)
    names = [p for p in inspect.signature(body).parameters if p not in OWN]

    def test(at_once_cases, request, **_):
        at_once_cases.outcome(request.node)
    test.__name__, test.__doc__, test.__module__ = body.__name__, body.__doc__, body.__module__
    test.__signature__ = inspect.Signature(
        [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in ["at_once_cases", "request"] + names])
    test.at_once_body = body
    test.at_once_pilot_key = pilot_key or (lambda params: None)
    return test


class _Case:
    def __init__(self, body, kwargs, gateways):
        self.body, self.kwargs, self.gateways = body, kwargs, gateways
        self.error = None
        self.done = threading.Event()

    def start(self):
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        try:
            self.body(**self.kwargs)
        except BaseException:  # noqa: B902 (pytest's failures and skips are BaseExceptions)
            self.error = sys.exc_info()[1]
        finally:
            for g in self.gateways:
                g.stop()
            self.done.set()


class Cases:
    """The cases started, by test node id."""

    def __init__(self):
        self.cases = {}

    def start(self, request, tmp_path_factory):
        # The first error the library names reads most of its debug information: one here, before any case.
        assert request.getfixturevalue("api").parse_params("{")[0]
        items = [item for item in request.session.items
                 if getattr(item, "module", None) is request.module and hasattr(item.obj, "at_once_body")]
        shared, kinds = {}, {}
        for item in items:
            body = item.obj.at_once_body
            params = getattr(item, "callspec", None)
            params = params.params if params else {}
            gateways = []
            tmp = tmp_path_factory.mktemp(re.sub(r"\W+", "_", item.name)[:40])

            def gateway(cfg=None, _tmp=tmp, _started=gateways):
                g = RunningGateway(_tmp / f"gw{len(_started) + 1}", cfg)
                _started.append(g)
                return g
            kwargs = {}
            for name in inspect.signature(body).parameters:
                if name in params:
                    kwargs[name] = params[name]
                elif name == "tmp_path":
                    kwargs[name] = tmp
                elif name == "gateway":
                    kwargs[name] = gateway
                else:
                    if name not in shared:
                        shared[name] = request.getfixturevalue(name)
                    kwargs[name] = shared[name]
            self.cases[item.nodeid] = _Case(body, kwargs, gateways)
            kinds.setdefault((body, item.obj.at_once_pilot_key(params)), item.nodeid)
        pilots = [self.cases[n] for n in kinds.values()]
        rest = [c for c in self.cases.values() if c not in pilots]

        def launch():
            for case in pilots:
                case.start()
            deadline = time.monotonic() + PILOT_BOUND
            for case in pilots:
                case.done.wait(max(0.0, deadline - time.monotonic()))
            for case in rest:
                case.start()
        threading.Thread(target=launch, daemon=True).start()

    def outcome(self, node):
        case = self.cases[node.nodeid]
        if not case.done.wait(PILOT_BOUND + CASE_BOUND):
            pytest.fail(f"the case did not end within {CASE_BOUND:.0f} s")
        if case.error is not None:
            raise case.error

    def end(self):
        """Waits for the cases to end; the gateways of one that did not are stopped, which ends what it waits
        for."""
        deadline = time.monotonic() + PILOT_BOUND + CASE_BOUND
        for case in self.cases.values():
            case.done.wait(max(0.0, deadline - time.monotonic()))
        for case in self.cases.values():
            if not case.done.is_set():
                for g in list(case.gateways):
                    g.stop()
                case.done.wait(HANG_GUARD)


@pytest.fixture(scope="module")
def at_once_cases(request, tmp_path_factory):
    """Starts the module's cases that the run selected, at once (see the module's comment)."""
    cases = Cases()
    try:
        cases.start(request, tmp_path_factory)
        yield cases
    finally:
        cases.end()
