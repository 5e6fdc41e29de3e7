#!/usr/bin/python3
"""Writes math_rounding_oracle.txt beside this script: NumPy 1.24's results for the rounding
functions on random values and precisions, one case a line:

    <function> <precision> <input> <expected>

An input is f:<hex of the double's bits> or i:<decimal int64>; an expected result is the same,
or "null" (a NaN result) or "OverflowError" (an integer result beyond 64 bits, where NumPy
wraps). round is NumPy's np.round; floor, ceil and fix scale by 10 ** p, apply the NumPy
operation and divide by the same factor; rint is np.rint. Run with Debian's /usr/bin/python3;
the seed is fixed, so the file is stable."""
import math
import os
import random
import struct
import warnings

import numpy as np

warnings.simplefilter("ignore")
rng = random.Random(20240917)
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1


def hexf(x):
    return "f:" + struct.pack(">d", float(x)).hex()


def show(r):
    if isinstance(r, (np.integer, int)):
        return "i:%d" % int(r)
    return "null" if math.isnan(r) else hexf(r)


def random_float():
    kind = rng.random()
    if kind < 0.35:
        return rng.uniform(-1000, 1000)
    if kind < 0.55:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-12, 20)
    if kind < 0.75:
        # Values on or next to a half at some decimal place: the ties.
        d = rng.randint(-4, 6)
        x = (rng.randint(-100000, 100000) + 0.5) / 10.0**d
        return x if rng.random() < 0.6 else math.nextafter(x, rng.choice([-math.inf, math.inf]))
    if kind < 0.9:
        return float(rng.randint(-(10**6), 10**6)) / 8
    return rng.choice([0.0, -0.0, math.inf, -math.inf, math.nan, 0.5, -0.5, 1.5, 2.5, -2.5,
                       1e308, -1e308, 5e-324, 2.675, 4.35, 1.1, 0.125])


def random_int():
    if rng.random() < 0.7:
        return rng.randint(-(10**7), 10**7)
    return rng.randint(INT64_MIN, INT64_MAX)


OPS = {"floor": np.floor, "ceil": np.ceil, "fix": np.fix}


def scaled(op, x, p):
    if p == 0:
        return OPS[op](x)
    f = 10**p
    if isinstance(x, np.int64) and p > 0:
        product = int(x) * f
        if not INT64_MIN <= product <= INT64_MAX:
            return "OverflowError"
    return np.true_divide(OPS[op](np.multiply(x, f)), f)


def rounded(x, p):
    if isinstance(x, np.int64) and p < 0:
        # The same double arithmetic, before NumPy's unchecked cast back to int64.
        exact = np.round(np.float64(x), p)
        if not -(2.0**63) <= exact < 2.0**63:
            return "OverflowError"
    return np.round(x, p)


lines = []
for _ in range(2500):
    x = random_float()
    p = rng.choice([rng.randint(-8, 8), rng.randint(-8, 8), rng.randint(-25, 30),
                    rng.randint(295, 312), rng.randint(-312, -295)])
    lines.append(("round", p, hexf(x), show(rounded(np.float64(x), p))))
for _ in range(600):
    x = random_int()
    p = rng.choice([rng.randint(-8, 4), rng.randint(-20, -9), rng.randint(-308, -300)])
    r = rounded(np.int64(x), p)
    lines.append(("round", p, "i:%d" % x, r if r == "OverflowError" else show(r)))
for op in OPS:
    for _ in range(800):
        x = random_float()
        # Past 10 ** 19 the factor leaves NumPy's integer types and Python computes the rest.
        p = rng.choice([0, rng.randint(-8, 8), rng.randint(-8, 8), rng.randint(-30, 19),
                        rng.randint(-330, -300)])
        lines.append((op, p, hexf(x), show(scaled(op, np.float64(x), p))))
    for _ in range(200):
        x = random_int()
        p = rng.choice([0, rng.randint(-8, 8), rng.randint(1, 18), rng.randint(-20, -9)])
        r = scaled(op, np.int64(x), p)
        lines.append((op, p, "i:%d" % x, r if r == "OverflowError" else show(r)))
for _ in range(800):
    x = random_float()
    lines.append(("rint", 0, hexf(x), show(np.rint(np.float64(x)))))

path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "math_rounding_oracle.txt")
with open(path, "w") as out:
    for line in lines:
        out.write(" ".join(str(part) for part in line) + "\n")
print(len(lines), "cases written to", path)
