// Type names, exact error texts and the object-array loop shared by the operator families.
#include "operator_support.hpp"

#include "value/text_form.hpp"

namespace expression::operators {

std::string host_type_name(const Value& v) {
    // NumPy hands a scalar number's failed operation to Python's, which names its item's type.
    if (v.is_number() && v.is_np()) return short_type_name(v.with_np(false));
    return message_type_name(v);
}

std::string dtype_repr(const Value& v) {
    if (v.is_array()) {
        const Array& a = v.as_array();
        return a.dtype() == DType::Object ? "dtype('O')" : "dtype('" + dtype_name(a) + "')";
    }
    switch (v.kind()) {
        case Kind::Bool:
            return "dtype('bool')";
        case Kind::Int:
            return "dtype('int64')";
        case Kind::Float:
            return "dtype('float64')";
        case Kind::Text:
            return "dtype('<U" + std::to_string(utf8_length(v.as_text())) + "')";
        default:
            return "dtype('O')";
    }
}

std::string dtype_class(const Value& v) {
    switch (operand_dtype(v)) {
        case DType::Bool:
            return "<class 'numpy.dtype[bool_]'>";
        case DType::Int64:
            return "<class 'numpy.dtype[int64]'>";
        case DType::Float64:
            return "<class 'numpy.dtype[float64]'>";
        case DType::Text:
            return "<class 'numpy.dtype[str_]'>";
        default:
            return "<class 'numpy.dtype[object_]'>";
    }
}

void raise_unsupported(const char* symbol, const Value& a, const Value& b) {
    throw TypeError(std::string("unsupported operand type(s) for ") + symbol + ": '" +
                    host_type_name(a) + "' and '" + host_type_name(b) + "'");
}

void raise_no_loop(const char* ufunc, const Value& a, const Value& b) {
    throw TypeError(std::string("ufunc '") + ufunc +
                    "' did not contain a loop with signature matching types (" + dtype_repr(a) +
                    ", " + dtype_repr(b) + ") -> None");
}

void raise_not_supported(const char* ufunc) {
    throw TypeError(std::string("ufunc '") + ufunc +
                    "' not supported for the input types, and the inputs could not be safely "
                    "coerced to any supported types according to the casting rule ''safe''");
}

void raise_unorderable(const char* symbol, const std::string& a, const std::string& b) {
    throw TypeError(std::string("'") + symbol + "' not supported between instances of '" + a +
                    "' and '" + b + "'");
}

Value as_array_operand(const Value& v) {
    if (!v.is_sequence()) return v;
    return Value::array(Array::from_sequence(v));
}

namespace {

// Dispatches an operand of an object loop: an array by its storage type, a scalar as a host
// value. NumPy makes a scalar number or text an array of its own type first, whose element
// the loop then reads as a plain one: a caller's subclass is not what the elements meet.
template <class F>
decltype(auto) visit_object_operand(const Value& v, F&& f) {
    if (v.is_array()) {
        // The loop may run the host's code for every element (a host object's `==`), which
        // could move or free a caller's block: such a block is read from a copy taken first.
        const Array& a = v.as_array();
        if (a.buffer()->host_block && a.buffer()->foreign) return visit_array(a.copy(), f);
        return visit_array(a, f);
    }
    if (v.is_number() || v.is_text()) return f(Operand<Value>(v.with_np(false).without_origin()));
    return f(Operand<Value>(v.with_np(false)));
}

template <class Out, class F>
Array object_loop(const Value& a, const Value& b, const F& f) {
    return visit_object_operand(a, [&](const auto& x) {
        return visit_object_operand(b, [&](const auto& y) {
            return map_binary<Out>(x, y, [&](const auto& p, const auto& q) {
                return f(element_value(p), element_value(q));
            });
        });
    });
}

}  // namespace

Array object_map(const Value& a, const Value& b,
                 const std::function<Value(const Value&, const Value&)>& f) {
    return object_loop<Value>(a, b, f);
}

Array object_test(const Value& a, const Value& b,
                  const std::function<bool(const Value&, const Value&)>& f) {
    return object_loop<std::uint8_t>(a, b, f);
}

}  // namespace expression::operators
