"""The errors the engine raises beyond Python's built-in kinds: the two syntax errors (with
Lark's attributes, and subclasses of Lark's classes when Lark is importable) and the pattern
error of a regular expression (a `re.error`).

Every one survives a pickle round trip with its type, text and fields, so failures cross
process pools intact.

    >>> from expression import Expression
    >>> try:
    ...     Expression().solve("x +", {})
    ... except UnexpectedToken as e:
    ...     print(e.line, e.column, e.token.type)
    1 3 $END
"""
import re

try:
    from lark.exceptions import UnexpectedInput as _LarkInput
    from lark.exceptions import UnexpectedToken as _LarkToken
    from lark.exceptions import UnexpectedCharacters as _LarkCharacters
    _INPUT_BASES, _TOKEN_BASES, _CHARACTERS_BASES = (_LarkInput,), (_LarkToken,), (_LarkCharacters,)
except ImportError:
    _INPUT_BASES, _TOKEN_BASES, _CHARACTERS_BASES = (Exception,), (), ()


def _new_error(cls, args):
    return cls.__new__(cls, *args)


class UnexpectedInput(*_INPUT_BASES):
    """A text that is no expression (the common base of the two syntax errors)."""

    line = None
    column = None
    pos_in_stream = None
    state = None
    interactive_parser = None
    considered_rules = None
    token_history = None
    _terminals_by_name = None

    def __str__(self):
        return self.args[0] if self.args else ''

    def __reduce__(self):
        # `__init__` needs fields that `args` does not hold: rebuild from the message and
        # restore every attribute.
        return _new_error, (type(self), self.args), self.__dict__

    def get_context(self, text, span=40):
        """The text around the fault, with a caret under it (as Lark's `get_context`)."""
        pos = self.pos_in_stream
        start = max(pos - span, 0)
        before = text[start:pos].rsplit('\n', 1)[-1]
        after = text[pos:pos + span].split('\n', 1)[0]
        return before + after + '\n' + ' ' * len(before.expandtabs()) + '^\n'


class UnexpectedToken(*_TOKEN_BASES, UnexpectedInput):
    """A token of the language where the parser cannot take it, or the end of the text
    (`token.type` is '$END') where it needs more."""

    def __init__(self, message, token, expected, token_history=None):
        Exception.__init__(self, message)
        self.token = token
        self.expected = set(expected)
        self._accepts = self.expected
        self.token_history = token_history
        self.line = getattr(token, 'line', None)
        self.column = getattr(token, 'column', None)
        self.pos_in_stream = getattr(token, 'start_pos', None)

    @property
    def accepts(self):
        return self._accepts

    __str__ = UnexpectedInput.__str__


class UnexpectedCharacters(*_CHARACTERS_BASES, UnexpectedInput):
    """A character that no terminal of the language matches."""

    def __init__(self, message, char, line, column, pos_in_stream, allowed, context,
                 token_history=None):
        Exception.__init__(self, message)
        self.char = char
        self.line = line
        self.column = column
        self.pos_in_stream = pos_in_stream
        self.allowed = set(allowed)
        self.considered_tokens = None
        self.token_history = token_history
        self._context = context

    __str__ = UnexpectedInput.__str__


class PatternError(re.error):
    """A regular expression that does not compile: a `re.error` with its `msg`, `pattern` and
    `pos` (and `lineno`, `colno`), as `re.compile` raises it."""

    def __reduce__(self):
        # `re.error` pickles its formatted text alone and loses the fields.
        return type(self), (self.msg, self.pattern, self.pos)
