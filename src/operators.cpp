// Arithmetic, sign and division operators. Scalars follow Python (array-library scalars
// follow NumPy's scalar rules), arrays follow NumPy 1.24 through the element-wise driver;
// integers are 64-bit and checked (OverflowError instead of wrapping). `/`, `//` and `%`
// are total: every non-finite result becomes 0.0 and a scalar result is a plain float.
#include <cmath>
#include <limits>

#include "expression/settings.hpp"
#include "operator_support.hpp"
#include "value/checked.hpp"
#include "value/text_form.hpp"

namespace expression {

using namespace operators;

// The spelling is quoted in the "unsupported operand" messages, so it has to match the operator as
// Python writes it.
const char* op_symbol(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add:
            return "+";
        case BinaryOp::Sub:
            return "-";
        case BinaryOp::Mul:
            return "*";
        case BinaryOp::Div:
            return "/";
        case BinaryOp::FloorDiv:
            return "//";
        case BinaryOp::Mod:
            return "%";
        case BinaryOp::Eq:
            return "==";
        case BinaryOp::Ne:
            return "!=";
        case BinaryOp::Lt:
            return "<";
        case BinaryOp::Le:
            return "<=";
        case BinaryOp::Gt:
            return ">";
        case BinaryOp::Ge:
            return ">=";
    }
    // Reached when `op` holds none of the values listed above; the switch has no default, so a new
    // operator needs its own case.
    return "?";
}

namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Division and array arithmetic put this name into NumPy's error texts. Everything outside the
// five listed cases comes out as "remainder", so it must not be asked about a comparison.
const char* ufunc_name(BinaryOp op) {
    switch (op) {
        case BinaryOp::Add:
            return "add";
        case BinaryOp::Sub:
            return "subtract";
        case BinaryOp::Mul:
            return "multiply";
        case BinaryOp::Div:
            return "divide";
        case BinaryOp::FloorDiv:
            return "floor_divide";
        default:
            return "remainder";
    }
}

[[noreturn]] void raise_bool_subtract() {
    throw TypeError(
        "numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, the "
        "`^` operator, or the logical_xor function instead.");
}

[[noreturn]] void raise_bool_negative() {
    throw TypeError(
        "The numpy boolean negative, the `-` operator, is not supported, use the `~` operator "
        "or the logical_not function instead.");
}

bool is_integral(const Value& v) { return v.is_bool() || v.is_int(); }
// The value must already have passed `is_integral`: whatever is not an int is read as a bool and
// becomes 0 or 1.
std::int64_t integral(const Value& v) {
    return v.is_int() ? v.as_int() : std::int64_t(v.as_bool());
}

// Whatever is not `+` or `-` multiplies, so callers must have sorted out the other operators
// before. A result outside int64 raises OverflowError instead of wrapping.
std::int64_t int_op(BinaryOp op, std::int64_t x, std::int64_t y) {
    switch (op) {
        case BinaryOp::Add:
            return checked_add(x, y);
        case BinaryOp::Sub:
            return checked_sub(x, y);
        default:
            return checked_mul(x, y);
    }
}

// Infinities and NaN pass through here unchanged; replacing them by 0.0 is a rule of `/ // %`
// alone. As in `int_op`, the default case stands for `*`.
double float_op(BinaryOp op, double x, double y) {
    switch (op) {
        case BinaryOp::Add:
            return x + y;
        case BinaryOp::Sub:
            return x - y;
        default:
            return x * y;
    }
}

// ---- + - * on scalars ---------------------------------------------------------------------

// NumPy's scalar arithmetic: the common type of the two kinds; bool + is or, * is and.
Value np_number_arith(BinaryOp op, const Value& a, const Value& b) {
    // The branch depends on both kinds together: two bools stay bool, so True + True is True,
    // while a bool beside an int is promoted and True + 2 is 3. The `true` passed with each result
    // marks it as an array-library scalar again, so the next operation on it follows NumPy's rules
    // too.
    switch (promote(dtype_of_value(a), dtype_of_value(b))) {
        case DType::Bool:
            if (op == BinaryOp::Sub) raise_bool_subtract();
            return Value::boolean(
                op == BinaryOp::Add ? a.as_bool() || b.as_bool() : a.as_bool() && b.as_bool(),
                true);
        case DType::Int64:
            return Value::integer(int_op(op, integral(a), integral(b)), true);
        default:
            return Value::floating(float_op(op, a.to_double(), b.to_double()), true);
    }
}

// Python's: a bool counts as the integer 0 or 1.
Value host_number_arith(BinaryOp op, const Value& a, const Value& b) {
    // One float operand is enough to compute in double. Two bools fall through to the integer
    // line, so True + True is 2 here, where `np_number_arith` gives True.
    if (a.is_float() || b.is_float())
        return Value::floating(float_op(op, a.to_double(), b.to_double()));
    return Value::integer(int_op(op, integral(a), integral(b)));
}

Value repeat_text(const std::string& s, std::int64_t count) {
    // A zero or negative count gives the empty text, as in Python. Returning here also keeps a
    // negative count from reaching the unsigned conversions below, where -1 would become 2^64 - 1.
    if (count <= 0 || s.empty()) return Value::text("");
    // The limit counts code points while the reservation below counts bytes: a two-byte letter
    // repeated 3 times is checked as 3 and reserves 6. The check must come before `reserve`, so
    // that a huge count is refused before memory is asked for.
    check_size(size_mul(utf8_length(s), std::uint64_t(count)), "a repeated text");
    std::string out;
    out.reserve(s.size() * std::size_t(count));
    for (std::int64_t i = 0; i < count; ++i) out += s;
    return Value::text(std::move(out));
}

Value join_texts(const std::string& x, const std::string& y) {
    // Counting code points only matters once the bytes alone could pass the limit.
    if (x.size() + y.size() > settings::max_elements())
        check_size(utf8_length(x) + utf8_length(y), "a joined text");
    return Value::text(x + y);
}

[[noreturn]] void raise_non_int_repeat(const Value& other) {
    throw TypeError("can't multiply sequence by non-int of type '" + message_type_name(other) +
                    "'");
}

// `+ - *` with a text on at least one side (neither operand an array).
Value text_arith(BinaryOp op, const Value& a, const Value& b) {
    // An array-library number beside a text answers with NumPy's ufunc error where Python's
    // own text rule does not speak first.
    auto np_number = [](const Value& v) { return v.is_number() && v.is_np(); };
    switch (op) {
        case BinaryOp::Add:
            if (a.is_text() && b.is_text()) return join_texts(a.as_text(), b.as_text());
            // With the text on the left, Python's concatenation message wins whatever the right
            // side is, an array-library number included. The NumPy error below is therefore left
            // for a number on the left, as in np.int64(1) + "a".
            if (a.is_text())
                throw TypeError("can only concatenate str (not \"" + message_type_name(b) +
                                "\") to str");
            if (np_number(a)) raise_no_loop("add", a, b);
            raise_unsupported("+", a, b);
        case BinaryOp::Mul: {
            // Either order is accepted: for 3 * "ab" the left side is no text, so `seq` is the
            // right operand and `count` the left. For "a" * "b" the left text is `seq` and the
            // right one is then refused as a non-int count.
            const Value& seq = a.is_text() || a.is_sequence() ? a : b;
            const Value& count = &seq == &a ? b : a;
            if (!is_integral(count)) raise_non_int_repeat(count);
            // NumPy's error needs both sides to come from the array library; a host text with an
            // array-library integer is repeated like any other.
            if (seq.is_np() && count.is_np()) raise_no_loop("multiply", a, b);
            return repeat_text(seq.as_text(), integral(count));
        }
        default:
            // The remaining operator is `-`, which no text supports, so both paths raise and just
            // the wording differs: NumPy's with an array-library number on either side, Python's
            // otherwise.
            if (np_number(a) || (np_number(b) && a.is_text())) raise_no_loop("subtract", a, b);
            raise_unsupported("-", a, b);
    }
}

// `+ *` on host lists and tuples (neither operand an array).
Value sequence_arith(BinaryOp op, const Value& a, const Value& b) {
    // The left operand gives the name when it is a sequence, otherwise the right one does. The
    // pointer stays valid after the lambda returns because it refers to a string literal.
    const char* name = [&](const Value& v) {
        return v.kind() == Kind::List ? "list" : "tuple";
    }(a.is_sequence() ? a : b);
    if (op == BinaryOp::Add && a.is_sequence()) {
        // Comparing kinds covers both a non-sequence on the right and a list meeting a tuple: [1]
        // + (2,) raises 'can only concatenate list (not "tuple") to list'. Past this line `b` is
        // known to be a sequence, which the `as_list` calls on it rely on.
        if (a.kind() != b.kind())
            throw TypeError(std::string("can only concatenate ") + name + " (not \"" +
                            message_type_name(b) + "\") to " + name);
        // Works on its own copy of the items, so the left operand keeps its length.
        ValueList items = a.as_list();
        check_size(size_add(items.size(), b.as_list().size()), "a joined list");
        items.insert(items.end(), b.as_list().begin(), b.as_list().end());
        return a.kind() == Kind::List ? Value::list(std::move(items))
                                      : Value::tuple(std::move(items));
    }
    if (op == BinaryOp::Mul) {
        const Value& seq = a.is_sequence() ? a : b;
        const Value& count = a.is_sequence() ? b : a;
        if (!is_integral(count)) raise_non_int_repeat(count);
        // A negative count is raised to 0 and gives an empty sequence. This has to happen before
        // the conversions to unsigned below, which would turn -1 into an enormous count.
        std::int64_t n = std::max<std::int64_t>(integral(count), 0);
        const ValueList& src = seq.as_list();
        check_size(size_mul(src.size(), std::uint64_t(n)), "a repeated list");
        ValueList items;
        items.reserve(src.size() * std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) items.insert(items.end(), src.begin(), src.end());
        return seq.kind() == Kind::List ? Value::list(std::move(items))
                                        : Value::tuple(std::move(items));
    }
    // Left for `-`, and for `+` with the sequence on the right, as in 1 + [2].
    raise_unsupported(op_symbol(op), a, b);
}

}  // namespace

namespace operators {

Value scalar_arith(BinaryOp op, const Value& a, const Value& b) {
    if (a.is_number() && b.is_number())
        return a.is_np() || b.is_np() ? np_number_arith(op, a, b) : host_number_arith(op, a, b);
    // The left operand's own rule speaks first, as in Python.
    if (a.is_text()) return text_arith(op, a, b);
    // Sequences on the left are asked before texts on the right, so [1] * "a" complains about a
    // count of type 'str', and [1] + "a" about concatenating to a list. Swapping these lines would
    // change which message is raised.
    if (a.is_sequence()) return sequence_arith(op, a, b);
    if (b.is_text()) return text_arith(op, a, b);
    if (b.is_sequence()) return sequence_arith(op, a, b);
    raise_unsupported(op_symbol(op), a, b);
}

}  // namespace operators

namespace {

// ---- + - * with an array ------------------------------------------------------------------

template <class T, class F>
Array numeric_loop(const Value& a, const Value& b, F f, Reuse reuse) {
    // The two nested visits settle the element types of both operands before the loop, so the
    // lambda is compiled per pair of types and each element is converted to `T` before `f` sees
    // it. `f` is copied on the way; a functor that reports back, like the overflow ones below,
    // must therefore capture its flag by reference.
    return visit_numeric(a, [&](const auto& x) {
        return visit_numeric(b, [&](const auto& y) {
            return map_binary<T>(
                x, y, [f](auto p, auto q) { return f(T(p), T(q)); }, reuse);
        });
    });
}

Array int_loop(BinaryOp op, const Value& a, const Value& b, Reuse reuse) {
    // The overflow flag is gathered over the loop and raised after it, so the loop stays simple.
    bool overflow = false;
    Array out;
    switch (op) {
        case BinaryOp::Add:
            out = numeric_loop<std::int64_t>(
                a, b,
                [&overflow](std::int64_t x, std::int64_t y) {
                    std::int64_t r;
                    // On overflow the builtin still stores the wrapped result in `r`, so the loop
                    // can run on with a defined value; the flag is what makes that result
                    // unusable.
                    overflow |= __builtin_add_overflow(x, y, &r);
                    return r;
                },
                reuse);
            break;
        case BinaryOp::Sub:
            out = numeric_loop<std::int64_t>(
                a, b,
                [&overflow](std::int64_t x, std::int64_t y) {
                    std::int64_t r;
                    overflow |= __builtin_sub_overflow(x, y, &r);
                    return r;
                },
                reuse);
            break;
        default:
            out = numeric_loop<std::int64_t>(
                a, b,
                [&overflow](std::int64_t x, std::int64_t y) {
                    std::int64_t r;
                    overflow |= __builtin_mul_overflow(x, y, &r);
                    return r;
                },
                reuse);
    }
    // Must come before `out` is handed over, since after an overflow it holds wrapped numbers.
    if (overflow) raise_int_overflow();
    return out;
}

Array float_loop(BinaryOp op, const Value& a, const Value& b, Reuse reuse) {
    switch (op) {
        case BinaryOp::Add:
            return numeric_loop<double>(a, b, FloatAdd{}, reuse);
        case BinaryOp::Sub:
            return numeric_loop<double>(a, b, FloatSubtract{}, reuse);
        default:
            return numeric_loop<double>(a, b, FloatMultiply{}, reuse);
    }
}

Value array_arith(BinaryOp op, const Value& a, const Value& b, Reuse reuse) {
    const DType da = operand_dtype(a), db = operand_dtype(b);
    // Objects are tested before texts, so a text array beside an object array goes through
    // `scalar_arith` pair by pair, where text + text is allowed. A text array beside anything else
    // is refused as a whole by the next test, even for text + text.
    if (da == DType::Object || db == DType::Object) {
        return wrap_result(object_map(
            a, b, [op](const Value& x, const Value& y) { return scalar_arith(op, x, y); }));
    }
    if (da == DType::Text || db == DType::Text) raise_no_loop(ufunc_name(op), a, b);
    switch (promote(da, db)) {
        // As for array-library scalars, `+` on bools is or and `*` is and. Bitwise operators on
        // bytes holding 0 or 1 give 0 or 1 again, whereas adding 1 and 1 would store 2.
        case DType::Bool: {
            if (op == BinaryOp::Sub) raise_bool_subtract();
            if (op == BinaryOp::Add)
                return wrap_result(numeric_loop<std::uint8_t>(
                    a, b, [](std::uint8_t x, std::uint8_t y) -> std::uint8_t { return x | y; },
                    reuse));
            return wrap_result(numeric_loop<std::uint8_t>(
                a, b, [](std::uint8_t x, std::uint8_t y) -> std::uint8_t { return x & y; }, reuse));
        }
        case DType::Int64:
            return wrap_result(int_loop(op, a, b, reuse));
        default:
            return wrap_result(float_loop(op, a, b, reuse));
    }
}

bool takes_array_path(BinaryOp op, const Value& a, const Value& b) {
    if (a.is_array() || b.is_array()) return true;
    // An array-library number meets a host list as NumPy's array of it, except that an
    // integer count still repeats the list.
    auto np_number = [](const Value& v) { return v.is_number() && v.is_np(); };
    // np.int64(1) + [1, 2] thus adds to each element, and np.float64(2.0) * [1, 2] multiplies
    // each, but np.int64(2) * [1, 2] answers false and reaches `sequence_arith`, which gives [1,
    // 2, 1, 2]. A list beside a host number stays on the scalar path too.
    if ((np_number(a) && b.is_sequence()) || (np_number(b) && a.is_sequence())) {
        const Value& count = a.is_sequence() ? b : a;
        return !(op == BinaryOp::Mul && is_integral(count));
    }
    return false;
}

// ---- / // % -------------------------------------------------------------------------------

// Floor division and remainder of floats, NumPy's npy_divmod (also CPython's float divmod):
// the quotient is rounded so that `1 // 0.1` is 9.0 and the remainder has the divisor's sign.
double float_floor_div(double a, double b) {
    // Gives an infinity or NaN on purpose: callers either replace it by 0.0 or have already raised
    // ZeroDivisionError.
    if (b == 0.0) return a / b;
    // `fmod` is exact and takes the sign of `a`, so subtracting it first leaves nearly a whole
    // multiple of `b`. For 1 // 0.1 it is just under 0.1, giving a quotient of about 9, while 1 /
    // 0.1 itself rounds to 10.
    double mod = std::fmod(a, b);
    double div = (a - mod) / b;
    if (mod != 0.0) {
        // Turns truncation into flooring when the signs differ: 7 // -2 has remainder 1 and
        // quotient (7 - 1) / -2 = -3, which becomes -4.
        if ((b < 0) != (mod < 0)) div -= 1.0;
    }
    if (div != 0.0) {
        double floordiv = std::floor(div);
        // `div` should be whole but may have been rounded to just below an integer. A value like
        // 2.9999999 floors to 2, lies more than 0.5 above it, and is put back to 3.
        if (div - floordiv > 0.5) floordiv += 1.0;
        return floordiv;
    }
    // A zero quotient keeps the sign of the true one, so 0.0 // -3.0 is -0.0.
    return std::copysign(0.0, a / b);
}

double float_mod(double a, double b) {
    if (b == 0.0) return std::fmod(a, b);
    double mod = std::fmod(a, b);
    if (mod != 0.0) {
        // Moves the remainder to the divisor's side: -7 % 3 has `fmod` -1 and becomes 2. An exact
        // multiple has nothing to move, so its zero just takes the divisor's sign below.
        if ((b < 0) != (mod < 0)) mod += b;
    } else {
        mod = std::copysign(0.0, b);
    }
    return mod;
}

// Integer floor division and remainder as NumPy's: a zero divisor gives 0.
// INT64_MIN // -1 has no int64 result: every caller raises OverflowError for it first.
std::int64_t int_floor_div(std::int64_t a, std::int64_t b) {
    if (b == 0) return 0;
    std::int64_t q = a / b;
    // C++ division truncates toward zero, so an inexact quotient of operands with different signs
    // is one too high: -7 / 2 gives -3 and must become -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t int_mod(std::int64_t a, std::int64_t b) {
    if (b == 0 || b == -1) return 0;  // -1 also keeps INT64_MIN % -1 from trapping
    std::int64_t r = a % b;
    // `%` in C++ follows the dividend's sign; 7 % -3 gives 1, and adding the divisor makes it -2.
    // This matches `int_floor_div`: -3 * -3 + -2 is 7.
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// NumPy's division of two numbers (array-library scalars or host numbers as NumPy sees them):
// the raw result, before non-finite values are replaced. Integer results stay integers.
Value np_number_divide(BinaryOp op, const Value& a, const Value& b) {
    if (op == BinaryOp::Div) return Value::floating(a.to_double() / b.to_double(), true);
    if (is_integral(a) && is_integral(b)) {
        std::int64_t x = integral(a), y = integral(b);
        // The remainder is answered before the overflow test because INT64_MIN % -1 is simply 0;
        // just the quotient, 2^63, does not fit.
        if (op == BinaryOp::Mod) return Value::integer(int_mod(x, y), true);
        if (x == kInt64Min && y == -1) raise_int_overflow();
        return Value::integer(int_floor_div(x, y), true);
    }
    double x = a.to_double(), y = b.to_double();
    return Value::floating(op == BinaryOp::Mod ? float_mod(x, y) : float_floor_div(x, y), true);
}

// Python's division of two host values, as an object array applies it to each element pair:
// a zero divisor raises ZeroDivisionError. Texts are never formatted by `%`.
Value host_divide(BinaryOp op, const Value& a, const Value& b) {
    if (!a.is_number() || !b.is_number()) raise_unsupported(op_symbol(op), a, b);
    // One array-library operand is enough for NumPy's rules, under which a zero divisor does not
    // raise. The ZeroDivisionErrors below thus concern pairs of host numbers.
    if (a.is_np() || b.is_np()) return np_number_divide(op, a, b);
    const bool ints = is_integral(a) && is_integral(b);
    if (ints) {
        std::int64_t x = integral(a), y = integral(b);
        switch (op) {
            case BinaryOp::Div:
                if (y == 0) throw ZeroDivisionError("division by zero");
                // Long double holds every int64 exactly, so the quotient is rounded once more only.
                return Value::floating(double(static_cast<long double>(x) / y));
            case BinaryOp::FloorDiv:
                if (y == 0) throw ZeroDivisionError("integer division or modulo by zero");
                // Has to precede the call, which would otherwise perform the one int64 division
                // whose result cannot be represented.
                if (x == kInt64Min && y == -1) raise_int_overflow();
                return Value::integer(int_floor_div(x, y));
            default:
                if (y == 0) throw ZeroDivisionError("integer modulo by zero");
                return Value::integer(int_mod(x, y));
        }
    }
    double x = a.to_double(), y = b.to_double();
    switch (op) {
        case BinaryOp::Div:
            if (y == 0.0) throw ZeroDivisionError("float division by zero");
            return Value::floating(x / y);
        case BinaryOp::FloorDiv:
            if (y == 0.0) throw ZeroDivisionError("float floor division by zero");
            return Value::floating(float_floor_div(x, y));
        default:
            if (y == 0.0) throw ZeroDivisionError("float modulo");
            return Value::floating(float_mod(x, y));
    }
}

// A scalar result of `/ // %`: a plain float, 0.0 when not finite.
Value plain_finite(const Value& r) {
    // Drops both the integer type and the array-library flag: 7 // 2 is computed as the integer 3
    // and returned as 3.0.
    return Value::floating(r.is_number() ? finite_or_zero(r.to_double()) : 0.0);
}

Value array_divide(BinaryOp op, const Value& a, const Value& b, Reuse reuse) {
    const DType da = operand_dtype(a), db = operand_dtype(b);
    Array out;
    if (da == DType::Object || db == DType::Object) {
        out = object_map(a, b, [op](const Value& x, const Value& y) {
            Value r = host_divide(op, x, y);
            // Integer results of an object array stay integers; just a non-finite float, such as
            // 1e308 / 1e-10, is replaced. A zero divisor between host numbers has raised in
            // `host_divide` by then, unlike in the numeric loops below, where it gives 0.
            return r.is_float() && !std::isfinite(r.as_float()) ? Value::floating(0.0) : r;
        });
    } else if (da == DType::Text || db == DType::Text) {
        raise_not_supported(ufunc_name(op));
    } else if (op == BinaryOp::Div) {
        out = numeric_loop<double>(a, b, FloatDivide{}, reuse);
    } else if (promote(da, db) != DType::Float64) {
        // Both operands are bool or int here, so the result is an int64 array; only `/` turns
        // integers into floats.
        if (op == BinaryOp::Mod) {
            out = numeric_loop<std::int64_t>(
                a, b, [](std::int64_t x, std::int64_t y) { return int_mod(x, y); }, reuse);
        } else {
            bool overflow = false;
            out = numeric_loop<std::int64_t>(
                a, b,
                [&overflow](std::int64_t x, std::int64_t y) {
                    overflow |= (x == kInt64Min) & (y == -1);
                    return int_floor_div(x, y == -1 && x == kInt64Min ? 1 : y);
                },
                reuse);
            if (overflow) raise_int_overflow();
        }
    } else if (op == BinaryOp::Mod) {
        out = numeric_loop<double>(
            a, b, [](double x, double y) { return finite_or_zero(float_mod(x, y)); }, reuse);
    } else {
        out = numeric_loop<double>(
            a, b, [](double x, double y) { return finite_or_zero(float_floor_div(x, y)); }, reuse);
    }
    // A result without dimensions is returned as a scalar and so follows the scalar rule: a plain
    // float, also where the loop computed integers.
    if (out.ndim() == 0) return plain_finite(out.get_flat(0));
    return Value::array(std::move(out));
}

Value divide(BinaryOp op, const Value& a, const Value& b, Reuse reuse) {
    // NumPy's division functions take every list as an array, also beside a scalar.
    if (a.is_array() || b.is_array() || a.is_sequence() || b.is_sequence())
        return array_divide(op, as_array_operand(a), as_array_operand(b), reuse);
    if (a.is_number() && b.is_number()) return plain_finite(np_number_divide(op, a, b));
    // Anything NumPy can only hold as an object goes through Python's operator.
    if (is_object_like(a) || is_object_like(b)) return plain_finite(host_divide(op, a, b));
    // What is left is a text beside a text or a number, as in "a" / 2. `%` ends here as well, so a
    // text on its left is not used as a format.
    raise_not_supported(ufunc_name(op));
}

}  // namespace

Value number_op(BinaryOp op, const Value& a, const Value& b) {
    // Two host ints or floats, the commonest case, without entering the general rules.
    if (!a.is_np() && !b.is_np() && !a.is_bool() && !b.is_bool()) {
        // `/ // %` and comparisons leave this switch and are handled by the one below, together
        // with bools and array-library numbers.
        switch (op) {
            case BinaryOp::Add:
            case BinaryOp::Sub:
            case BinaryOp::Mul:
                if (a.is_int() && b.is_int())
                    return Value::integer(int_op(op, a.as_int(), b.as_int()));
                return Value::floating(float_op(op, a.to_double(), b.to_double()));
            default:
                break;
        }
    }
    switch (op) {
        case BinaryOp::Add:
        case BinaryOp::Sub:
        case BinaryOp::Mul:
            return a.is_np() || b.is_np() ? np_number_arith(op, a, b) : host_number_arith(op, a, b);
        case BinaryOp::Div:
        case BinaryOp::FloorDiv:
        case BinaryOp::Mod:
            // Host numbers take NumPy's division here too, not `host_divide`, so 5 / 0 and 5 // 0
            // both give 0.0 instead of raising ZeroDivisionError.
            return plain_finite(np_number_divide(op, a, b));
        default:
            return scalar_compare(op, a, b);
    }
}

// The operands are taken by value so that a temporary can be moved in and its array offered to the
// loops through `Reuse`. `a` and `b` must stay alive until the result is made, since `reuse`
// refers to arrays they hold.
Value binary_op(BinaryOp op, Value a, Value b) {
    if (a.is_number() && b.is_number()) return number_op(op, a, b);
    // Taken before any further copy of the operands is made.
    const Reuse reuse{owned_array(a), owned_array(b)};
    switch (op) {
        case BinaryOp::Add:
        case BinaryOp::Sub:
        case BinaryOp::Mul:
            // The test comes before any conversion because a list can go either way: next to an
            // array it becomes an array, next to a host operand it keeps Python's list rules.
            if (takes_array_path(op, a, b))
                return array_arith(op, as_array_operand(a), as_array_operand(b), reuse);
            return scalar_arith(op, a, b);
        case BinaryOp::Div:
        case BinaryOp::FloorDiv:
        case BinaryOp::Mod:
            return divide(op, a, b, reuse);
        default:
            return compare(op, a, b);
    }
}

// ---- unary + and - ------------------------------------------------------------------------

namespace {

Value scalar_unary(UnaryOp op, const Value& v) {
    const bool neg = op == UnaryOp::Neg;
    switch (v.kind()) {
        case Kind::Bool:
            // An array-library bool refuses `-` and is unchanged by `+`, while a host bool turns
            // into an integer under both: -True is -1 and +True is 1.
            if (v.is_np()) {
                if (neg) raise_bool_negative();
                return v;
            }
            return Value::integer(neg ? -std::int64_t(v.as_bool()) : std::int64_t(v.as_bool()));
        case Kind::Int:
            // INT64_MIN has no positive counterpart in int64, hence the checked negation.
            return Value::integer(neg ? checked_neg(v.as_int()) : v.as_int(), v.is_np());
        case Kind::Float:
            return Value::floating(neg ? -v.as_float() : v.as_float(), v.is_np());
        default:
            throw TypeError(std::string("bad operand type for unary ") + (neg ? "-" : "+") + ": '" +
                            message_type_name(v) + "'");
    }
}

}  // namespace

Value unary_op(UnaryOp op, Value v) {
    if (!v.is_array()) return scalar_unary(op, v);
    // A non-null `into` lets the negating loops write over the operand's own array. That works
    // because each element is read once, before its result is stored in the same place.
    const Array* into = owned_array(v);
    const Array& a = v.as_array();
    const bool neg = op == UnaryOp::Neg;
    switch (a.dtype()) {
        case DType::Bool:
            if (neg) raise_bool_negative();
            return wrap_result(a.copy());
        case DType::Int64: {
            if (!neg) return wrap_result(a.copy());
            bool overflow = false;
            Array out = map_unary<std::int64_t>(
                Operand<std::int64_t>(a),
                [&overflow](std::int64_t x) {
                    overflow |= x == kInt64Min;
                    // Negating INT64_MIN is undefined in C++, so it is passed through unchanged
                    // and the flag raises OverflowError after the loop.
                    return x == kInt64Min ? x : -x;
                },
                into);
            if (overflow) raise_int_overflow();
            return wrap_result(std::move(out));
        }
        case DType::Float64:
            if (!neg) return wrap_result(a.copy());
            return wrap_result(map_unary<double>(Operand<double>(a), FloatNegate{}, into));
        case DType::Text:
            if (neg)
                throw TypeError(
                    "ufunc 'negative' did not contain a loop with signature matching types "
                    "<class 'numpy.dtype[str_]'> -> None");
            return wrap_result(a.copy());
        default:
            // Each element follows the scalar rules by its own kind, so a host bool inside becomes
            // an integer and a null raises TypeError for the whole array.
            return wrap_result(map_unary<Value>(
                Operand<Value>(a), [op](const Value& x) { return scalar_unary(op, x); }));
    }
}

}  // namespace expression
