"""Column kernels of the math functions against NumPy and Python on the same columns: the
extremes, the running sums and products, the moving average, correlate and the risk
conversions, over the edges their loops meet (empty and one-element columns, all-NaN,
infinities, signed zeros, lengths around the loops' block sizes, strided and reversed views,
int64 extremes)."""
import math
import statistics

import numpy as np
import pytest

from expression import Expression
from orvanta.sdk.engines.expression.functions.base import get_functions

rng = np.random.default_rng(56)
INT_MIN, INT_MAX = np.iinfo(np.int64).min, np.iinfo(np.int64).max


def call(name, *args):
    return get_functions()[name](*args)


def same_scalar(got, expected):
    """Equal value and type, -0.0 told from 0.0 and NaN equal to NaN."""
    assert type(got) is type(expected), (got, expected)
    assert repr(got) == repr(expected), (got, expected)


def long_floats(n, nan=0.01):
    x = rng.standard_normal(n)
    x[rng.random(n) < nan] = np.nan
    return x


def views(x):
    """A column as a caller may hand it: whole, strided and reversed."""
    return [x, x[::3], x[::-1], x[1::2][::-1]]


# ---- max and min -------------------------------------------------------------------------------

EXTREME_COLUMNS = [
    np.array([]),
    np.array([2.5]),
    np.array([np.nan]),
    np.array([np.nan] * 40),
    np.array([np.inf, 2.0]),
    np.array([-np.inf, 2.0]),
    np.array([-np.inf] * 20),
    np.array([np.inf] * 17 + [np.nan]),
    np.array([np.nan] * 33 + [-np.inf]),
    np.array([0.0, -0.0]),
    np.array([-0.0, 0.0]),
    np.array([-1.0] * 20 + [0.0] + [-0.0] * 20),
    np.array([1.0] * 20 + [-0.0, np.nan, 0.0]),
    np.array([np.nan, -0.0, np.nan] * 7),
    np.array([1, 5, -3], dtype=np.int64),
    np.array([INT_MIN, INT_MAX], dtype=np.int64),
    np.array([INT_MIN] * 17, dtype=np.int64),
    np.array([INT_MAX] * 33, dtype=np.int64),
    np.array([True, False]),
    np.array([False] * 20),
    np.array([True] * 19),
] + [long_floats(n) for n in (15, 16, 17, 31, 33, 1000, 4099)] + [
    rng.integers(INT_MIN, INT_MAX, n, dtype=np.int64, endpoint=True) for n in (15, 17, 1001)]


def python_extreme(x, largest, finite, default):
    """The first of the largest (smallest) entries that are numbers (finite ones), as the
    array library's scalar of the column's type; the default where none is left."""
    keep = [v for v in x.tolist()
            if (math.isfinite(v) if finite else v == v)] if x.dtype == float else x.tolist()
    if len(x) == 0:
        return default
    if not keep:
        return np.float64(default)
    return x.dtype.type((max if largest else min)(keep))


@pytest.mark.parametrize("column", EXTREME_COLUMNS, ids=lambda c: f"{c.dtype}[{len(c)}]")
def test_max_and_min_match_python_over_every_view(column):
    for x in views(column):
        for name, largest in (("max", True), ("min", False)):
            same_scalar(call(name, x), python_extreme(x, largest, False, 0.0))
            same_scalar(call(name, x, 7.5), python_extreme(x, largest, False, 7.5))
        if x.dtype == float and np.isnan(x).sum() < len(x):
            assert call("max", x) == np.nanmax(x) and call("min", x) == np.nanmin(x)
        elif x.dtype == np.int64 and len(x):
            assert call("max", x) == np.max(x) and call("min", x) == np.min(x)


@pytest.mark.parametrize("column", EXTREME_COLUMNS, ids=lambda c: f"{c.dtype}[{len(c)}]")
def test_absmax_passes_over_infinities_and_keeps_the_sign(column):
    if column.dtype == bool:
        return
    for x in views(column):
        highest = python_extreme(x, True, True, math.nan)
        lowest = python_extreme(x, False, True, math.nan)
        if len(x) == 0:
            expected = 0.0
        elif np.isnan(highest):
            expected = np.float64(0.0)
        else:
            expected = lowest if abs(int(lowest) if x.dtype == np.int64 else lowest) > abs(
                int(highest) if x.dtype == np.int64 else highest) else highest
        same_scalar(call("absmax", x), expected)


# ---- running sums and products, moving average -------------------------------------------------

RUNNING_COLUMNS = [
    np.array([]),
    np.array([2.5]),
    np.array([np.nan]),
    np.array([np.nan] * 5),
    np.array([1.0, np.inf, 3.0]),
    np.array([np.inf, -np.inf, 1.0]),
    np.array([0.0, np.inf, 2.0]),
    np.array([-0.0, np.nan, -0.0]),
    np.array([3, -1, 4], dtype=np.int64),
    np.array([INT_MAX, INT_MIN, 0], dtype=np.int64),
    np.array([True, False, True]),
    long_floats(1001),
    1.0 + (rng.random(2000) - 0.5) * 1e-3,
]


def numpy_running(op, x):
    """np.nancumsum / np.nancumprod, booleans as int64, a NaN running value as None."""
    out = op(x.astype(np.int64) if x.dtype == bool else x)
    if out.dtype == float and np.isnan(out).any():
        out = out.astype(object)
        out[[v != v for v in out]] = None
    return out


def same_array(got, expected):
    """Equal element type and elements, -0.0 told from 0.0."""
    assert got.dtype == expected.dtype, (got.dtype, expected.dtype)
    assert [repr(v) for v in got.tolist()] == [repr(v) for v in expected.tolist()]


@pytest.mark.filterwarnings("ignore:invalid value")
@pytest.mark.parametrize("column", RUNNING_COLUMNS, ids=lambda c: f"{c.dtype}[{len(c)}]")
@pytest.mark.parametrize("name, op", [("cumsum", np.nancumsum), ("cumprod", np.nancumprod)])
def test_running_values_match_numpy_over_every_view(column, name, op):
    for x in views(column):
        if name == "cumprod" and x.dtype == np.int64 and len(x) and abs(x).max() > 2**31:
            continue  # NumPy wraps; the engine's checked product raises (below)
        same_array(call(name, x), numpy_running(op, x))


def test_running_integers_that_leave_int64_raise():
    with pytest.raises(OverflowError):
        call("cumsum", np.array([INT_MAX, 1], dtype=np.int64))
    with pytest.raises(OverflowError):
        call("cumprod", np.array([INT_MIN, -1], dtype=np.int64))


@pytest.mark.parametrize("column", [np.array([4.0]), np.array([1.0, np.nan, np.inf, 2.0, -3.5]),
                                    long_floats(500), rng.integers(-1000, 1000, 300)],
                         ids=lambda c: f"{c.dtype}[{len(c)}]")
def test_moving_average_matches_numpy_convolve(column):
    for x in (v for v in views(column) if len(v)):  # an empty series is refused
        cast = np.where(np.isfinite(x), x, 0.0) if x.dtype == float else x.astype(float)
        for w in sorted({1, 3, len(x), len(x) + 2}):
            got = call("ma", x, w)
            expected = np.convolve(cast, np.ones(w), "valid") / w
            assert got.dtype == np.float64 and got.shape == expected.shape
            assert np.allclose(got, expected, rtol=1e-12, atol=1e-12)


def rounded(units):
    """A whole number of 2**-1074 as the nearest float, infinite past the largest."""
    try:
        return units / (1 << 1074)  # Python's int division rounds correctly
    except OverflowError:
        return math.inf if units > 0 else -math.inf


def window_averages(x, w):
    """Each window's own sum, exact and then rounded (math.fsum's answer wherever fsum does not
    overflow on the way), over w; the series cast as ma casts it (NaN and infinities as 0)."""
    c = np.where(np.isfinite(x), x, 0.0).tolist()
    units = [n * (1 << 1074) // d for n, d in (v.as_integer_ratio() for v in c)]
    if w > len(c):
        return [rounded(sum(units)) / w] * (w - len(c) + 1)
    sums, s = [], sum(units[:w])
    for i in range(len(c) - w + 1):
        sums.append(rounded(s) / w)
        if i + w < len(c):
            s += units[i + w] - units[i]
    return sums


def assert_within_ulps(got, want, ulps=4):
    """Infinite exactly where `want` is, elsewhere within a few units in its last place."""
    assert len(got) == len(want)
    for i, (g, e) in enumerate(zip(got, want)):
        if math.isinf(e):
            assert g == e, (i, g, e)
        else:
            assert abs(g - e) <= ulps * np.spacing(abs(e)), (i, g, e)


# (series, window, whether np.convolve's sums agree: no entries cancel inside a window)
MA_AT_THE_LIMIT = [
    ([1e308, 1e308, 1.0, 1.0, 1.0], 2, True),
    ([8e307, 8e307, 8e307, 1.0, 1.0, 1.0, 1.0], 2, True),
    ([1.234e200, 5.678e199, 1, 1, 1, 1, 1], 3, True),
    ([-1e308, -1e308, -2.5, 1e-300, 7.0], 2, True),
    ([1e308, np.inf, 1e308, np.nan, 3.0, 1e308, 1e308], 2, True),
    ([5e-324, 5e-324, 1e-310, 2.5e-308, 1e-320], 3, True),
    ([1.7e308, 1.7e308, -1.7e308, 2.0, 2.0], 3, False),  # overflows on the way only
    ([1e300, 1e284, 1.0, -1e300, -1e284, 3.0, 4.0], 5, False),
    ([2.0**60, 1.0, -2.0**60, 1.0, 0.5], 3, False),
    ([1e308, -1e308] * 3 + [0.25], 4, False),
    ([1e308, 1e308, 1.0], 5, True),  # a window wider than the series
    ([0.1, 0.2, -0.3, 0.1, -0.2, 0.1, 0.2, -0.1, 0.0], 3, False),  # ticks that cancel
    ([100.25, -100.25, 0.01, -0.01, 3.0, -3.0], 2, False),
]


@pytest.mark.parametrize("x, w, numpy_agrees", MA_AT_THE_LIMIT)
def test_moving_average_sums_each_window_from_its_own_entries(x, w, numpy_agrees):
    x = np.array(x, dtype=float)
    got = call("ma", x, w)
    want = window_averages(x, w)
    assert got.dtype == np.float64
    assert_within_ulps(got.tolist(), want)
    c = np.where(np.isfinite(x), x, 0.0).tolist()
    for i, e in enumerate(want if w <= len(x) else []):
        try:
            assert e == math.fsum(c[i:i + w]) / w
        except OverflowError:
            pass  # fsum gives up where its sum overflows on the way
    if numpy_agrees:
        with np.errstate(all="ignore"):
            convolved = np.convolve(np.where(np.isfinite(x), x, 0.0), np.ones(w), "valid") / w
        if w > len(x):
            convolved = convolved[:1].repeat(w - len(x) + 1)
        assert_within_ulps(got.tolist(), convolved.tolist())


def test_moving_average_through_solve_is_null_only_where_a_window_overflows():
    assert Expression().solve("ma(X, 2)", {"X": [1e308, 1e308, 1.0, 1.0, 1.0]}) == [
        None, 5e307, 1.0, 1.0]
    assert Expression().solve("ma(X, 3)", {"X": [1.234e200, 5.678e199, 1, 1, 1, 1, 1]})[2:] == [
        1.0, 1.0, 1.0]


def hostile_series(n, overflowing=True):
    """Entries of every magnitude and both signs (huge, ordinary, tiny, subnormal, zero, NaN,
    infinite), a fifth of them the negation of another entry, so sums cancel and overflow."""
    scales = [1e200, 1.0, 1e-300, 5e-324, 0.0, np.nan, np.inf]
    p = [0.15, 0.35, 0.15, 0.1, 0.15, 0.05, 0.05]
    if overflowing:
        scales, p = [1.7e308, 1e308] + scales, [0.1, 0.1] + [v * 0.8 for v in p]
    x = rng.choice(scales, n, p=p) * rng.choice([-1.0, 1.0], n) * rng.random(n)
    undo = rng.random(n) < 0.2
    x[undo] = -x[rng.integers(0, n, n)[undo]]
    return x


@pytest.mark.filterwarnings("ignore:invalid value")
def test_moving_average_of_hostile_series_stays_within_a_few_ulps_of_each_window():
    for _ in range(150):
        n = int(rng.integers(1, 50))
        x = hostile_series(n)
        for w in sorted({1, 2, 3, 7, n, n + 3, int(rng.integers(1, n + 1))}):
            assert_within_ulps(call("ma", x, w).tolist(), window_averages(x, w))
    # Windows around the length whose suffix sums are held at once, and beyond it.
    for n, w in ((4200, 2047), (4200, 2049), (6000, 4500)):
        x = hostile_series(n, overflowing=False)
        x[rng.integers(0, n, 20)] = 1.7e308
        assert_within_ulps(call("ma", x, w).tolist(), window_averages(x, w))


# ---- correlate -----------------------------------------------------------------------------------

def finite_or_zero(x):
    return np.where(np.isfinite(x), x, 0.0) if x.dtype == float else x


CORRELATE_PAIRS = [
    (np.array([1.5]), np.array([-2.0])),
    (np.array([np.nan]), np.array([3.0])),
    (np.array([np.inf, 2.0, -np.inf]), np.array([1.0, np.nan, 5.0])),
    (np.array([-0.0, -0.0]), np.array([1.0, 1.0])),
    (long_floats(1003), long_floats(1003)),
    (long_floats(37), long_floats(11)),
    (long_floats(11), long_floats(37)),
    (long_floats(64), rng.integers(-50, 50, 64)),
    (rng.integers(-50, 50, 20), rng.integers(-50, 50, 20)),
]


@pytest.mark.parametrize("x, y", CORRELATE_PAIRS, ids=lambda c: f"{c.dtype}[{len(c)}]")
def test_correlate_reads_missing_and_infinite_floats_as_zero(x, y):
    for xv, yv in zip(views(x), views(y)):
        if not len(xv) or not len(yv):
            continue  # refused
        for mode in ("valid", "same", "full"):
            got = call("correlate", xv, yv, mode)
            expected = np.correlate(finite_or_zero(xv), finite_or_zero(yv), mode)
            assert got.dtype == expected.dtype and got.shape == expected.shape
            assert np.allclose(got, expected, rtol=1e-12, atol=1e-9)
            # Read in place, a column gives what its cleaned copy gives, to the bit.
            same_array(got, call("correlate", finite_or_zero(xv).copy(),
                                 finite_or_zero(yv).copy(), mode))
    same_array(call("correlate", x, x), call("correlate", finite_or_zero(x).copy(),
                                             finite_or_zero(x).copy()))


# ---- risk conversions ----------------------------------------------------------------------------

NORMAL = statistics.NormalDist()
Z99 = NORMAL.inv_cdf(0.99)
RISK = {  # name: (extra arguments, the formula on one number)
    "vol_to_var": ((0.99,), lambda v: -Z99 * v),
    "vol_to_cvar": (("0.99",), lambda v: -NORMAL.pdf(Z99) / (1 - 0.99) * v),
    "var_to_vol": ((0.99,), lambda v: -v / Z99),
    "annualize": ((1.0, 252), lambda v: v * math.sqrt(252.0)),
}
RISK_COLUMNS = [
    np.array([]),
    np.array([0.2]),
    np.array([np.nan]),
    np.array([np.nan] * 9),
    np.array([np.inf, -np.inf, 0.1]),
    np.array([-0.0, np.nan, 0.0]),
    np.array([3, -7, 0], dtype=np.int64),
    np.array([INT_MIN, INT_MAX], dtype=np.int64),
    np.array([True, False]),
    long_floats(1000, nan=0.05),
    long_floats(1000, nan=0.0),
]


@pytest.mark.parametrize("column", RISK_COLUMNS, ids=lambda c: f"{c.dtype}[{len(c)}]")
@pytest.mark.parametrize("name", sorted(RISK))
def test_risk_conversions_give_floats_or_objects_with_null(column, name):
    extra, formula = RISK[name]
    for x in views(column):
        got = call(name, x, *extra)
        values = [formula(float(v)) for v in x]
        missing = [v != v for v in values]
        assert got.dtype == (object if any(missing) else np.float64)
        assert [v is None for v in got.tolist()] == missing
        kept = np.array([g for g, m in zip(got.tolist(), missing) if not m], dtype=float)
        want = np.array([v for v, m in zip(values, missing) if not m], dtype=float)
        assert np.allclose(kept, want, rtol=1e-14, atol=0, equal_nan=False)
        # Element by element what the conversion gives each number alone, -0.0 kept.
        alone = [call(name, float(v), *extra) for v in x]
        assert [repr(None if a is None else float(a)) for a in alone] == [
            repr(v) for v in got.tolist()]


@pytest.mark.parametrize("column", [np.arange(101.0), np.array([np.nan] * 101)],
                         ids=["floats", "objects"])
def test_risk_results_are_held_to_the_size_limit(column):
    from orvanta.config import settings
    saved = settings.ENGINES_EXPRESSION_MAX_ELEMENTS
    try:
        # An object result leaves as 4 Python objects per element, counted on the way out.
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = 404
        assert len(call("vol_to_var", column)) == 101
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = 100
        with pytest.raises(MemoryError, match="101 elements for an array: over the limit of 100"):
            call("vol_to_var", column)
    finally:
        settings.ENGINES_EXPRESSION_MAX_ELEMENTS = saved


# ---- large object results on the way out -------------------------------------------------------

class Held:
    pass


def test_large_object_results_leave_element_for_element():
    # Large enough for the export to hand back its storage as it converts: every element keeps
    # its value, its type and the identity of the caller's object it was read from.
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression
    import datetime
    n, held = 40_000, Held()
    x = np.empty(n, dtype=object)
    x[:] = [(held, f"t{i}", None, datetime.date(2020, 1, 1 + i % 28), 1.5 * i)[i % 5]
            for i in range(n)]
    got = evaluate_expression("concatenate(X, X)", {"X": x})
    assert got.dtype == object and len(got) == 2 * n
    assert all(g is w for g, w in zip(got, np.concatenate([x, x])))
    column = long_floats(n)
    got = evaluate_expression("vol_to_var(X, 0.99)", {"X": column})
    want = [None if v != v else -Z99 * v for v in column.tolist()]
    assert [repr(g) for g in got.tolist()] == [repr(w) for w in want]
    assert {type(g) for g in got} == {float, type(None)}


def test_a_large_object_result_held_elsewhere_leaves_whole_every_time():
    # The same formula's result may be held by the engine between evaluations (a constant of
    # the cached formula): each export must find it whole.
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression
    text = 'tile(concatenate(["a", 1.5], [None]), 20000)'
    one = evaluate_expression(text.replace("20000", "1"), {}).tolist()
    first, second = evaluate_expression(text, {}), evaluate_expression(text, {})
    assert first.dtype == second.dtype == object and len(one) == 3 and None in one
    assert first.tolist() == second.tolist() == one * 20_000
