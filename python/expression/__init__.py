"""The expression engine: evaluate a formula text with named arguments.

    >>> from expression import Expression
    >>> Expression().solve("sum(X) / len(X)", {"X": [1, 2, 3]})
    2.0

The same engine as ``orvanta.sdk.engines.expression``, whose documentation lists what
``Expression.solve`` raises; the syntax errors, ``PatternError`` and the parse-tree classes are
re-exported here. The function list: ``orvanta.sdk.engines.expression.functions.base.get_names()``.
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
