// The logic module: existence, emptiness and membership tests. Each judges one value and is
// made element-wise by the shared `vectorize` walk; membership is the `in` operator's own
// rule (`within_in`), and `contains` is `is_in` with its arguments exchanged. A number or text
// column of one dimension is judged by one typed loop over its storage, with the answers the
// walk would give.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "expression/errors.hpp"
#include "functions/base.hpp"
#include "host/host_lock.hpp"
#include "operators.hpp"
#include "value/elementwise.hpp"
#include "value/host_arrays.hpp"

namespace expression::functions {

namespace {

bool is_present(const Value& v) { return !v.is_null(); }

Value exists(const Args& a) { return Value::boolean(is_present(a[0])); }

// `judge(element)` of each element of a one-dimensional bool, int64, float64 or text column,
// read where it is stored, into a boolean column; of an object column `test(value)` of each
// value, and of a host's object column not made yet `judge(text)` of its texts and `test` of
// its other values, read where they lie. Any other array (more dimensions) is walked element
// by element through `body`.
template <class Judge>
Value judge_column(const Args& a, Body body, bool (*test)(const Value&), Judge judge) {
    if (const HostTexts* t = unmade_host_texts(a[0])) {
        Array out = Array::uninitialized(DType::Bool, t->shape);
        std::uint8_t* o = out.data<std::uint8_t>();
        const bool read =
            each_host_item(*t, [&](std::size_t i, std::string_view text, const void* item) {
                o[i] = text.data() != nullptr ? judge(text) : test(t->value(item));
            });
        if (read) return Value::array(std::move(out));
    }
    const Array& x = a[0].as_array();
    if (x.ndim() != 1) return walk_body(a, body);
    switch (x.dtype()) {
        case DType::Bool:
            return Value::array(map_unary<std::uint8_t>(Operand<std::uint8_t>(x), judge));
        case DType::Int64:
            return Value::array(map_unary<std::uint8_t>(Operand<std::int64_t>(x), judge));
        case DType::Float64:
            return Value::array(map_unary<std::uint8_t>(Operand<double>(x), judge));
        case DType::Text:
            return Value::array(map_unary<std::uint8_t>(Operand<TextView>(x), judge));
        default:
            return Value::array(map_unary<std::uint8_t>(Operand<Value>(x),
                                                        [&](const Value& v) { return test(v); }));
    }
}

// No element of a number or text column, and no text, is null.
Value exists_array(const Args& a) {
    return judge_column(a, exists, is_present, [](const auto&) { return std::uint8_t(1); });
}

// Python's `o in [None, "", {}, []]` for an object its host compares: each empty value
// compared with it by `==`.
bool equals_an_empty_value(const HostObject& o) {
    static const Value empty_values[] = {Value(), Value::text(""), Value::mapping({}),
                                         Value::list({})};
    for (const Value& e : empty_values)
        if (o.equals(e, false)) return true;
    return false;
}

// Equal to one of null, "", {} or [], or a float that is not finite. A host's object, and a
// caller's dict, answer by their host's `==` (UserList() == []); what it raises leaves.
bool is_empty_value(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return true;
        case Kind::Text:
            return v.as_text().empty();
        case Kind::Mapping:
            if (const HostObject* dict = v.held_origin()) return equals_an_empty_value(*dict);
            return v.as_mapping().empty();
        case Kind::Host:
            return equals_an_empty_value(v.as_host());
        case Kind::List:
            return v.as_list().empty();
        case Kind::Float:
            return !std::isfinite(v.as_float());
        case Kind::Array: {
            // A row compared with the empty values: one element answers for itself (null or
            // the empty text), more have no single truth value.
            const Array& a = v.as_array();
            if (a.size() > 1) truth(v);
            if (a.size() == 0) return false;
            const Value e = a.get_flat(0);
            return e.is_null() || (e.is_text() && e.as_text().empty());
        }
        default:
            return false;
    }
}

Value is_empty(const Args& a) { return Value::boolean(is_empty_value(a[0])); }

// Of a column's elements only a float that is not finite and the empty text are empty.
struct EmptyElement {
    // Not finite, written so that the loop vectorises: NaN fails every comparison.
    std::uint8_t operator()(double d) const { return !(std::fabs(d) <= DBL_MAX); }
    std::uint8_t operator()(std::string_view t) const { return t.empty(); }
    std::uint8_t operator()(std::int64_t) const { return 0; }
    std::uint8_t operator()(std::uint8_t) const { return 0; }
};

Value is_empty_array(const Args& a) {
    return judge_column(a, is_empty, is_empty_value, EmptyElement{});
}

Value is_in(const Args& a) { return within_in(a[0], a[1]); }

// Whether an element of an object array is itself an array (the walk answers it element by
// element, where the operator would refuse it as a member).
bool holds_an_array(const Array& a) {
    if (a.dtype() != DType::Object) return false;
    const Value* p = a.data<Value>();
    for (std::int64_t i = 0, n = a.size(); i < n; ++i)
        if (p[a.storage_index(i)].is_array()) return true;
    return false;
}

// Probes of one or two dimensions whose elements are all scalars go to the operator in one
// call (a matrix read in row order, then given its shape back), which builds the
// collection's set once instead of once per element or row. A host's text column not made
// yet holds texts and single values alone, and is read where it lies when the operator can.
Value is_in_array(const Args& a) {
    if (auto answers = within_in_where_it_lies(a[0], a[1])) return std::move(*answers);
    const Array& source = a[0].as_array();
    const bool scalars = source.ndim() <= 2 && !holds_an_array(source);
    if (scalars && source.ndim() == 1) return within_in(a[0], a[1]);
    if (scalars) {
        const Array flat = source.contiguous().reshaped(Shape{source.size()});
        const Value answers = within_in(Value::array(flat), a[1]);
        return Value::array(answers.as_array().reshaped(source.shape()));
    }
    ValueList results;
    results.reserve(std::size_t(source.length()));
    for (std::int64_t i = 0, n = source.length(); i < n; ++i)
        results.push_back(within_in(source.item(i), a[1]));
    return Value::array(Array::from_values(results));
}

const Function& is_in_row() {
    static const Function row{.defining_name = "func_is_in",
                              .params = {P("source"), P("target")},
                              .body = is_in,
                              .vectorized = true,
                              .array_body = is_in_array,
                              .array_body_takes_unmade = true};
    return row;
}

// `is_in(target, source)` through the logic module's `func_is_in` as bound when it runs (a
// function the host binds there is the one called), else its element-wise wrapper.
Value contains(const Args& a) {
    ValueList exchanged{a[1], a[0]};
    if (auto bound = module_member("logic", "func_is_in"))
        return call(*bound, std::move(exchanged));
    return call(is_in_row(), std::move(exchanged));
}

}  // namespace

// ---- registration -------------------------------------------------------------------------

void register_logic(FunctionTable& t) {
    t.add({.defining_name = "func_exists",
           .params = {P("value")},
           .body = exists,
           .vectorized = true,
           .array_body = exists_array,
           .array_body_takes_unmade = true});
    t.add({.defining_name = "func_is_empty",
           .params = {P("value")},
           .body = is_empty,
           .vectorized = true,
           .array_body = is_empty_array,
           .array_body_takes_unmade = true});
    t.add(is_in_row());
    t.add(plain_row("func_contains", {P("source"), P("target")}, contains,
                    "Checks if the target is contained in the source."));
}

}  // namespace expression::functions
