// Shared pieces of the operator families (arithmetic, division, comparison, logic,
// membership): the type names and exact TypeError texts of Python and NumPy, list operands
// taken as arrays, the element-by-element loop over object arrays, and the readers of a
// host's text columns in place that comparisons and membership share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "expression/errors.hpp"
#include "expression/value.hpp"
#include "host/host_lock.hpp"
#include "operators.hpp"
#include "value/elementwise.hpp"

namespace expression::operators {

/// Python type name of a value as NumPy hands it to an object loop: array-library numbers
/// become host numbers ("int", not "numpy.int64"); everything else keeps its own name.
std::string host_type_name(const Value& v);

/// NumPy's dtype repr of an operand: "dtype('int64')", "dtype('<U2')", "dtype('bool')".
std::string dtype_repr(const Value& v);
/// NumPy's dtype class name of an operand: "<class 'numpy.dtype[str_]'>".
std::string dtype_class(const Value& v);

/// "unsupported operand type(s) for -: 'int' and 'NoneType'" (Python's text).
[[noreturn]] void raise_unsupported(const char* symbol, const Value& a, const Value& b);
/// "ufunc 'add' did not contain a loop with signature matching types (dtype('int64'),
/// dtype('<U1')) -> None" (NumPy's UFuncTypeError).
[[noreturn]] void raise_no_loop(const char* ufunc, const Value& a, const Value& b);
/// "ufunc 'divide' not supported for the input types, and the inputs could not be safely
/// coerced to any supported types according to the casting rule ''safe''".
[[noreturn]] void raise_not_supported(const char* ufunc);
/// "'<' not supported between instances of 'str' and 'int'" with the names given.
[[noreturn]] void raise_unorderable(const char* symbol, const std::string& a, const std::string& b);

/// A float result of `/ // %` as the engine gives it: 0.0 in place of every non-finite value.
inline double finite_or_zero(double d) noexcept { return std::isfinite(d) ? d : 0.0; }

/// The float64 element operations of `+ - * /` and unary `-`, shared by the operator loops and the
/// fused arithmetic pass, so both compute the same bits.
struct FloatAdd {
    double operator()(double x, double y) const noexcept { return x + y; }
};
struct FloatSubtract {
    double operator()(double x, double y) const noexcept { return x - y; }
};
struct FloatMultiply {
    double operator()(double x, double y) const noexcept { return x * y; }
};
struct FloatDivide {
    double operator()(double x, double y) const noexcept { return finite_or_zero(x / y); }
};
struct FloatNegate {
    double operator()(double x) const noexcept { return -x; }
};

/// Whether two texts hold the same bytes, their ends compared before the rest: texts of one
/// length (codes) mostly differ there, which spares the call that compares the rest.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n == 0) return true;
    return a[n - 1] == b[n - 1] && a[0] == b[0] && std::memcmp(a.data(), b.data(), n) == 0;
}

/// The code points of element `i` of a host's `<U` column (FixedTexts) whose elements lie
/// `stride` bytes apart.
inline const std::uint32_t* units_at(const char* first, std::int64_t stride, std::int64_t i) {
    return reinterpret_cast<const std::uint32_t*>(first + i * stride);
}

/// Whether any of `bits(k)`, k in [from, to), is nonzero (units, or the differences of two),
/// stopping at the first block of eight that holds one.
template <class Bits>
inline bool any_in_blocks(std::size_t from, std::size_t to, Bits&& bits) {
    constexpr std::size_t kBlock = 8;
    std::size_t k = from;
    for (; k + kBlock <= to; k += kBlock) {
        std::uint32_t any = 0;
        for (std::size_t j = 0; j < kBlock; ++j) any |= bits(k + j);
        if (any != 0) return true;
    }
    std::uint32_t any = 0;
    for (; k < to; ++k) any |= bits(k);
    return any != 0;
}

/// Whether `w` units differ from `s`'s first `w`. A width fixed at compile time (see
/// `with_width`: codes, names) is compared whole, without a branch per unit; a wider one until
/// the first difference, by its first unit alone and then by blocks, as the texts of a wide
/// column mostly differ early.
template <class W>
inline bool units_differ(const std::uint32_t* u, const std::uint32_t* s, W w) {
    if constexpr (std::is_integral_v<W>) {
        if (w == 0) return false;
        if (u[0] != s[0]) return true;
        return any_in_blocks(1, w, [&](std::size_t k) { return u[k] ^ s[k]; });
    } else {
        std::uint32_t diff = 0;
        for (std::size_t k = 0; k < std::size_t(w); ++k) diff |= u[k] ^ s[k];
        return diff != 0;
    }
}

/// Whether any of units [from, to) of `u` is not NUL: a row's units past a shorter row's width
/// are mostly text throughout or padding throughout.
inline bool any_unit(const std::uint32_t* u, std::size_t from, std::size_t to) {
    if (from < to && u[from] != 0) return true;
    return any_in_blocks(from, to, [&](std::size_t k) { return u[k]; });
}

/// Calls `f(width)` with the width of a `<U` column as a constant for the common widths of
/// codes and names, so that the loop over an element's units is unrolled, else as it is.
template <class F>
void with_width(std::size_t w, F&& f) {
    switch (w) {
#define EXPRESSION_WIDTH(W) \
    case W:                 \
        return f(std::integral_constant<std::size_t, W>());
        EXPRESSION_WIDTH(1)
        EXPRESSION_WIDTH(2)
        EXPRESSION_WIDTH(3)
        EXPRESSION_WIDTH(4)
        EXPRESSION_WIDTH(5)
        EXPRESSION_WIDTH(6)
        EXPRESSION_WIDTH(7)
        EXPRESSION_WIDTH(8)
        EXPRESSION_WIDTH(9)
        EXPRESSION_WIDTH(10)
        EXPRESSION_WIDTH(11)
        EXPRESSION_WIDTH(12)
        EXPRESSION_WIDTH(13)
        EXPRESSION_WIDTH(14)
        EXPRESSION_WIDTH(15)
        EXPRESSION_WIDTH(16)
#undef EXPRESSION_WIDTH
        default:
            return f(w);
    }
}

/// True for values NumPy can only hold in an object array: null, dates, times, nodes,
/// mappings (not numbers, texts, arrays, lists or tuples).
inline bool is_object_like(const Value& v) {
    return !v.is_number() && !v.is_text() && !v.is_array() && !v.is_sequence();
}

/// A list or tuple meeting an array is taken as the array of its elements (`np.asarray`).
Value as_array_operand(const Value& v);

/// Element by element over two operands of which one is an array and one is an object
/// array or an object-like scalar: `f(x, y)` on host values (elements of non-object arrays
/// and scalars lose their array-library flag, as NumPy's cast to object does).
Array object_map(const Value& a, const Value& b,
                 const std::function<Value(const Value&, const Value&)>& f);
/// As `object_map`, collecting booleans into a boolean array.
Array object_test(const Value& a, const Value& b,
                  const std::function<bool(const Value&, const Value&)>& f);

/// The scalar rules of `+ - *` (Python's, and NumPy's for array-library scalars).
Value scalar_arith(BinaryOp op, const Value& a, const Value& b);
/// The scalar rules of the six comparisons.
Value scalar_compare(BinaryOp op, const Value& a, const Value& b);
/// The six comparisons on any operands (arrays element by element).
Value compare(BinaryOp op, const Value& a, const Value& b);
/// Calls `f(cmp)` with `cmp` the transparent function object of `op` (`std::less<>` for `<`,
/// ...), so a loop is typed by the operator rather than switching on it per element.
template <class F>
decltype(auto) with_comparison(BinaryOp op, F&& f) {
    switch (op) {
        case BinaryOp::Eq:
            return f(std::equal_to<>());
        case BinaryOp::Ne:
            return f(std::not_equal_to<>());
        case BinaryOp::Lt:
            return f(std::less<>());
        case BinaryOp::Le:
            return f(std::less_equal<>());
        case BinaryOp::Gt:
            return f(std::greater<>());
        default:
            return f(std::greater_equal<>());
    }
}
/// A comparison with its operands exchanged: `<` for `>`, `<=` for `>=`; `==` and `!=` stay.
BinaryOp mirrored(BinaryOp op);
/// `a op b` where an operand is a host's text column not made yet (see DeferredArray) and the
/// other a text or, for fixed-width texts, another such column: answered where the column
/// lies, without making it. Nothing for any other operands, which take the general path.
std::optional<Value> compare_in_place(BinaryOp op, const Value& a, const Value& b);

}  // namespace expression::operators
