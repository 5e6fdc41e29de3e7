#!/usr/bin/python3
"""Writes float_repr.txt beside this script: one double per line, as the hex of its bits and
Python's repr of it. Run with Debian's /usr/bin/python3; the seed is fixed, so the file is stable."""
import math
import os
import random
import struct

rng = random.Random(20240611)
values = [0.0, -0.0, math.inf, -math.inf, math.nan, 1.0, -1.0, 0.1, 0.5, 1.5, 2.5, 100.0,
          123.0, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 1.5e-5, 0.0001, 0.00012,
          1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 1e23, 1e22, 0.3, 2.0 / 3]

# Powers of ten and their neighbours, densest around the layout switches (1e-5/1e-4, 1e16).
for k in range(-325, 309):
    p = float(f"1e{k}")
    values += [p, math.nextafter(p, 0), math.nextafter(p, math.inf)]
for k in (-6, -5, -4, 15, 16, 17):
    for m in range(1, 100):
        values.append(float(f"{m / 10}e{k}"))
        values.append(-float(f"{m}e{k}"))

# Integers near 2**53 and other powers of two, whole floats with 16-17 digits.
for base in (2 ** 53, 2 ** 54, 2 ** 63, 2 ** 64, 10 ** 16, 10 ** 17):
    for off in range(-5, 6):
        values.append(float(base + off))
values += [float(rng.randrange(10 ** 15, 10 ** 17)) for _ in range(200)]

# Subnormals.
values += [struct.unpack(">d", struct.pack(">Q", rng.randrange(1, 1 << 52)))[0] for _ in range(200)]
values += [struct.unpack(">d", struct.pack(">Q", 1 << b))[0] for b in range(52)]

# Random bit patterns (every exponent, NaNs and infinities included).
values += [struct.unpack(">d", struct.pack(">Q", rng.getrandbits(64)))[0] for _ in range(1500)]

# Random short decimals, as users write them.
for _ in range(1000):
    digits = rng.randrange(1, 18)
    mant = rng.randrange(10 ** (digits - 1), 10 ** digits)
    exp = rng.randrange(-30, 30)
    values.append(float(f"{'-' if rng.random() < 0.3 else ''}{mant}e{exp}"))
values += [round(rng.uniform(-1e6, 1e6), rng.randrange(0, 8)) for _ in range(500)]

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "float_repr.txt")
with open(out, "w") as f:
    for v in values:
        f.write(struct.pack(">d", v).hex() + " " + repr(v) + "\n")
print(len(values), "values written to", out)
