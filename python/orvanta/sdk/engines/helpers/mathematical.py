"""Risk conversions and scaling; each takes a number or a one-dimensional numeric array.

    >>> round(float(vol_to_var(0.2, "0.99")), 6)
    -0.46527
"""
import _core


def annualize(value, horizon, year_base):
    """`value` scaled from `horizon` days to a year of `year_base` days (square-root rule)."""
    return _core.annualize(value, float(horizon), float(year_base))


def vol_to_var(value, confidence):
    """The value-at-risk of a volatility at a confidence level (normal distribution)."""
    return _core.vol_to_var(value, str(confidence))


def vol_to_cvar(value, confidence):
    """The conditional value-at-risk of a volatility at a confidence level."""
    return _core.vol_to_cvar(value, str(confidence))


def var_to_vol(value, confidence):
    """The volatility of a value-at-risk at a confidence level."""
    return _core.var_to_vol(value, str(confidence))


def scale(series, lower, upper):
    """Non-negative entries mapped onto [0, upper], negative ones onto [lower, 0]."""
    return _core.scale(series, float(lower), float(upper))


def float_equals(a, b):
    """Whether two numbers are equal up to rounding (relative 1e-9, absolute 1e-12)."""
    return _core.float_equals(float(a), float(b))
