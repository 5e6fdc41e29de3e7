// The six comparisons. Host scalars compare as Python does (integers and floats exactly, texts
// by code point, `==` between unlike kinds false, orderings between them TypeError; a caller's
// date, date-time or time by its own operators, see comparing_host);
// array-library numbers as NumPy does (an array-library boolean result); arrays element by
// element into boolean arrays through the element-wise driver.
#include <cmath>
#include <functional>

#include "operator_support.hpp"
#include "value/checked.hpp"
#include "value/depth_guard.hpp"
#include "value/text_form.hpp"

namespace expression::operators {

namespace {

constexpr int kUnordered = 2;  // a comparison with NaN

}  // namespace

BinaryOp mirrored(BinaryOp op) {
    switch (op) {
        case BinaryOp::Lt:
            return BinaryOp::Gt;
        case BinaryOp::Le:
            return BinaryOp::Ge;
        case BinaryOp::Gt:
            return BinaryOp::Lt;
        case BinaryOp::Ge:
            return BinaryOp::Le;
        default:
            return op;
    }
}

namespace {

bool is_ordering(BinaryOp op) { return op != BinaryOp::Eq && op != BinaryOp::Ne; }

Ordering ordering(BinaryOp op) {
    switch (op) {
        case BinaryOp::Lt:
            return Ordering::Less;
        case BinaryOp::Le:
            return Ordering::LessEqual;
        case BinaryOp::Gt:
            return Ordering::Greater;
        default:
            return Ordering::GreaterEqual;
    }
}

// The outcome of a three-way comparison (-1, 0, 1 or unordered) under `op`.
bool holds(BinaryOp op, int c) {
    if (c == kUnordered) return op == BinaryOp::Ne;
    switch (op) {
        case BinaryOp::Eq:
            return c == 0;
        case BinaryOp::Ne:
            return c != 0;
        case BinaryOp::Lt:
            return c < 0;
        case BinaryOp::Le:
            return c <= 0;
        case BinaryOp::Gt:
            return c > 0;
        default:
            return c >= 0;
    }
}

template <class T>
int three_way(T x, T y) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(x) || std::isnan(y)) return kUnordered;
    }
    return x < y ? -1 : (y < x ? 1 : 0);
}

// Python's exact comparison of an integer with a float.
int compare_int_float(std::int64_t i, double d) {
    if (std::isnan(d)) return kUnordered;
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    double t = std::trunc(d);
    std::int64_t ti = static_cast<std::int64_t>(t);
    if (i != ti) return i < ti ? -1 : 1;
    if (d == t) return 0;
    return d > t ? -1 : 1;
}

std::int64_t integral(const Value& v) {
    return v.is_int() ? v.as_int() : std::int64_t(v.as_bool());
}

int compare_numbers(const Value& a, const Value& b) {
    const bool fa = a.is_float(), fb = b.is_float();
    if (!fa && !fb) return three_way(integral(a), integral(b));
    if (fa && fb) return three_way(a.as_float(), b.as_float());
    // NumPy compares an integer with a float as two floats; Python exactly.
    if (a.is_np() || b.is_np()) return three_way(a.to_double(), b.to_double());
    if (fb) return compare_int_float(integral(a), b.as_float());
    int c = compare_int_float(integral(b), a.as_float());
    return c == kUnordered ? c : -c;
}

bool is_dateish(const Value& v) { return v.kind() == Kind::Date || v.kind() == Kind::DateTime; }

std::int64_t instant(const Value& v) {
    return v.kind() == Kind::Date ? std::int64_t(v.as_date().days) * 86400000000LL
                                  : v.as_date_time().micros;
}

bool np_number(const Value& v) { return v.is_number() && v.is_np(); }

[[noreturn]] void raise_scalar_unorderable(BinaryOp op, const Value& a, const Value& b) {
    // An array-library number defers to NumPy's array comparison, which names itself
    // "numpy.ndarray" beside a text and answers for the mirrored operator when it is on the right.
    if (np_number(a) && !b.is_number()) {
        std::string left = b.is_text() ? "numpy.ndarray" : host_type_name(a);
        raise_unorderable(op_symbol(op), left, message_type_name(b));
    }
    if (np_number(b) && !a.is_number()) {
        std::string left = a.is_text() ? "numpy.ndarray" : host_type_name(b);
        raise_unorderable(op_symbol(mirrored(op)), left, message_type_name(a));
    }
    raise_unorderable(op_symbol(op), message_type_name(a), message_type_name(b));
}

// Python's comparison of two lists (or two tuples): the first unequal pair decides, else the
// lengths.
bool compare_sequences(BinaryOp op, const ValueList& x, const ValueList& y) {
    std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (py_equal(x[i], y[i])) continue;
        if (!is_ordering(op)) return op == BinaryOp::Ne;
        return truth(scalar_compare(op, x[i], y[i]));
    }
    return holds(op, three_way(x.size(), y.size()));
}

}  // namespace

Value scalar_compare(BinaryOp op, const Value& a, const Value& b) {
    if (a.is_number() && b.is_number())
        return Value::boolean(holds(op, compare_numbers(a, b)), a.is_np() || b.is_np());
    if (a.is_text() && b.is_text()) {
        int c = a.as_text().compare(b.as_text());
        return Value::boolean(holds(op, c < 0 ? -1 : c > 0 ? 1 : 0));
    }
    if (a.kind() == b.kind() && a.is_sequence()) {
        // One list is equal to itself, item by item, without being walked.
        if (same_container(a, b)) return Value::boolean(holds(op, 0));
        const DepthGuard guard(kInComparison);
        return Value::boolean(compare_sequences(op, a.as_list(), b.as_list()));
    }
    // A host object, a caller's dict, or a caller's date, date-time or time its host
    // compares, answers `!=` by its own operator (not the negation of its `==`); all but the
    // dict order by their host's operators; ordering an opaque host value raises, as the
    // engine computes nothing with it.
    if (op == BinaryOp::Ne) {
        if (const HostObject* h = equality_host(a)) return Value::boolean(h->not_equals(b, true));
        if (const HostObject* h = equality_host(b)) return Value::boolean(h->not_equals(a, false));
    }
    if (!is_ordering(op)) return Value::boolean(py_equal(a, b) == (op == BinaryOp::Eq));
    const HostObject* host_a = comparing_host(a);
    const HostObject* host_b = host_a ? nullptr : comparing_host(b);
    if ((host_a || host_b) && a.kind() != Kind::Host && b.kind() != Kind::Host)
        return Value::boolean(host_a ? host_a->orders(ordering(op), b, true)
                                     : host_b->orders(ordering(op), a, false));
    if (is_dateish(a) && is_dateish(b))
        return Value::boolean(holds(op, three_way(instant(a), instant(b))));
    if (a.kind() == Kind::Time && b.kind() == Kind::Time)
        return Value::boolean(holds(op, three_way(a.as_time().micros, b.as_time().micros)));
    raise_scalar_unorderable(op, a, b);
}

namespace {

template <class T, class Cmp>
Array numeric_compare_loop(const Value& a, const Value& b, Cmp cmp) {
    return visit_numeric(a, [&](const auto& x) {
        return visit_numeric(b, [&](const auto& y) {
            return map_binary<std::uint8_t>(x, y,
                                            [cmp](auto p, auto q) { return cmp(T(p), T(q)); });
        });
    });
}

template <class T>
Array numeric_compare(BinaryOp op, const Value& a, const Value& b) {
    return with_comparison(op, [&](auto cmp) { return numeric_compare_loop<T>(a, b, cmp); });
}

// A text beside a text array meets it as NumPy's text array of it, without trailing NULs:
// a view of the value's own text, which outlives the comparison.
Operand<TextView> text_operand(const Value& v) {
    if (v.is_array()) return Operand<TextView>(v.as_array());
    return Operand<TextView>(TextView::pointing(without_trailing_nuls(v.as_text())));
}

Array text_compare(BinaryOp op, const Value& a, const Value& b) {
    auto loop = [&](auto cmp) {
        return map_binary<std::uint8_t>(
            text_operand(a), text_operand(b),
            [cmp](const TextView& x, const TextView& y) { return cmp(x, y); });
    };
    return with_comparison(op, loop);
}

const Shape& shape_of(const Value& v) {
    static const Shape scalar_shape;
    return v.is_array() ? v.as_array().shape() : scalar_shape;
}

// An operand as Python's TypeError for a comparison names it.
std::string operand_name(const Value& v) {
    return v.is_array() ? std::string("numpy.ndarray") : message_type_name(v);
}

Value array_compare(BinaryOp op, const Value& a, const Value& b) {
    const DType da = operand_dtype(a), db = operand_dtype(b);
    if (da == DType::Object || db == DType::Object) {
        // A scalar on the left is answered by the array's mirrored comparison, as NumPy does
        // (it decides which pair's TypeError is raised).
        const bool swap = !a.is_array();
        const BinaryOp eff = swap ? mirrored(op) : op;
        try {
            return wrap_result(
                object_test(swap ? b : a, swap ? a : b, [eff](const Value& x, const Value& y) {
                    return scalar_compare(eff, x, y).as_bool();
                }));
        } catch (const TypeError&) {
            // Beside texts NumPy gives up on a failed ordering, and Python names the operands.
            if (!is_ordering(op) || (da != DType::Text && db != DType::Text)) throw;
            raise_unorderable(op_symbol(op), operand_name(a), operand_name(b));
        }
    }
    if (da == DType::Text && db == DType::Text) return wrap_result(text_compare(op, a, b));
    if (da == DType::Text || db == DType::Text) {
        // Texts never equal numbers: an element-wise answer of the full shape.
        if (!is_ordering(op)) {
            Array out(DType::Bool, broadcast_shapes(shape_of(a), shape_of(b)));
            std::uint8_t fill = op == BinaryOp::Ne;
            std::fill_n(out.data<std::uint8_t>(), out.size(), fill);
            return wrap_result(std::move(out));
        }
        raise_unorderable(op_symbol(op), operand_name(a), operand_name(b));
    }
    if (promote(da, db) == DType::Float64) return wrap_result(numeric_compare<double>(op, a, b));
    return wrap_result(numeric_compare<std::int64_t>(op, a, b));
}

}  // namespace

Value compare(BinaryOp op, const Value& a, const Value& b) {
    if (a.is_array() || b.is_array()) {
        // A host's text column not made yet is compared where it lies when it can be.
        if (auto in_place = compare_in_place(op, a, b)) return std::move(*in_place);
        return array_compare(op, as_array_operand(a), as_array_operand(b));
    }
    // An array-library number meets a host list as NumPy's array of it.
    if ((np_number(a) && b.is_sequence()) || (np_number(b) && a.is_sequence()))
        return array_compare(op, as_array_operand(a), as_array_operand(b));
    return scalar_compare(op, a, b);
}

}  // namespace expression::operators
