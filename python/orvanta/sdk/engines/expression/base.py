"""The engine facade: evaluate an expression text with named arguments.

    >>> ExpressionEngine().solve("X * 2 + Y", {"X": [1, 2, 3], "Y": 1})
    [3, 5, 7]

``solve`` runs as one call into the compiled core unless a derived class replaces one of
its steps (``tokenize``, ``_get_data``, ``_sanitize_input``, ``_sanitize_output``); then it
walks the same steps in Python, through the instance.
"""
from typing import Any

import _core
from orvanta.config import settings
from orvanta.core.log import Logger
from orvanta.sdk.engines.expression import validator
from orvanta.sdk.engines.expression.interpreter import (
    REMOVE_QUOTE_TYPES,
    evaluate_expression,
    parser,
    tokenize_expression,
)
from orvanta.sdk.engines.expression.tree import Tree

log = Logger(__name__)


class ExpressionEngine:
    """The expression engine (``expression.Expression``): evaluates formula texts such as
    ``"X * 2 + Y"`` with named arguments.

        >>> Expression().solve("sum(X) / len(X)", {"X": [1, 2, 3]})
        2.0

    ``solve(expression, args)`` parses the text (through a cache), evaluates it with the
    arguments it names and gives the result as plain values (arrays as lists);
    ``is_valid_expression`` judges the syntax, ``get_tokens`` lists the variables a text reads.
    A call raises (each class importable from ``orvanta.sdk.engines.expression.exceptions``
    where it is the engine's own, each picklable with its type, text and fields):

    - ``UnexpectedToken`` / ``UnexpectedCharacters`` (both ``UnexpectedInput``) for a text that
      is no expression, with Lark's attributes (``line``, ``column``, ...);
    - ``KeyError`` for a variable the arguments do not hold (``Variable not found: 'X'``) and an
      unknown function;
    - ``TypeError`` / ``ValueError`` for arguments a function or operator cannot take, or caller
      values of a type the engine does not accept;
    - ``IndexError``, ``AttributeError`` and ``ZeroDivisionError`` where a function's own rules
      raise them;
    - ``OverflowError`` for integer results beyond 64 bits;
    - ``MemoryError`` for a result over ``settings.ENGINES_EXPRESSION_MAX_ELEMENTS`` elements or
      one that does not fit in memory; ``RecursionError`` for nesting deeper than 1000 levels;
    - ``PatternError`` (a ``re.error``) for a regular expression that does not compile, and
      ``RuntimeError`` for one that hits the matcher's limits;
    - whatever a Python function bound on a function module, or a replaced ``log``, raises.

    The functions a text may call: ``orvanta.sdk.engines.expression.functions.base.get_names()``;
    ``get_functions()`` maps each name to a Python callable with its parameters and
    documentation.
    """

    def __init__(self):
        self.parser = parser.parse

    def _get_data(self, x: Tree) -> Any:
        value = x.children[0].value
        if x.data in REMOVE_QUOTE_TYPES:
            value = value[1:-1]
        return value

    def _sanitize_input(self, args: dict[str, Any]) -> dict[str, Any]:
        validator.validate_external_values(args)
        return {key: validator.convert_to_internal_value(value) for key, value in args.items()}

    def _sanitize_output(self, result: Any) -> Any:
        validator.validate_internal_values(result)
        return validator.convert_to_external_value(result)

    def get_tokens(
        self,
        expression: str,
        data_types: tuple[str, ...] = settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES,
    ) -> frozenset:
        """Retrieves the values of tokens in the given expression that match the specified data types.

        Returns the frozenset of the texts of the nodes whose rule is one of ``data_types``
        (by default the variable rules), quotes removed for quoted forms.
        """
        if _core_steps(self, _TOKEN_STEPS) and isinstance(data_types, _PLAIN_COLLECTIONS):
            return _core.get_tokens(expression, data_types)
        tokens = self.tokenize(expression)
        return frozenset(self._get_data(node) for node in tokens if node.data in data_types)

    def tokenize(self, expression: str) -> list[Tree]:
        """Tokenizes the given expression and returns a list of Tree objects.

        Every node of the (cached) parse tree in pre-order, root first; tokens are not listed.
        """
        return tokenize_expression(expression)

    def is_valid_expression(self, expression: str) -> bool:
        """Checks if the given expression is valid.

        Only the syntax is judged: unknown functions and missing arguments surface in ``solve``.
        """
        if _core_steps(self, _VALID_STEPS):
            return _core.is_valid_expression(expression)
        try:
            self.tokenize(expression)
        except Exception:
            return False
        return True

    def solve(self, expression: str, args: dict[str, Any]) -> Any:
        """Solves the given expression using the provided arguments.

        Only the arguments the expression names are checked and converted; the result leaves
        as plain values (arrays as lists, NaN and infinity as None, dates as text). A text that
        is not a ``str`` or arguments that are not a mapping raise TypeError; the package's
        documentation lists the other errors.
        """
        if not isinstance(expression, str):
            raise TypeError(
                f"solve() argument 'expression' must be str, not {type(expression).__name__}")
        if _core_steps(self, _SOLVE_STEPS):
            return _core.solve(expression, args)
        # The text is parsed first: a syntax error is raised whatever `args` is.
        tokens = self.tokenize(expression)
        data_types = settings.ENGINES_EXPRESSION_DEFAULT_DATA_TYPES
        data_tokens = frozenset(self._get_data(node) for node in tokens if node.data in data_types)
        if not isinstance(args, dict) and not hasattr(args, "items"):
            raise TypeError(f"solve() argument 'args' must be a mapping, not {type(args).__name__}")
        args = {key: value for key, value in args.items() if key in data_tokens}
        variables = self._sanitize_input(args)
        out = evaluate_expression(expression, variables)
        return self._sanitize_output(out)


_PLAIN_COLLECTIONS = (tuple, list, set, frozenset)
_VALID_STEPS = ("tokenize",)
_TOKEN_STEPS = ("tokenize", "_get_data")
_SOLVE_STEPS = ("tokenize", "_get_data", "_sanitize_input", "_sanitize_output")

# On a plain engine that keeps its steps, `solve` is the core's own function (the call then
# runs without a Python frame in between); anywhere else it is the method above.
ExpressionEngine.solve = _core.shortcut(
    ExpressionEngine.__dict__["solve"], _core.solve, ExpressionEngine, _SOLVE_STEPS
)


def _core_steps(engine, steps) -> bool:
    """Whether ``engine`` keeps the listed steps as defined here (so the core may run them)."""
    own = engine.__dict__
    if any(step in own for step in steps):
        return False
    cls = type(engine)
    if cls is ExpressionEngine:
        return True
    base = ExpressionEngine.__dict__
    return all(getattr(cls, step) is base[step] for step in steps)
