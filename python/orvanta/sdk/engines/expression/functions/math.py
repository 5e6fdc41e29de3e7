"""The math expression functions: each row of the compiled module bound as a `func_` name,
with `func_shift_`, the list module's `func_shift` under a second name.

The other names are the module's imports, for readers and callers: the compiled rows do not
look them up, so patching one does not change an evaluation.
"""
from typing import Any

try:
    import numpy as np
except ImportError:  # the engine runs on plain Python values without NumPy
    np = None

from orvanta.core.log import Logger
from orvanta.sdk.engines.expression.functions.base import (
    _module_functions,
    cast_int,
    float_vectorize,
)
from orvanta.sdk.engines.expression.functions.list import func_shift as func_shift_
from orvanta.sdk.engines.helpers.mathematical import (
    annualize,
    float_equals,
    scale,
    var_to_vol,
    vol_to_cvar,
    vol_to_var,
)

log = Logger(__name__)

globals().update(_module_functions("math"))
