"""The interpreter: the shared parser, the parse cache, tokenisation and evaluation.

    >>> parse_expression("x + y") is parse_expression("x + y")   # a cache hit
    True
    >>> [node.data for node in tokenize_expression("x + y")]
    ['add', 'cpp_var', 'cpp_var']
    >>> evaluate_expression("X * 2", {"X": np.array([1, 2])})
    array([2, 4])
"""
import _core
from _core import DEFAULT_DATA_TYPES, REMOVE_QUOTE_TYPES
from orvanta.sdk.engines.expression.tree import Tree
from orvanta.sdk.engines.expression.functions.base import get_functions
from orvanta.sdk.engines.expression.grammar import EXPRESSION_GRAMMAR


class _Parser:
    """The one shared parser of EXPRESSION_GRAMMAR; `parse` builds a new tree on every call."""

    grammar = EXPRESSION_GRAMMAR

    @staticmethod
    def parse(text):
        return _core.parser_parse(text)


parser = _Parser()


class ExpressionVisitor:
    """Collects every node of a tree, top-down (pre-order); tokens are skipped."""

    nodes = None

    def __init__(self):
        self.nodes = []

    def __default__(self, tree):
        self.nodes.append(tree)

    def visit_topdown(self, tree):
        stack = [tree]
        while stack:
            node = stack.pop()
            getattr(self, node.data, self.__default__)(node)
            stack.extend(child for child in reversed(node.children) if isinstance(child, Tree))
        return tree


def within_in(a, b):
    return _core.within_in(a, b)


def within_not_in(a, b):
    return _core.within_not_in(a, b)


def logical_or(a, b):
    return _core.logical_or(a, b)


def logical_and(a, b):
    return _core.logical_and(a, b)


def atom_not(a):
    return _core.atom_not(a)


class Eval:
    """Evaluates parse trees against one mapping of variables and the function table."""

    def __init__(self, variables):
        self.variables = variables
        self.functions = get_functions()

    def visit(self, tree):
        return _core.evaluate_tree(tree, self.variables)


parse_expression = _core.parse_expression
tokenize_expression = _core.tokenize_expression
evaluate_expression = _core.evaluate_expression
