"""Time bounds of the tests.

A test asserts order and outcome; where a bound is the point (a call must end,
a wait must not last for ever), the bound is generous and multiplied by one
factor, OSTRELDA_TEST_TIME_SCALE (default 1, never below 1), which CI raises
for the sanitizer builds and which a loaded machine may raise further.
"""
import os
import time


def _factor():
    try:
        return max(1.0, float(os.environ.get("OSTRELDA_TEST_TIME_SCALE", "1")))
    except ValueError:
        return 1.0


TIME_SCALE = _factor()


def scaled(seconds):
    """seconds times the factor."""
    return seconds * TIME_SCALE


# The bound of a wait that only guards against a hang where the test asserts
# the order of events: two minutes, scaled, far beyond what any load makes of
# the time limits the tests set (a few seconds), so that it never decides a
# test that works.
HANG_GUARD = scaled(120)

# A time limit that a test sets for the driver to meet while the gateway holds
# an answer back: the steps before that answer (a logon's messages, a bulk
# job's sessions) mostly end long before it, so that the held answer meets it.
# (A test with a shorter limit has no such steps.)
TIME_LIMIT = round(scaled(5))


def time_limits():
    """The time limits that a test whose limit must meet a held answer tries in
    turn: TIME_LIMIT, then twice the one before, up to a third of the hang
    guard. A loaded machine can make the steps before the held answer outlast
    a limit; that try tested nothing (the gateway never held the answer), and
    the test makes the next one, so that no bound that load can reach decides
    it."""
    limit = TIME_LIMIT
    while limit <= HANG_GUARD / 3:
        yield limit
        limit *= 2


def wait_until(predicate, seconds=HANG_GUARD):
    """Whether predicate() holds within the seconds (asked every 20 ms): by
    default the hang guard, for a wait that an event ends."""
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return predicate()
        time.sleep(0.02)
    return True
