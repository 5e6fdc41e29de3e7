// Risk conversions and scaling. The normal quantile and density come from Boost.Math; the
// loops over arrays are the element-wise driver's.
#include "host/mathematical.hpp"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <limits>

#include "expression/errors.hpp"
#include "value/convert.hpp"
#include "value/elementwise.hpp"

namespace expression::mathematical {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// `f` on every number of a number or numeric array, in doubles: a float, or a float array.
template <class F>
Value each_number(const Value& value, const F& f) {
    return visit_numeric(value, [&](auto x) -> Value {
        if (!x.is_array()) return Value::floating(f(double(x.scalar())), true);
        return Value::array(map_unary<double>(x, [&](auto v) { return f(double(v)); }));
    });
}

// The confidence level written in `text`, strictly between 0 and 1.
double confidence_level(const std::string& text) {
    const double c = py_float(Value::text(text));
    if (!(c > 0.0 && c < 1.0))
        throw ValueError("confidence level must lie strictly between 0 and 1, not " + text);
    return c;
}

// The standard normal quantile at `c`.
double normal_quantile(double c) {
    return boost::math::quantile(boost::math::normal_distribution<double>(), c);
}

}  // namespace

Linear annualize_rule(double horizon, double year_base) { return {std::sqrt(year_base / horizon)}; }

Linear vol_to_var_rule(const std::string& confidence) {
    return {-normal_quantile(confidence_level(confidence))};
}

Linear vol_to_cvar_rule(const std::string& confidence) {
    const double c = confidence_level(confidence);
    const boost::math::normal_distribution<double> normal;
    return {-boost::math::pdf(normal, boost::math::quantile(normal, c)) / (1.0 - c)};
}

Linear var_to_vol_rule(const std::string& confidence) {
    return {normal_quantile(confidence_level(confidence)), true};
}

Value apply(const Linear& rule, const Value& value) { return each_number(value, rule); }

Value annualize(const Value& value, double horizon, double year_base) {
    return apply(annualize_rule(horizon, year_base), value);
}

Value vol_to_var(const Value& value, const std::string& confidence) {
    return apply(vol_to_var_rule(confidence), value);
}

Value vol_to_cvar(const Value& value, const std::string& confidence) {
    return apply(vol_to_cvar_rule(confidence), value);
}

Value var_to_vol(const Value& value, const std::string& confidence) {
    return apply(var_to_vol_rule(confidence), value);
}

Value scale(const Value& series, double lower, double upper) {
    // The extremes of each group: [lowest, highest] of the non-negative and of the negative
    // entries (NaN belongs to neither and maps to NaN).
    double pos_lo = kNan, pos_hi = kNan, neg_lo = kNan, neg_hi = kNan;
    auto note = [&](double v) {
        double& lo = v >= 0 ? pos_lo : neg_lo;
        double& hi = v >= 0 ? pos_hi : neg_hi;
        if (std::isnan(v)) return;
        lo = std::isnan(lo) ? v : std::min(lo, v);
        hi = std::isnan(hi) ? v : std::max(hi, v);
    };
    visit_numeric(series, [&](auto x) {
        using T = typename decltype(x)::value_type;
        if (!x.is_array()) return note(double(x.scalar()));
        const Array c = x.array().contiguous();
        const T* p = c.template data<T>();
        for (std::int64_t i = 0, n = c.size(); i < n; ++i) note(double(p[i]));
    });
    return each_number(series, [=](double v) {
        if (v >= 0) return pos_hi == pos_lo ? upper : upper * (v - pos_lo) / (pos_hi - pos_lo);
        if (v < 0) return neg_hi == neg_lo ? lower : lower * (neg_hi - v) / (neg_hi - neg_lo);
        return kNan;
    });
}

bool float_equals(double a, double b) {
    if (a == b) return true;
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    const double tolerance = std::max(1e-9 * std::max(std::fabs(a), std::fabs(b)), 1e-12);
    return std::fabs(a - b) <= tolerance;
}

}  // namespace expression::mathematical
