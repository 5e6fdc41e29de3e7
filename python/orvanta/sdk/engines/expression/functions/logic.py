"""The logic expression functions: each row of the compiled module bound as a `func_` name."""
from orvanta.sdk.engines.expression.functions.base import _module_functions

globals().update(_module_functions("logic"))
