"""group_by's groups of float labels and of caller object columns, and top/bottom of a few
elements, against oracles of their own: the groups are the labels' Python `str` texts (a NumPy
text drops trailing NULs, and None is a group apart from the text "None"); top and bottom are
the first elements of Python's stable sort, missing values last."""
import math

import numpy as np
import pytest

from orvanta.sdk.engines.expression.interpreter import evaluate_expression

NEG_NAN = -np.float64("nan")  # a NaN with its sign bit set: its text is "nan" as well


def groups_by_text(labels, values, reduce):
    """The oracle: one group per distinct text of a label, in order of first appearance."""
    groups = {}
    for label, value in zip(labels, values):
        key = ("null",) if label is None else ("text", str(label).rstrip("\0"))
        groups.setdefault(key, []).append(value)
    return [reduce(np.array(members)) for members in groups.values()]


AGGREGATES = {
    "sum": np.sum, "mean": np.mean, "median": np.median, "min": np.min, "max": np.max,
    "std": np.std, "var": np.var, "size": len, "prod": np.prod,
}


def check_groups(labels, values, aggs=AGGREGATES):
    for agg in aggs:
        got = evaluate_expression(f'group_by(G, V, "{agg}")', {"G": labels, "V": values})
        expected = groups_by_text(list(labels.ravel()) if isinstance(labels, np.ndarray)
                                  else labels, values, AGGREGATES[agg])
        assert got.tolist() == pytest.approx(expected, nan_ok=True), agg
        kind = "i" if agg == "size" or (values.dtype.kind == "i" and agg in
                                         ("sum", "min", "max", "prod")) else "f"
        assert got.dtype.kind == kind, agg


FLOAT_LABELS = {
    "zeros apart": [0.0, -0.0, 0.0, -0.0, 1.0],
    "every NaN one group": [np.nan, 1.0, NEG_NAN, np.nan, 2.0],
    "infinities": [np.inf, -np.inf, np.inf, 1e308, -1e-308, 5e-324],
    "all NaN": [np.nan, NEG_NAN, np.nan],
    "one element": [2.5],
    "close values": [0.1 + 0.2, 0.3, 0.30000000000000004, 1 / 3],
}


@pytest.mark.parametrize("labels", FLOAT_LABELS.values(), ids=FLOAT_LABELS.keys())
def test_float_labels_group_by_their_texts(labels):
    labels = np.array(labels, dtype=np.float64)
    check_groups(labels, np.arange(1, len(labels) + 1, dtype=np.float64))
    check_groups(labels, np.arange(1, len(labels) + 1, dtype=np.int64), ("sum", "max", "size"))


def test_float_labels_of_views_and_many_rows():
    rng = np.random.default_rng(3)
    pool = np.array([0.0, -0.0, np.nan, NEG_NAN, np.inf, -np.inf, 1.5, -1.5, 1e-300])
    labels = pool[rng.integers(0, len(pool), 5000)]
    values = rng.random(5000)
    check_groups(labels, values, ("sum", "size", "median"))
    view = labels[::-3]  # a reversed, strided view of the caller's column
    check_groups(view, values[: len(view)], ("sum", "size"))
    check_groups(labels.reshape(50, 100), values, ("sum",))


OBJECT_LABELS = {
    "texts": ["b", "a", "b", "c", "a"],
    "None apart from 'None'": ["None", None, "a", None, "None"],
    "empty and trailing NULs": ["", "a", "a\0", "", "a\0\0", "\0"],
    "other items by their texts": ["1.5", 1.5, True, "True", False, np.nan, "nan", -0.0, 0.0],
    "accented": ["é", "e\u0301", "é", "ß", "SS"],
    # Equal texts held by distinct objects are one group, as are equal floats.
    "equal texts, distinct objects": ["".join(("fu", "nd")) for _ in range(3)]
    + [float("2.5"), "2.5", float("2.5"), "fund"],
    "only None": [None, None],
    "one": ["x"],
}


@pytest.mark.parametrize("labels", OBJECT_LABELS.values(), ids=OBJECT_LABELS.keys())
def test_object_columns_group_by_their_items_texts(labels):
    column = np.array(labels + [None], dtype=object)[:-1]  # kept as objects, never as <U
    check_groups(column, np.arange(1, len(labels) + 1, dtype=np.float64))
    check_groups(column, np.arange(1, len(labels) + 1, dtype=np.int64), ("sum", "min", "size"))
    # The same objects held over and over: told apart by identity before their texts are read.
    repeated = np.array(labels * 50 + [None], dtype=object)[:-1]
    check_groups(repeated, np.arange(1, len(repeated) + 1, dtype=np.float64),
                 ("sum", "median", "min", "std", "size"))


def test_object_column_of_many_names_with_none_and_two_dimensions():
    rng = np.random.default_rng(5)
    names = np.array([f"Fund {i:02d}" for i in range(60)] + [None, "None"], dtype=object)
    labels = names[rng.integers(0, len(names), 4000)]
    values = rng.random(4000)
    check_groups(labels, values)
    check_groups(labels.reshape(40, 100), values, ("sum", "size"))
    # Equal names as distinct objects, as a file reader makes them: read item by item.
    apart = np.array([x if x is None else x[:4] + x[4:] for x in labels], dtype=object)
    assert len({id(x) for x in apart[:500]}) > 400
    check_groups(apart, values)


def test_group_by_mismatched_lengths_and_empty_columns():
    with pytest.raises(ValueError, match="must have the same length"):
        evaluate_expression('group_by(G, V, "sum")',
                            {"G": np.array(["a", None], dtype=object), "V": np.ones(3)})
    with pytest.raises(ValueError, match="must have the same length"):
        evaluate_expression('group_by(G, V, "sum")', {"G": np.ones(2), "V": np.ones(3)})
    got = evaluate_expression('group_by(G, V, 1)', {"G": np.array([]), "V": np.array([])})
    assert got.tolist() == [] and got.dtype == np.float64


# ---- top and bottom --------------------------------------------------------------------------


def missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def stable_sorted(items, descending):
    """Python's stable sort of the present items (reverse=True keeps equal ones in input
    order), the missing ones after them in input order."""
    present = [v for v in items if not missing(v)]
    return sorted(present, reverse=descending) + [v for v in items if missing(v)]


def check_leading(x, given=None):
    """top and bottom of `x` (passed as `given` when that is another form of it)."""
    n = len(x)
    items = x.tolist()
    for count in (0, 1, 2, 7, n // 8, n // 8 + 1, n - 1, n, n + 1, -1, -n, -n - 1):
        for name, descending in (("top", True), ("bottom", False)):
            got = evaluate_expression(f"{name}(X, {count})", {"X": x if given is None else given})
            expected = stable_sorted(items, descending)[:count]
            assert got.dtype == x.dtype, (name, count)
            assert len(got) == len(expected), (name, count)
            for g, e in zip(got.tolist(), expected):
                assert (missing(g) and missing(e)) or (g == e and str(g) == str(e)), (name, count)


def test_top_and_bottom_of_floats_with_ties_zeros_and_nans():
    rng = np.random.default_rng(7)
    pool = np.array([0.0, -0.0, np.nan, np.inf, -np.inf, 1.0, -1.0, 2.5])
    x = pool[rng.integers(0, len(pool), 800)]
    check_leading(x)
    check_leading(x[::-1])  # a reversed view
    check_leading(x[1::3])  # a strided view
    check_leading(np.full(100, np.nan))
    zeros = np.where(rng.random(800) < 0.5, 0.0, -0.0)  # ties whose order shows in their signs
    zeros[rng.random(800) < 0.1] = np.nan
    check_leading(zeros)
    check_leading(rng.standard_normal(1000))


def test_top_and_bottom_of_integers_with_extremes_and_ties():
    rng = np.random.default_rng(9)
    extremes = [np.iinfo(np.int64).min, np.iinfo(np.int64).max, 0, -1, 1]
    x = np.array(extremes * 40 + list(rng.integers(-5, 5, 400)), dtype=np.int64)
    check_leading(rng.permutation(x))
    check_leading(np.arange(1000, dtype=np.int64))  # every element beats the ones before
    check_leading(np.arange(1000, 0, -1, dtype=np.int64))


def test_top_and_bottom_of_booleans_and_texts():
    rng = np.random.default_rng(11)
    check_leading(rng.random(300) < 0.1)
    words = np.array(["", "a", "ab", "b", "ç", "a\0b", "zz", "é" * 15, "é" * 14 + "f"])
    texts = words[rng.integers(0, len(words), 700)]
    check_leading(texts)  # a caller's <U column, read where it lies
    check_leading(texts[::-2])
    check_leading(texts, texts.tolist())  # a list of str: the engine's own text column
    got = evaluate_expression("top(X, 3)", {"X": np.array(["a", "bc"] * 40, dtype="<U9")})
    assert got.tolist() == ["bc"] * 3 and got.dtype == np.dtype("<U9")


def test_top_of_an_object_column_keeps_the_sort_s_refusal():
    x = np.array([1, "b", None] * 20, dtype=object)
    with pytest.raises(TypeError, match="'<' not supported"):
        evaluate_expression("top(X, 2)", {"X": x})
    with pytest.raises(TypeError, match="'<' not supported"):
        evaluate_expression('top(X, "x")', {"X": x})
    with pytest.raises(ValueError, match="invalid literal"):
        evaluate_expression('top(X, "x")', {"X": np.arange(100.0)})
