"""The list expression functions: each row of the compiled module bound as a `func_` name.

`first` and `last` call the `func_at` bound here at each call, so a function bound in its
place is what they call.
"""
from orvanta.core.log import Logger
from orvanta.sdk.engines.expression.functions.base import _module_functions

log = Logger(__name__)

globals().update(_module_functions("list"))
