"""The interpreter: the shared parser, the parse cache, tokenisation and evaluation.

    >>> parse_expression("x + y") is parse_expression("x + y")   # a cache hit
    True
    >>> [node.data for node in tokenize_expression("x + y")]
    ['add', 'cpp_var', 'cpp_var']
    >>> evaluate_expression("X * 2", {"X": np.array([1, 2])})
    array([2, 4])
"""
import math as _math
import operator as _operator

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


# Operator rules that apply the module function of their name, and those of one operand.
_MODULE_RULES = ("logical_or", "logical_and", "within_in", "within_not_in", "atom_not")
_UNARY_RULES = ("atom_not", "atom_neg", "atom_pos")
# The division rules and the NumPy operation each hands to `_fix_div_by_zero`.
_DIVISION_RULES = {"div": "true_divide", "floor_div": "floor_divide", "mod": "mod"}
_PLAIN_DIVISION = {"div": "truediv", "floor_div": "floordiv", "mod": "mod"}


def _operator_rule(name, doc=None):
    """The rule method of an operator: the module function of its name, looked up when it
    runs, where the module has one (with its docstring), else the engine's own operation,
    applied to the values of the node's operands."""
    if name in _MODULE_RULES:
        doc = globals()[name].__doc__

        def operation(*values):
            return globals()[name](*values)
    elif name in _UNARY_RULES:
        def operation(value):
            return _core.unary_rule(name, value)
    else:
        def operation(left, right):
            return _core.binary_rule(name, left, right)

    if name in _UNARY_RULES:
        def method(self, tree):
            return operation(self._unary_op_visit(tree))
    elif name in _DIVISION_RULES:
        def method(self, tree):
            left, right = self._binary_op_visit(tree)
            fix = self._fix_div_by_zero
            if getattr(fix, "__func__", None) is _OWN_FIX:
                # The engine's division gives what the own fix of NumPy's operation gives.
                return operation(left, right)
            division = (getattr(_np, _DIVISION_RULES[name]) if _np is not None
                        else getattr(_operator, _PLAIN_DIVISION[name]))
            return fix(division, left, right)
    else:
        def method(self, tree):
            left, right = self._binary_op_visit(tree)
            return operation(left, right)

    method.__name__, method.__qualname__, method.__doc__ = name, f"Eval.{name}", doc
    return method


class Eval:
    """Evaluates parse trees against one mapping of variables and the function table.

    Each rule method (named after its rule: `add`, `function`, `number` ...) reads only the
    node's `children` and applies its own rule to them, whatever the node's `data`, evaluating
    the children it needs through `visit`. `visit` dispatches on the node's `data`: while no
    rule method or shared step is replaced (by a subclass or on the instance) and `functions`
    is the function table, it evaluates the whole tree in the engine; otherwise it calls the
    method named like the node, as Lark's `Interpreter` does.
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
        left, right = tree.children
        return self.visit(left), self.visit(right)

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
        """`div_func(left, right)` with the divide-by-zero warning silenced (0/0's invalid-value
        warning still shows); an array result has its non-finite elements set to 0.0 in place
        and is returned itself, with its element type; any other result as a float, 0.0 when
        it is not finite."""
        if _np is None:
            result = div_func(left, right)
            return float(result) if _math.isfinite(result) else 0.0
        with _np.errstate(divide="ignore"):
            result = div_func(left, right)
        if isinstance(result, _np.ndarray):
            # Judged as floats, so an object result of numbers is fixed too.
            not_finite = ~_np.isfinite(result.astype(float, copy=False))
            if not_finite.any():
                result[not_finite] = 0.0
            return result
        return float(result) if _np.isfinite(result) else 0.0

    def conditional(self, tree):
        """Evaluates a conditional expression: the condition, then one branch."""
        if_true, condition, if_false = tree.children
        return self.visit(if_true) if _core.truth(self.visit(condition)) else self.visit(if_false)

    add = _operator_rule("add", "Evaluates an addition operation.")
    sub = _operator_rule("sub", "Evaluates a subtraction operation.")
    mul = _operator_rule("mul", "Evaluates a multiplication operation.")
    # The engine's division, floor division and remainder give 0.0 for what is not finite
    # and floats for scalars, as `_fix_div_by_zero` of NumPy's operation does; a replaced
    # `_fix_div_by_zero` is handed NumPy's operation.
    div = _operator_rule("div", "Evaluates a division operation.")
    floor_div = _operator_rule("floor_div", "Evaluates a floor division operation.")
    mod = _operator_rule("mod", "Evaluates a modulo operation.")
    logical_or = _operator_rule("logical_or")
    logical_and = _operator_rule("logical_and")
    comparison_equal = _operator_rule("comparison_equal", "Evaluates an equality comparison.")
    comparison_not_equal = _operator_rule("comparison_not_equal",
                                          "Evaluates a not equal comparison.")
    comparison_less_equal = _operator_rule("comparison_less_equal",
                                           "Evaluates a less than or equal to comparison.")
    comparison_less_than = _operator_rule("comparison_less_than",
                                          "Evaluates a less than comparison.")
    comparison_greater_equal = _operator_rule("comparison_greater_equal",
                                              "Evaluates a greater than or equal to comparison.")
    comparison_greater_than = _operator_rule("comparison_greater_than",
                                             "Evaluates a greater than comparison.")
    within_not_in = _operator_rule("within_not_in")
    within_in = _operator_rule("within_in")
    atom_not = _operator_rule("atom_not")
    atom_neg = _operator_rule("atom_neg", "Evaluates a negation operation.")
    atom_pos = _operator_rule("atom_pos", "Evaluates a positive operation.")

    def function(self, tree):
        """Evaluates a function call: the function is found, then its arguments."""
        name = tree.children[0].value
        try:
            function = self.functions[name]
        except KeyError as error:
            raise KeyError(f"Function not found: '{name}'") from error
        return function(*self.visit(tree.children[1]))

    def array(self, tree):
        """Evaluates an array literal."""
        return _core.array_literal(self.visit(tree.children[0]))

    def arguments_list(self, tree):
        """Evaluates the arguments of a call, as a list."""
        return [self.visit(child) for child in tree.children]

    def number(self, tree):
        """Evaluates a number literal."""
        return self._number(tree.children[0].value)

    def cpp_var(self, tree):
        """Evaluates a variable named bare."""
        return self._cpp_var(tree.children[0].value)

    def str_var(self, tree):
        """Evaluates a variable named in quotes or backticks."""
        return self._cpp_var(self._str(tree.children[0].value))

    def string(self, tree):
        """Evaluates a text literal."""
        return self._str(tree.children[0].value)

    def null(self, tree):
        """Evaluates None."""
        return None

    def true(self, tree):
        """Evaluates True."""
        return True

    def false(self, tree):
        """Evaluates False."""
        return False

    def __default__(self, tree):
        """A node of a rule without a method: the list of its children's values (tokens as
        they are)."""
        return [self.visit(child) if isinstance(child, Tree) else child
                for child in tree.children]

    def visit(self, tree):
        """The value of a node, by the method named like its rule."""
        data = tree.data  # a token has none, as Lark's dispatch finds
        if self._walks_in_engine():
            return _core.evaluate_tree(tree, self.variables)
        method = None
        if isinstance(data, str) and not data.startswith("_") and data != "visit":
            method = getattr(self, data, None)
        return method(tree) if callable(method) else self.__default__(tree)

    def _walks_in_engine(self):
        """Whether the engine's own walk gives what the methods would: none of them is
        replaced, on the instance, a subclass or `Eval` itself, and the functions are the
        table's."""
        own = vars(self)
        if own.get("functions") is not get_functions():
            return False
        if len(own) > 2 and not _DISPATCHED.keys().isdisjoint(own):
            return False
        for klass in type(self).__mro__:
            if klass is Eval:
                break
            if not _DISPATCHED.keys().isdisjoint(vars(klass)):
                return False
        own_class = vars(Eval)
        # The class as defined compares equal at once; after any change, method by method.
        return own_class == _AS_DEFINED or all(
            map(_operator.is_, map(own_class.get, _DISPATCHED), _DISPATCHED.values()))


# What the engine's walk stands in for: every rule method and the shared steps they call.
_DISPATCHED = {name: value for name, value in vars(Eval).items()
               if callable(value) and name not in ("__init__", "visit", "_walks_in_engine")}
_AS_DEFINED = dict(vars(Eval))
_OWN_FIX = Eval._fix_div_by_zero

parse_expression = _core.parse_expression
tokenize_expression = _core.tokenize_expression
evaluate_expression = _core.evaluate_expression
