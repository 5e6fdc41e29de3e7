"""The logic expression functions: each row of the compiled module bound as a `func_` name.

The other names are the module's imports, for readers and callers: the compiled rows do not
look them up, so patching one does not change an evaluation.
"""
try:
    import numpy as np
except ImportError:  # the engine runs on plain Python values without NumPy
    np = None

from orvanta.sdk.engines.expression.functions.base import _module_functions, vectorize
from orvanta.sdk.engines.expression.interpreter import within_in

globals().update(_module_functions("logic"))
