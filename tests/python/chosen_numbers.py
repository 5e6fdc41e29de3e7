"""int64 keys that all share one probe chain under a fixed MurmurHash3 finaliser (`fmix64`),
which hashed the numbers of every table before the number hash was keyed: the finaliser is a
bijection with a known inverse, so the keys `unmix((j + 1) << 32)` hash to values whose low 32
bits, the index of any table of up to 2**32 slots, are all zero."""
import numpy as np

MASK = (1 << 64) - 1
INVERSE_2 = pow(0xC4CEB9FE1A85EC53, -1, 1 << 64)
INVERSE_1 = pow(0xFF51AFD7ED558CCD, -1, 1 << 64)


def unmix(h):
    """The inverse of fmix64."""
    h ^= h >> 33
    h = h * INVERSE_2 & MASK
    h ^= h >> 33
    h = h * INVERSE_1 & MASK
    return h ^ (h >> 33)


def chosen_int64(n):
    """`n` distinct int64 keys with one fmix64 probe chain, as an int64 array."""
    return np.array([unmix((j + 1) << 32) for j in range(n)], dtype=np.uint64).view(np.int64)


# The buckets of a libstdc++ std::unordered_set reserved for 200,000 keys (the next prime of
# its rehash policy).
BUCKETS_FOR_200000 = 202409


def colliding_class(n=200_000, buckets=BUCKETS_FOR_200000):
    """A character class of `n` ranges whose de-duplication keys (the kind Range in the top
    byte, the first code point from bit 24, the last from bit 0) all fall into one bucket of a
    standard table of `buckets` buckets, which hashes an integer as itself."""
    ranges, lo = [], 0xE000
    while len(ranges) < n:
        key = 1 << 56 | lo << 24 | lo
        hi = lo + (5 - key) % buckets
        if hi <= 0x10FFFF:
            ranges.append(f"{chr(lo)}-{chr(hi)}")
        lo += 1
    return "[" + "".join(ranges) + "]"
