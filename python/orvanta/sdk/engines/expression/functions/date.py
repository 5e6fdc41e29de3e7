"""The date expression functions: each row of the compiled module bound as a `func_` name,
beside the names the module takes from the host SDK and the registry.

Those other names are for readers and callers: the compiled rows do not look them up, so
patching one does not change an evaluation.
"""
from datetime import time
from typing import Any

try:
    import numpy as np
except ImportError:  # the engine runs on plain Python values without NumPy
    np = None

from orvanta.core.datetime import Date, DateTime
from orvanta.core.datetime.date_mixin import timedelta
from orvanta.core.datetime.date_settings import DEFAULT_DATE_FORMAT
from orvanta.core.log import Logger
from orvanta.sdk.engines.expression.functions.base import (
    _module_functions,
    cast_date,
    cast_int,
    cast_np_array,
    cast_string,
    vectorize,
)

log = Logger(__name__)

globals().update(_module_functions("date"))
