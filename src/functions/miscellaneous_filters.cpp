// The deprecated display and filter functions of the miscellaneous module and their operator
// table: the data compared with a value under an operator named by a text (the operators' own
// element-wise comparisons, or membership in a comma-separated list of texts), giving a
// boolean mask that the filters write through, select, sum or count. Each logs its notice
// through the module logger before it looks at its arguments (the row's `deprecated` text).
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "expression/errors.hpp"
#include "functions/list.hpp"
#include "functions/math.hpp"
#include "functions/miscellaneous.hpp"
#include "host/unicode.hpp"
#include "operators.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/key_sets.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

namespace {

// ---- the operator table ---------------------------------------------------------------------

struct Operator {
    const char* symbol;
    BinaryOp op;
    const char* method;  // the array method the comparison is
    bool membership;
};

constexpr Operator kOperators[] = {
    {"=", BinaryOp::Eq, "__eq__", false},  {"!=", BinaryOp::Ne, "__ne__", false},
    {">", BinaryOp::Gt, "__gt__", false},  {"<", BinaryOp::Lt, "__lt__", false},
    {">=", BinaryOp::Ge, "__ge__", false}, {"<=", BinaryOp::Le, "__le__", false},
    {"in", BinaryOp::Eq, "", true},
};

const Operator& lookup(const Value& symbol) {
    if (symbol.kind() == Kind::List || symbol.kind() == Kind::Mapping || symbol.is_array())
        raise_unhashable(symbol);
    if (symbol.is_text())
        for (const Operator& o : kOperators)
            if (symbol.as_text() == o.symbol) return o;
    throw KeyError(symbol.is_text() ? symbol.as_text() : message_repr(symbol));
}

Value apply(const Operator& o, const Value& left, const Value& right) {
    if (o.membership) return in_operator(left, right);
    if (!left.is_array())
        throw TypeError(std::string("descriptor '") + o.method +
                        "' for 'numpy.ndarray' objects doesn't apply to a '" +
                        short_type_name(left) + "' object");
    return binary_op(o.op, left, right.kind() == Kind::List ? cast_np_array(right) : right);
}

// The pieces of a filter text: split at commas, each stripped of Python's white space (views
// into `filter`).
std::vector<std::string_view> filter_pieces(std::string_view filter) {
    // ICU's decoder counts in 32 bits.
    if (filter.size() > std::size_t(INT32_MAX)) throw MemoryError("filter text too long");
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = std::min(filter.find(',', start), filter.size());
        // The piece runs from its first to past its last code point that is no white space.
        std::int32_t i = std::int32_t(start), lo = -1, hi = i;
        while (i < std::int32_t(comma)) {
            const std::int32_t at = i;
            UChar32 cp;
            U8_NEXT(filter.data(), i, std::int32_t(comma), cp);
            if (cp < 0 || !unicode::is_python_space(char32_t(cp))) {
                if (lo < 0) lo = at;
                hi = i;
            }
        }
        pieces.push_back(lo < 0 ? std::string_view()
                                : filter.substr(std::size_t(lo), std::size_t(hi - lo)));
        if (comma == filter.size()) break;
        start = comma + 1;
    }
    return pieces;
}

// ---- masks ------------------------------------------------------------------------------

// `source[mask]` for a boolean mask over the leading axes of `source`: the selected
// elements (or rows) in order, in a new array of the source's element type.
Array select(const Array& source, const Value& mask_value) {
    if (!mask_value.is_array()) {
        // A 0-d comparison: every element as one row of a new axis, or none.
        Shape shape = source.shape();
        const bool keep = truth(mask_value);
        shape.insert(shape.begin(), keep ? 1 : 0);
        Array out = keep ? source.copy() : Array(source.dtype(), Shape{0});
        return keep ? out.reshaped(std::move(shape)) : Array(source.dtype(), std::move(shape));
    }
    return masked_rows(source, mask_value.as_array());
}

// A list as an array (np.array of it); other values as they are.
Value as_array_if_list(const Value& v) { return v.kind() == Kind::List ? cast_np_array(v) : v; }

// np.array(value) of any value: an array itself, a list or tuple as an array, anything else
// as a 0-d array.
Value to_array(const Value& v) {
    if (v.is_array()) return v;
    if (v.is_sequence()) return cast_np_array(v.as_list_value());
    Array out(DType::Object, Shape{});
    out.set_flat(0, v);
    const DType d = dtype_of_value(v);
    return Value::array(d == DType::Object ? out : out.astype(d));
}

// ---- the functions ----------------------------------------------------------------------

Value display(const Args& a) { return a[0]; }

// `x[mask] = w` for an array x: w's elements in turn at the marked places (a single value or
// a one-element array everywhere), converted to x's element type.
void write_masked(const Array& x, const Value& mask_value, const Value& w) {
    x.buffer()->begin_write();  // a read-only array refuses even a write that marks nothing
    // The marks, as a contiguous copy read while x is written, and how many elements of x
    // each stands for: one, a whole row for a mask over the leading axes, or all of x.
    Array marks(DType::Bool, Shape{1});
    std::int64_t inner = x.size();
    if (mask_value.is_array()) {
        const Array& mask = mask_value.as_array();
        if (mask.dtype() != DType::Bool)
            throw IndexError("arrays used as indices must be of integer (or boolean) type");
        if (mask.shape() != x.shape()) select(x, mask_value);  // checks the leading axes
        marks = mask.copy();
        inner = 1;
        for (int d = mask.ndim(); d < x.ndim(); ++d) inner *= x.shape()[std::size_t(d)];
    } else {
        marks.set_flat(0, Value::boolean(truth(mask_value)));
    }
    const std::uint8_t* bits = marks.data<std::uint8_t>();
    const std::int64_t n = marks.size();
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) count += bits[i] != 0;
    count *= inner;
    // Calls f(k, flat position) for the k-th marked element of x.
    auto for_each_marked = [&](auto&& f) {
        for (std::int64_t i = 0, k = 0; i < n; ++i)
            if (bits[i])
                for (std::int64_t j = 0; j < inner; ++j) f(k++, i * inner + j);
    };
    if (w.is_array() || w.is_sequence()) {
        const Array values = cast_np_array(as_array_if_list(w)).as_array();
        const std::int64_t m = values.size();
        if (m != 1 && m != count)
            throw ValueError("NumPy boolean array indexing assignment cannot assign " +
                             std::to_string(m) + " input values to the " + std::to_string(count) +
                             " output values where the mask is true");
        for_each_marked([&](std::int64_t k, std::int64_t at) {
            x.set_flat(at, values.get_flat(m == 1 ? 0 : k));
        });
        return;
    }
    for_each_marked([&](std::int64_t, std::int64_t at) { x.set_flat(at, w); });
}

Value conditional_display(const Args& a) {
    const Value &x = a[0], &z = a[2], &w = a[3];
    if (x.is_array()) {
        const Operator& o = lookup(a[1]);
        write_masked(x.as_array(), apply(o, x, z), w);
        return x;
    }
    const Operator& o = lookup(a[1]);
    if (!truth(apply(o, to_array(x), z))) return x;
    return w.is_null() ? engines_empty_cell() : w;
}

// The selection of where and sum_where: the mask from x, taken from w when given (an array).
struct Selected {
    Value source;
    Value mask;
};

Selected selection(const Args& a) {
    const Value x = as_array_if_list(a[0]);
    const Operator& o = lookup(a[1]);
    Value mask = apply(o, x, a[2]);
    Value source = a[3].is_null() ? x : as_array_if_list(a[3]);
    if (!source.is_array())
        throw TypeError("'" + short_type_name(source) + "' object is not subscriptable");
    return {std::move(source), std::move(mask)};
}

Value where(const Args& a) {
    Selected s = selection(a);
    // An empty source is handed back itself, the mask unused.
    if (s.source.as_array().size() == 0) return s.source;
    return Value::array(select(s.source.as_array(), s.mask));
}

// np.sum of the selection as a float: pairwise for floats, checked for integers, Python's
// `+` from 0 for objects; texts cannot be summed.
double sum_of(const Array& sel) {
    const std::int64_t n = sel.size();
    switch (sel.dtype()) {
        case DType::Bool: {
            std::int64_t count = 0;
            for (std::int64_t i = 0; i < n; ++i) count += sel.get_flat(i).as_bool();
            return double(count);
        }
        case DType::Int64: {
            std::int64_t total = 0;
            for (std::int64_t i = 0; i < n; ++i)
                total = checked_add(total, sel.get_flat(i).as_int());
            return double(total);
        }
        case DType::Float64: {
            const Array c = sel.contiguous();
            return numpy_float_sum(std::span<const double>(c.data<double>(), std::size_t(n)));
        }
        case DType::Text: {
            const std::string t = "dtype('<U" + std::to_string(sel.text_width()) + "')";
            throw TypeError("ufunc 'add' did not contain a loop with signature matching types (" +
                            t + ", " + t + ") -> None");
        }
        default: {
            Value total = Value::integer(0);
            for (std::int64_t i = 0; i < n; ++i) {
                const Value v = sel.get_flat(i);
                if (v.is_text())
                    throw TypeError("unsupported operand type(s) for +: '" +
                                    short_type_name(total) + "' and 'str'");
                total = binary_op(BinaryOp::Add, total, v);
            }
            return py_float(total);
        }
    }
}

Value sum_where(const Args& a) {
    Selected s = selection(a);
    return Value::floating(sum_of(select(s.source.as_array(), s.mask)));
}

Value count_where(const Args& a) {
    const Value arr = to_array(a[0]);
    const Operator& o = lookup(a[1]);
    return Value::integer(select(arr.as_array(), apply(o, arr, a[2])).length());
}

}  // namespace

const Value& engines_empty_cell() {
    static const Value cell = Value::mapping(
        {{Value::text("value"), Value::text("-")}, {Value::text("format"), Value::text("S")}});
    return cell;
}

const std::vector<std::string>& engines_operator_symbols() {
    static const std::vector<std::string> symbols = [] {
        std::vector<std::string> s;
        for (const Operator& o : kOperators) s.push_back(o.symbol);
        return s;
    }();
    return symbols;
}

Value engines_operator(const Value& symbol, const Value& left, const Value& right) {
    return apply(lookup(symbol), left, right);
}

Value in_operator(const Value& data, const Value& filter) {
    if (!filter.is_text())
        throw AttributeError("'" + short_type_name(filter) + "' object has no attribute 'split'");
    const std::vector<std::string_view> split = filter_pieces(filter.as_text());
    const TextKeySet pieces(std::int64_t(split.size()),
                            [&split](std::int64_t i) { return split[std::size_t(i)]; });
    // The pieces as values, made at the first host element: Python's set membership asks a
    // host object by its hash and `==` (a str-like object meets its text).
    std::optional<ValueSet> piece_values;
    auto host_in_pieces = [&](const Value& e) {
        if (!piece_values) {
            piece_values.emplace();
            for (std::string_view t : split) piece_values->insert(Value::text(std::string(t)));
        }
        return piece_values->contains(e);
    };
    const ValueList items = python_items(data);
    Array out(DType::Bool, Shape{std::int64_t(items.size())});
    std::uint8_t* o = out.data<std::uint8_t>();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value& e = items[i];
        if (e.kind() == Kind::List || e.kind() == Kind::Mapping || e.is_array())
            raise_unhashable(e);
        o[i] = e.is_text()         ? pieces.contains(e.as_text())
               : comparing_host(e) ? host_in_pieces(e)
                                   : false;
    }
    return Value::array(std::move(out));
}

// ---- registration -------------------------------------------------------------------------

void register_miscellaneous_filters(FunctionTable& t) {
    const Value null;
    auto row = [&](const char* name, std::vector<Param> params, Body body, const char* doc,
                   const char* notice) {
        t.add(
            module_row(name, std::move(params), body, false, doc, &miscellaneous_logger(), notice));
    };
    row("func_display", {P("value")}, display, "Returns the value unchanged.",
        "Expression Engine 'display' is deprecated, just remove the function.");
    row("func_conditional_display", {P("x"), P("y"), P("z"), P("w", null)}, conditional_display,
        "Writes w where x compares with z under the operator y.",
        "Expression Engine 'conditional_display' is deprecated, use 'conditional' or 'map'");
    row("func_where", {P("x"), P("y"), P("z"), P("w", null)}, where,
        "The elements of x (or of w) where x compares with z under the operator y.",
        "Expression Engine 'where' is deprecated, use 'filter'.");
    row("func_sum_where", {P("x"), P("y"), P("z"), P("w", null)}, sum_where,
        "The sum of the elements of x (or of w) where x compares with z under the operator y.",
        "Expression Engine 'sum_where' is deprecated, use 'filter' and 'sum'.");
    row("func_count_where", {P("arr"), P("operator"), P("condition_value")}, count_where,
        "The number of elements of arr that compare with condition_value under the operator.",
        "Expression Engine 'count_where' is deprecated, use 'filter' and 'len'");
}

}  // namespace expression::functions
