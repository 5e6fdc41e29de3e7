// The expression language's grammar: the grammar text in Lark's notation, and the
// hand-written lexer and parser that accept exactly its language and build its trees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "expression/errors.hpp"
#include "expression/tree.hpp"

namespace expression::grammar {

/// The grammar in Lark's notation (Python `grammar.EXPRESSION_GRAMMAR`). Lark's
/// LALR parser built from it (contextual lexer) accepts the same texts and builds the same trees
/// as `parse`; tests/python/test_grammar_lark.py checks that.
extern const std::string_view EXPRESSION_GRAMMAR;

/// Deepest nesting accepted, in the text (parentheses, brackets, calls) and in the tree (a
/// node's height); past it the parse raises RecursionError "maximum recursion depth exceeded".
inline constexpr std::uint32_t kMaxDepth = 1000;

/// A quoted text without its first and last character (Python's `text[1:-1]`, by code
/// points); nothing is unescaped. A text of fewer than two characters gives the empty text.
std::string_view strip_quotes(std::string_view text) noexcept;

/// The value of a number token: an int64 when it is all digits, else Python's float() of it;
/// kind None when it reads as neither (out of the int64 range, or no number at all), which
/// the evaluator then raises at the node (evaluator.cpp).
NumberLiteral read_number_literal(std::string_view text) noexcept;

/// Parses one expression text, uncached (the shared parser's parse operation).
/// Raises UnexpectedTokenError / UnexpectedCharactersError (syntax) or RecursionError.
/// Example: `parse("a or b or c")` is logical_or(a, logical_or(b, c)).
TreePtr parse(std::string_view text);

/// The syntax errors with everything Lark's exceptions carry, for the Python binding. The
/// message is Lark's, but for the order of the "Expected one of" items. Terminal names are
/// Lark's own (`NAME`, `IF`, `__ANON_0` for "==", `$END` for the end of the text).
class UnexpectedTokenError : public UnexpectedToken {
public:
    UnexpectedTokenError(const std::string& message, Token token, std::vector<std::string> expected,
                         bool has_history, std::optional<Token> previous)
        : UnexpectedToken(message, token.line, token.column, token.pos),
          token_(std::move(token)),
          expected_(std::move(expected)),
          has_history_(has_history),
          previous_(std::move(previous)) {}
    /// The offending token (type `$END` with empty text at the end of the text).
    const Token& token() const noexcept { return token_; }
    /// Lark's `expected`: the terminal names acceptable at that point.
    const std::vector<std::string>& expected() const noexcept { return expected_; }
    /// Lark's `token_history`: none, or a list of one item, the token before (or None).
    bool has_history() const noexcept { return has_history_; }
    const std::optional<Token>& previous() const noexcept { return previous_; }

private:
    Token token_;
    std::vector<std::string> expected_;
    bool has_history_;
    std::optional<Token> previous_;
};

class UnexpectedCharactersError : public UnexpectedCharacters {
public:
    UnexpectedCharactersError(const std::string& message, std::string character, std::uint32_t line,
                              std::uint32_t column, std::uint32_t pos,
                              std::vector<std::string> allowed, std::optional<Token> previous)
        : UnexpectedCharacters(message, line, column, pos),
          char_(std::move(character)),
          allowed_(std::move(allowed)),
          previous_(std::move(previous)) {}
    /// The character no terminal matches (one code point, UTF-8).
    const std::string& character() const noexcept { return char_; }
    /// Lark's `allowed`: the terminal names the lexer tried there.
    const std::vector<std::string>& allowed() const noexcept { return allowed_; }
    /// Lark's `token_history`: the token before, if any.
    const std::optional<Token>& previous() const noexcept { return previous_; }

private:
    std::string char_;
    std::vector<std::string> allowed_;
    std::optional<Token> previous_;
};

}  // namespace expression::grammar
