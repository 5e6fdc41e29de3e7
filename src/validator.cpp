// Boundary checks and conversions of the values that enter and leave an evaluation.
#include "validator.hpp"

#include <cmath>

#include "expression/errors.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/text_form.hpp"

namespace expression::validator {

// Arrays, lists, tuples, mappings and times of day reach the default and are refused both ways. A
// date passes with Internal but not with External.
bool is_scalar(const Value& v, Direction d) noexcept {
    switch (v.kind()) {
        case Kind::Null:
        case Kind::Bool:
        case Kind::Int:
        case Kind::Float:
        case Kind::Text:
            return true;
        case Kind::Date:
        case Kind::DateTime:
        case Kind::Node:
            return d == Direction::Internal;
        default:
            return false;
    }
}

// A list or tuple counts as vectorial only with External. With Internal it falls through to
// `is_scalar`, which refuses it, so a list result is reported as Refusal::Scalar and not as
// Vectorial.
bool is_vectorial(const Value& v, Direction d) noexcept {
    if (v.is_array()) return true;
    return d == Direction::External && v.is_sequence();
}

namespace {

// The dimension test must come first, since a 0-d array has no first axis to measure or scan. An
// array of shape (0, 3) passes as empty, while one of shape (2, 3) fails without a look at its
// elements.
bool all_scalars(const Array& a, Direction d) {
    if (a.ndim() == 0) raise_zero_d_iteration();
    // The items of an array of two or more dimensions are rows, never scalars.
    if (a.ndim() > 1) return a.length() == 0;
    // Only an Object array can mix kinds, so any other dtype passes in either direction without a
    // scan.
    if (a.dtype() != DType::Object) return true;
    // The array has one dimension here, so the flat index is also the index along the first axis.
    for (std::int64_t i = 0, n = a.length(); i < n; ++i)
        if (!is_scalar(a.get_flat(i), d)) return false;
    return true;
}

}  // namespace

Refusal refusal(const Value& v, Direction d) {
    if (is_vectorial(v, d)) {
        if (v.is_array()) return all_scalars(v.as_array(), d) ? Refusal::None : Refusal::Vectorial;
        // Items are tested as scalars, with no recursion: [1, 2] passes coming in, while [1, [2,
        // 3]] is refused as Vectorial at its second item.
        for (const Value& item : v.as_list())
            if (!is_scalar(item, d)) return Refusal::Vectorial;
        return Refusal::None;
    }
    return is_scalar(v, d) ? Refusal::None : Refusal::Scalar;
}

// `r` must not be Refusal::None, which would get the scalar wording; `validate_value` tests for it
// before calling.
void raise_refused(Refusal r, std::string_view key, const Value& v) {
    std::string m = r == Refusal::Vectorial ? "Invalid type for vectorial argument "
                                            : "Invalid type for scalar argument ";
    m.append(key).append(", ").append(message_str_raising(v));
    m.append(", ").append(message_type_raising(v));
    throw ValueError(m);
}

void validate_value(const Value& v, Direction d, std::string_view key) {
    Refusal r = refusal(v, d);
    if (r != Refusal::None) raise_refused(r, key, v);
}

// Recurses through containers, so the depth of the calls follows the nesting of the value. Kinds
// that hold no text return at once.
void check_encoding(const Value& v) {
    auto check_text = [](std::string_view t) {
        if (!utf8::is_valid(t)) throw ValueError("text is not valid UTF-8");
    };
    switch (v.kind()) {
        case Kind::Text:
            return check_text(v.as_text());
        case Kind::List:
        case Kind::Tuple:
            for (const Value& e : v.as_list()) check_encoding(e);
            return;
        case Kind::Mapping:
            for (const auto& [key, value] : v.as_mapping()) {
                check_encoding(key);
                check_encoding(value);
            }
            return;
        case Kind::Array: {
            const Array& a = v.as_array();
            if (a.dtype() != DType::Text && a.dtype() != DType::Object) return;
            // With the elements laid out contiguously, one loop from 0 to `size()` covers every
            // dimension: shape (2, 3) gives 6 elements. `flat` is a named local so that the
            // pointers taken from it stay usable through the loops.
            const Array flat = a.contiguous();
            const std::int64_t n = flat.size();
            if (flat.dtype() == DType::Text) {
                const TextView* t = flat.data<TextView>();
                for (std::int64_t i = 0; i < n; ++i) check_text(t[i]);
            } else {
                const Value* e = flat.data<Value>();
                for (std::int64_t i = 0; i < n; ++i) check_encoding(e[i]);
            }
            return;
        }
        default:
            return;
    }
}

void validate_external_values(const std::vector<std::pair<std::string, Value>>& values) {
    for (const auto& [key, value] : values) validate_value(value, Direction::External, key);
}

void validate_internal_values(const Value& v) { validate_value(v, Direction::Internal, "None"); }

namespace {

// np.array(a) of an array. A contiguous number array is not copied: the evaluation reads it
// through a view whose first write copies it (copy-on-write), so the caller's array is never
// written, exactly as with a copy, and a read-only column costs no copy per call.
Value internal_array(const Array& a) {
    // The view below is built from a pointer and a shape, with no strides, so an array with gaps
    // between its elements cannot be shared that way and is copied.
    if (!a.is_contiguous()) return Value::array(a.copy());
    return visit_dtype(a.dtype(), [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        // Only the type of `tag` is used. Bool counts as arithmetic and is shared like the
        // numbers; element types such as texts and objects take the copy.
        if constexpr (std::is_arithmetic_v<T>)
            return Value::array(Array::foreign(const_cast<T*>(a.data<T>()), a.shape(), a.buffer(),
                                               false, false, true));
        else
            return Value::array(a.copy());
    });
}

}  // namespace

// Arrays are tested first so that they go through `internal_array`, which may share their data,
// and not through the element-by-element build. A list [[1, 2], [3, 4]] would become an array of
// shape (2, 2).
Value convert_to_internal_value(const Value& v) {
    if (v.is_array()) return internal_array(v.as_array());
    if (!v.is_sequence()) return v;
    // As np.array: nested sequences become arrays too, so equal lengths add a dimension.
    return Value::array(Array::from_sequence(v));
}

Value sanitize(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return v;
        case Kind::Bool:
        case Kind::Int:
        case Kind::Text:
            return v.with_np(false);
        case Kind::Float:
            // NaN and the infinities become null, so a caller receives only finite floats.
            return std::isfinite(v.as_float()) ? v.with_np(false) : Value();
        case Kind::Date:
            return Value::text(v.as_date().strftime());
        case Kind::DateTime:
            return Value::text(v.as_date_time().strftime());
        case Kind::Time:
            return Value::text(v.as_time().strftime());
        default:
            return Value();
    }
}

// Each item goes through `sanitize`, so a float array [1.5, NaN] becomes the list [1.5, null]. An
// array of shape (2, 3) gives two nulls, one for each row, and an empty array gives an empty list.
Value convert_to_external_value(const Value& v) {
    if (!v.is_array()) return sanitize(v);
    const Array& a = v.as_array();
    if (a.ndim() == 0) raise_zero_d_iteration();
    ValueList out;
    out.reserve(std::size_t(a.length()));
    for (std::int64_t i = 0, n = a.length(); i < n; ++i) out.push_back(sanitize(a.item(i)));
    return Value::list(std::move(out));
}

}  // namespace expression::validator
