"""Warnings and notices while logging is off: the engine leaves a call out only where the
module's own, unchanged logger over a standard `logging.Logger` would drop it; every other
logger (replaced, patched on the instance or a class, a subclass, a mock) keeps receiving
exactly the calls it received before."""
import contextlib
import importlib
import json
import logging
import os
import subprocess
import sys
from unittest import mock

import numpy as np
import pytest

from orvanta.core import log as core_log
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

PACKAGE = "orvanta.sdk.engines.expression.functions"
F = get_functions()
BASE, STRING = (importlib.import_module(f"{PACKAGE}.{m}") for m in ("base", "string"))
MISSING = np.array([None, "2023130x", "20230704"], dtype=object)
WARNINGS = [f"Datetime to_date forced to default: {v}, <class '{t}'> -> None, <class 'NoneType'>"
            for v, t in (("None", "NoneType"), ("2023130x", "str"))]
NOTICE = "Expression Engine 'substring' is deprecated. Use 'str_slice' function instead."


@pytest.fixture
def logging_off():
    logging.disable(logging.CRITICAL)
    yield
    logging.disable(logging.NOTSET)


def run_both():
    """Two warnings from the cast and two notices from substring, through a table function and
    evaluate_expression; the results do not depend on logging."""
    assert F["get_day"](MISSING).tolist() == [None, None, 4]
    assert evaluate_expression("substring(X, 0, 2)", {"X": np.array(["abc", "de"])}).tolist() == [
        "ab", "de"]


class Subclass(core_log.Logger):
    pass


class Recording(logging.Logger):
    """A logging.Logger subclass that records what reaches it."""

    def __init__(self, name):
        super().__init__(name)
        self.seen = []

    def warning(self, msg, *args, **kwargs):
        self.seen.append(msg)


def test_the_own_disabled_logger_is_the_only_quiet_one(logging_off):
    name = BASE.__name__
    assert core_log._takes_no_warnings(name)
    others = [
        mock.patch.object(BASE, "log", core_log.Logger(name)),  # another of the same kind
        mock.patch.object(BASE, "log", Subclass(name)),
        mock.patch.object(BASE, "log", mock.Mock()),
        mock.patch.object(BASE.log, "warning"),
        mock.patch.object(core_log.Logger, "warning"),
        mock.patch.object(core_log.Logger, "deprecated"),
        mock.patch.object(logging.Logger, "warning"),
        mock.patch.object(logging.Logger, "isEnabledFor"),
        mock.patch.object(BASE.log.logger, "warning"),
        mock.patch.object(BASE.log, "logger", Recording(name)),
    ]
    for patch in others:
        with patch:
            assert not core_log._takes_no_warnings(name), patch
    assert core_log._takes_no_warnings(name)
    logging.disable(logging.NOTSET)
    assert not core_log._takes_no_warnings(name)
    assert not core_log._takes_no_warnings("no.such.module")


def recording_subclass(module, calls):
    record = Subclass(module.__name__)
    record.warning = record.deprecated = calls.append
    return mock.patch.object(module, "log", record)


def on_class(cls, method):
    return lambda module, calls: mock.patch.object(cls, method, lambda self, m: calls.append(m))


def on_instance(method):
    return lambda module, calls: mock.patch.object(module.log, method, side_effect=calls.append)


# How each module's logger is changed, and what then reaches the recording: the cast's two
# warnings, substring's two notices, or both.
CHANGED = [
    ("instance warning", on_instance("warning"), WARNINGS),
    ("instance deprecated", on_instance("deprecated"), [NOTICE, NOTICE]),
    ("class warning", on_class(core_log.Logger, "warning"), WARNINGS),
    ("class deprecated", on_class(core_log.Logger, "deprecated"), [NOTICE, NOTICE]),
    ("logging.Logger.warning", on_class(logging.Logger, "warning"), WARNINGS + [NOTICE, NOTICE]),
    ("subclass", recording_subclass, WARNINGS + [NOTICE, NOTICE]),
]


@pytest.mark.parametrize("change, received", [c[1:] for c in CHANGED], ids=[c[0] for c in CHANGED])
def test_every_other_logger_receives_every_call(logging_off, change, received):
    calls = []
    with contextlib.ExitStack() as changes:
        for module in (BASE, STRING):
            changes.enter_context(change(module, calls))
        run_both()
    assert calls == received


def test_a_mock_receives_every_call(logging_off):
    with mock.patch.object(BASE, "log") as base_log, mock.patch.object(STRING, "log") as string_log:
        run_both()
    assert base_log.mock_calls == [mock.call.warning(w) for w in WARNINGS]
    assert string_log.mock_calls == [mock.call.deprecated(NOTICE)] * 2


def test_a_recording_standard_logger_subclass_sees_every_call(logging_off):
    inner = Recording(BASE.__name__)
    with mock.patch.object(BASE.log, "logger", inner):
        run_both()
    assert inner.seen == WARNINGS


def test_the_answer_is_asked_again_in_the_next_call(caplog):
    caplog.set_level(logging.WARNING, logger=BASE.__name__)
    logging.disable(logging.CRITICAL)
    try:
        assert F["cast_date"]("invalid") is None
    finally:
        logging.disable(logging.NOTSET)
    assert F["cast_date"]("invalid") is None
    assert [r.getMessage() for r in caplog.records] == [
        "Datetime to_date forced to default: invalid, <class 'str'> -> None, <class 'NoneType'>"]


def test_logging_off_before_the_engine_loads():
    code = """
import json, logging
logging.disable(logging.CRITICAL)
import numpy as np
from orvanta.core import log
from orvanta.sdk.engines.expression.functions.base import get_functions
got = get_functions()["get_day"](np.array([None, "x"], dtype=object)).tolist()
quiet = log._takes_no_warnings("orvanta.sdk.engines.expression.functions.base")
logging.disable(logging.NOTSET)
print(json.dumps([got, quiet, log._takes_no_warnings(
    "orvanta.sdk.engines.expression.functions.base")]))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [[None, None], True, False]
    assert "forced to default" not in out.stderr


class CountingCache(dict):
    """A standard logger's level cache that counts the look-ups isEnabledFor makes in it."""

    asks = 0

    def __getitem__(self, level):
        self.asks += 1
        return super().__getitem__(level)


def test_only_is_enabled_for_is_asked_once_per_call(logging_off):
    cache = CountingCache()
    with mock.patch.object(BASE.log.logger, "_cache", cache):
        assert F["get_day"](MISSING).tolist() == [None, None, 4]  # two warnings
        assert cache.asks == 1
        evaluate_expression("[get_day(X), get_day(X)]", {"X": MISSING})
        assert cache.asks == 2


# A recorder put in place of functions.base's `log`, or patched onto that logger, its class or
# its standard logger, by a Python row of functions.string, in the middle of a call whose
# earlier warning found the standard logger quiet; one row also solves again nested in the call.
SWAP_CHILD = """
import json, logging
from orvanta.core import log as core_log
from orvanta.sdk.engines.expression.functions import base, string
from expression import Expression

seen = []

class Recorder:
    def warning(self, message):
        seen.append(message)
    deprecated = warning

own = base.log

def func_swap(x):
    base.log = Recorder()
    return x

def func_swap_and_solve(x):
    base.log = Recorder()
    return Expression().solve('get_year("c1")', {}) is None and x

def func_patch_class(x):
    core_log.Logger.warning = lambda self, message: seen.append(message)
    return x

def func_patch_instance(x):
    base.log.warning = seen.append
    return x

def func_patch_standard(x):
    base.log.logger.warning = seen.append
    return x

def restore():
    base.log = own
    core_log.Logger.warning = core_log._SEEN[0]
    vars(own).pop("warning", None)
    vars(own.logger).pop("warning", None)

for name in ("swap", "swap_and_solve", "patch_class", "patch_instance", "patch_standard"):
    setattr(string, "func_" + name, globals()["func_" + name])
logging.disable(logging.CRITICAL)
out = []
for row in ("swap", "swap_and_solve", "patch_class", "patch_instance", "patch_standard"):
    text = f'[get_year("b1"), {row}(1), get_year("b2")]'
    assert Expression().solve(text, {}) == [None, 1, None]
    out.append(seen[:])
    seen.clear()
    restore()
    assert Expression().solve(text.replace(row + "(1)", "1"), {}) == [None, 1, None]
    assert not seen
print(json.dumps(out))
"""


def test_a_logger_changed_during_a_call_receives_what_follows():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", SWAP_CHILD], capture_output=True, text=True,
                         env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    warning = "Datetime to_date forced to default: {}, <class 'str'> -> None, <class 'NoneType'>"
    b2 = warning.format("b2")
    assert json.loads(out.stdout) == [[b2], [warning.format("c1"), b2], [b2], [b2], [b2]]
