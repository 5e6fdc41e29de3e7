// The math module, element-wise half: numeric casting (cast_float, drop_nan), rounding and
// clipping (round, floor, ceil, fix, rint, clip, and the deprecated to_float_fixed,
// round_down and round_up), powers and roots, absolute value and sign, exponentials and
// logarithms.
//
// Every function but the three deprecated ones reads its value through float_vectorize (the
// numeric coercion, with null wherever a result is not a number) and leaves the loop over
// elements to the element-wise driver (value/elementwise.hpp); precisions and exponents go
// through cast_int. Rounding repeats NumPy 1.24's arithmetic: the scaled double is rounded,
// halves to even. A precision or exponent only picks a table entry or drives a loop over its
// bits, so no input makes the work grow. The deprecated functions do Python's plain
// arithmetic on one number and log their notices through the module logger. The statistics
// half of the module is math_stats.cpp. Registration table at the bottom.
#include "functions/math.hpp"

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "expression/errors.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/depth_guard.hpp"
#include "value/elementwise.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const log::Logger& math_logger() {
    static const log::Logger logger("orvanta.sdk.engines.expression.functions.math");
    return logger;
}

[[noreturn]] void raise_only_size_1() {
    throw TypeError("only size-1 arrays can be converted to Python scalars");
}

// ---- element-wise application -----------------------------------------------------------

// `op` on every number of a number view (a number, or a bool/int64/float64 array of any
// shape). `op` takes the element's storage type (uint8_t, int64_t or double); what it returns
// is the result's element type.
template <class Op>
Value each(const Value& numbers, const Op& op) {
    return visit_numeric(numbers, [&](auto x) -> Value {
        using In = typename decltype(x)::value_type;
        using Out = std::invoke_result_t<const Op&, In>;
        if (!x.is_array()) return element_value(op(x.scalar()), true);
        return Value::array(map_unary<Out>(x, op));
    });
}

// `op` through float_vectorize with infinities kept and null for every NaN result.
template <class Op>
Value numbers_or_null(const Value& value, const Op& op) {
    return float_vectorize([&](const Value& numbers) { return each(numbers, op); }, false, Value(),
                           value);
}

// An operation computed in doubles, whatever the element type (integers give floats).
template <class F>
Value in_doubles(const Value& value, F f) {
    return numbers_or_null(value, [f](auto x) { return f(double(x)); });
}

// An operation that keeps integers integral; booleans count as the integers 1 and 0.
template <class IntOp, class FloatOp>
auto integral_or_double(IntOp int_op, FloatOp float_op) {
    return [=](auto x) {
        if constexpr (std::is_same_v<decltype(x), double>) {
            return float_op(x);
        } else {
            return int_op(std::int64_t(x));
        }
    };
}

// ---- powers of ten ----------------------------------------------------------------------

// 10^n as NumPy's round computes it: a table up to 1e8, then repeated products by 10 from
// 1e9 on (which drift from the nearest double past 1e22); +inf once the products overflow.
double numpy_power_of_ten(std::int64_t n) {
    static const std::vector<double> table = [] {
        std::vector<double> t = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
        for (double r = 1e9; !std::isinf(r); r *= 10.0) t.push_back(r);
        return t;
    }();
    return std::uint64_t(n) < table.size() ? table[std::size_t(n)] : kInf;
}

// The double nearest to 10^n, n >= 0 (Python's float(10 ** n)); +inf past the double range.
double nearest_power_of_ten(std::int64_t n) {
    static const std::vector<double> table = [] {
        std::vector<double> t;
        for (int k = 0; k <= 308; ++k)
            t.push_back(std::strtod(("1e" + std::to_string(k)).c_str(), nullptr));
        return t;
    }();
    return std::uint64_t(n) < table.size() ? table[std::size_t(n)] : kInf;
}

// 10^n as a 64-bit integer, 0 <= n <= 18.
std::int64_t int_power_of_ten(std::int64_t n) {
    std::int64_t r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

// ---- casting --------------------------------------------------------------------------

Value cast_float_row(const Args& a) { return cast_float(a[0], a[1]); }

Value drop_nan(const Args& a) {
    Value v = cast_float(a[0], Value::floating(kNan));
    // An empty array keeps its own element type (a text or object one too, whose number view
    // is int64).
    if (a[0].is_array() && a[0].as_array().size() == 0) return Value::array(a[0].as_array().copy());
    if (!v.is_array()) {
        if (v.is_float() && !std::isfinite(v.as_float())) return Value::array(Array());
        return Value::array(Array::from_values({v}));
    }
    // cast_float built a new array: integers and booleans are all finite, so they only
    // lose their shape; floats keep their finite elements.
    const Array c = v.as_array().contiguous();
    if (c.dtype() != DType::Float64) return Value::array(c.reshaped(Shape{c.size()}));
    const double* p = c.data<double>();
    Storage<double> kept;  // array storage, handed to the result without a copy
    kept.reserve(std::size_t(c.size()));
    for (std::int64_t i = 0, n = c.size(); i < n; ++i)
        if (std::isfinite(p[i])) kept.push_back(p[i]);
    return Value::array(Array::from_vector(std::move(kept)));
}

// ---- rounding -------------------------------------------------------------------------

// NumPy's round at `digits` decimals: integers unchanged at digits >= 0; otherwise the value
// multiplied by 10^digits (divided by 10^-digits for negative digits), rounded half to even
// and scaled back. Integers scaled in doubles come back as integers; booleans as floats.
struct RoundAt {
    std::int64_t digits;
    double factor;  // 10^|digits| as NumPy computes it

    double operator()(double x) const {
        if (digits == 0) return std::nearbyint(x);
        if (digits > 0) return std::nearbyint(x * factor) / factor;
        return std::nearbyint(x / factor) * factor;
    }
    double operator()(std::uint8_t b) const { return (*this)(double(b)); }
    std::int64_t operator()(std::int64_t x) const {
        if (digits >= 0) return x;
        const double q = std::nearbyint(double(x) / factor);
        // A zero quotient is exact; times an infinite factor it would be NaN.
        return q == 0 ? 0 : float_to_int(q * factor);
    }
};

Value round_row(const Args& a) {
    const Value p = cast_int(a[1]);
    if (p.is_null()) return Value();
    // NumPy takes the precision as a C int.
    const std::int64_t digits = p.as_int();
    if (digits > INT_MAX) throw OverflowError("signed integer is greater than maximum");
    if (digits < INT_MIN) throw OverflowError("signed integer is less than minimum");
    return numbers_or_null(a[0], RoundAt{digits, numpy_power_of_ten(std::abs(digits))});
}

struct Floor {
    double operator()(double x) const { return std::floor(x); }
};
struct Ceil {
    double operator()(double x) const { return std::ceil(x); }
};
struct Fix {
    double operator()(double x) const { return std::trunc(x); }
};

// floor, ceil and fix at a precision p: the value times 10^p, rounded by R, divided by the
// same factor, always a float. One pass does the three steps: a missing element stays NaN
// throughout and becomes null at the end either way. For p > 0 the factor is the exact power
// of ten and integers are scaled in 64-bit arithmetic while it fits (an overflow raises
// OverflowError); for p < 0 it is the floating-point power.
template <class R>
struct ScaledRounding {
    std::int64_t p;
    double factor;
    std::int64_t int_factor;  // 10^p for 0 < p <= 18, else 0

    explicit ScaledRounding(std::int64_t precision)
        : p(precision),
          factor(p > 0 ? nearest_power_of_ten(p) : std::pow(10.0, double(p))),
          int_factor(p > 0 && p <= 18 ? int_power_of_ten(p) : 0) {}

    double operator()(double x) const { return p == 0 ? R{}(x) : R{}(x * factor) / factor; }
    double operator()(std::int64_t x) const {
        if (int_factor != 0) return R{}(double(checked_mul(x, int_factor))) / factor;
        return (*this)(double(x));
    }
    double operator()(std::uint8_t b) const { return (*this)(std::int64_t(b)); }
};

template <class R>
Value round_scaled_row(const Args& a) {
    const Value p = cast_int(a[1]);
    if (p.is_null()) return Value();
    return numbers_or_null(a[0], ScaledRounding<R>(p.as_int()));
}

Value rint_row(const Args& a) {
    return in_doubles(a[0], [](double x) { return std::nearbyint(x); });
}

// Python's float(v), where an array of one element gives that element.
double python_float(const Value& v) {
    if (!v.is_array()) return py_float(v);
    if (v.as_array().size() != 1) raise_only_size_1();
    return py_float(v.as_array().get_flat(0));
}

// The bounds of clip: NaN on either side gives NaN, and a tie gives the limit (so -0.0
// clipped below at 0.0 is 0.0), as NumPy's loop does; the upper limit is applied last.
struct Clip {
    std::optional<double> lower, upper;

    double operator()(double x) const {
        if (lower) x = (x > *lower || std::isnan(x)) ? x : *lower;
        if (upper) x = (x < *upper || std::isnan(x)) ? x : *upper;
        return x;
    }
    double operator()(std::int64_t x) const { return (*this)(double(x)); }
    double operator()(std::uint8_t x) const { return (*this)(double(x)); }
};

Value clip_row(const Args& a) {
    const Value v = cast_float(a[0], Value::floating(kNan));
    if (a[1].is_null() && a[2].is_null())
        throw ValueError("One of min_value or max_value must be given.");
    Clip clip;
    if (!a[1].is_null()) clip.lower = python_float(a[1]);
    if (!a[2].is_null()) clip.upper = python_float(a[2]);
    return numbers_or_null(v, clip);
}

// ---- deprecated rounding ----------------------------------------------------------------

// Python's "%d" % v: the integer part of a real number. Values beyond 64 bits saturate;
// only their sign and size matter to the format built from them.
std::int64_t percent_d(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
            return v.as_bool();
        case Kind::Int:
            return v.as_int();
        case Kind::Float: {
            const double d = v.as_float();
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
            if (float_fits_int64(d)) return std::int64_t(d);
            return d > 0 ? std::numeric_limits<std::int64_t>::max()
                         : std::numeric_limits<std::int64_t>::min();
        }
        case Kind::Array: {
            if (v.as_array().size() != 1) raise_only_size_1();
            const Value item = v.as_array().get_flat(0);
            return item.is_number() ? percent_d(item) : py_int(item);
        }
        default:
            throw TypeError("%d format: a real number is required, not " + short_type_name(v));
    }
}

// float("%.<precision>f" % float(x)).
Value to_float_fixed_row(const Args& a) {
    const std::int64_t digits = percent_d(a[1]);
    const double x = python_float(a[0]);
    if (digits < 0) throw ValueError("unsupported format character '-' (0x2d) at index 2");
    if (digits > INT_MAX) throw ValueError("precision too big");
    // Past 1074 decimals the fixed-point text of any double is exact: it reads back as itself.
    if (!std::isfinite(x) || digits > 1074) return Value::floating(x);
    std::array<char, 1400> text;  // sign, 309 integer digits, point, 1074 decimals
    const auto written = std::to_chars(text.data(), text.data() + text.size(), x,
                                       std::chars_format::fixed, int(digits));
    double r = 0;
    std::from_chars(text.data(), written.ptr, r);
    return Value::floating(r);
}

// Python's 10 ** decimals: an exact integer for a whole exponent of 0 or more (kept as its
// exponent, never built), a float otherwise.
struct PowerOfTen {
    bool integral;
    std::int64_t exponent;  // when integral
    double value;           // the float power, or the integer one as the nearest double
};

PowerOfTen python_power_of_ten(const Value& decimals) {
    switch (decimals.kind()) {
        case Kind::Bool:
            return {true, decimals.as_bool(), decimals.as_bool() ? 10.0 : 1.0};
        case Kind::Int: {
            const std::int64_t d = decimals.as_int();
            if (d >= 0) return {true, d, nearest_power_of_ten(d)};
            // An array-library integer raises 10 by NumPy's power, which refuses this.
            if (decimals.is_np())
                throw ValueError("Integers to negative integer powers are not allowed.");
            return {false, 0, std::pow(10.0, double(d))};
        }
        case Kind::Float: {
            const double d = decimals.as_float();
            const double f = std::pow(10.0, d);
            if (std::isinf(f) && std::isfinite(d) && !decimals.is_np())
                throw OverflowError("(34, 'Numerical result out of range')");
            return {false, 0, f};
        }
        case Kind::Array: {
            if (decimals.as_array().size() != 1) raise_only_size_1();
            const DepthGuard guard;  // its one element may be an array again
            return python_power_of_ten(decimals.as_array().get_flat(0));
        }
        default:
            throw TypeError("unsupported operand type(s) for ** or pow(): 'int' and '" +
                            short_type_name(decimals) + "'");
    }
}

// float(R(num * f) / f) in Python's arithmetic, for one number (an array or list of one
// element stands for it). Integers multiply exactly: the rounded exact product divided by f
// is the integer itself unless the product fits NumPy's 64-bit types.
template <class R>
double scale_round_unscale(const Value& num, const PowerOfTen& f, const char* ufunc) {
    switch (num.kind()) {
        case Kind::Bool:
        case Kind::Int: {
            const std::int64_t x = num.is_bool() ? num.as_bool() : num.as_int();
            if (!f.integral) return R{}(double(x) * f.value) / f.value;
            if (f.exponent <= 18) {
                const __int128 product = __int128(x) * int_power_of_ten(f.exponent);
                if (product >= std::numeric_limits<std::int64_t>::min() &&
                    product <= __int128(std::numeric_limits<std::uint64_t>::max()))
                    return R{}(double(product)) / f.value;
            }
            return double(x);
        }
        case Kind::Float:
            if (f.integral && std::isinf(f.value))
                throw OverflowError("int too large to convert to float");
            return R{}(num.as_float() * f.value) / f.value;
        case Kind::Text:
            // Text times an integer repeats it, and no ufunc rounds text; that text is never built.
            if (f.integral) {
                throw TypeError(std::string("ufunc '") + ufunc +
                                "' not supported for the input types, and the inputs could not "
                                "be safely coerced to any supported types according to the "
                                "casting rule ''safe''");
            }
            throw TypeError("can't multiply sequence by non-int of type 'float'");
        case Kind::List:
        case Kind::Tuple: {
            // A repeated sequence has one element only when repeated once.
            if (!f.integral) throw TypeError("can't multiply sequence by non-int of type 'float'");
            if (f.exponent != 0 || num.as_list().size() != 1) raise_only_size_1();
            const DepthGuard guard;  // the element may be this sequence again
            return scale_round_unscale<R>(num.as_list().front(), f, ufunc);
        }
        case Kind::Array: {
            if (num.as_array().size() != 1) raise_only_size_1();
            const DepthGuard guard;  // an object array may hold itself
            return scale_round_unscale<R>(num.as_array().get_flat(0), f, ufunc);
        }
        default:
            throw TypeError("unsupported operand type(s) for *: '" + short_type_name(num) +
                            "' and '" + (f.integral ? "int" : "float") + "'");
    }
}

Value round_down_row(const Args& a) {
    return Value::floating(scale_round_unscale<Floor>(a[0], python_power_of_ten(a[1]), "floor"));
}

Value round_up_row(const Args& a) {
    return Value::floating(scale_round_unscale<Ceil>(a[0], python_power_of_ten(a[1]), "ceil"));
}

// ---- powers, roots, absolute value, sign, exponentials, logarithms -----------------------

// Integer power by squaring, overflow checked. The last squaring is skipped, so only a
// result beyond 64 bits overflows.
std::int64_t int_power(std::int64_t base, std::int64_t e) {
    if (e < 0) throw ValueError("Integers to negative integer powers are not allowed.");
    std::int64_t r = 1;
    while (e != 0) {
        if (e & 1) r = checked_mul(r, base);
        e >>= 1;
        if (e != 0) base = checked_mul(base, base);
    }
    return r;
}

Value power_row(const Args& a) {
    const Value e = cast_int(a[1]);
    if (e.is_null()) return Value();
    const std::int64_t k = e.as_int();
    return numbers_or_null(a[0],
                           integral_or_double([k](std::int64_t x) { return int_power(x, k); },
                                              [k](double x) { return std::pow(x, double(k)); }));
}

Value square_row(const Args& a) {
    return numbers_or_null(a[0],
                           integral_or_double([](std::int64_t x) { return checked_mul(x, x); },
                                              [](double x) { return x * x; }));
}

Value sign_row(const Args& a) {
    return numbers_or_null(
        a[0], integral_or_double([](std::int64_t x) { return std::int64_t((x > 0) - (x < 0)); },
                                 [](double x) {
                                     if (std::isnan(x)) return x;
                                     return x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0;
                                 }));
}

Value sqrt_row(const Args& a) {
    return in_doubles(a[0], [](double x) { return std::sqrt(x); });
}
// The cube root correctly rounded: libm's result (up to an ulp off, so cbrt(27) would not be
// 3.0) refined by one Newton step in extended precision.
double cube_root(double x) {
    const double y = std::cbrt(x);
    if (!std::isfinite(y) || y == 0) return y;
    const long double t = y;
    return double(t - (t * t * t - x) / (3 * t * t));
}

Value cbrt_row(const Args& a) { return in_doubles(a[0], cube_root); }
// The floating-point absolute value for every input (NumPy's fabs): the magnitude of
// INT64_MIN is the float 2**63, nothing overflows.
Value abs_row(const Args& a) {
    return in_doubles(a[0], [](double x) { return std::fabs(x); });
}
Value exp_row(const Args& a) {
    return in_doubles(a[0], [](double x) { return std::exp(x); });
}
Value log_row(const Args& a) {
    return in_doubles(a[0], [](double x) { return std::log(x); });
}
Value log2_row(const Args& a) {
    return in_doubles(a[0], [](double x) { return std::log2(x); });
}
Value log10_row(const Args& a) {
    return in_doubles(a[0], [](double x) { return std::log10(x); });
}

}  // namespace

Value cast_float(const Value& value, const Value& default_value) {
    // The coercion builds a new array except for a numeric one, which is copied here so that
    // the result never shares the caller's storage.
    return float_vectorize(
        [&](const Value& numbers) {
            if (numbers.is_array() && numbers.identity() == value.identity())
                return Value::array(numbers.as_array().copy());
            return numbers;
        },
        true, default_value, value);
}

// ---- registration -------------------------------------------------------------------------

void register_math(FunctionTable& t) {
    const log::Logger* log = &math_logger();
    const Value zero = Value::integer(0);
    // One row per function; a deprecated one names its notice, logged on every call.
    auto row = [&](const char* name, std::vector<Param> params, Body body, const char* doc,
                   const char* notice = "") {
        t.add(module_row(name, std::move(params), body, false, doc, log, notice));
    };

    row("func_cast_float", {P("value"), P("default", Value())}, cast_float_row,
        "Casts the given value to a float.");
    row("func_drop_nan", {P("value")}, drop_nan, "Drops NaN values from the input array.");
    row("func_round", {P("value"), P("precision", zero)}, round_row,
        "Rounds the given value to the given precision, halves to even.");
    row("func_floor", {P("value"), P("precision", zero)}, round_scaled_row<Floor>,
        "Rounds the given value down at the given precision.");
    row("func_ceil", {P("value"), P("precision", zero)}, round_scaled_row<Ceil>,
        "Rounds the given value up at the given precision.");
    row("func_fix", {P("value"), P("precision", zero)}, round_scaled_row<Fix>,
        "Rounds the given value towards zero at the given precision.");
    row("func_rint", {P("value")}, rint_row,
        "Rounds the given value to the nearest integer, halves to even.");
    row("func_clip", {P("value"), P("min_value", Value()), P("max_value", Value())}, clip_row,
        "Clips the given value between the specified minimum and maximum values.");
    row("func_exp", {P("value")}, exp_row, "Calculates the exponential of the input value.");
    row("func_log", {P("value")}, log_row, "Calculates the natural logarithm of the input value.");
    row("func_log2", {P("value")}, log2_row, "Calculates the base-2 logarithm of the input value.");
    row("func_log10", {P("value")}, log10_row,
        "Calculates the base-10 logarithm of the input value.");
    row("func_power", {P("value"), P("exponent")}, power_row,
        "Calculates the power of a given value raised to the given exponent.");
    row("func_square", {P("value")}, square_row, "Calculates the square of the input value.");
    row("func_sqrt", {P("value")}, sqrt_row, "Calculates the square root of the input value.");
    row("func_cbrt", {P("value")}, cbrt_row, "Calculates the cube root of the input value.");
    row("func_abs", {P("value")}, abs_row, "Calculates the absolute value of the input value.");
    row("func_sign", {P("value")}, sign_row, "Calculates the sign of input value.");
    row("func_to_float_fixed", {P("x"), P("precision")}, to_float_fixed_row,
        "Converts the given value to a float with the given number of decimals.",
        "Expression Engine 'to_float_fixed' is deprecated use 'round' instead.");
    row("func_round_down", {P("num"), P("decimals", zero)}, round_down_row,
        "Rounds the given number down at the given number of decimals.",
        "Expression Engine 'round_down' is deprecated use 'floor' instead.");
    row("func_round_up", {P("num"), P("decimals", zero)}, round_up_row,
        "Rounds the given number up at the given number of decimals.",
        "Expression Engine 'round_up' is deprecated use 'ceil' instead.");

    register_math_stats(t);

    // The list module's shift under a second name (that module is registered before this one).
    t.alias("func_shift_", "func_shift");
}

}  // namespace expression::functions
