"""The interpreter: the shared parser, the parse cache, tokenisation and evaluation.

    >>> parse_expression("x + y") is parse_expression("x + y")   # a cache hit
    True
    >>> [node.data for node in tokenize_expression("x + y")]
    ['add', 'cpp_var', 'cpp_var']
    >>> evaluate_expression("X * 2", {"X": np.array([1, 2])})
    array([2, 4])
"""
import math as _math

try:
    import numpy as _np
except ImportError:  # the engine runs on plain Python values without NumPy
    _np = None

import _core
from _core import DEFAULT_DATA_TYPES, REMOVE_QUOTE_TYPES
from orvanta.sdk.engines.expression.tree import Tree
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.grammar import EXPRESSION_GRAMMAR


class _Parser:
    """The one shared parser of EXPRESSION_GRAMMAR; `parse` builds a new tree on every call."""

    grammar = EXPRESSION_GRAMMAR

    @staticmethod
    def parse(text):
        return _core.parser_parse(text)


parser = _Parser()


class ExpressionVisitor:
    """Collects every node of a tree, top-down (pre-order); tokens are skipped."""

    nodes = None

    def __init__(self):
        self.nodes = []

    def __default__(self, tree):
        self.nodes.append(tree)

    def visit_topdown(self, tree):
        stack = [tree]
        while stack:
            node = stack.pop()
            getattr(self, node.data, self.__default__)(node)
            stack.extend(child for child in reversed(node.children) if isinstance(child, Tree))
        return tree


def within_in(left, right):
    """Evaluates a membership test to check if an element is within a collection."""
    return _core.within_in(left, right)


def within_not_in(left, right):
    """Evaluates a membership test to check if an element is not within a collection."""
    return _core.within_not_in(left, right)


def logical_or(left, right):
    """Evaluates a logical OR expression."""
    return _core.logical_or(left, right)


def logical_and(left, right):
    """Evaluates a logical AND expression."""
    return _core.logical_and(left, right)


def atom_not(value):
    """Evaluates a logical NOT operation."""
    return _core.atom_not(value)


def _rule(doc):
    """A rule method: the value of the node it is given, as `visit` gives it."""

    def method(self, tree):
        return _core.evaluate_tree(tree, self.variables)

    method.__doc__ = doc
    return method


class Eval:
    """Evaluates parse trees against one mapping of variables and the function table.

    `visit` evaluates the whole tree in the engine, and so does each rule method (named after
    its rule: `add`, `function`, `number` ...) for the node it is given. A subclass that
    overrides a rule method therefore does not change what `visit` gives.
    """

    functions = None
    variables = None

    def __init__(self, variables):
        self.functions = get_functions()
        self.variables = variables

    def _unary_op_visit(self, tree):
        """Helper method to handle unary operations."""
        return self.visit(tree.children[0])

    def _binary_op_visit(self, tree):
        """Helper method to handle binary operations."""
        return self.visit(tree.children[0]), self.visit(tree.children[1])

    def _cpp_var(self, var_name):
        """The value of a variable; KeyError "Variable not found: 'name'" when missing."""
        try:
            return self.variables[var_name]
        except KeyError as error:
            raise KeyError(f"Variable not found: '{var_name}'") from error

    def _str(self, name):
        """A quoted text less its first and last character."""
        return str(name)[1:-1]

    def _number(self, value):
        """An integer for a text of digits only, else a float."""
        text = str(value)
        return int(text) if text.isdigit() else float(text)

    def _fix_div_by_zero(self, div_func, left, right):
        """Fixes division by zero issues in the result.

        If the result is a numpy array, it replaces non-finite values with 0.0.
        If the result is a scalar, it converts non-finite values to 0.0.
        """
        if _np is None:
            result = div_func(left, right)
            return result if _math.isfinite(result) else 0.0
        with _np.errstate(divide="ignore", invalid="ignore"):
            result = div_func(left, right)
        if isinstance(result, _np.ndarray):
            return _np.where(_np.isfinite(result), result, 0.0)
        return result if _np.isfinite(result) else 0.0

    conditional = _rule("Evaluates a conditional expression: the condition, then one branch.")
    add = _rule("Evaluates an addition operation.")
    sub = _rule("Evaluates a subtraction operation.")
    mul = _rule("Evaluates a multiplication operation.")
    div = _rule("Evaluates a division operation.")
    floor_div = _rule("Evaluates a floor division operation.")
    mod = _rule("Evaluates a modulo operation.")
    logical_or = _rule(logical_or.__doc__)
    logical_and = _rule(logical_and.__doc__)
    comparison_equal = _rule("Evaluates an equality comparison.")
    comparison_not_equal = _rule("Evaluates a not equal comparison.")
    comparison_less_equal = _rule("Evaluates a less than or equal to comparison.")
    comparison_less_than = _rule("Evaluates a less than comparison.")
    comparison_greater_equal = _rule("Evaluates a greater than or equal to comparison.")
    comparison_greater_than = _rule("Evaluates a greater than comparison.")
    within_not_in = _rule(within_not_in.__doc__)
    within_in = _rule(within_in.__doc__)
    atom_not = _rule(atom_not.__doc__)
    atom_neg = _rule("Evaluates a negation operation.")
    atom_pos = _rule("Evaluates a positive operation.")
    function = _rule("Evaluates a function call: the function is found, then its arguments.")
    array = _rule("Evaluates an array literal.")
    arguments_list = _rule("Evaluates the arguments of a call, as a list.")
    number = _rule("Evaluates a number literal.")
    cpp_var = _rule("Evaluates a variable named bare.")
    str_var = _rule("Evaluates a variable named in quotes or backticks.")
    string = _rule("Evaluates a text literal.")
    null = _rule("Evaluates None.")
    true = _rule("Evaluates True.")
    false = _rule("Evaluates False.")

    def visit(self, tree):
        """The value of a node, evaluated in the engine."""
        return _core.evaluate_tree(tree, self.variables)


parse_expression = _core.parse_expression
tokenize_expression = _core.tokenize_expression
evaluate_expression = _core.evaluate_expression
