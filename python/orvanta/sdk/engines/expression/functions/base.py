"""The function registry: the table of every expression function, built once.

The table is the `func_` functions of the function modules as they stand at its build: a
Python function bound on a function module before then (a new name, or one replacing a
built-in one) is what every evaluation calls under that name. The names this module binds
besides (`np`, `log`, the casts and wrappers) are for readers and callers; the compiled rows
do not look them up, so patching one does not change an evaluation.

    >>> get_functions()["len"]([1, 2, 3])
    3
"""
import functools
import importlib
import inspect
import pkgutil

try:
    import numpy as np
except ImportError:
    np = None

import _core
from orvanta.core.log import Logger

log = Logger(__name__)

# The engine's own row callables: each to (its name in the built-in table, defining name).
_ENGINE_ROWS = {}


def _is_private(name):
    return name.startswith("_") or name.startswith(__name__.rpartition(".")[2])


@functools.cache
def get_functions():
    """The table of every expression function: each function bound under a `func_` name on
    the function modules, under that name with every `func_` removed; the modules load at
    the first call. A second function of one name raises ValueError."""
    table = {}
    package = importlib.import_module(__package__)
    for entry in sorted(info.name for info in pkgutil.iter_modules(package.__path__)):
        if _is_private(entry):
            continue
        module = importlib.import_module(f"{__package__}.{entry}")
        for attribute, value in sorted(vars(module).items()):
            if attribute.startswith("func_") and inspect.isfunction(value):
                name = attribute.replace("func_", "")
                if name in table:
                    raise ValueError(f"Duplicate function name: {name}.")
                table[name] = value
    _core.install_functions([(name, _ENGINE_ROWS.get(value, (None,))[0], value)
                             for name, value in table.items()], _ENGINE_ROWS)
    return table


@functools.cache
def get_names():
    """The names of the function table, in table order."""
    return list(get_functions())


def float_vectorize(func, coerce_inf, default, *args, **kwargs):
    """Coerces the first of `args` to numbers (text that is no number, and None, as NaN),
    applies `func` to it with the other arguments, and puts `default` where the result is
    NaN (and infinite, when `coerce_inf` is true)."""
    if not args:
        raise TypeError("float_vectorize() needs the value to coerce")
    value, rest = args[0], args[1:]
    return _core.float_vectorize(lambda coerced: func(coerced, *rest, **kwargs),
                                 bool(coerce_inf), default, value)


def string_vectorize(func, default, *args, **kwargs):
    """Writes every element of the first of `args` as text (dates in their default forms),
    applies `func` to the text array with the other arguments, and puts `default` where the
    input element was None."""
    if not args:
        raise TypeError("string_vectorize() needs the value to convert")
    value, rest = args[0], args[1:]
    return _core.string_vectorize(lambda texts: func(texts, *rest, **kwargs), default, value)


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


def _defining_name(func):
    """A function's defining name: the engine's row name, else its code's name."""
    row = _ENGINE_ROWS.get(func)
    if row is not None:
        return row[1]
    code = getattr(func, "__code__", None)
    return code.co_name if code is not None else func.__name__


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
    name = _defining_name(func)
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
        # np.array([func(element, *args, **kwargs) for element in value]), an empty float
        # array for no elements.
        return _core.walk_first_axis(func, value, args, kwargs)

    return wrapper


def _module_functions(module):
    """The `func_` callables of one function module, from its compiled rows (a row another
    module defines, such as math's second name of `shift`, is that module's to bind)."""
    return {defining_name: _callable(module, name, defining_name, *rest)
            for name, defining_name, *rest in _core.function_rows(module)
            if defining_name == f"func_{name}"}


def _callable(module, name, defining_name, vectorized, doc, parameters):
    if vectorized:
        # Seen from Python as its element-wise wrapper, whose own parameters it shows.
        def wrapper(value, *args, **kwargs):
            return _core.call_function(name, (value, *args), kwargs)

        wrapper.__qualname__ = "vectorize.<locals>.wrapper"
        function = wrapper
    else:
        def function(*args, **kwargs):
            return _core.call_function(name, args, kwargs)

        # Defined, for pickle and for readers, in the function module that binds it.
        function.__module__ = f"{__package__}.{module}"
        function.__name__ = function.__qualname__ = defining_name
        function.__doc__ = doc
        # inspect.signature shows the parameters of the registration row.
        function.__signature__ = inspect.Signature([
            inspect.Parameter(p_name, getattr(inspect.Parameter, kind),
                              default=default if has_default else inspect.Parameter.empty)
            for p_name, kind, has_default, default in parameters])
    _ENGINE_ROWS[function] = (name, defining_name)
    return function
