"""The function registry: the table of every expression function, built once.

    >>> get_functions()["len"]([1, 2, 3])
    3
"""
import functools
import importlib
import inspect

try:
    import numpy as np
except ImportError:
    np = None

import _core
from orvanta.core.log import Logger

log = Logger(__name__)

# The function modules, in the order the table is built.
_MODULES = ("date", "list", "logic", "math", "miscellaneous", "string")


@functools.cache
def get_functions():
    """The table of every expression function: each `func_` attribute of the function
    modules under its name without `func_`; the modules load at the first call."""
    table = {}
    for module_name in _MODULES:
        module = importlib.import_module(f"{__package__}.{module_name}")
        for attribute in sorted(vars(module)):
            if attribute.startswith("func_"):
                name = attribute.replace("func_", "")
                if name in table:
                    raise ValueError(f"Duplicate function name: {name}.")
                table[name] = getattr(module, attribute)
    return table


@functools.cache
def get_names():
    """The names of the function table, in table order."""
    return list(get_functions())


def cast_np_array(value):
    """None as an empty float array, a list as a new array, an array unchanged, a tuple as
    a one-row array, anything else as a one-element array."""
    if np is not None and isinstance(value, np.ndarray):
        return value
    return _core.cast_np_array(value)


def cast_date(value, default=None, only_date=False):
    """Text of the date or date-time length, or a date, as a Date or DateTime; otherwise the
    default (the fall-back is logged as a warning)."""
    return _core.cast_date(value, default, only_date)


def cast_int(value, default=None):
    """The host's integer conversion, or the default when the value has none."""
    return _core.cast_int(value, default)


def cast_string(value, default=None):
    """The default for None; the text form of anything else."""
    return _core.cast_string(value, default)


def _check_arguments(*args, **kwargs):
    """Raises TypeError when the call's argument count does not fit the guarded function."""
    func, positional = args[0], len(args) - 1
    given = positional + len(kwargs)
    required, optional = 0, 0
    has_args = has_kwargs = False
    for parameter in inspect.signature(func).parameters.values():
        required += 1
        if parameter.kind is parameter.VAR_POSITIONAL:
            required -= 1
            has_args = True
        if parameter.kind is parameter.VAR_KEYWORD:
            required -= 1
            has_kwargs = True
        if parameter.default is not parameter.empty:
            required -= 1
            optional += 1
    name = func.__name__
    message = f"{name} takes {required + optional} arguments but {given} was given."
    if has_args and has_kwargs:
        fits = given >= required
    elif has_args:
        if kwargs:
            raise TypeError(f"{name} got an unexpected keyword argument.")
        fits = given >= required
    elif has_kwargs:
        fits = given >= required and positional == 0
        message = f"{name} takes {required + optional} arguments but {positional} was given."
    else:
        fits = required <= given <= required + optional
    if not fits:
        raise TypeError(message)


def vectorize(func):
    """Applies `func` to each element of an array's first axis (once to any other value),
    gathering the results in a new array; a plain list is refused."""

    def wrapper(value, *args, **kwargs):
        _check_arguments(func, value, *args, **kwargs)
        if isinstance(value, list):
            raise ValueError("Input value must be a a NumPy array.")
        if np is None or not isinstance(value, np.ndarray):
            return func(value, *args, **kwargs)
        results = [func(element, *args, **kwargs) for element in value]
        return np.array(results) if results else np.array([], dtype=float)

    return wrapper


def _module_functions(module):
    """The `func_` callables of one function module, from its compiled rows."""
    return {f"func_{row[0]}": _callable(*row) for row in _core.function_rows(module)}


def _callable(name, defining_name, vectorized, doc, parameters):
    def function(*args, **kwargs):
        return _core.call_function(name, args, kwargs)

    # A vectorised function shows its element-wise wrapper's name.
    function.__name__ = function.__qualname__ = "wrapper" if vectorized else defining_name
    function.__doc__ = doc
    # inspect.signature shows the parameters of the registration row.
    function.__signature__ = inspect.Signature([
        inspect.Parameter(p_name, getattr(inspect.Parameter, kind),
                          default=default if has_default else inspect.Parameter.empty)
        for p_name, kind, has_default, default in parameters])
    return function
