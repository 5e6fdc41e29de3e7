// The engine's one element-wise driver: broadcasting of two operands (NumPy's rule, with the
// size-limit check on the result), the choice of result element type, and typed loops over
// the arrays' storage. Operators and math functions pass it a small op and never loop
// themselves.
//
/// An operand is an array (read through its storage type T) or a single T that meets every
/// element: a scalar never becomes an array to be combined with one.
/// Example (the float branch of `X * 2`):
///   Array x = ...;                                             // float64 array
///   Array r = map_binary<double>(Operand<double>(x), Operand<std::int64_t>(2),
///                                [](double a, std::int64_t b) { return a * double(b); });
///   // Any numeric array, its storage type chosen at run time:
///   Array s = visit_numeric(array_value, [](const auto& operand) {
///       return map_unary<double>(operand, [](auto v) { return std::sqrt(double(v)); });
///   });
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "expression/value.hpp"
#include "value/checked.hpp"
#include "value/vector_level.hpp"

namespace expression {

/// One operand of an element-wise loop: an array whose storage type is T, or one T value.
/// An array operand refers to the caller's array, which must outlive the loop.
template <class T>
class Operand {
public:
    using value_type = T;
    explicit Operand(const Array& a) : array_(&a) {}
    explicit Operand(T scalar) : scalar_(std::move(scalar)) {}

    bool is_array() const noexcept { return array_ != nullptr; }
    const Array& array() const noexcept { return *array_; }
    const T& scalar() const noexcept { return scalar_; }
    /// The array's shape, or the empty shape of a scalar.
    const Shape& shape() const noexcept {
        static const Shape scalar_shape;
        return array_ ? array_->shape() : scalar_shape;
    }

private:
    const Array* array_ = nullptr;
    T scalar_{};
};

// ---- result-type choice -----------------------------------------------------------------

/// The element type an operand takes part with: an array's own, a scalar's by its kind
/// (host and array-library scalars alike), Object for every other value (null, dates, ...).
inline DType operand_dtype(const Value& v) {
    return v.is_array() ? v.as_array().dtype() : dtype_of_value(v);
}

/// True for the numeric element types (bool, int64, float64).
constexpr bool is_numeric(DType d) noexcept {
    return d == DType::Bool || d == DType::Int64 || d == DType::Float64;
}

/// NumPy's common type of two numeric element types: bool < int64 < float64.
constexpr DType promote(DType a, DType b) noexcept { return a < b ? b : a; }

/// An element of storage type T as a host value (array-library flag `np`).
inline Value element_value(std::uint8_t x, bool np = false) { return Value::boolean(x != 0, np); }
inline Value element_value(std::int64_t x, bool np = false) { return Value::integer(x, np); }
inline Value element_value(double x, bool np = false) { return Value::floating(x, np); }
inline Value element_value(const TextView& x, bool np = false) {
    return Value::text(std::string(x.view()), np);
}
inline Value element_value(const Value& x, bool = false) { return x; }

/// A result array as a value: an array of zero dimensions (every operand a scalar or 0-d)
/// gives its one element, as NumPy's operations do.
inline Value wrap_result(Array out) {
    if (out.ndim() == 0) return out.get_flat(0);
    return Value::array(std::move(out));
}

// ---- operand dispatch -------------------------------------------------------------------

/// Calls `f(Operand<T>(a))` with T the storage type of the array.
template <class F>
decltype(auto) visit_array(const Array& a, F&& f) {
    return visit_dtype(a.dtype(), [&](auto* tag) -> decltype(auto) {
        using T = std::remove_pointer_t<decltype(tag)>;
        return f(Operand<T>(a));
    });
}

/// Calls `f(Operand<T>)` for a numeric value: an array of bool/int64/float64 by its storage,
/// a bool/int/float scalar as uint8_t/int64_t/double. The caller checks the kind first.
template <class F>
decltype(auto) visit_numeric(const Value& v, F&& f) {
    if (v.is_array()) {
        const Array& a = v.as_array();
        switch (a.dtype()) {
            case DType::Bool:
                return f(Operand<std::uint8_t>(a));
            case DType::Int64:
                return f(Operand<std::int64_t>(a));
            default:
                return f(Operand<double>(a));
        }
    }
    switch (v.kind()) {
        case Kind::Bool:
            return f(Operand<std::uint8_t>(std::uint8_t(v.as_bool())));
        case Kind::Int:
            return f(Operand<std::int64_t>(v.as_int()));
        default:
            return f(Operand<double>(v.to_double()));
    }
}

// ---- loops ------------------------------------------------------------------------------

/// Operand arrays whose storage a result may take over (see `owned_array`): NumPy's elision
/// of temporaries, so `X * 2 + Y` writes its sum into the product it no longer needs.
struct Reuse {
    const Array* first = nullptr;
    const Array* second = nullptr;
};

/// `v`'s array when nothing else can see it: this value alone holds the array header, the
/// header alone holds the buffer, it is contiguous and its storage is the engine's own (a
/// caller's block is never written). `v` must be the caller's own copy.
inline const Array* owned_array(const Value& v) {
    // An array not made yet is its host's column (and asking for it would make it).
    if (!v.is_array() || v.is_unmade_array()) return nullptr;
    // The copy made here accounts for one of the two holders.
    if (v.array_ptr().use_count() != 2) return nullptr;
    const Array& a = v.as_array();
    return a.buffer().use_count() == 1 && !a.buffer()->foreign && a.is_contiguous() ? &a : nullptr;
}

namespace detail {

/// The storage of a result of type Out: a rule giving texts (std::string or a view of one)
/// fills a text array, whose views it stores into the array's own bytes.
template <class Out>
struct result_storage {
    using type = Out;
};
template <>
struct result_storage<std::string> {
    using type = TextView;
};
template <>
struct result_storage<std::string_view> {
    using type = TextView;
};
template <class Out>
using storage_t = typename result_storage<Out>::type;

/// The op a loop writing into `out` calls: `op` itself, or for texts `op` whose text is stored
/// into `out`'s bytes as a view.
template <class Out, class Op>
decltype(auto) storing(const Array& out, Op& op) {
    if constexpr (std::is_same_v<storage_t<Out>, TextView>) {
        return [&op, bytes = &out.text_bytes()](const auto&... x) {
            return bytes->store(std::string_view(op(x...)));
        };
    } else {
        return (op);
    }
}

/// The element count of a result shape, after the size-limit check.
inline std::int64_t checked_count(const Shape& shape) {
    std::uint64_t n = 1;
    for (auto d : shape) n = size_mul(n, std::uint64_t(d));
    check_size(n, "an element-wise result");
    return std::int64_t(n);
}

/// A candidate for reuse when it has the result's element type and shape.
template <class Out>
const Array* pick(const Array* c, const Shape& shape) {
    return c && c->dtype() == dtype_of<Out>::value && c->shape() == shape && c->is_contiguous()
               ? c
               : nullptr;
}

/// Settles a text result as a text array holds its texts, and records its nominal width.
template <class Out>
void finish(Array& out) {
    if constexpr (std::is_same_v<storage_t<Out>, TextView>) {
        out.buffer()->text_width = settle_texts(out.data<TextView>(), std::size_t(out.size()));
    }
}

/// One side of a contiguous loop: the elements of an array, or one value for every element.
/// Passed by value into the loop, so the pointer is a local the compiler knows is not
/// changed by the loop's stores (a boolean result is a char type, which may alias anything).
template <class T>
struct Elements {
    const T* __restrict p;
    const T& operator[](std::int64_t i) const { return p[i]; }
};
template <class T>
struct Repeated {
    T v;
    const T& operator[](std::int64_t) const { return v; }
};

// The contiguous loops: `o[i] = op(x[i], y[i])`, and the same with the result written over
// one operand. Each exists three times, chosen at run time (vector_level.hpp): the wider
// vectors matter where a loop is bound by its arithmetic (division) rather than by memory.
#define EXPRESSION_ELEMENTWISE_LOOPS(ATTRIBUTE, SUFFIX)                                       \
    template <class Out, class X, class Y, class Op>                                          \
    ATTRIBUTE void loop##SUFFIX(Out* __restrict o, X x, Y y, std::int64_t n, const Op& op) {  \
        for (std::int64_t i = 0; i < n; ++i) o[i] = op(x[i], y[i]);                           \
    }                                                                                         \
    template <class Out, class Y, class Op>                                                   \
    ATTRIBUTE void loop_left##SUFFIX(Out* __restrict o, Y y, std::int64_t n, const Op& op) {  \
        for (std::int64_t i = 0; i < n; ++i) o[i] = op(o[i], y[i]);                           \
    }                                                                                         \
    template <class Out, class X, class Op>                                                   \
    ATTRIBUTE void loop_right##SUFFIX(Out* __restrict o, X x, std::int64_t n, const Op& op) { \
        for (std::int64_t i = 0; i < n; ++i) o[i] = op(x[i], o[i]);                           \
    }                                                                                         \
    template <class Out, class X, class Op>                                                   \
    ATTRIBUTE void loop_unary##SUFFIX(Out* __restrict o, X x, std::int64_t n, const Op& op) { \
        for (std::int64_t i = 0; i < n; ++i) o[i] = op(x[i]);                                 \
    }                                                                                         \
    template <class Out, class Op>                                                            \
    ATTRIBUTE void loop_self##SUFFIX(Out* __restrict o, std::int64_t n, const Op& op) {       \
        for (std::int64_t i = 0; i < n; ++i) o[i] = op(o[i]);                                 \
    }

#if EXPRESSION_VECTOR_CLONES
EXPRESSION_ELEMENTWISE_LOOPS(, _base)
EXPRESSION_ELEMENTWISE_LOOPS(EXPRESSION_TARGET_AVX2, _avx2)
EXPRESSION_ELEMENTWISE_LOOPS(EXPRESSION_TARGET_AVX512, _avx512)
#else
EXPRESSION_ELEMENTWISE_LOOPS(, _base)
#endif
#undef EXPRESSION_ELEMENTWISE_LOOPS

template <class Out, class X, class Y, class Op>
void loop(Out* o, X x, Y y, std::int64_t n, const Op& op) {
    EXPRESSION_DISPATCH(loop, o, x, y, n, op);
}
template <class Out, class Y, class Op>
void loop_left(Out* o, Y y, std::int64_t n, const Op& op) {
    EXPRESSION_DISPATCH(loop_left, o, y, n, op);
}
template <class Out, class X, class Op>
void loop_right(Out* o, X x, std::int64_t n, const Op& op) {
    EXPRESSION_DISPATCH(loop_right, o, x, n, op);
}
template <class Out, class X, class Op>
void loop_unary(Out* o, X x, std::int64_t n, const Op& op) {
    EXPRESSION_DISPATCH(loop_unary, o, x, n, op);
}
template <class Out, class Op>
void loop_self(Out* o, std::int64_t n, const Op& op) {
    EXPRESSION_DISPATCH(loop_self, o, n, op);
}

/// Strides over the result shape (0 along broadcast axes) of an operand of shape `from` whose
/// storage has `strides`, in storage elements.
inline Shape broadcast_strides(const Shape& from, const Shape& strides, const Shape& shape) {
    Shape s(shape.size(), 0);
    std::size_t lead = shape.size() - from.size();
    for (std::size_t i = 0; i < from.size(); ++i) s[lead + i] = from[i] == 1 ? 0 : strides[i];
    return s;
}
inline Shape broadcast_strides(const Array& a, const Shape& shape) {
    return broadcast_strides(a.shape(), a.strides(), shape);
}

/// Reads element k of an operand: `base[k]` for an array, the scalar otherwise.
template <class T>
struct Reader {
    const T* base;
    const T* scalar;
    const T& operator()(std::int64_t k) const { return base ? base[k] : *scalar; }
};

template <class T>
Reader<T> reader(const Operand<T>& x) {
    if (x.is_array()) return {x.array().template data<T>(), nullptr};
    return {nullptr, &x.scalar()};
}

/// Visits every position of `shape` in row-major order: `body(pos, ka, kb)` with the storage
/// offsets of both operands (relative to their data pointers).
template <class Body>
void walk(const Shape& shape, const Shape& sa, const Shape& sb, Body&& body) {
    const std::size_t nd = shape.size();
    if (nd == 0) {
        body(std::int64_t(0), std::int64_t(0), std::int64_t(0));
        return;
    }
    const std::int64_t inner = shape[nd - 1];
    const std::int64_t ia = sa[nd - 1], ib = sb[nd - 1];
    std::int64_t outer = 1;
    for (std::size_t d = 0; d + 1 < nd; ++d) outer *= shape[d];
    std::vector<std::int64_t> idx(nd, 0);
    std::int64_t oa = 0, ob = 0, pos = 0;
    for (std::int64_t row = 0; row < outer; ++row) {
        for (std::int64_t j = 0; j < inner; ++j) body(pos++, oa + j * ia, ob + j * ib);
        for (std::size_t d = nd - 1; d-- > 0;) {
            if (++idx[d] < shape[d]) {
                oa += sa[d];
                ob += sb[d];
                break;
            }
            oa -= sa[d] * (shape[d] - 1);
            ob -= sb[d] * (shape[d] - 1);
            idx[d] = 0;
        }
    }
}

}  // namespace detail

/// `op(element)` for every element of `a` (storage type In; a scalar gives a 0-d array), into
/// a new contiguous array of storage type Out with `a`'s shape (or into `into`, an owned array of
/// that type and shape: see `owned_array`).
template <class Out, class In, class Op>
Array map_unary(const Operand<In>& a, Op&& op, const Array* into = nullptr) {
    using S = detail::storage_t<Out>;
    if (!a.is_array()) {
        // A scalar operand gives a 0-d result (`wrap_result` turns it back into a scalar).
        Array out = Array::uninitialized(dtype_of<S>::value, Shape{});
        out.data<S>()[0] = detail::storing<Out>(out, op)(a.scalar());
        detail::finish<Out>(out);
        return out;
    }
    const Array& src = a.array();
    const Shape& shape = src.shape();
    const std::int64_t n = detail::checked_count(shape);
    const In* p = src.data<In>();
    into = src.is_contiguous() ? detail::pick<S>(into, shape) : nullptr;
    if (into) {
        // Both contiguous; when `into` is `a` itself each element is read before it is written.
        Array out = *into;
        S* o = out.data<S>();
        auto&& write = detail::storing<Out>(out, op);
        if constexpr (std::is_same_v<S, In>) {
            if (static_cast<const void*>(o) == static_cast<const void*>(p)) {
                detail::loop_self(o, n, write);
                detail::finish<Out>(out);
                return out;
            }
        }
        for (std::int64_t i = 0; i < n; ++i) o[i] = write(p[i]);
        detail::finish<Out>(out);
        return out;
    }
    Array out = Array::uninitialized(dtype_of<S>::value, shape);
    auto&& write = detail::storing<Out>(out, op);
    if (src.is_contiguous()) {
        detail::loop_unary(out.data<S>(), detail::Elements<In>{p}, n, write);
        detail::finish<Out>(out);
        return out;
    }
    S* o = out.data<S>();
    if (n > 0) {
        Shape strides = detail::broadcast_strides(src, shape);
        detail::walk(shape, strides, strides,
                     [&](std::int64_t pos, std::int64_t k, std::int64_t) { o[pos] = write(p[k]); });
    }
    detail::finish<Out>(out);
    return out;
}

/// `op(x, y)` for every pair of elements of `a` and `b` broadcast against each other (a
/// scalar meets every element of the other operand and keeps its side), into a new
/// contiguous array of storage type Out (or into a `reuse` operand of that type and the
/// result's shape). Shapes that do not broadcast raise ValueError; a result over the size
/// limit raises MemoryError before any work.
template <class Out, class A, class B, class Op>
Array map_binary(const Operand<A>& a, const Operand<B>& b, Op&& op, Reuse reuse = {}) {
    using S = detail::storage_t<Out>;
    const Shape& sa = a.shape();
    const Shape& sb = b.shape();
    Shape shape = !a.is_array() ? sb : !b.is_array() ? sa : broadcast_shapes(sa, sb);
    const std::int64_t n = detail::checked_count(shape);
    const Array* into = detail::pick<S>(reuse.first, shape);
    if (!into) into = detail::pick<S>(reuse.second, shape);
    const bool flat_a = !a.is_array() || (sa == shape && a.array().is_contiguous());
    const bool flat_b = !b.is_array() || (sb == shape && b.array().is_contiguous());
    const A* pa = a.is_array() ? a.array().template data<A>() : nullptr;
    const B* pb = b.is_array() ? b.array().template data<B>() : nullptr;

    if (flat_a && flat_b && !into) {
        // Contiguous fast paths: loops the compiler can vectorise, writing each result once.
        Array out = Array::uninitialized(dtype_of<S>::value, shape);
        S* o = out.data<S>();
        auto&& write = detail::storing<Out>(out, op);
        if (!pa)
            detail::loop(o, detail::Repeated<A>{a.scalar()}, detail::Elements<B>{pb}, n, write);
        else if (!pb)
            detail::loop(o, detail::Elements<A>{pa}, detail::Repeated<B>{b.scalar()}, n, write);
        else
            detail::loop(o, detail::Elements<A>{pa}, detail::Elements<B>{pb}, n, write);
        detail::finish<Out>(out);
        return out;
    }

    Array out = into ? *into : Array::uninitialized(dtype_of<S>::value, shape);
    S* o = out.data<S>();
    if (n == 0) return out;
    auto&& write = detail::storing<Out>(out, op);
    const void* po = o;
    if (flat_a && flat_b) {
        // The result is written over one operand, which is then read through `o` itself, so
        // no aliasing check stands in the way of vectorising.
        if constexpr (std::is_same_v<S, A>) {
            if (po == pa) {
                if (pb)
                    detail::loop_left(o, detail::Elements<B>{pb}, n, write);
                else
                    detail::loop_left(o, detail::Repeated<B>{b.scalar()}, n, write);
                detail::finish<Out>(out);
                return out;
            }
        }
        if constexpr (std::is_same_v<S, B>) {
            if (po == pb) {
                if (pa)
                    detail::loop_right(o, detail::Elements<A>{pa}, n, write);
                else
                    detail::loop_right(o, detail::Repeated<A>{a.scalar()}, n, write);
                detail::finish<Out>(out);
                return out;
            }
        }
    }
    // Strided and broadcast operands. Element k of a reused operand is element k of the
    // result, so reading before writing each position stays correct here too.
    const Shape none(shape.size(), 0);
    Shape ta = a.is_array() ? detail::broadcast_strides(a.array(), shape) : none;
    Shape tb = b.is_array() ? detail::broadcast_strides(b.array(), shape) : none;
    auto ra = detail::reader(a);
    auto rb = detail::reader(b);
    detail::walk(shape, ta, tb, [&](std::int64_t pos, std::int64_t ka, std::int64_t kb) {
        o[pos] = write(ra(ka), rb(kb));
    });
    detail::finish<Out>(out);
    return out;
}

}  // namespace expression
