#!/usr/bin/python3
"""Writes math_stats_oracle.txt: NumPy 1.24's results for the aggregation functions on
pseudo-random series that the C++ test rebuilds from the same generator (splitmix64).

Each line is "key value"; floats are written with float.hex so they read back to the bit.
Run with Debian's /usr/bin/python3 from this directory.
"""
import warnings

import numpy as np

warnings.simplefilter("ignore")
GOLDEN = np.uint64(0x9E3779B97F4A7C15)
SCALES = np.array([1e-3, 1e-2, 1e-1, 1.0, 1e1, 1e2, 1e3])


def mix(z):
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def draws(seed, n, k):
    """k draws per entry: draw j of entry i is mix(seed + (k*i + j + 1) * GOLDEN)."""
    idx = np.arange(1, n * k + 1, dtype=np.uint64)
    return mix(np.uint64(seed) + idx * GOLDEN).reshape(n, k)


def unit(bits):
    return (bits >> np.uint64(11)).astype(np.float64) * 2.0**-53


def float_series(seed, n):
    """Floats over seven magnitudes, about 2% of them NaN."""
    d = draws(seed, n, 3)
    x = (unit(d[:, 0]) - 0.5) * SCALES[(d[:, 1] % np.uint64(7)).astype(np.int64)]
    x[unit(d[:, 2]) < 0.02] = np.nan
    return x


def int_series(seed, n):
    """Integers in [-2**50, 2**50)."""
    d = draws(seed, n, 1)[:, 0]
    return (d >> np.uint64(13)).astype(np.int64) - 2**50


lines = []


def put(key, value):
    if isinstance(value, (int, np.integer)):
        lines.append(f"{key} {int(value)}")
    else:
        lines.append(f"{key} {float(value).hex()}")


RULES = ["linear", "lower", "higher", "midpoint", "nearest"]
PERCENTS = [0, 12.5, 37, 50, 99.9, 100]


def statistics(name, cast):
    put(f"{name}.mean", np.mean(cast))
    put(f"{name}.var", np.var(cast))
    put(f"{name}.std", np.std(cast))
    put(f"{name}.median", np.median(cast))
    for rule in RULES:
        for p in PERCENTS:
            put(f"{name}.percentile.{rule}.{p}", np.percentile(cast, p, interpolation=rule))


for name, seed, n in [("big", 12345, 1_000_000), ("odd", 777, 1001), ("tiny", 5, 13)]:
    x = float_series(seed, n)
    cast = np.where(np.isnan(x), 0.0, x)
    put(f"{name}.sum", np.nansum(x))
    statistics(name, cast)
    cumsum = np.nancumsum(x)
    diff = np.diff(cast)
    for i in sorted({0, 1, 127, 8191, 8192, n // 2, n - 2}):
        if i < n - 1:
            put(f"{name}.cumsum.{i}", cumsum[i])
            put(f"{name}.diff.{i}", diff[i])
    put(f"{name}.cumsum.{n - 1}", cumsum[n - 1])

ints = int_series(99, 1_000_000)
put("ints.sum", np.sum(ints))
statistics("ints", ints)

x = np.where(np.isnan(a := float_series(31, 40)), 0.0, a)
y = np.where(np.isnan(b := float_series(32, 13)), 0.0, b)
for mode in ["valid", "same", "full"]:
    for order, (p, q) in [("xy", (x, y)), ("yx", (y, x))]:
        r = np.correlate(p, q, mode)
        put(f"correlate.{order}.{mode}.size", len(r))
        for i, v in enumerate(r):
            put(f"correlate.{order}.{mode}.{i}", v)

with open("math_stats_oracle.txt", "w") as f:
    f.write("# NumPy 1.24 results for test_math_stats.cpp; written by make_math_stats_oracle.py\n")
    f.write("\n".join(lines) + "\n")
