// The host's mathematical routines for risk figures and scaling. Each takes a number or a
// one-dimensional numeric array at once (bool, int64 or float64) and answers a float, or a new
// float array of the same length, computed element by element; NaN in gives NaN out.
//
/// Example:
///   using namespace expression;
///   mathematical::vol_to_var(Value::floating(0.2), "0.99");      // np.float64 -0.46526957...
///   mathematical::annualize(Value::floating(10.0), 5.0, 252.0);  // np.float64 70.99295739...
///   mathematical::float_equals(0.0, 0.0);                        // true
#pragma once

#include <string>

#include "expression/value.hpp"

namespace expression::mathematical {

/// What a risk conversion does to each number: multiplies it by `factor`, or, `over`, gives its
/// negation divided by `factor` (var_to_vol's −value ÷ z). The array forms below apply it to
/// every element; a caller that writes the results itself applies it directly.
struct Linear {
    double factor;
    bool over = false;
    double operator()(double v) const { return over ? -v / factor : v * factor; }
};

/// The rules of the four conversions below, with their arguments read and checked as those
/// read them (a confidence that is no level raises ValueError).
Linear annualize_rule(double horizon, double year_base);
Linear vol_to_var_rule(const std::string& confidence);
Linear vol_to_cvar_rule(const std::string& confidence);
Linear var_to_vol_rule(const std::string& confidence);

/// `rule` on every number of a number or numeric array: a float, or a new float array.
Value apply(const Linear& rule, const Value& value);

/// `value` × √(`year_base` ÷ `horizon`): a figure over `horizon` days scaled to a year of
/// `year_base` days. Zero or negative horizons follow the floating-point arithmetic (an
/// infinite or NaN factor).
Value annualize(const Value& value, double horizon, double year_base);

/// Value-at-risk of a volatility under the normal distribution: −z(c) × `value`, with z the
/// standard normal quantile at the level c read from `confidence` ("0.95"). A level that is no
/// number, or not strictly between 0 and 1, raises ValueError.
Value vol_to_var(const Value& value, const std::string& confidence);
/// Conditional value-at-risk of a volatility: −φ(z(c)) ÷ (1 − c) × `value`, φ the standard
/// normal density.
Value vol_to_cvar(const Value& value, const std::string& confidence);
/// The volatility of a value-at-risk, the inverse of `vol_to_var`: −`value` ÷ z(c).
Value var_to_vol(const Value& value, const std::string& confidence);

/// Maps the non-negative entries of `series` onto [0, `upper`] and the negative ones onto
/// [`lower`, 0], each group by its own extremes (its smallest entry to 0 or `lower`, its
/// largest to `upper` or 0); a group whose entries are all equal maps onto its limit.
/// A single number counts as a series of one entry and gives a single float.
/// Example: scale([-2, -1, 3, 4, 5], -1.0, 1.0) gives [-1.0, 0.0, 0.0, 0.5, 1.0].
Value scale(const Value& series, double lower, double upper);

/// Whether two numbers are equal up to rounding: Python's math.isclose with a relative
/// tolerance of 1e-9 and an absolute tolerance of 1e-12 (so a sum of weights that cancels
/// to a rounding residue such as 5.6e-17 counts as zero). NaN equals nothing.
bool float_equals(double a, double b);

}  // namespace expression::mathematical
