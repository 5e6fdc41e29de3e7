"""The expression engine: evaluate a formula text with named arguments.

    >>> from expression import Expression
    >>> Expression().solve("sum(X) / len(X)", {"X": [1, 2, 3]})
    2.0

``Expression().solve(expression, args)`` returns plain values (arrays as lists). It raises
``UnexpectedToken`` or ``UnexpectedCharacters`` (both ``UnexpectedInput``) for a text that does
not parse, ``KeyError`` for a missing variable or function, ``TypeError``/``ValueError`` for bad
arguments, ``OverflowError`` beyond 64-bit integers, ``MemoryError`` over the element limit and
``PatternError`` (a ``re.error``) for a bad regular expression; ``orvanta.sdk.engines.expression``
documents them all. The functions a text may call:
``orvanta.sdk.engines.expression.functions.base.get_names()``.
"""
from orvanta.sdk.engines.expression import (
    Expression,
    PatternError,
    Token,
    Tree,
    UnexpectedCharacters,
    UnexpectedInput,
    UnexpectedToken,
)
