"""`Eval`'s rule methods called directly: each reads only the node's `children` and applies its
own rule to them, whatever the node's `data`; `visit` calls the methods a caller replaces, and
otherwise walks the tree in the engine; `_fix_div_by_zero` fixes what a division gives."""
import warnings
from unittest import mock

import numpy as np
import pytest

from orvanta.sdk.engines.expression.interpreter import Eval, parser
from orvanta.sdk.engines.expression.tree import Token, Tree

VARIABLES = {"a": 1, "b": 2, "c": 3}


def p(text):
    return parser.parse(text)


def number(text):
    return Tree("number", [Token("NUMBER", text)])


# Every rule method on the parsed node of another rule: (method, text, value).
ON_ANOTHER_RULE = [
    ("add", "2 * 3", 5),
    ("add", "[1, 2] // 2", [3, 4]),
    ("sub", "2 + 3", -1),
    ("mul", "2 - 3", 6),
    ("mul", '"ab" + 2', "abab"),
    ("div", "5 % 2", 2.5),
    ("div", "5 * 0", 0.0),
    ("floor_div", "7 / 2", 3.0),
    ("floor_div", "5 - 0", 0.0),
    ("mod", "7 + 2", 1.0),
    ("comparison_equal", "3 != 2", False),
    ("comparison_not_equal", "3 == 3", False),
    ("comparison_less_equal", "2 > 2", True),
    ("comparison_less_than", "1 >= 2", True),
    ("comparison_greater_equal", "1 < 1", True),
    ("comparison_greater_than", "2 <= 1", True),
    ("logical_or", "1 and 0", 1),
    ("logical_and", "1 or 0", 0),
    ("within_in", "1 not in [1]", True),
    ("within_not_in", "1 in [1]", False),
    ("atom_not", "-0", True),
    ("atom_neg", "+5", -5),
    ("atom_neg", "not a", -1),
    ("atom_pos", "-True", 1),
    ("true", "true", True),
    ("true", "None", True),
    ("false", "5", False),
    ("null", "5", None),
    ("string", "abc", "b"),
    ("string", "'xyz'", "xyz"),
    ("str_var", '"a"', 1),
    ("cpp_var", "b", 2),
    ("arguments_list", "a + b", [1, 2]),
    ("arguments_list", "[a, b]", [[1, 2]]),
    ("array", "[a, b] + [c]", [1, 2]),
    ("conditional", "f(1, 0, 2)", 2),
    ("conditional", "f(1, 3, 2)", 1),
]


@pytest.mark.parametrize("method, text, expected", ON_ANOTHER_RULE)
def test_each_rule_method_applies_its_own_rule(method, text, expected):
    tree = p(text)
    if method == "conditional":
        tree = tree.children[1]  # the argument list: three children
    got = getattr(Eval(VARIABLES), method)(tree)
    if isinstance(got, np.ndarray):
        got = got.tolist()
    assert got == expected
    assert type(got) is type(expected)


def test_an_array_rule_makes_a_new_array_of_what_its_child_gives():
    x = np.array([1.0, 2.0])
    # A variable child gives the caller's array; the rule copies it, as np.array does.
    got = Eval({"x": x}).array(p("x + 1"))
    assert got is not x and got.tolist() == [1.0, 2.0]
    scalar = Eval(VARIABLES).array(p("a + b"))
    assert scalar.shape == () and scalar.dtype == np.int64 and scalar == 1


@pytest.mark.parametrize("method, tree, error, message", [
    ("cpp_var", p("'a'"), KeyError, "Variable not found: ''a''"),
    ("cpp_var", p('"a"'), KeyError, "Variable not found: '\"a\"'"),
    ("str_var", p("xyz"), KeyError, "Variable not found: 'y'"),
    ("number", p('"12"'), ValueError, "could not convert string to float: '\"12\"'"),
    ("number", p("abc"), ValueError, "could not convert string to float: 'abc'"),
    ("conditional", p("1 + 2"), ValueError, "not enough values to unpack (expected 3, got 2)"),
    ("add", p("-1"), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ("comparison_equal", p("f(1, 2, 3)").children[1], ValueError,
     "too many values to unpack (expected 2)"),
    ("atom_neg", p("f()").children[1], IndexError, "list index out of range"),
    ("function", p("a + b"), AttributeError, "'Tree' object has no attribute 'value'"),
    ("array", p("sum([1, 2])"), AttributeError, "'Token' object has no attribute 'data'"),
    ("function", p("nothing(a)"), KeyError, "Function not found: 'nothing'"),
    ("add", p("a + missing"), KeyError, "Variable not found: 'missing'"),
    ("conditional", p("1 if [1, 2] else 2"), ValueError, "The truth value of an array"),
])
def test_rule_methods_raise_what_their_steps_raise(method, tree, error, message):
    with pytest.raises(error) as raised:
        getattr(Eval(VARIABLES), method)(tree)
    text = raised.value.args[0] if error is KeyError else str(raised.value)
    assert text.startswith(message)


def test_the_function_rule_calls_with_the_values_its_argument_node_gives():
    # An argument node of a rule without a method gives the list of its children's values.
    call = Tree("function", [Token("NAME", "round"),
                             Tree("items", [number("1.234567"), number("2")])])
    assert Eval({}).function(call) == 1.23
    assert Eval({}).visit(call) == 1.23
    assert Eval({}).__default__(Tree("items", [number("1"), Token("NAME", "x")])) == [1, "x"]


def test_plain_visits_keep_the_engines_depth():
    tree = p("-" * 900 + "1")
    assert Eval({}).visit(tree) == 1
    assert Eval({}).atom_neg(tree) == 1


class Tens(Eval):
    def number(self, tree):
        return 10


def replaced_on_the_instance(variables):
    evaluator = Eval(variables)
    evaluator.number = lambda tree: 10
    return evaluator


@pytest.fixture(params=["subclass", "instance", "class"])
def tens(request):
    """Makes evaluators whose `number` gives 10, replaced in each way a caller may replace it."""
    if request.param == "subclass":
        yield Tens
    elif request.param == "instance":
        yield replaced_on_the_instance
    else:
        with mock.patch.object(Eval, "number", lambda self, tree: 10):
            yield Eval


def test_visit_calls_the_methods_a_caller_replaces(tens):
    assert tens({}).visit(p("1 + 2 * 3")) == 110
    assert tens({}).visit(p("[1, 2]")).tolist() == [10, 10]
    assert tens({}).visit(p("round(1.5, 0) if True else missing")) == 10.0
    assert tens({}).add(p("1 - 2")) == 20


def test_the_engine_walks_again_once_a_replacement_is_undone():
    with mock.patch.object(Eval, "number", lambda self, tree: 10):
        assert Eval({}).visit(p("1 + 2")) == 20
    assert Eval({}).visit(p("1 + 2")) == 3


def test_a_walk_through_replaced_methods():
    evaluator = Eval({})
    evaluator.functions = {"sum": lambda *values: ("mine", values)}
    assert evaluator.visit(p("sum(1, 2)")) == ("mine", (1, 2))
    # A hand-built node of a rule without a method: its children's values, tokens unchanged.
    token = Token("NAME", "x")
    assert Tens({}).visit(Tree("items", [number("1"), token]))[1] is token
    # The methods recurse in Python, whose own limit stops a deep walk.
    with pytest.raises(RecursionError):
        Tens({}).visit(p("-" * 900 + "1"))


# ---- _fix_div_by_zero --------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:overflow encountered")
def test_fix_div_by_zero_keeps_an_array_and_its_element_type():
    e = Eval({})
    out = e._fix_div_by_zero(np.floor_divide, np.array([1, 2]), np.array([0, 1]))
    assert out.dtype == np.int64 and out.tolist() == [0, 2]
    r = np.array([1.0, np.inf, np.nan])
    assert e._fix_div_by_zero(lambda left, right: r, 0, 0) is r
    assert r.tolist() == [1.0, 0.0, 0.0]
    # Judged as floats: an object array of numbers is fixed in place too.
    objects = e._fix_div_by_zero(np.true_divide, np.array([1e308, 2.0], dtype=object), 0.1)
    assert objects.dtype == object and objects.tolist() == [0.0, 20.0]


@pytest.mark.parametrize("left, right, expected", [
    (np.float64(3.0), 2, 1.5),
    (np.int64(7), np.int64(2), 3.5),
    (1, 0, 0.0),
    (np.float64(-1.0), 0.0, 0.0),
])
def test_fix_div_by_zero_gives_scalars_as_floats(left, right, expected):
    out = Eval({})._fix_div_by_zero(np.true_divide, left, right)
    assert type(out) is float and out == expected


def test_fix_div_by_zero_silences_only_the_divide_warning():
    e = Eval({})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert e._fix_div_by_zero(np.true_divide, np.array([1.0]), 0.0).tolist() == [0.0]
    with pytest.warns(RuntimeWarning, match="invalid value"):
        e._fix_div_by_zero(np.true_divide, np.array([0.0]), 0.0)
    with pytest.raises(ZeroDivisionError):
        e._fix_div_by_zero(lambda left, right: left / right, 1, 0)


def test_the_division_rules_finish_in_a_replaced_fix_div_by_zero():
    calls = []

    class Recording(Eval):
        def _fix_div_by_zero(self, div_func, left, right):
            calls.append((div_func, left, right))
            return "fixed"

    for text, operation in (("6 / 4", np.true_divide), ("6 // 4", np.floor_divide),
                            ("6 % 4", np.mod)):
        assert Recording({}).visit(p(text)) == "fixed"
        assert calls.pop() == (operation, 6, 4)
    assert Eval({}).visit(p("6 // 4")) == 1.0
