// The operator rules of the evaluator, as free functions on values: arithmetic, sign,
// division, comparison, logic and membership, for host scalars, array-library scalars and
// arrays of every element type (element by element, with broadcasting).
#pragma once

#include <optional>

#include "expression/value.hpp"

namespace expression {

enum class BinaryOp : std::uint8_t {
    // arithmetic
    Add,
    Sub,
    Mul,
    Div,
    FloorDiv,
    Mod,
    // comparison
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
};

enum class UnaryOp : std::uint8_t { Plus, Neg };

/// `a op b` with the host's rules (Python scalars, NumPy scalars and arrays). Every non-finite
/// result of `/`, `//` and `%` becomes 0.0. Operands are taken by value: an array operand
/// moved in, and held nowhere else, may lend its storage to the result (NumPy's elision of
/// temporaries); a copied one is never written.
/// Example: binary_op(BinaryOp::Add, binary_op(BinaryOp::Mul, x, Value::integer(2)), y)
Value binary_op(BinaryOp op, Value a, Value b);
/// `binary_op` for two numbers (bool, int or float, host or array-library scalars), which
/// never take the array path: the same results and errors, without the general dispatch.
Value number_op(BinaryOp op, const Value& a, const Value& b);
/// The same, with a host float beside a host float or int under `+ - *` computed in line
/// (the commonest scalar case; Python's float arithmetic).
inline Value inline_number_op(BinaryOp op, const Value& a, const Value& b) {
    const bool floats =
        (a.kind() == Kind::Float && (b.kind() == Kind::Float || b.kind() == Kind::Int)) ||
        (a.kind() == Kind::Int && b.kind() == Kind::Float);
    if (floats && !a.is_np() && !b.is_np()) {
        switch (op) {
            case BinaryOp::Add:
                return Value::floating(a.to_double() + b.to_double());
            case BinaryOp::Sub:
                return Value::floating(a.to_double() - b.to_double());
            case BinaryOp::Mul:
                return Value::floating(a.to_double() * b.to_double());
            default:
                break;
        }
    }
    return number_op(op, a, b);
}
/// `+a` and `-a` (a moved-in array held nowhere else may lend its storage, as above).
Value unary_op(UnaryOp op, Value a);

/// `a in b` / `a not in b`, element by element for an array `a`.
Value within_in(const Value& a, const Value& b);
Value within_not_in(const Value& a, const Value& b);
/// `a in b` for a host's text column `a` of one dimension not made yet, answered where it lies
/// without making it; nothing when it is no such column or the answer needs it made.
std::optional<Value> within_in_where_it_lies(const Value& a, const Value& b);
/// `a or b` / `a and b` (both already evaluated), element-wise on arrays (operands by value,
/// as for `binary_op`).
Value logical_or(Value a, Value b);
Value logical_and(Value a, Value b);
/// `not a`, element-wise on arrays.
Value atom_not(const Value& a);

/// Operator symbol as Python writes it in messages ("+", "//", "<=").
const char* op_symbol(BinaryOp op);

}  // namespace expression
