// The engine's failures: one exception class per Python exception kind it raises.
//
/// Every class carries the exact message text; `kind()` names the Python exception
/// (the CLI prints "kind(): what()"; the binding raises the matching Python class).
/// Example:
///   try { engine.solve("d", {}); } catch (const expression::KeyError& e) { e.what(); }
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace expression {

/// Base of every failure the engine raises on purpose.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message)
        : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}
    explicit Error(const char* message) : Error(std::string(message)) {}
    /// The Python exception name, e.g. "ValueError".
    virtual const char* kind() const noexcept = 0;
    /// The whole message text; unlike `what()`, it does not stop at a NUL character (a name
    /// such as "a\0b" in "Variable not found: 'a\0b'").
    const std::string& message() const noexcept { return *message_; }

private:
    std::shared_ptr<const std::string> message_;  // shared, so copying an error cannot throw
};

#define EXPRESSION_DEFINE_ERROR(Name)                                \
    class Name : public Error {                                      \
    public:                                                          \
        using Error::Error;                                          \
        const char* kind() const noexcept override { return #Name; } \
    };

EXPRESSION_DEFINE_ERROR(KeyError)
EXPRESSION_DEFINE_ERROR(ValueError)
EXPRESSION_DEFINE_ERROR(TypeError)
EXPRESSION_DEFINE_ERROR(IndexError)
EXPRESSION_DEFINE_ERROR(AttributeError)
EXPRESSION_DEFINE_ERROR(OverflowError)
EXPRESSION_DEFINE_ERROR(ZeroDivisionError)
EXPRESSION_DEFINE_ERROR(MemoryError)
EXPRESSION_DEFINE_ERROR(RecursionError)
EXPRESSION_DEFINE_ERROR(RuntimeError)

#undef EXPRESSION_DEFINE_ERROR

/// A bad regular expression, raised in Python as `re.error` (msg, pattern, pos). A negative
/// `pos` means no position (Python's None); positions count code points of the pattern.
class PatternError : public Error {
public:
    PatternError(std::string msg, std::string pattern, std::ptrdiff_t pos)
        : Error(describe(msg, pattern, pos)),
          msg_(std::move(msg)),
          pattern_(std::move(pattern)),
          pos_(pos) {}
    const char* kind() const noexcept override { return "error"; }
    const std::string& msg() const noexcept { return msg_; }
    const std::string& pattern() const noexcept { return pattern_; }
    std::ptrdiff_t pos() const noexcept { return pos_; }

private:
    // Python's re.error text: "msg at position 3", with " (line 2, column 1)" when the
    // pattern holds a line break.
    static std::string describe(const std::string& msg, const std::string& pattern,
                                std::ptrdiff_t pos) {
        if (pos < 0) return msg;
        std::string out = msg + " at position " + std::to_string(pos);
        if (pattern.find('\n') == std::string::npos) return out;
        std::ptrdiff_t line = 1, column = pos + 1, point = 0;
        for (std::size_t i = 0; i < pattern.size() && point < pos; ++i) {
            if ((static_cast<unsigned char>(pattern[i]) & 0xC0) == 0x80) continue;
            if (pattern[i] == '\n') {
                ++line;
                column = pos - point;
            }
            ++point;
        }
        return out + " (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
    }

    std::string msg_, pattern_;
    std::ptrdiff_t pos_;
};

/// Common base of the two syntax errors, with the 1-based line and column of the fault.
class UnexpectedInput : public Error {
public:
    UnexpectedInput(const std::string& message, std::size_t line, std::size_t column,
                    std::size_t pos)
        : Error(message), line_(line), column_(column), pos_(pos) {}
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }
    std::size_t pos_in_stream() const noexcept { return pos_; }

private:
    std::size_t line_, column_, pos_;
};

/// A token the parser cannot take at that point.
class UnexpectedToken : public UnexpectedInput {
public:
    using UnexpectedInput::UnexpectedInput;
    const char* kind() const noexcept override { return "UnexpectedToken"; }
};

/// A character no terminal can start with at that point.
class UnexpectedCharacters : public UnexpectedInput {
public:
    using UnexpectedInput::UnexpectedInput;
    const char* kind() const noexcept override { return "UnexpectedCharacters"; }
};

}  // namespace expression
