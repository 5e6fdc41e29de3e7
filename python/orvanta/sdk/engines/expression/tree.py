"""Parse trees: read-only `Tree` nodes and `Token` leaves shaped like Lark's, so they compare
equal to Lark's own in both directions.

    >>> from orvanta.sdk.engines.expression.interpreter import parse_expression
    >>> tree = parse_expression("x + 1")
    >>> tree.data, [child.data for child in tree.children]
    ('add', ['cpp_var', 'number'])
    >>> tree.children[1].children[0]
    Token('NUMBER', '1')
"""

_MISSING = object()


class Token(str):
    """A parse-tree leaf: the text a terminal matched, with its `type` (the terminal's name)
    and `value` (the text). A `str`, so it equals its text; two tokens are equal when their
    types and texts are. Read-only."""

    __slots__ = ('type', 'value', 'start_pos', 'line', 'column', 'end_line', 'end_column',
                 'end_pos')

    def __new__(cls, type, value, start_pos=None, line=None, column=None, end_line=None,
                end_column=None, end_pos=None):
        self = str.__new__(cls, value)
        _set = object.__setattr__
        _set(self, 'type', type)
        _set(self, 'value', str(value))
        _set(self, 'start_pos', start_pos)
        _set(self, 'line', line)
        _set(self, 'column', column)
        _set(self, 'end_line', end_line)
        _set(self, 'end_column', end_column)
        _set(self, 'end_pos', end_pos)
        return self

    def __setattr__(self, name, value):
        raise AttributeError("Token objects are read-only")

    def __delattr__(self, name):
        raise AttributeError("Token objects are read-only")

    def __eq__(self, other):
        if isinstance(other, str):
            other_type = getattr(other, 'type', _MISSING)
            if other_type is not _MISSING and other_type != self.type:
                return False
        return str.__eq__(self, other)

    def __ne__(self, other):
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    __hash__ = str.__hash__

    def __repr__(self):
        return 'Token(%r, %r)' % (self.type, self.value)

    def __reduce__(self):
        return (self.__class__, (self.type, self.value, self.start_pos, self.line, self.column,
                                 self.end_line, self.end_column, self.end_pos))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def update(self, type=None, value=None):
        return Token(self.type if type is None else type, self.value if value is None else value,
                     self.start_pos, self.line, self.column, self.end_line, self.end_column,
                     self.end_pos)


class Tree:
    """A parse-tree node: `data`, the rule name, and `children`, the list of its sub-trees and
    tokens in source order. Two nodes are equal when their `data` and `children` are, also
    against Lark's own trees. Read-only."""

    __slots__ = ('_data', '_children')

    def __init__(self, data, children):
        object.__setattr__(self, '_data', data)
        object.__setattr__(self, '_children', children)

    @property
    def data(self):
        return self._data

    @property
    def children(self):
        return self._children

    def __setattr__(self, name, value):
        raise AttributeError("Tree objects are read-only")

    def __delattr__(self, name):
        raise AttributeError("Tree objects are read-only")

    def __eq__(self, other):
        # Without recursion, so trees of any depth compare.
        stack = [(self, other)]
        while stack:
            a, b = stack.pop()
            if a is b:
                continue
            if isinstance(a, Tree):
                try:
                    b_data, b_children = b.data, b.children
                except AttributeError:
                    return False
                if a._data != b_data or len(a._children) != len(b_children):
                    return False
                stack.extend(zip(a._children, b_children))
            elif a != b:
                return False
        return True

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        return hash((self._data, tuple(self._children)))

    def __repr__(self):
        return 'Tree(%r, %r)' % (self._data, self._children)

    def __reduce__(self):
        return _new_tree, (self._data, self._children)

    def _pretty(self, level, indent_str):
        if len(self._children) == 1 and not isinstance(self._children[0], Tree):
            return [indent_str * level, self._data, '\t', '%s' % (self._children[0],), '\n']
        lines = [indent_str * level, self._data, '\n']
        for n in self._children:
            if isinstance(n, Tree):
                lines += n._pretty(level + 1, indent_str)
            else:
                lines += [indent_str * (level + 1), '%s' % (n,), '\n']
        return lines

    def pretty(self, indent_str='  '):
        """The tree as indented text, as Lark's `Tree.pretty` writes it."""
        return ''.join(self._pretty(0, indent_str))

    def iter_subtrees_topdown(self):
        """Every node in pre-order: a node before its children, children left to right."""
        stack = [self]
        while stack:
            node = stack.pop()
            yield node
            stack.extend(c for c in reversed(node._children) if isinstance(c, Tree))

    def find_pred(self, pred):
        return filter(pred, self.iter_subtrees_topdown())

    def find_data(self, data):
        return self.find_pred(lambda t: t._data == data)

    def scan_values(self, pred):
        for node in self.iter_subtrees_topdown():
            for c in node._children:
                if not isinstance(c, Tree) and pred(c):
                    yield c


def _new_tree(data, children):
    tree = object.__new__(Tree)
    object.__setattr__(tree, '_data', data)
    object.__setattr__(tree, '_children', children)
    return tree

