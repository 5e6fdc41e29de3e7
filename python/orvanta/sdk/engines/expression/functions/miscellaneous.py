"""The miscellaneous expression functions: each row of the compiled module bound as a `func_`
name, with the filters' operator table and the empty display cell.

The other names are the module's imports, for readers and callers: the compiled rows do not
look them up, so patching one does not change an evaluation.

    >>> ENGINES_OPERATORS[">"](numpy.array([1, 2, 3]), 1)
    array([False,  True,  True])
"""
from collections import OrderedDict

try:
    import numpy as np
except ImportError:  # the engine runs on plain Python values without NumPy
    np = None

import _core
from orvanta.core.log import Logger
from orvanta.sdk.brutils.cnpj import CNPJ
from orvanta.sdk.engines.expression.functions import math, string  # noqa: F401
from orvanta.sdk.engines.expression.functions.base import _module_functions, vectorize
from orvanta.sdk.engines.helpers.algorithms import np_unique
from orvanta.sdk.engines.helpers.formater import format_property
from orvanta.utils import is_valid_isin


def _in_operator(data, filter):
    """Whether each element of `data` is one of the comma-separated texts of `filter`."""
    return _core.in_operator(data, filter)


def _comparison(symbol):
    def compare(left, right):
        return _core.engines_operator(symbol, left, right)

    compare.__name__ = compare.__qualname__ = f"operator {symbol}"
    return compare


# The empty display cell the deprecated filters answer (the engine's own shared mapping).
ENGINES_EMPTY_CELL = _core.engines_empty_cell()
ENGINES_OPERATORS = {symbol: _in_operator if symbol == "in" else _comparison(symbol)
                     for symbol in _core.engines_operator_symbols()}

log = Logger(__name__)

globals().update(_module_functions("miscellaneous"))
