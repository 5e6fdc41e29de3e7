"""The expression engine: a formula language over numbers, texts, dates and arrays.

    >>> from orvanta.sdk.engines.expression import Expression
    >>> Expression().solve("X * 2 + Y", {"X": [1, 2, 3], "Y": 1})
    [3, 5, 7]

``Expression.solve(expression, args)`` parses the text (through a cache), evaluates it with the
named arguments and returns plain Python values (arrays as lists). It raises:

- ``UnexpectedToken`` / ``UnexpectedCharacters`` (both ``UnexpectedInput``) for a text that is
  no expression, with Lark's attributes (``line``, ``column``, ...);
- ``KeyError`` for a variable the arguments do not hold (``Variable not found: 'X'``) and an
  unknown function;
- ``TypeError`` / ``ValueError`` for arguments a function or operator cannot take, or caller
  values of a type the engine does not accept;
- ``OverflowError`` for integer results beyond 64 bits, ``ZeroDivisionError``, ``IndexError``;
- ``MemoryError`` for a result over ``settings.ENGINES_EXPRESSION_MAX_ELEMENTS`` elements or one
  that does not fit in memory; ``RecursionError`` for nesting deeper than 1000 levels;
- ``PatternError`` (a ``re.error``) for a regular expression that does not compile.

Every one of them pickles with its type, text and fields. The functions the language knows are
listed by ``functions.base.get_names()``; ``functions.base.get_functions()`` maps each name to a
Python callable with its parameters and documentation.
"""
from orvanta.sdk.engines.expression.base import ExpressionEngine as Expression
from orvanta.sdk.engines.expression.exceptions import (
    PatternError,
    UnexpectedCharacters,
    UnexpectedInput,
    UnexpectedToken,
)
from orvanta.sdk.engines.expression.tree import Token, Tree
