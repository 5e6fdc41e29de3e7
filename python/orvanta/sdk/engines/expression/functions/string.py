"""The string expression functions: each row of the compiled module bound as a `func_` name."""
from orvanta.core.log import Logger
from orvanta.sdk.engines.expression.functions.base import _module_functions

log = Logger(__name__)

globals().update(_module_functions("string"))
