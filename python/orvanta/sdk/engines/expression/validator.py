"""Checks and conversions of the values that cross the boundary of an evaluation.

``solve`` runs the same rules in the compiled core; these functions serve callers that hand
Python objects to the boundary directly.

    >>> validate_external_values({"x": Decimal(1)})
    Traceback (most recent call last):
    ValueError: Invalid type for scalar argument x, 1, <class 'decimal.Decimal'>
    >>> convert_to_external_value(np.array([1.5, np.nan]))
    [1.5, None]
"""
import math
from datetime import time
from decimal import Decimal
from typing import Any, Callable

try:
    import numpy as np
except ImportError:  # the engine runs without NumPy; arrays then never reach the boundary
    np = None

from orvanta.core.datetime import Date, DateTime
from orvanta.core.datetime.date_settings import DEFAULT_TIME_FORMAT
from orvanta.sdk.engines.expression.tree import Tree

_NP_SCALAR = (np.generic,) if np is not None else ()
_NP_ARRAY = (np.ndarray,) if np is not None else ()
# Array-library kinds that have no plain form: refused rather than leaving as null or as a
# count of nanoseconds.
_NP_REFUSED = (
    (np.complexfloating, np.bytes_, np.void, np.datetime64, np.timedelta64) if np is not None else ()
)

EXTERNAL_SCALAR_TYPES: tuple = (type(None), bool, int, float, str) + _NP_SCALAR
INTERNAL_SCALAR_TYPES: tuple = EXTERNAL_SCALAR_TYPES + (Date, DateTime, Tree)
EXTERNAL_VECTORIAL_TYPES: tuple = (list, tuple) + _NP_ARRAY
INTERNAL_VECTORIAL_TYPES: tuple = _NP_ARRAY


def validate_values(func: Callable):
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    return wrapper


def _validate_value(value, scalar_types: tuple, vectorial_types: tuple, key):
    if isinstance(value, vectorial_types):
        if any(not _is_scalar(element, scalar_types) for element in value) or (
            isinstance(value, _NP_ARRAY) and issubclass(value.dtype.type, _NP_REFUSED)
        ):
            raise ValueError(f"Invalid type for vectorial argument {key}, {value}, {type(value)}")
        return None
    if not _is_scalar(value, scalar_types):
        raise ValueError(f"Invalid type for scalar argument {key}, {value}, {type(value)}")
    return None


def _is_scalar(value, scalar_types: tuple) -> bool:
    return isinstance(value, scalar_types) and not isinstance(value, _NP_REFUSED)


def validate_external_values(dict_values: dict[str, Any]):
    for key, value in dict_values.items():
        _validate_value(value, EXTERNAL_SCALAR_TYPES, EXTERNAL_VECTORIAL_TYPES, key)


def validate_internal_values(*list_values):
    for value in list_values:
        _validate_value(value, INTERNAL_SCALAR_TYPES, INTERNAL_VECTORIAL_TYPES, None)


def sanitize(value: Any) -> None | bool | str | int | float:
    if isinstance(value, _NP_SCALAR):
        value = value.item()
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, Decimal):
        value = float(value)
    if isinstance(value, float) and math.isfinite(value):
        return value
    if isinstance(value, (Date, DateTime)):
        return value.strftime()
    if isinstance(value, time):
        return value.strftime(DEFAULT_TIME_FORMAT)
    return None


def convert_to_internal_value(value: Any) -> Any:
    if isinstance(value, EXTERNAL_VECTORIAL_TYPES):
        return _widen(np.array(value))
    return value


def convert_to_external_value(value: Any) -> Any:
    if isinstance(value, INTERNAL_VECTORIAL_TYPES):
        return [sanitize(element) for element in value]
    return sanitize(value)


def _widen(array):
    # Integers and floats of other widths become int64 and float64, as the engine computes.
    kind = array.dtype.kind
    if kind == "u" and array.size and array.max() > np.iinfo(np.int64).max:
        raise OverflowError("Python int too large to convert to C long")
    if kind in "iu" and array.dtype != np.int64:
        return array.astype(np.int64)
    if kind == "f" and array.dtype != np.float64:
        return array.astype(np.float64)
    return array
