"""The element-wise math functions against NumPy 1.24 on random arrays: the function-table
callables are called with NumPy arrays, and the reference applies the same NumPy operations
and puts None where a result is NaN, in an object array."""
import numpy as np
import pytest

from orvanta.sdk.engines.expression.functions.base import get_functions

rng = np.random.default_rng(20240917)


def with_none(result):
    """NaN results as None (an object array as soon as one is replaced)."""
    mask = np.isnan(result)
    if mask.any():
        result = result.astype(object)
        result[mask] = None
    return result


def scaled(op, x, p):
    if p == 0:
        return op(x)
    f = 10**p
    return np.true_divide(op(np.multiply(x, f)), f)


REFERENCE = {
    "round": lambda x, p: np.round(x, p),
    "floor": lambda x, p: scaled(np.floor, x, p),
    "ceil": lambda x, p: scaled(np.ceil, x, p),
    "fix": lambda x, p: scaled(np.fix, x, p),
}


def floats(n):
    x = rng.uniform(-1000, 1000, n) * 10.0 ** rng.integers(-6, 7, n)
    ties = (rng.integers(-10**5, 10**5, n) + 0.5) / 10.0 ** rng.integers(0, 5, n)
    x = np.where(rng.random(n) < 0.3, ties, x)
    x[rng.random(n) < 0.05] = np.nan
    return x


def same(got, expected):
    """Equal element type and elements, with -0.0 told from 0.0."""
    assert got.dtype == expected.dtype
    assert [repr(v) for v in got.tolist()] == [repr(v) for v in expected.tolist()]


@pytest.mark.parametrize("name", sorted(REFERENCE))
@pytest.mark.parametrize("precision", [-4, -1, 0, 1, 2, 3, 7])
def test_rounding_at_a_precision_matches_numpy(name, precision):
    x = floats(500)
    same(get_functions()[name](x, precision), with_none(REFERENCE[name](x, precision)))
    ints = rng.integers(-10**9, 10**9, 200)
    same(get_functions()[name](ints, precision), REFERENCE[name](ints, precision))


def test_rint_matches_numpy():
    x = floats(1000)
    same(get_functions()["rint"](x), with_none(np.rint(x)))


@pytest.mark.parametrize("limits", [(0.0, 10.0), (-5.5, None), (None, 2.25), (3.0, -3.0)])
def test_clip_matches_numpy(limits):
    x = floats(500)
    lower, upper = limits
    same(get_functions()["clip"](x, lower, upper), with_none(np.clip(x, lower, upper)))


@pytest.mark.filterwarnings("ignore:invalid value")
@pytest.mark.parametrize("name", ["square", "sign", "sqrt", "abs"])
def test_exact_operations_match_numpy(name):
    op = {"square": np.square, "sign": np.sign, "sqrt": np.sqrt, "abs": np.fabs}[name]
    x = floats(500)
    same(get_functions()[name](x), with_none(op(x)))
    ints = rng.integers(-10**6, 10**6, 200)
    same(get_functions()[name](ints), with_none(op(ints)))


@pytest.mark.parametrize("exponent", [0, 1, 2, 3, 5])
def test_power_matches_numpy_on_integers_and_the_c_library_on_floats(exponent):
    # Floats against the C library's pow (Python's **): NumPy's AVX-512 power loop can be an
    # ulp away from it.
    x = floats(300)
    expected = np.array([v**exponent for v in x.tolist()])
    same(get_functions()["power"](x, exponent), with_none(expected))
    ints = rng.integers(-1000, 1000, 200)
    same(get_functions()["power"](ints, exponent), np.power(ints, exponent))


@pytest.mark.parametrize("kind", ["floats", "sorted", "ties", "ints"])
def test_order_statistics_of_long_columns_match_numpy(kind):
    # Long enough to be selected through a sampled window rather than a whole copy; NaN and
    # infinities count as 0, as the statistics read them.
    n = 100_000
    x = {
        "floats": floats(n),
        "sorted": np.sort(rng.random(n)),
        "ties": rng.integers(0, 3, n).astype(float),
        "ints": rng.integers(-50, 50, n),
    }[kind]
    x[rng.random(n) < 0.01] = np.inf if x.dtype == float else 7
    clean = np.where(np.isfinite(x), x, 0.0) if x.dtype == float else x
    functions = get_functions()
    for p in (0, 0.5, 10, 50, 90, 99.99, 100):
        for rule in ("linear", "lower", "higher", "midpoint", "nearest"):
            got = functions["percentile"](x, p, rule)
            want = np.percentile(clean, p, method=rule)
            assert (type(got), repr(got)) == (type(want), repr(want)), (p, rule)
    assert repr(functions["median"](x)) == repr(np.median(clean))
    assert repr(functions["quantile"](x, 0.25)) == repr(np.quantile(clean, 0.25))


def _total_divide(a, b):
    """The engine's `/` on arrays: NumPy's quotient with every non-finite value as 0.0."""
    with np.errstate(all="ignore"):
        q = np.true_divide(a, b)
    return np.where(np.isfinite(q), q, 0.0)


@pytest.mark.parametrize("text, reference", [
    ("X * 2 + Y", lambda X, Y: X * 2 + Y),
    ("X * 2 + Y * X - X / 3", lambda X, Y: X * 2 + Y * X - _total_divide(X, 3)),
    ("(X - Y) / (X + Y) * 100", lambda X, Y: _total_divide(X - Y, X + Y) * 100),
    ("1 / X - Y / X + X * Y * Y", lambda X, Y: _total_divide(1, X) - _total_divide(Y, X) + X * Y * Y),
    ("-X * 2 + -(Y - X)", lambda X, Y: -X * 2 + -(Y - X)),
    ("X * 2 > Y + 0.5", lambda X, Y: X * 2 > Y + 0.5),
    ("-X <= Y / 7", lambda X, Y: -X <= _total_divide(Y, 7)),
])
def test_arithmetic_on_float_columns_matches_numpy_bit_for_bit(text, reference):
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression
    n = 100_003  # many chunks and a partial one
    X, Y = floats(n), floats(n)
    X[:6] = [0.0, -0.0, np.inf, -np.inf, 1e308, 5e-324]
    Y[:6] = [0.0, 0.0, np.nan, 2.0, 1e308, -0.0]
    got = evaluate_expression(text, {"X": X, "Y": Y})
    with np.errstate(all="ignore"):
        want = reference(X, Y)
    assert got.dtype == want.dtype and got.shape == want.shape
    bits = np.int8 if want.dtype == bool else np.int64
    assert np.array_equal(got.view(bits), want.view(bits))


@pytest.mark.parametrize("n", [7, 8, 127, 128, 129, 1000, 8191, 8192, 8193, 100_003])
def test_sum_of_a_float_column_is_numpys_pairwise_sum_to_the_bit(n):
    from orvanta.sdk.engines.expression.interpreter import evaluate_expression
    x = floats(n)
    assert float(evaluate_expression("sum(X)", {"X": x})) == float(np.nansum(x))
    # The sum of a computed column, as the sum of NumPy's same column.
    got = evaluate_expression("sum(X * 2 - X / 7)", {"X": x})
    assert float(got) == float(np.nansum(x * 2 - _total_divide(x, 7)))
