"""The grammar of the expression language, in Lark's notation (so it can be read, compared and
fed to Lark); the engine's own parser accepts exactly this language."""
from _core import EXPRESSION_GRAMMAR
