"""Numeric and formatting helpers of the engines, over the expression engine's own code."""
