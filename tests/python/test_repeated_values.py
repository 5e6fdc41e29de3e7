"""Columns whose values repeat, worked once per distinct value: every function that may take
that path over repeating columns of mixed kinds, against Python applied element by element,
and with the path turned off (ENGINES_EXPRESSION_REPEATED_VALUES_ONCE): the same elements of
the same types, the same first error, the same warnings in the same order. Columns that repeat
only after the sample or only inside it, and the host code that keeps every row worked."""
import datetime as dt
import logging
import math
import re
import subprocess
import sys
import unicodedata

import numpy as np
import pytest

from orvanta.config import settings
from orvanta.sdk.engines.expression.interpreter import evaluate_expression

KEY = "ENGINES_EXPRESSION_REPEATED_VALUES_ONCE"
BASE_LOGGER = "orvanta.sdk.engines.expression.functions.base"


class Name(str):
    pass


def O(values, rows):  # noqa: E743 (an object array cycling through the values, each kept as is)
    out = np.empty(rows, dtype=object)
    for i in range(rows):
        out[i] = values[i % len(values)]
    return out


class Messages(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


@pytest.fixture
def both():
    """Evaluates with the path on and then off: the two results, or the two errors raised;
    `run.logged` holds the warnings each logged."""
    saved = getattr(settings, KEY)
    logger = logging.getLogger(BASE_LOGGER)
    level = logger.level

    def run(formula, table):
        out, run.logged = [], []
        for on in (True, False):
            setattr(settings, KEY, on)
            handler = Messages()
            logger.addHandler(handler)
            logger.setLevel(logging.WARNING)
            try:
                out.append(evaluate_expression(formula, table))
            except Exception as e:  # noqa: BLE001 (the error is what is compared)
                out.append(e)
            finally:
                logger.removeHandler(handler)
            run.logged.append(handler.messages)
        return out

    yield run
    logger.setLevel(level)
    setattr(settings, KEY, saved)


def described(result):
    """The element type and each element with its own type (NaN as a text, to compare)."""
    if isinstance(result, Exception):
        return (type(result).__name__, str(result))
    items = [(type(e).__name__, "nan" if isinstance(e, float) and math.isnan(e) else e)
             for e in result.tolist()]
    return (str(result.dtype), items)


def text(v):
    """The text the engine makes of one element before its text rules: Python's own, dates in
    their default form."""
    if v is None:
        return None
    if isinstance(v, dt.date):
        return v.strftime("%Y%m%d")
    return str(v)


def normalized(v, form="NFKD"):
    t = unicodedata.normalize(form, v).replace("\u00c5", "A")
    return "".join(c for c in t if unicodedata.category(c) != "Mn")


def on_text(rule, null=None):
    return lambda v: null if v is None else rule(text(v))


def extract(pattern, group):
    def rule(t):
        m = re.search(pattern, t)
        return None if m is None else m.group(group)
    return rule


# Mixed kinds, each apart from the others: 1, 1.0, True; 0.0 and -0.0; NaNs of two payloads;
# a date; invalid texts. A str subclass or an array-library text keeps the whole column worked
# row by row (SUBCLASSED).
NAN2 = float(np.frombuffer(np.uint64(0x7FF8000000000001).tobytes(), dtype=np.float64)[0])
MIXED = [None, " Ab  c ", 1, 1.0, True, 0.0, -0.0, float("nan"), NAN2, "café Ångström", "ß",
         "", dt.date(2023, 6, 30), "x\u0301y", "b12a", None, "Ab"]
REPEATING = O(MIXED, 6000)
SUBCLASSED = O(MIXED + [Name(" Ab  c "), np.str_("Ab")], 6000)
TEXTS = np.array([" Ab  c ", "café", "ß", "", "b12a", "Ab"] * 1000)  # a NumPy text column

TEXT_RULES = [
    ("upper(X)", on_text(str.upper)),
    ("lower(X)", on_text(str.lower)),
    ("capitalize(X)", on_text(str.capitalize)),
    ("title(X)", on_text(str.title)),
    ("swapcase(X)", on_text(str.swapcase)),
    ("strip(X)", on_text(str.strip)),
    ("lstrip(X)", on_text(str.lstrip)),
    ("rstrip(X)", on_text(str.rstrip)),
    ("cast_string(X)", on_text(str)),
    ("str_len(X)", on_text(len)),
    ("is_alpha(X)", on_text(str.isalpha)),
    ("is_alnum(X)", on_text(str.isalnum)),
    ("is_digit(X)", on_text(str.isdigit)),
    ("is_decimal(X)", on_text(str.isdecimal)),
    ("is_numeric(X)", on_text(str.isnumeric)),
    ("is_space(X)", on_text(str.isspace)),
    ("is_lower(X)", on_text(str.islower)),
    ("is_upper(X)", on_text(str.isupper)),
    ("is_title(X)", on_text(str.istitle)),
    ('startswith(X, "A")', on_text(lambda t: t.startswith("A"))),
    ('endswith(X, "c ")', on_text(lambda t: t.endswith("c "))),
    ('find(X, "b")', on_text(lambda t: t.find("b"))),
    ('rfind(X, "b")', on_text(lambda t: t.rfind("b"))),
    ('replace(X, "b", "--")', on_text(lambda t: t.replace("b", "--"))),
    ('has_substring(X, "b")', on_text(lambda t: "b" in t, False)),
    ('is_substring(X, "xAb  c y")', on_text(lambda t: t in "xAb  c y", False)),
    ('match(X, "\\s*A")', on_text(lambda t: re.match(r"\s*A", t) is not None, False)),
    ('regex(X, "\\s+", "replace", "_")', on_text(lambda t: re.sub(r"\s+", "_", t))),
    ('regex(X, "(\\d)(\\D|$)", "extract", 1)', on_text(extract(r"(\d)(\D|$)", 1))),
    ("str_slice(X, 1, None, 2)", on_text(lambda t: t[1::2])),
    ("str_slice(X, -3)", on_text(lambda t: t[-3:])),
    ("str_normalize(X)", on_text(normalized)),
    ('str_normalize(X, "NFC")', on_text(lambda t: normalized(t, "NFC"))),
    ("upper(strip(str_normalize(X)))", on_text(lambda t: normalized(t).strip().upper())),
    ('str_len(regex(lower(X), "[aeiou]", "clean"))',
     on_text(lambda t: len(re.sub("[aeiou]", "", t.lower())))),
]


@pytest.mark.parametrize("formula, rule", TEXT_RULES, ids=[f for f, _ in TEXT_RULES])
@pytest.mark.parametrize("column", [REPEATING, SUBCLASSED, TEXTS],
                         ids=["objects", "subclassed", "texts"])
def test_each_text_row_over_repeating_values_is_python_element_by_element(both, formula, rule,
                                                                          column):
    on, off = both(formula, {"X": column})
    assert described(on) == described(off)
    expected = [rule(v) for v in column.tolist()]
    assert [e for _, e in described(on)[1]] == [
        "nan" if isinstance(e, float) and math.isnan(e) else e for e in expected]


DATES = [dt.date(2023, 6, 30), dt.date(2023, 7, 1), dt.date(2024, 2, 29),
         dt.datetime(2023, 6, 30), dt.date(2023, 12, 25)]
DATE_TEXTS = ["20230630", "20230701", "bad", None, "20231225", "2023-06-30", "20240229", ""]


def field(name):
    def rule(v):
        if isinstance(v, str):
            try:
                v = dt.datetime.strptime(v, "%Y%m%d")
            except ValueError:
                return None
        return None if v is None else getattr(v, name)
    return rule


DATE_RULES = [
    ("get_year(X) * 100 + get_month(X)", DATES,
     lambda v: field("year")(v) * 100 + field("month")(v)),
    ("get_year(X)", DATE_TEXTS, field("year")),
    ("get_day(X)", DATES + DATE_TEXTS, field("day")),
]


@pytest.mark.parametrize("formula, values, rule", DATE_RULES, ids=[f for f, _, _ in DATE_RULES])
def test_date_fields_over_repeating_values_are_python_element_by_element(both, formula, values,
                                                                         rule):
    column = O(values, 5000)
    on, off = both(formula, {"X": column})
    assert described(on) == described(off)
    assert on.tolist() == [rule(v) for v in column.tolist()]


# Every other row that may take the path: the setting on and off agree over repeating columns
# of mixed kinds, of date texts, of dates and of CNPJs.
CNPJS = ["12.345.678/0001-95", "12345678000195", "1234567800019", None, "invalid",
         "11.222.333/0001-81", 11222333000181, "AB.CDE.FGH/0001-00"]
ISINS = ["US0378331005", "us0378331005", "BRPETRACNPR6", None, "US0378331006", 12]
ANY = [
    "cast_date(X)", "cast_date(X, 1)", "to_iso_format(X)", "to_timestamp(X)",
    "to_ordinal_days(X)", 'to_date_format(X, "%Y/%m/%d")', 'from_date_format(X, "%Y-%m-%d")',
    "from_iso_format(X)", "from_timestamp(X)", "from_ordinal_days(X)", "get_week_of_year(X)",
    "get_week_of_month(X)", "get_quarter(X)", "get_month_name(X)", "get_day_name(X)",
    "get_day_of_week(X)", "get_day_of_year(X)", "get_hour(X)", "get_minute(X)",
    "get_second(X)", 'is_bday(X, "BR")', 'next_bizday(X, "BR")', 'previous_bizday(X, "BR")',
    "nth_bizday(X, 6, 2023)", "get_last_day_of_month(X)",
    'get_first_day_of_quarter(X, True, "BR")',
    'is_last_day_of_year(X, True, "BR")', 'to_format(X, "percentage")', "is_valid_cnpj(X)",
    "sanitize_cnpj(X)", 'normalize_cnpj(X, True, "coerce")', 'format_cnpj(X, "coerce")',
    'format_cnpj(sanitize_cnpj(X), "coerce")', "is_valid_isin(X)", 'index(X, "")',
    'rindex(X, "")', 'regex(X, "(", "extract")',
]
COLUMNS = {
    "mixed": O(MIXED, 2000), "subclassed": O(MIXED + [Name("x"), np.str_("b")], 2000),
    "date texts": O(DATE_TEXTS, 2000), "dates": O(DATES, 2000),
    "cnpjs": O(CNPJS, 2000), "isins": O(ISINS, 2000),
    "numbers": np.array([1.5, 0.0, -0.0, np.nan, 1677776000.0, 738702.0] * 400),
    "integers": np.array([0, 1, 1677776000, 738702, -5] * 400),
}


@pytest.mark.parametrize("formula", ANY)
def test_every_row_agrees_with_the_path_turned_off(both, formula):
    for name, column in COLUMNS.items():
        on, off = both(formula, {"X": column})
        assert described(on) == described(off), name
        assert both.logged[0] == both.logged[1], name


def test_the_date_cast_warns_once_per_falling_back_row_in_row_order(both):
    column = O(["20230630", "bad", None, "bad", "2023-13-01", Name("bad"), "20230630"], 4200)
    on, off = both("get_year(cast_date(X))", {"X": column})
    assert described(on) == described(off)
    # The cast warns for each row's text, then the year for each row's null.
    warning = "Datetime to_date forced to default: {}, {} -> None, <class 'NoneType'>"
    bad = [v for v in column.tolist() if v != "20230630"]
    expected = [warning.format(v, type(v)) for v in bad]
    expected += [warning.format(None, type(None))] * len(bad)
    assert both.logged == [expected, expected]


def test_the_first_error_is_the_first_failing_rows(both):
    # Two values that fail with their own messages, the second first seen after the first.
    column = O(["12.345.678/0001-95", "11222333000181"], 6000)
    column[4000] = column[11] = "late"
    column[10] = "early"
    on, off = both("format_cnpj(strip(X))", {"X": column})
    assert described(on) == described(off) == ("ValueError", "Invalid CNPJ: 'early'")
    # A failure in a later stage still comes after the earlier stage worked every value.
    on, off = both('format_cnpj(regex(X, "(", "extract"))', {"X": column})
    assert described(on) == described(off) == (
        "PatternError", "missing ), unterminated subpattern at position 0")


def test_columns_that_repeat_only_after_or_only_inside_the_sample(both):
    distinct_first = np.array([f"v{i} " for i in range(5000)] + ["bad"] * 5000, dtype=object)
    repeating_first = np.array(["bad", "20230630"] * 2000 + [f"2023{i:04d}" for i in range(6000)],
                               dtype=object)
    for column in (distinct_first, repeating_first):
        on, off = both("get_month(cast_date(strip(X)))", {"X": column})
        assert described(on) == described(off)
        assert on.tolist() == [field("month")(v.strip()) for v in column.tolist()]
        assert both.logged[0] == both.logged[1]
        # The cast warns for a row's text, the month for its null.
        assert len(both.logged[0]) == 2 * sum(field("month")(v.strip()) is None for v in column)


def test_unchanged_elements_are_the_callers_own_objects(both):
    kept = [" a", "b", "c\u0301", 12]
    column = O(kept, 3000)
    for formula in ('regex(X, "\\s", "replace", "")', "cast_string(X)", 'str_normalize(X, "NFC")'):
        on, off = both(formula, {"X": column})
        assert [a is b for a, b in zip(on, column)] == [a is b for a, b in zip(off, column)]
    dates = O([dt.date(2023, 6, 30), dt.date(2023, 7, 1)], 3000)
    on, off = both("cast_date(X)", {"X": dates})
    assert [a is b for a, b in zip(on, dates)] == [a is b for a, b in zip(off, dates)]


def test_results_gathered_from_distinct_values_then_written_or_viewed(both):
    # Dates and nulls as objects, from a `<U` column long enough to be worked without the GIL;
    # each result gathered into rows, then written or viewed before it leaves.
    days = [(dt.date(2023, 1, 1) + dt.timedelta(k)).strftime("%Y%m%d") for k in range(365)]
    column = np.array(days + ["bad"])[np.random.default_rng(3).integers(0, 366, 20000)]
    for formula in ("next_bizday(X)", 'map(next_bizday(X), X == "20230103", 7)',
                    "flip(next_bizday(X))", "slice(next_bizday(X), 1, None, 3)"):
        on, off = both(formula, {"X": column})
        assert described(on) == described(off), formula
        assert both.logged[0] == both.logged[1], formula


def test_a_text_column_with_a_code_point_no_text_holds(both):
    units = np.array([ord(c) for c in "abc"] * 3000, dtype=np.uint32)
    units[4500] = 0xD800
    column = units.view("<U3")
    on, off = both("upper(X)", {"X": column})
    assert described(on) == described(off)
    assert isinstance(on, Exception)


# Equal texts as distinct objects, of one, two and four bytes a code unit (their texts made
# from the units), long enough that their rows are told apart past the host's lock; a lone
# surrogate among the first rows or past them.
@pytest.mark.parametrize("surrogate_at", [None, 100, 15000])
@pytest.mark.parametrize("texts", [["Conceição", "João ", "Sá"], ["Ωmega ü", "Łódź", "ǅ"],
                                   ["𝔘nicode é", "ascii", "ÿ 🙂"]],
                         ids=["latin1", "bmp", "astral"])
def test_distinct_objects_of_each_width_read_from_their_units(both, texts, surrogate_at):
    column = np.array(texts)[np.arange(20000) % len(texts)].astype(object)
    if surrogate_at is not None:
        column[surrogate_at] = "a\ud800"
    on, off = both("upper(X)", {"X": column})
    assert described(on) == described(off)
    if surrogate_at is None:
        assert on.tolist() == [t.upper() for t in column.tolist()]
    else:
        assert isinstance(on, Exception)


@pytest.mark.parametrize("value", [1, 0, None, "yes"])
def test_the_setting_takes_only_true_or_false(value):
    saved = getattr(settings, KEY)
    try:
        with pytest.raises(ValueError, match=f"^{KEY} must be True or False, got "):
            setattr(settings, KEY, value)
    finally:
        setattr(settings, KEY, saved)


# Host code keeps every row worked: a Python function of the table, in the chain or over it; a
# replaced `func_` binding of an engine row; a replaced holiday look-up; and a str subclass
# whose text form is its own.
HOST_CHILD = r"""
import datetime as dt
from unittest import mock
import numpy as np
import orvanta.sdk.engines.expression.functions.list as functions_list
import orvanta.sdk.engines.expression.functions.string as functions_string
from orvanta.core.datetime import calendar
from orvanta.sdk.engines.expression.functions.base import vectorize

calls = []
functions_list.func_touch = vectorize(lambda v: (calls.append(v), v)[1])
functions_string.func_lower = vectorize(lambda v: (calls.append(v), v.lower())[1])

class Loud:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        calls.append(self)
        return self.text

from orvanta.sdk.engines.expression.interpreter import evaluate_expression as ev

def count(formula, column):
    calls.clear()
    ev(formula, {"X": column})
    return len(calls)

column = np.array(["Ana ", "Bia"] * 2000, dtype=object)
print(count("upper(touch(strip(X)))", column), count("touch(upper(X))", column),
      count("strip(lower(X))", column))
print(count("upper(strip(X))", np.array([Loud("Ana "), Loud("Bia")] * 2000, dtype=object)))

built_in = calendar.get_holidays
def look_up(code, years):
    calls.append(code)
    return built_in(code, years=years)
with mock.patch("orvanta.core.datetime.calendar.get_holidays", look_up):
    days = np.array(["20230630", "20230701"] * 2000, dtype=object)
    print(count('is_bday(X, "BR")', days) > 0)
    first = list(calls)
    from orvanta.config import settings
    settings.ENGINES_EXPRESSION_REPEATED_VALUES_ONCE = False
    print(count('is_bday(X, "BR")', days) == len(first))
"""


def test_host_code_keeps_one_call_per_row():
    out = subprocess.run([sys.executable, "-c", HOST_CHILD], capture_output=True, text=True,
                         check=True).stdout.split("\n")
    assert out[:4] == ["4000 4000 4000", "4000", "True", "True"]


# Column shapes where the decision or the stop rule changes its mind part way: each column as a
# caller's objects each row its own str, as shared objects and as a `<U` column. Whatever the
# path decides, every row is the row's own result with its own warnings.
def shape_rows(name):
    dates = ["20230630", "bad", " 20230701", "2023-13-01"]
    if name == "pays then stops":  # a sample that pays, a tail that does not
        return [dates[i % 4] for i in range(2048)] + [f"2023{i:04d}" for i in range(6000)]
    if name == "shorter than a block":
        return [dates[i % 4] for i in range(700)]
    if name == "runs of 8":
        return [f"2023{i // 8:04d}" if i % 16 else "bad" for i in range(4096)]
    if name == "stops mid-block":  # repeats 4 values for 1500 rows, then every row its own
        return [dates[i % 4] for i in range(1500)] + [f"19{i:06d}" for i in range(2600)]
    if name == "stops after told apart":  # 60% of the rows told apart keep their results
        return [dates[i % 4] for i in range(12000)] + [f"1{i:07d}" for i in range(8000)]
    if name == "costly, then cheap":  # falling-back rows first, then texts read at once
        return [dates[i % 4] for i in range(3000)] + [f"20{i % 100:02d}0101" for i in range(9000)]
    if name == "stops after items held":  # past row 2,048 a host's items are held
        return [dates[i % 4] for i in range(10000)] + [f"18{i:06d}" for i in range(6384)]
    raise AssertionError(name)


SHAPES = ["pays then stops", "shorter than a block", "runs of 8", "stops mid-block",
          "stops after told apart", "costly, then cheap", "stops after items held"]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("formula", ["get_month(cast_date(strip(X)))",
                                     "upper(strip(str_normalize(X)))",
                                     'str_len(regex(lower(X), "[02]", "clean"))'])
def test_columns_whose_repeats_change_part_way(both, shape, formula):
    rows = shape_rows(shape)
    shared = {v: v for v in rows}
    columns = {"distinct objects": np.array(rows).astype(object),  # as a file reader gives them
               "shared objects": O([shared[v] for v in rows], len(rows)),
               "texts": np.array(rows)}
    for kind, column in columns.items():
        on, off = both(formula, {"X": column})
        assert described(on) == described(off), kind
        assert both.logged[0] == both.logged[1], kind
    if formula.startswith("get_month"):
        assert on.tolist() == [field("month")(v.strip()) for v in rows]


def test_threads_share_a_long_column_of_distinct_objects_while_its_items_change():
    # Past its first rows such a column is told apart without the GIL, over references to its
    # items: threads run side by side, and one replacing items meanwhile frees nothing read.
    import threading

    names = [f"  Itaú {i} Unibanco " for i in range(50)]
    rows = np.array(names)[np.arange(40000) % 50]
    formula = "upper(strip(str_normalize(X)))"
    rule = on_text(lambda t: normalized(t).strip().upper())
    column = rows.astype(object)  # each row its own str
    assert evaluate_expression(formula, {"X": column}).tolist() == [rule(v) for v in rows]

    changing = rows.astype(object)
    new = {i: f" new {i % 7} " for i in range(0, 40000, 37)}
    results, errors = [], []

    def evaluate():
        try:
            for _ in range(4):
                results.append(evaluate_expression(formula, {"X": changing}).tolist())
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    def replace():
        for i, v in new.items():
            changing[i] = v

    threads = [threading.Thread(target=evaluate) for _ in range(6)]
    threads.append(threading.Thread(target=replace))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    old = [rule(v) for v in rows]
    for got in results:
        assert all(g == o or (i in new and g == rule(new[i]))
                   for i, (g, o) in enumerate(zip(got, old)))
