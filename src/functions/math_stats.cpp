// The math module, aggregation half: sums and products (sum, prod, cumsum, cumprod, diff),
// averages and dispersion (mean, var, std, average), extremes (max, min, absmax), order
// statistics (median, percentile, quantile), series transforms (correlate, ma, return), risk
// conversions (annualize, vol_to_var, vol_to_cvar, var_to_vol) and scale.
//
// Two ways in, as the module's missing-value rules need: the sums, products, max, min and the
// risk conversions read their value through float_vectorize (missing numbers skipped, a NaN
// result given as null); everything else casts it with cast_float (math.hpp), which counts a
// missing or infinite entry as 0 (absmax: as NaN, then skipped). The statistics read a numeric
// column in place instead, replacing its NaN and infinities as cast_float would while they
// read (`with_entries`), so no copy of the column is made. Float sums are NumPy's pairwise
// summation (host/numpy_sum.hpp), so they agree with NumPy to the bit; running sums and products go
// strictly left to right; ma's window sums lie within 2 units in the last place of each window's
// exact sum (host/exact_sum.hpp where its running sum cannot vouch for that); integer arithmetic
// is checked (OverflowError). The arithmetic of the risk conversions and scale is the host's
// (host/mathematical.hpp); `return` shifts with the list module's shift (list.hpp). Sizes that
// an argument makes grow (the wide windows of ma, the output and work of correlate) go through
// check_size first. Registration table at the bottom.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "expression/errors.hpp"
#include "functions/list.hpp"
#include "functions/math.hpp"
#include "host/exact_sum.hpp"
#include "host/mathematical.hpp"
#include "host/numpy_sum.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/elementwise.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

namespace {

using numpy_sum::float_sum;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value zero_float() { return Value::floating(0.0); }

// ---- reading numbers --------------------------------------------------------------------

// Python's len() is py_len (value/convert.hpp).

// cast_float, which refuses a value of two or more dimensions as the number view does.
Value cast(const Value& value, const Value& missing_as) { return cast_float(value, missing_as); }

// `f(std::span<const T>)` over the numbers of a number view or cast (bool as uint8_t, int64,
// double): an array's elements in order, a single number as one entry. `f` answers the same
// type for every T.
template <class F>
auto with_numbers(const Value& numbers, const F& f) {
    return visit_numeric(numbers, [&](auto x) {
        using T = typename decltype(x)::value_type;
        if (!x.is_array()) {
            const T one = x.scalar();
            return f(std::span<const T>(&one, 1));
        }
        const Array c = x.array().contiguous();
        return f(std::span<const T>(c.template data<T>(), std::size_t(c.size())));
    });
}

template <class S>
using element_t = std::remove_cv_t<typename S::element_type>;

// An element as an array-library scalar (booleans as booleans).
template <class T>
Value np_scalar(T x) {
    return element_value(x, true);
}

// ---- summation ----------------------------------------------------------------------------

// np.mean: the float sum divided by the count, of the entries as `clean` gives them.
template <class T, class C>
double mean_of(std::span<const T> xs, const C& clean) {
    const T* p = xs.data();
    const auto at = [p, &clean](std::int64_t i) { return double(clean(p[i])); };
    return float_sum(at, std::int64_t(xs.size())) / double(xs.size());
}

// np.var (population): the float sum of the squared deviations from the mean, over the count.
template <class T, class C>
double var_of(std::span<const T> xs, const C& clean) {
    const double m = mean_of(xs, clean);
    const T* p = xs.data();
    const auto at = [p, &clean, m](std::int64_t i) {
        const double d = double(clean(p[i])) - m;
        return d * d;
    };
    return float_sum(at, std::int64_t(xs.size())) / double(xs.size());
}

// ---- sums and products ------------------------------------------------------------------

// The floats from `p` as nansum reads them: NaN as 0.0.
auto nan_as_zero(const double* p) {
    return [p](std::int64_t i) { return std::isnan(p[i]) ? 0.0 : p[i]; };
}

Value nansum(const Value& numbers) {
    return with_numbers(numbers, [](auto xs) -> Value {
        using T = element_t<decltype(xs)>;
        if constexpr (std::is_same_v<T, double>) {
            return Value::floating(float_sum(nan_as_zero(xs.data()), std::int64_t(xs.size())),
                                   true);
        } else {
            std::int64_t total = 0;
            for (T x : xs) total = checked_add(total, std::int64_t(x));
            return Value::integer(total, true);
        }
    });
}

Value nanprod(const Value& numbers) {
    return with_numbers(numbers, [](auto xs) -> Value {
        using T = element_t<decltype(xs)>;
        if constexpr (std::is_same_v<T, double>) {
            double total = 1.0;
            for (double x : xs) total *= std::isnan(x) ? 1.0 : x;
            return Value::floating(total, true);
        } else {
            std::int64_t total = 1;
            for (T x : xs) total = checked_mul(total, std::int64_t(x));
            return Value::integer(total, true);
        }
    });
}

// Running values left to right: entry i combines entry i into the running value before it.
// Floats read NaN as `skipped_as`; booleans count as the integers 1 and 0.
template <class IntOp, class FloatOp>
Value running(const Value& numbers, double skipped_as, IntOp int_op, FloatOp float_op) {
    return with_numbers(numbers, [&](auto xs) -> Value {
        using T = element_t<decltype(xs)>;
        using Out = std::conditional_t<std::is_same_v<T, double>, double, std::int64_t>;
        // Written straight into array storage, whose large blocks come back from the cache of
        // freed ones: a repeated call faults no fresh pages in.
        Array result = Array::uninitialized(dtype_of<Out>::value, Shape{std::int64_t(xs.size())});
        Out* out = result.data<Out>();
        for (std::size_t i = 0; i < xs.size(); ++i) {
            if constexpr (std::is_same_v<T, double>) {
                const double x = std::isnan(xs[i]) ? skipped_as : xs[i];
                out[i] = i == 0 ? x : float_op(out[i - 1], x);
            } else {
                const std::int64_t x = std::int64_t(xs[i]);
                out[i] = i == 0 ? x : int_op(out[i - 1], x);
            }
        }
        return Value::array(std::move(result));
    });
}

Value func_sum(const Args& a) { return float_vectorize(nansum, false, Value(), a[0]); }

// func_sum of a float column given block by block: each block is one of nansum's reduction
// buffers, summed as it comes, so the total is the same to the bit.
Value reduce_sum(const FloatBlocks& blocks) {
    double total = 0.0;
    blocks(numpy_sum::kBuffer, [&total](const double* p, std::int64_t n) {
        total += numpy_sum::block_sum(nan_as_zero(p), n);
    });
    return float_vectorize_result(Value::floating(total, true), false, Value());
}

Value func_prod(const Args& a) { return float_vectorize(nanprod, false, Value(), a[0]); }

Value func_cumsum(const Args& a) {
    return float_vectorize(
        [](const Value& numbers) {
            return running(numbers, 0.0, checked_add, [](double s, double x) { return s + x; });
        },
        false, Value(), a[0]);
}

Value func_cumprod(const Args& a) {
    return float_vectorize(
        [](const Value& numbers) {
            return running(numbers, 1.0, checked_mul, [](double s, double x) { return s * x; });
        },
        false, Value(), a[0]);
}

Value func_diff(const Args& a) {
    const Value y = cast(a[0], zero_float());
    if (!y.is_array()) throw ValueError("diff requires input that is at least one dimensional");
    const Array& arr = y.as_array();
    // Entry i+1 against entry i: two views of the cast, one place apart.
    const std::int64_t m = std::max<std::int64_t>(arr.length() - 1, 0);
    const std::int64_t stride = arr.strides().at(0);
    const Array next(arr.buffer(), arr.dtype(), Shape{m}, Shape{stride},
                     arr.offset() + (m > 0 ? stride : 0));
    const Array prev(arr.buffer(), arr.dtype(), Shape{m}, Shape{stride}, arr.offset());
    return visit_numeric(y, [&](auto whole) -> Value {
        using T = typename decltype(whole)::value_type;
        const Operand<T> later(next), earlier(prev);
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            return Value::array(map_binary<std::uint8_t>(
                later, earlier,
                [](std::uint8_t x, std::uint8_t w) -> std::uint8_t { return x != w; }));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return Value::array(map_binary<std::int64_t>(later, earlier, checked_sub));
        } else {
            return Value::array(
                map_binary<double>(later, earlier, [](double x, double w) { return x - w; }));
        }
    });
}

// ---- averages and dispersion --------------------------------------------------------------

// What cast_float stores for a missing or infinite entry in the statistics: 0, or NaN (absmax).
enum class Missing { Zero, Nan };

constexpr double fill_of(Missing m) { return m == Missing::Zero ? 0.0 : kNan; }

// An entry as cast_float stores it: a NaN or infinite float as the fill.
template <class T, Missing M>
struct Clean {
    T operator()(T x) const {
        if constexpr (std::is_same_v<T, double>)
            return std::isfinite(x) ? x : fill_of(M);
        else
            return x;
    }
};

// What the statistics read of a value: a numeric value as it is, its NaN and infinities
// replaced as they are read (Clean), so a numeric column is never copied; anything else
// cast first (Clean then changes nothing).
template <Missing M>
Value entries(const Value& value) {
    const bool numeric =
        value.is_number() || (value.is_array() && is_numeric(value.as_array().dtype()));
    return numeric ? refuse_two_dimensions(value) : cast(value, Value::floating(fill_of(M)));
}

// `f(xs, clean)` over the entries of `value` (see `entries`).
template <Missing M, class F>
auto with_entries(const Value& value, const F& f) {
    return with_numbers(entries<M>(value),
                        [&](auto xs) { return f(xs, Clean<element_t<decltype(xs)>, M>{}); });
}

// mean, var and std: 0.0 for an argument of length 0, else the statistic of its entries with
// missing ones counted as 0.
enum class Dispersion { Mean, Var, Std };

template <Dispersion D>
Value dispersion_row(const Args& a) {
    if (py_len(a[0]) == 0) return zero_float();
    return with_entries<Missing::Zero>(a[0], [](auto xs, const auto& clean) {
        if constexpr (D == Dispersion::Mean) return Value::floating(mean_of(xs, clean), true);
        if constexpr (D == Dispersion::Var) return Value::floating(var_of(xs, clean), true);
        if constexpr (D == Dispersion::Std)
            return Value::floating(std::sqrt(var_of(xs, clean)), true);
    });
}

// np.sum of cast weights: checked integers for integers and booleans, else the float sum.
template <class T, class C>
double weight_total(std::span<const T> ws, const C& clean) {
    if constexpr (std::is_same_v<T, double>) {
        const auto at = [p = ws.data(), &clean](std::int64_t i) { return clean(p[i]); };
        return float_sum(at, std::int64_t(ws.size()));
    } else {
        std::int64_t total = 0;
        for (T w : ws) total = checked_add(total, std::int64_t(w));
        return double(total);
    }
}

Value func_average(const Args& a) {
    if (py_len(a[0]) == 0) return zero_float();
    const Value x = entries<Missing::Zero>(a[0]);
    const Value& weights = a[1];
    const auto mean = [&] {
        return with_entries<Missing::Zero>(
            x, [](auto xs, const auto& clean) { return mean_of(xs, clean); });
    };
    if (weights.is_null()) return Value::floating(mean(), true);
    if (py_len(x) != py_len(weights))
        throw ValueError("Value and weights must have the same length.");
    const Value w = entries<Missing::Zero>(weights);
    const double total = with_entries<Missing::Zero>(
        w, [](auto ws, const auto& clean) { return weight_total(ws, clean); });
    if (mathematical::float_equals(total, 0.0)) return Value::floating(mean(), true);
    // A text's weights cast to one number, which cannot weigh an array.
    if (!w.is_array())
        throw TypeError("Axis must be specified when shapes of a and weights differ.");
    // np.average: the float sum of the products over the float sum of the weights.
    return with_entries<Missing::Zero>(x, [&](auto xs, const auto& clean_x) {
        return with_entries<Missing::Zero>(w, [&](auto ws, const auto& clean_w) {
            const auto px = xs.data();
            const auto pw = ws.data();
            const std::int64_t n = std::int64_t(xs.size());
            const double scale =
                float_sum([&](std::int64_t i) { return double(clean_w(pw[i])); }, n);
            if (scale == 0.0) throw ZeroDivisionError("Weights sum to zero, can't be normalized");
            const auto product = [&](std::int64_t i) {
                return double(clean_x(px[i])) * double(clean_w(pw[i]));
            };
            return Value::floating(float_sum(product, n) / scale, true);
        });
    });
}

// ---- extremes -------------------------------------------------------------------------------

// Whether x beats the best so far (`Largest` a std::bool_constant): false for a NaN x, so NaN
// entries are passed over.
template <class Largest, class T>
bool beats(T x, T best) {
    return Largest::value ? x > best : x < best;
}

// The best entry of p[0..n), starting from `worst` (the identity of the comparison): sixteen
// independent lanes, each kept with a compare and a select, so the loop vectorises (integers and
// booleans). Compiled for each vector width.
#define EXPRESSION_EXTREME_LANES(ATTRIBUTE, SUFFIX)                                   \
    template <class Largest, class T>                                                 \
    ATTRIBUTE T extreme_lanes##SUFFIX(Largest, const T* p, std::int64_t n, T worst) { \
        constexpr std::int64_t kLanes = 16;                                           \
        T lane[kLanes];                                                               \
        for (std::int64_t k = 0; k < kLanes; ++k) lane[k] = worst;                    \
        std::int64_t i = 0;                                                           \
        for (; i + kLanes <= n; i += kLanes)                                          \
            for (std::int64_t k = 0; k < kLanes; ++k) {                               \
                const T x = p[i + k];                                                 \
                lane[k] = beats<Largest>(x, lane[k]) ? x : lane[k];                   \
            }                                                                         \
        T best = worst;                                                               \
        for (std::int64_t k = 0; k < kLanes; ++k)                                     \
            best = beats<Largest>(lane[k], best) ? lane[k] : best;                    \
        for (; i < n; ++i) {                                                          \
            const T x = p[i];                                                         \
            best = beats<Largest>(x, best) ? x : best;                                \
        }                                                                             \
        return best;                                                                  \
    }

// The same for floats, written with the compiler's vector types (the compiler does not turn
// the select of a float into a vector one by itself): entries that are NaN, or with `Finite`
// not finite, never beat a lane, since every comparison with NaN is false and x - x is 0.0
// only for a finite x. Starts from the infinity that every other number beats.
#define EXPRESSION_FLOAT_EXTREME(ATTRIBUTE, SUFFIX)                                                \
    template <class Largest, class Finite>                                                         \
    ATTRIBUTE double float_extreme##SUFFIX(Largest, Finite, const double* p, std::int64_t n) {     \
        using V = double __attribute__((vector_size(64)));                                         \
        constexpr double worst = (Largest::value ? -1 : 1) * kInf;                                 \
        V a = V{} + worst, b = a;                                                                  \
        std::int64_t i = 0;                                                                        \
        for (; i + 16 <= n; i += 16) {                                                             \
            V x, y;                                                                                \
            std::memcpy(&x, p + i, sizeof x);                                                      \
            std::memcpy(&y, p + i + 8, sizeof y);                                                  \
            auto take_x = Largest::value ? x > a : x < a;                                          \
            auto take_y = Largest::value ? y > b : y < b;                                          \
            if constexpr (Finite::value) {                                                         \
                take_x &= (x - x) == 0.0;                                                          \
                take_y &= (y - y) == 0.0;                                                          \
            }                                                                                      \
            a = take_x ? x : a;                                                                    \
            b = take_y ? y : b;                                                                    \
        }                                                                                          \
        double best = worst;                                                                       \
        for (int k = 0; k < 8; ++k) {                                                              \
            best = beats<Largest>(a[k], best) ? a[k] : best;                                       \
            best = beats<Largest>(b[k], best) ? b[k] : best;                                       \
        }                                                                                          \
        for (; i < n; ++i)                                                                         \
            if (beats<Largest>(p[i], best) && (!Finite::value || p[i] - p[i] == 0.0)) best = p[i]; \
        return best;                                                                               \
    }

EXPRESSION_DEFINE_CLONES(EXPRESSION_EXTREME_LANES)
EXPRESSION_DEFINE_CLONES(EXPRESSION_FLOAT_EXTREME)
#undef EXPRESSION_EXTREME_LANES
#undef EXPRESSION_FLOAT_EXTREME

template <bool Largest, class T>
T extreme_lanes(const T* p, std::int64_t n, T worst) {
    EXPRESSION_DISPATCH(extreme_lanes, std::bool_constant<Largest>(), p, n, worst);
}

template <bool Largest, bool Finite>
double float_extreme(const double* p, std::int64_t n) {
    EXPRESSION_DISPATCH(float_extreme, std::bool_constant<Largest>(), std::bool_constant<Finite>(),
                        p, n);
}

// The largest (smallest) number of a span that is not NaN, if any; with `Finite` infinities
// are passed over too (the cast of absmax). Of equal entries the first, which tells 0.0 from
// -0.0.
template <bool Largest, bool Finite, class T>
std::optional<T> extreme(std::span<const T> xs) {
    if (xs.empty()) return std::nullopt;
    const T* p = xs.data();
    const std::int64_t n = std::int64_t(xs.size());
    if constexpr (std::is_same_v<T, double>) {
        const double best = float_extreme<Largest, Finite>(p, n);
        const double worst = Largest ? -kInf : kInf;
        // A best still at the starting infinity is that infinity, if an entry holds it, or no
        // number at all; zeros of both signs compare equal, so the first zero is looked up.
        if (best == worst && Finite) return std::nullopt;
        if (best == worst || best == 0.0) {
            for (std::int64_t i = 0; i < n; ++i)
                if (p[i] == best) return p[i];
            return std::nullopt;
        }
        return best;
    } else {
        const T worst = Largest ? std::numeric_limits<T>::lowest() : std::numeric_limits<T>::max();
        return extreme_lanes<Largest>(p, n, worst);
    }
}

// np.nanmax / np.nanmin: NaN when no number is left.
template <bool Largest>
Value nan_extreme(const Value& numbers) {
    return with_numbers(numbers, [](auto xs) {
        const auto best = extreme<Largest, false>(xs);
        return best ? np_scalar(*best) : Value::floating(kNan, true);
    });
}

template <bool Largest>
Value extreme_row(const Args& a) {
    const double fallback = py_float(a[1]);
    if (py_len(a[0]) == 0) return Value::floating(fallback);
    return float_vectorize(nan_extreme<Largest>, false, Value::floating(fallback), a[0]);
}

// Magnitude of a number, exact for every int64.
template <class T>
auto magnitude(T x) {
    if constexpr (std::is_same_v<T, std::int64_t>)
        return x < 0 ? std::uint64_t(0) - std::uint64_t(x) : std::uint64_t(x);
    else if constexpr (std::is_same_v<T, double>)
        return std::fabs(x);
    else
        return x;
}

Value func_absmax(const Args& a) {
    const double fallback = py_float(a[1]);
    if (py_len(a[0]) == 0) return Value::floating(fallback);
    // Infinite entries count as NaN here and are skipped with the missing ones.
    return with_entries<Missing::Nan>(a[0], [fallback](auto xs, const auto&) {
        const auto highest = extreme<true, true>(xs);
        const auto lowest = extreme<false, true>(xs);
        if (!highest) return Value::floating(fallback, true);
        // On equal magnitudes the largest entry stays.
        return np_scalar(magnitude(*lowest) > magnitude(*highest) ? *lowest : *highest);
    });
}

// ---- order statistics ---------------------------------------------------------------------

enum class Rule { Linear, Lower, Higher, Midpoint, Nearest };

Rule parse_rule(const std::string& name) {
    if (name == "linear") return Rule::Linear;
    if (name == "lower") return Rule::Lower;
    if (name == "higher") return Rule::Higher;
    if (name == "midpoint") return Rule::Midpoint;
    if (name == "nearest") return Rule::Nearest;
    throw ValueError(text_repr(name) +
                     " is not a valid method. Use one of: dict_keys(['linear', 'lower', "
                     "'higher', 'midpoint', 'nearest'])");
}

// Python's float() of a percentile or quantile; an array of one entry stands for that entry.
double plain_float(const Value& v) {
    if (!v.is_array()) return py_float(v);
    if (v.as_array().size() != 1)
        throw TypeError("only size-1 arrays can be converted to Python scalars");
    return py_float(v.as_array().get_flat(0));
}

// A block from the array allocator for `n` entries, not cleared: large ones come from the
// cache of freed blocks, so a statistic computed again and again faults nothing in.
template <class T>
class Scratch {
public:
    explicit Scratch(std::size_t n)
        : n_(n),
          p_(static_cast<T*>(allocate_array_bytes(std::max<std::size_t>(n, 1) * sizeof(T)))) {}
    ~Scratch() { free_array_bytes(p_, std::max<std::size_t>(n_, 1) * sizeof(T)); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    T* data() const { return p_; }

private:
    std::size_t n_;
    T* p_;
};

// The sorted entries (as `clean` gives them), selected on demand: `at(k)` is the k-th
// smallest, `next_after(k)` the (k+1)-th and `before(k)` the (k-1)-th once `at(k)` has
// placed it. A long column is not copied whole: pivots taken from a sample bracket rank k,
// one pass counts the entries below the bracket and gathers those inside it, and the
// selection runs on that small window. When the window misses rank k or its neighbours (an
// unlucky sample, many equal entries) the whole column is copied and selected instead.
template <class T, class C>
class Order {
public:
    Order(std::span<const T> xs, const C& clean) : xs_(xs), clean_(clean) {}
    std::int64_t size() const { return std::int64_t(xs_.size()); }

    T at(std::int64_t k) {
        if (!window(k)) whole();
        std::nth_element(v_, v_ + (k - first_), v_ + count_);
        return v_[k - first_];
    }
    T next_after(std::int64_t k) const {
        T m = v_[k - first_ + 1];
        for (std::int64_t j = k - first_ + 2; j < count_; ++j) m = v_[j] < m ? v_[j] : m;
        return m;
    }
    T before(std::int64_t k) const {
        T m = v_[0];
        for (std::int64_t j = 1; j < k - first_; ++j) m = m < v_[j] ? v_[j] : m;
        return m;
    }

private:
    static constexpr std::int64_t kWindowFrom = std::int64_t(1) << 16;
    static constexpr std::int64_t kSample = 4096;
    static constexpr std::int64_t kMargin = 128;  // sample ranks each side of k's, ~4 deviations

    // Gathers the entries between two sample pivots into v_; false when the column is short
    // or rank k with both neighbours does not fall inside.
    bool window(std::int64_t k) {
        const std::int64_t n = size();
        if (n < kWindowFrom) return false;
        std::vector<T> sample(kSample);
        for (std::int64_t j = 0; j < kSample; ++j)
            sample[std::size_t(j)] = clean_(xs_[std::size_t(j * n / kSample)]);
        std::sort(sample.begin(), sample.end());
        const std::int64_t ks = k * kSample / n;
        const T lo =
            ks - kMargin < 0 ? std::numeric_limits<T>::lowest() : sample[std::size_t(ks - kMargin)];
        const T hi = ks + kMargin >= kSample ? std::numeric_limits<T>::max()
                                             : sample[std::size_t(ks + kMargin)];
        buffer_ = std::make_unique<Scratch<T>>(std::size_t(n));
        T* __restrict w = buffer_->data();
        const T* p = xs_.data();
        std::int64_t below = 0, m = 0;
        // Branch-free: every entry is written, the cursor moves on only for those inside.
        for (std::int64_t i = 0; i < n; ++i) {
            const T x = clean_(p[i]);
            below += x < lo;
            w[m] = x;
            m += !(x < lo) & !(hi < x);
        }
        v_ = w;
        first_ = below;
        count_ = m;
        return below < k && k + 1 < below + m;
    }

    void whole() {
        const std::int64_t n = size();
        buffer_ = std::make_unique<Scratch<T>>(std::size_t(n));
        v_ = buffer_->data();
        std::transform(xs_.begin(), xs_.end(), v_, clean_);
        first_ = 0;
        count_ = n;
    }

    std::span<const T> xs_;
    C clean_;
    std::unique_ptr<Scratch<T>> buffer_;
    T* v_ = nullptr;          // the entries of ranks [first_, first_ + count_), unordered
    std::int64_t first_ = 0;  // entries below the window
    std::int64_t count_ = 0;
};

// NumPy's _lerp: a + (b - a)·t below t = 0.5, b - (b - a)·(1 - t) from there on.
template <class T>
double lerp(T lo, T hi, double t) {
    double diff;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        throw TypeError(
            "numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, "
            "the `^` operator, or the logical_xor function instead.");
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        diff = double(checked_sub(hi, lo));
    } else {
        diff = hi - lo;
    }
    return t >= 0.5 ? double(hi) - diff * (1 - t) : double(lo) + diff * t;
}

// The entry at fraction q (0 <= q <= 1) of the sorted entries under `rule`: the position
// h = (n - 1)·q rounded by "lower", "higher" and "nearest" (the entry itself), or
// interpolated between its neighbours by "linear" and "midpoint" (a float).
template <class T, class C>
Value quantile_of(std::span<const T> xs, const C& clean, double q, Rule rule) {
    Order<T, C> order(xs, clean);
    const std::int64_t n = order.size();
    const double h = double(n - 1) * q;
    switch (rule) {
        case Rule::Lower:
            return np_scalar(order.at(std::int64_t(std::floor(h))));
        case Rule::Higher:
            return np_scalar(order.at(std::int64_t(std::ceil(h))));
        case Rule::Nearest:
            return np_scalar(order.at(std::int64_t(std::nearbyint(h))));
        default:
            break;
    }
    const double index = rule == Rule::Linear ? h : 0.5 * (std::floor(h) + std::ceil(h));
    const std::int64_t i = std::int64_t(std::floor(index));
    double t = index - double(i);
    if (rule == Rule::Midpoint) t = t == 0 ? 0.0 : 0.5;
    if (index >= double(n - 1)) {
        const T last = order.at(n - 1);
        return Value::floating(lerp(last, last, t + 1), true);
    }
    const T lo = order.at(i);
    return Value::floating(lerp(lo, order.next_after(i), t), true);
}

// np.median: the mean of the one or two middle entries.
template <class T, class C>
double median_of(std::span<const T> xs, const C& clean) {
    Order<T, C> order(xs, clean);
    const std::int64_t n = order.size();
    const T upper = order.at(n / 2);
    if (n % 2 == 1) return (0.0 + double(upper)) / 1.0;
    return ((0.0 + double(order.before(n / 2))) + double(upper)) / 2.0;
}

Value func_median(const Args& a) {
    if (py_len(a[0]) == 0) return zero_float();
    return with_entries<Missing::Zero>(a[0], [](auto xs, const auto& clean) {
        return Value::floating(median_of(xs, clean), true);
    });
}

// percentile and quantile: `Divisor` turns the argument into a fraction.
template <int Divisor>
Value quantile_row(const Args& a) {
    if (py_len(a[0]) == 0) return zero_float();
    const Value x = entries<Missing::Zero>(a[0]);
    const double q = plain_float(a[1]) / Divisor;
    const std::string rule_name = py_str(a[2]);
    if (!(q >= 0.0 && q <= 1.0)) {
        throw ValueError(Divisor == 100 ? "Percentiles must be in the range [0, 100]"
                                        : "Quantiles must be in the range [0, 1]");
    }
    const Rule rule = parse_rule(rule_name);
    return with_entries<Missing::Zero>(
        x, [&](auto xs, const auto& clean) { return quantile_of(xs, clean, q, rule); });
}

// ---- series transforms --------------------------------------------------------------------

enum class Mode { Valid, Same, Full };

// The array library's reading of a mode: its first letter, in either case.
Mode parse_mode(const std::string& mode) {
    switch (mode.empty() ? '\0' : mode[0]) {
        case 'v':
        case 'V':
            return Mode::Valid;
        case 's':
        case 'S':
            return Mode::Same;
        case 'f':
        case 'F':
            return Mode::Full;
        default:
            throw ValueError("mode must be one of 'valid', 'same', or 'full' (got " +
                             text_repr(mode) + ")");
    }
}

// A float as the cast with default 0.0 stores it: a NaN or infinity as 0.0 (x - x is 0.0 only
// for a finite x), written as a select so the loop vectorises.
#define EXPRESSION_FINITE_OR_ZERO(x) ((x) - (x) == 0.0 ? (x) : 0.0)

// Sum of products of the floats p[0..n) and q[0..n), each read as the cast stores it: four
// partial sums, one per place modulo 4, added as (s0 + s1) + (s2 + s3), then the last n % 4
// products in order. Compiled for each vector width; the additions and their order are the
// same in each.
#define EXPRESSION_FLOAT_DOT(ATTRIBUTE, SUFFIX)                                                    \
    ATTRIBUTE double float_dot##SUFFIX(const double* p, const double* q, std::int64_t n) {         \
        using V = double __attribute__((vector_size(32)));                                         \
        V s = V{};                                                                                 \
        std::int64_t i = 0;                                                                        \
        for (; i + 4 <= n; i += 4) {                                                               \
            V x, y;                                                                                \
            std::memcpy(&x, p + i, sizeof x);                                                      \
            std::memcpy(&y, q + i, sizeof y);                                                      \
            s += EXPRESSION_FINITE_OR_ZERO(x) * EXPRESSION_FINITE_OR_ZERO(y);                      \
        }                                                                                          \
        double r = (s[0] + s[1]) + (s[2] + s[3]);                                                  \
        for (; i < n; ++i) r += EXPRESSION_FINITE_OR_ZERO(p[i]) * EXPRESSION_FINITE_OR_ZERO(q[i]); \
        return r;                                                                                  \
    }
EXPRESSION_DEFINE_CLONES(EXPRESSION_FLOAT_DOT)
#undef EXPRESSION_FLOAT_DOT
#undef EXPRESSION_FINITE_OR_ZERO

// Sum of products of p[0..n) and q[0..n) in the element type's arithmetic: booleans as
// logical or of ands, integers checked, floats as float_dot reads them.
template <class T>
T dot(const T* p, const T* q, std::int64_t n) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        for (std::int64_t i = 0; i < n; ++i)
            if (p[i] && q[i]) return 1;
        return 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        std::int64_t s = 0;
        for (std::int64_t i = 0; i < n; ++i) s = checked_add(s, checked_mul(p[i], q[i]));
        return s;
    } else {
        EXPRESSION_DISPATCH(float_dot, p, q, n);
    }
}

std::uint64_t triangle(std::uint64_t m) { return size_mul(m, m + 1) / 2; }

// np.correlate of x (n1 entries) and y (n2): the lag sums picked by `mode`. Worked as the
// array library does: the longer series a slides under the shorter v, and the result is
// reversed when x was the shorter.
template <class T>
Array correlate_typed(const T* x, std::int64_t n1, const T* y, std::int64_t n2, Mode mode) {
    const bool inverted = n1 < n2;
    const T* a = inverted ? y : x;
    const T* v = inverted ? x : y;
    if (inverted) std::swap(n1, n2);
    const std::int64_t n_left = mode == Mode::Valid ? 0 : mode == Mode::Same ? n2 / 2 : n2 - 1;
    const std::int64_t n_right = mode == Mode::Valid  ? 0
                                 : mode == Mode::Same ? n2 - n_left - 1
                                                      : n2 - 1;
    const std::int64_t length = n1 - n2 + 1 + n_left + n_right;
    check_size(std::uint64_t(length), "a correlation");
    // Every pair of entries is multiplied once in full mode; the other modes leave out the
    // triangles of products beyond their first and last lags.
    const std::uint64_t work = size_mul(std::uint64_t(n1), std::uint64_t(n2)) -
                               triangle(std::uint64_t(n2 - 1 - n_left)) -
                               triangle(std::uint64_t(n2 - 1 - n_right));
    check_size(work, "the products of a correlation");

    Storage<T> out;  // array storage, handed to the result without a copy
    out.reserve(std::size_t(length));
    for (std::int64_t i = 0; i < n_left; ++i) {
        const std::int64_t k = n_left - i;  // v[k..) meets a[0..)
        out.push_back(dot(a, v + k, n2 - k));
    }
    for (std::int64_t j = 0; j <= n1 - n2; ++j) out.push_back(dot(a + j, v, n2));
    for (std::int64_t i = 1; i <= n_right; ++i) out.push_back(dot(a + n1 - n2 + i, v, n2 - i));
    if (inverted) std::reverse(out.begin(), out.end());
    return Array::from_vector(std::move(out));
}

// A cast series as a contiguous array of element type `dtype`.
Array series_as(const Value& cast, DType dtype) {
    const Array& s = cast.as_array();
    return s.dtype() == dtype ? s.contiguous() : s.astype(dtype);
}

// A series as correlate reads it: a float column where it lies (the product loop reads its NaN
// and infinities as the cast's 0.0), anything else cast with the default 0.0.
Value series_of(const Value& arr) {
    const bool floats =
        arr.is_array() && arr.as_array().dtype() == DType::Float64 && arr.as_array().ndim() == 1;
    return floats ? arr : cast(arr, zero_float());
}

Value func_correlate(const Args& a) {
    const Value x = series_of(a[0]);
    const Value y = series_of(a[1]);
    const Mode mode = parse_mode(py_str(a[2]));
    if (!x.is_array() || !y.is_array())
        throw ValueError("object of too small depth for desired array");
    if (x.as_array().length() == 0) throw ValueError("first array argument cannot be empty");
    if (y.as_array().length() == 0) throw ValueError("second array argument cannot be empty");
    const DType common = promote(x.as_array().dtype(), y.as_array().dtype());
    const Array xs = series_as(x, common), ys = series_as(y, common);
    return visit_numeric(Value::array(xs), [&](auto first) {
        using T = typename decltype(first)::value_type;
        return Value::array(
            correlate_typed(xs.data<T>(), xs.size(), ys.data<T>(), ys.size(), mode));
    });
}

// ---- moving average -------------------------------------------------------------------------
//
// A running sum slides over the windows (the leaving entry taken away, then the entering one
// added), compensated: each step's rounding error is kept exactly (two-sum) and summed, and
// the magnitudes of those errors are summed too, which bounds how far their own sum is off. A
// window whose sum may lie more than about a unit in the last place from its exact sum (an
// overflow, small entries absorbed by a huge one that has left, entries cancelling) is
// summed exactly instead (ExactSum, slid from window to window); after a run of such windows
// the running sum is made afresh from the current window's entries, at most once per w
// windows (so at most one addition per window), dropping the errors of entries gone. Either
// way the work stays linear.

constexpr double kUnit = std::numeric_limits<double>::epsilon() / 2;  // u, the unit roundoff
constexpr double kMax = std::numeric_limits<double>::max();

// The position of the lowest set bit of a finite x, counted from 2^-1074: x is a whole number
// of 2^(p - 1074). kNoBits for a zero.
constexpr int kNoBits = 4096;
inline int lowest_bit(double x) {
    const Binary b = binary_of(x);
    return b.mantissa != 0 ? b.position + std::countr_zero(b.mantissa) : kNoBits;
}

// A compensated running sum s + c; `err` sums the magnitudes of the rounding errors added into
// c, which c itself, a plain sum of K of them, holds to within 1.01 K u err. `lowest` is the
// lowest bit of any entry added (see lowest_bit).
struct RunningSum {
    double s = 0.0, c = 0.0, err = 0.0;
    int lowest = kNoBits;

    void add(double x) {
        sum_in(x);
        lowest = std::min(lowest, lowest_bit(x));  // integer work, beside the float work
    }
    // Takes away x, an entry added before.
    void remove(double x) { sum_in(-x); }

    // The sum after K additions and removals (`slack` = 1.02 K u), or NaN where it may lie
    // more than 2 u of itself from the exact sum of the entries (NaN is no window's sum: the
    // entries are finite). An overflow makes r infinite or NaN, so the test fails.
    double value(double slack) const {
        const double r = s + c;
        return slack * err <= kUnit * std::fabs(r) && std::fabs(r) <= kMax ? r : kNan;
    }
    // s + c where `value` cannot vouch for it but it is the exact sum all the same, else NaN:
    // every entry is a whole number of units 2^(lowest - 1074), so the exact sum is one too,
    // and a sum that is one and lies nearer to it than a unit is it. So a window of prices in
    // ticks whose entries cancel to 0 needs no exact sum.
    double on_grid(double slack) const {
        const double r = s + c;
        const double unit = std::ldexp(1.0, lowest - 1074);
        const bool exact = kUnit * std::fabs(r) + slack * err < unit && std::fabs(r) <= kMax &&
                           (r == 0.0 || lowest_bit(r) >= lowest);
        return exact ? r : kNan;
    }
    // The sum where either test vouches for it, else NaN.
    double vouched(double slack) const {
        const double r = value(slack);
        return std::isnan(r) ? on_grid(slack) : r;
    }

private:
    void sum_in(double x) {
        // Knuth's two-sum: the exact error of s + x, without a branch random data mispredicts.
        const double t = s + x;
        const double z = t - s;
        const double e = (s - (t - z)) + (x - z);
        s = t;
        c += e;
        err += std::fabs(e);
    }
};

// The exact sums of the windows the running sum cannot give, asked in increasing order: one
// exact sum moved from window to window (two entries each), or built afresh where that is
// cheaper, so all of them together add at most about 2n + w entries.
template <class At>
class ExactWindows {
public:
    ExactWindows(const At& at, std::int64_t w) : at_(at), w_(w) {}
    // Out of line: the loop that calls it rarely keeps its registers.
    [[gnu::noinline]] double sum(std::int64_t i) {
        if (first_ >= 0 && 2 * (i - first_) <= w_) {
            for (; first_ < i; ++first_) {
                sum_.subtract(at_(first_));
                sum_.add(at_(first_ + w_));
            }
        } else {
            sum_.clear();
            for (std::int64_t j = i; j < i + w_; ++j) sum_.add(at_(j));
            first_ = i;
        }
        return sum_.value();
    }

private:
    const At& at_;
    std::int64_t w_;
    std::int64_t first_ = -1;  // the window the exact sum holds, if any
    ExactSum sum_;
};

// np.convolve(series, ones(w), "valid") / w, without the window of ones: n - w + 1 window
// sums, or, for a window wider than the series, the whole sum over w repeated w - n + 1 times.
template <class T, class C>
Array moving_average(std::span<const T> xs, const C& clean, std::int64_t w) {
    const std::int64_t n = std::int64_t(xs.size());
    const auto at = [p = xs.data(), clean](std::int64_t i) { return double(clean(p[i])); };
    const std::int64_t m = std::min(w, n);  // entries per window sum
    const auto fresh = [&](std::int64_t i) {
        RunningSum r;
        for (std::int64_t j = i; j < i + m; ++j) r.add(at(j));
        return r;
    };
    ExactWindows exact(at, m);
    const double first_slack = 1.02 * double(m) * kUnit, step = 2 * 1.02 * kUnit;
    if (w > n) {
        const std::uint64_t count = std::uint64_t(w - n) + 1;
        check_size(count, "a moving average");
        double sum = fresh(0).vouched(first_slack);
        if (std::isnan(sum)) sum = exact.sum(0);
        // Made by the array storage, so a count that fits the limit but not memory is a
        // MemoryError naming it.
        Array out = Array::uninitialized(DType::Float64, Shape{std::int64_t(count)});
        std::fill_n(out.data<double>(), count, sum / double(w));
        return out;
    }
    const std::int64_t windows = n - w + 1;
    Array result = Array::uninitialized(DType::Float64, Shape{windows});
    double* out = result.data<double>();
    RunningSum run = fresh(0);
    std::int64_t made = 0;  // the window `run` was last made afresh for
    double slack = first_slack;
    // The latest run of windows `run` missed (summed exactly), read only when one is missed.
    std::int64_t last_miss = -2, misses_from = 0;
    constexpr std::int64_t kMissesBeforeRemaking = 8;
    for (std::int64_t i = 0; i < windows; ++i) {
        if (i > 0) {
            // Taken away first, so two huge entries in turn need not overflow on the way.
            run.remove(at(i - 1));
            run.add(at(i + w - 1));
            slack += step;
        }
        double sum = run.value(slack);
        if (std::isnan(sum)) [[unlikely]]
            sum = run.on_grid(slack);
        if (std::isnan(sum)) [[unlikely]] {
            // A lone miss is a window whose entries cancel; a run of them, errors `run` still
            // carries of entries gone (a huge one that left).
            if (last_miss != i - 1) misses_from = i;
            last_miss = i;
            if (i - misses_from >= kMissesBeforeRemaking && i - made >= w) {
                run = fresh(i);
                made = i;
                slack = first_slack;
                sum = run.vouched(slack);
            }
            if (std::isnan(sum)) sum = exact.sum(i);
        }
        out[i] = sum / double(w);
    }
    return result;
}

Value func_ma(const Args& a) {
    const Value series = entries<Missing::Zero>(a[0]);
    const std::int64_t w = py_int(a[1]);
    if (w < 0) throw ValueError("negative dimensions are not allowed");
    const bool empty = series.is_array() && series.as_array().size() == 0;
    if (empty && w == 0) throw ValueError("a cannot be empty");
    if (empty || w == 0) throw ValueError("v cannot be empty");
    return with_entries<Missing::Zero>(series, [w](auto xs, const auto& clean) {
        return Value::array(moving_average(xs, clean, w));
    });
}

Value func_return(const Args& a) {
    if (py_len(a[0]) == 0) return Value::array(Array());
    const Value series = cast(a[0], zero_float());
    const std::int64_t w = py_int(a[1]);
    // A NaN fill stands for the missing earlier entry, as null does once read as a float.
    const Array earlier =
        shift(series, Value::integer(w), Value::floating(kNan)).as_array().astype(DType::Float64);
    return visit_numeric(series, [&](auto now) -> Value {
        return Value::array(map_binary<double>(now, Operand<double>(earlier), [](auto x, double e) {
            const double change = double(x) - e;
            return std::isfinite(change) ? change : 0.0;
        }));
    });
}

// ---- risk conversions and scaling ---------------------------------------------------------

// float_vectorize of a risk conversion, with null for every NaN result and infinities kept,
// its result written once: a pass that only reads asks whether any result is NaN, then the
// results are written as floats, or straight into objects (null at those places). The rule is
// made once the value is read as numbers, as the host routine would make it when called.
template <class MakeRule>
Value converted(const Value& value, const MakeRule& make_rule) {
    const Value numbers = to_numeric(value);
    const mathematical::Linear rule = make_rule();
    const bool column = numbers.is_array() && numbers.as_array().ndim() == 1;
    if (!column) return float_vectorize_result(mathematical::apply(rule, numbers), false, Value());
    return visit_numeric(numbers, [&](auto x) -> Value {
        using T = typename decltype(x)::value_type;
        const Array c = x.array().contiguous();
        const T* p = c.template data<T>();
        const std::int64_t n = c.size();
        bool any_nan = false;
        for (std::int64_t i = 0; i < n; ++i) {
            const double r = rule(double(p[i]));
            any_nan |= r != r;
        }
        if (!any_nan) {
            Array out = Array::uninitialized(DType::Float64, Shape{n});
            double* o = out.data<double>();
            for (std::int64_t i = 0; i < n; ++i) o[i] = rule(double(p[i]));
            return Value::array(std::move(out));
        }
        // Each element constructed once, in place; the size limit as for any new array.
        check_size(std::uint64_t(n), "an array");
        Storage<Value> out;
        out.reserve(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) {
            const double r = rule(double(p[i]));
            if (r == r)
                out.emplace_back(Value::floating(r));
            else
                out.emplace_back();
        }
        return Value::array(Array::from_vector(std::move(out)));
    });
}

Value func_annualize(const Args& a) {
    const double horizon = py_float(a[1]);
    const double year_base = py_float(a[2]);
    return converted(a[0], [&] { return mathematical::annualize_rule(horizon, year_base); });
}

// vol_to_var, vol_to_cvar and var_to_vol: the confidence travels to the host as text.
template <mathematical::Linear (*Rule)(const std::string&)>
Value confidence_row(const Args& a) {
    const std::string confidence = py_str(a[1]);
    return converted(a[0], [&] { return Rule(confidence); });
}

Value func_scale(const Args& a) {
    Value series = cast(a[0], zero_float());
    series = series.is_array() ? Value::array(series.as_array().astype(DType::Float64))
                               : Value::floating(series.to_double(), true);
    const double lower = py_float(a[1]);
    const double upper = py_float(a[2]);
    return float_vectorize([&](const Value& v) { return mathematical::scale(v, lower, upper); },
                           false, Value(), series);
}

}  // namespace

// ---- registration -------------------------------------------------------------------------

double numpy_float_sum(std::span<const double> values) {
    const double* p = values.data();
    return float_sum([p](std::int64_t i) { return p[i]; }, std::int64_t(values.size()));
}

void register_math_stats(FunctionTable& t) {
    auto row = [&](const char* name, std::vector<Param> params, Body body, const char* doc) {
        t.add(plain_row(name, std::move(params), body, doc));
    };
    const Value zero = Value::floating(0.0);
    const Value linear = Value::text("linear");
    const Value confidence = Value::text("0.95");

    Function sum =
        plain_row("func_sum", {P("value")}, func_sum, "Calculates the sum of the elements.");
    sum.reduce_floats = reduce_sum;
    t.add(std::move(sum));
    row("func_cumsum", {P("value")}, func_cumsum,
        "Calculates the cumulative sum of the elements, treating NaN values as None.");
    row("func_prod", {P("value")}, func_prod,
        "Calculates the product of all elements, treating NaN values as None.");
    row("func_cumprod", {P("value")}, func_cumprod,
        "Calculates the cumulative product of elements.");
    row("func_diff", {P("value")}, func_diff, "Calculates the discrete difference of elements.");

    row("func_mean", {P("value")}, dispersion_row<Dispersion::Mean>,
        "Calculate the mean of the given array.");
    row("func_std", {P("value")}, dispersion_row<Dispersion::Std>,
        "Calculate the standard deviation of the given array.");
    row("func_var", {P("value")}, dispersion_row<Dispersion::Var>,
        "Calculate the variance of the given array.");
    row("func_average", {P("value"), P("weights", Value())}, func_average,
        "Calculate the weighted or unweighted average of the given array.");

    row("func_max", {P("value"), P("default", zero)}, extreme_row<true>,
        "Calculates the maximum of the given array, skipping missing values.");
    row("func_min", {P("value"), P("default", zero)}, extreme_row<false>,
        "Calculates the minimum of the given array, skipping missing values.");
    row("func_absmax", {P("value"), P("default", zero)}, func_absmax,
        "Calculates the value of largest magnitude of the given array, keeping its sign.");

    row("func_median", {P("value")}, func_median, "Calculates the median of the given array.");
    row("func_percentile", {P("value"), P("percentile"), P("interpolation", linear)},
        quantile_row<100>, "Calculates the percentile of a given array of values.");
    row("func_quantile", {P("value"), P("quantile"), P("interpolation", linear)}, quantile_row<1>,
        "Calculates the quantile of a given array.");

    row("func_correlate", {P("arr_x"), P("arr_y"), P("mode", Value::text("valid"))}, func_correlate,
        "Calculates the cross-correlation of two arrays.");
    row("func_ma", {P("arr"), P("window")}, func_ma,
        "Calculates the moving average of the given array over the given window.");
    row("func_return", {P("arr"), P("window")}, func_return,
        "Calculates the change of each element against the element a window earlier.");

    row("func_annualize",
        {P("value"), P("horizon", Value::floating(5.0)), P("year_base", Value::floating(252.0))},
        func_annualize, "Annualizes the given value measured over the given horizon.");
    row("func_vol_to_var", {P("value"), P("confidence", confidence)},
        confidence_row<mathematical::vol_to_var_rule>,
        "Converts a volatility to a value-at-risk at the given confidence.");
    row("func_vol_to_cvar", {P("value"), P("confidence", confidence)},
        confidence_row<mathematical::vol_to_cvar_rule>,
        "Converts a volatility to a conditional value-at-risk at the given confidence.");
    row("func_var_to_vol", {P("value"), P("confidence", confidence)},
        confidence_row<mathematical::var_to_vol_rule>,
        "Converts a value-at-risk to a volatility at the given confidence.");

    row("func_scale",
        {P("value"), P("lower_limit", Value::floating(-1.0)),
         P("upper_limit", Value::floating(1.0))},
        func_scale, "Scales the negative and the non-negative values onto the given limits.");
}

}  // namespace expression::functions
