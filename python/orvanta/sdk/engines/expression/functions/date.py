"""The date expression functions: each row of the compiled module bound as a `func_` name."""
try:
    import numpy as np
except ImportError:  # the engine runs on plain Python values without NumPy
    np = None

from orvanta.core.log import Logger
from orvanta.sdk.engines.expression.functions.base import _module_functions

log = Logger(__name__)

globals().update(_module_functions("date"))
