# The string expression functions: each row of the compiled module bound as a `func_` name.
#
# The other names are the module's imports, for readers and callers: the compiled rows do not
# look them up, so patching one does not change an evaluation.
#
# The module sets no docstring of its own: `__doc__` is None, and this comment stands in for one.
import re
import unicodedata
from typing import Any

try:
    import numpy as np
except ImportError:  # the engine runs on plain Python values without NumPy
    np = None

from orvanta.config import settings
from orvanta.core.log import Logger
from orvanta.sdk.engines.cryptography import ALPHANUMERIC, generate_random_id
from orvanta.sdk.engines.expression.functions.base import (
    _module_functions,
    cast_int,
    cast_np_array,
    cast_string,
    string_vectorize,
    vectorize,
)

log = Logger(__name__)

globals().update(_module_functions("string"))
