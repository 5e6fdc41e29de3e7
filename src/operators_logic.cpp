// `or`, `and`, `not`. Scalars follow Python (`or`/`and` hand back one of their operands, `not`
// a boolean); with an array operand they are NumPy's logical_or/_and/_not element by element:
// boolean arrays for numbers and booleans, the chosen elements themselves for object arrays.
#include "operator_support.hpp"

namespace expression {

using namespace operators;

namespace {

// NumPy has no logical loop for texts; its UFuncTypeError names the operands' dtype classes
// (and, for a text array beside a host scalar, a boolean result type).
[[noreturn]] void raise_text_logic(const char* ufunc, const Value& a, const Value& b) {
    const bool bool_result = a.is_array() && !b.is_array() && a.as_array().dtype() == DType::Text;
    throw TypeError(std::string("ufunc '") + ufunc +
                    "' did not contain a loop with signature matching types (" + dtype_class(a) +
                    ", " + dtype_class(b) + ") -> " +
                    (bool_result ? "<class 'numpy.dtype[bool_]'>" : "None"));
}

Value array_logic(bool is_or, const Value& a, const Value& b, Reuse reuse) {
    const DType da = operand_dtype(a), db = operand_dtype(b);
    if (da == DType::Object || db == DType::Object) {
        if (is_or)
            return wrap_result(
                object_map(a, b, [](const Value& x, const Value& y) { return truth(x) ? x : y; }));
        return wrap_result(
            object_map(a, b, [](const Value& x, const Value& y) { return truth(x) ? y : x; }));
    }
    if (da == DType::Text || db == DType::Text)
        raise_text_logic(is_or ? "logical_or" : "logical_and", a, b);
    auto loop = [&](auto f) {
        return visit_numeric(a, [&](const auto& x) {
            return visit_numeric(b, [&](const auto& y) {
                return map_binary<std::uint8_t>(
                    x, y, [f](auto p, auto q) { return f(p != 0, q != 0); }, reuse);
            });
        });
    };
    if (is_or) return wrap_result(loop([](bool p, bool q) { return p || q; }));
    return wrap_result(loop([](bool p, bool q) { return p && q; }));
}

}  // namespace

Value logical_or(Value a, Value b) {
    if (!a.is_array() && !b.is_array()) return truth(a) ? a : b;
    const Reuse reuse{owned_array(a), owned_array(b)};
    return array_logic(true, as_array_operand(a), as_array_operand(b), reuse);
}

Value logical_and(Value a, Value b) {
    if (!a.is_array() && !b.is_array()) return truth(a) ? b : a;
    const Reuse reuse{owned_array(a), owned_array(b)};
    return array_logic(false, as_array_operand(a), as_array_operand(b), reuse);
}

Value atom_not(const Value& v) {
    if (!v.is_array()) return Value::boolean(!truth(v));
    const Array& a = v.as_array();
    switch (a.dtype()) {
        case DType::Text:
            raise_not_supported("logical_not");
        case DType::Object:
            // NumPy keeps the object element type, holding host booleans.
            return wrap_result(map_unary<Value>(
                Operand<Value>(a), [](const Value& x) { return Value::boolean(!truth(x)); }));
        default:
            return wrap_result(visit_numeric(v, [](const auto& x) {
                return map_unary<std::uint8_t>(x, [](auto p) { return p == 0; });
            }));
    }
}

}  // namespace expression
