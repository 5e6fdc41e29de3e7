"""Printable texts that all share one hash under libstdc++'s std::hash of a string
(_Hash_bytes: MurmurHash64A with a fixed seed), for tables that must not fall back to one probe
chain on chosen input.

Each 8-byte block m enters the state as h = (h ^ f(m)) * M, with f(m) = shift_mix(m * M) * M a
bijection. So from any state, the second block of a 16-byte pair can be solved for so that
the pair leads to a chosen state: b = f^-1(C ^ (h ^ f(a)) * M). Trying first blocks a in turn
and keeping those whose b is printable ASCII (about one in 2,800) gives m pairs that all reach
one state; k such stages in a row give m**k texts of 16 * k bytes with one hash (the stages are
independent, as in Joux's multicollisions).

tests/cpp/test_value.cpp builds the same texts in C++, where std::hash checks them."""
import numpy as np

MUL = 0xC6A4A7935BD1E995
SEED = 0xC70F6907
MASK = (1 << 64) - 1
INV = pow(MUL, -1, 1 << 64)
# The states each stage leads to, times M^-1 (any constants serve).
TARGETS = (0x9E3779B97F4A7C15, 0x2545F4914F6CDD1D, 0xD6E8FEB86659FD93)


def _shift_mix(v):
    return v ^ (v >> np.uint64(47))


def _f(m):
    return _shift_mix(m * np.uint64(MUL)) * np.uint64(MUL)


def _f_inverse(y):
    return _shift_mix(y * np.uint64(INV)) * np.uint64(INV)


def _printable(k):
    """The 8-byte block of digits of k in base 95, each digit a printable character."""
    block = np.zeros(len(k), dtype=np.uint64)
    for j in range(8):
        block |= (np.uint64(0x20) + k % np.uint64(95)) << np.uint64(8 * j)
        k = k // np.uint64(95)
    return block


def _stage(state, target, count):
    """`count` 16-byte printable pairs that lead from `state` to target * M."""
    found, start, batch = [], 0, 1 << 20
    with np.errstate(over="ignore"):
        while len(found) < count:
            a = _printable(np.arange(start, start + batch, dtype=np.uint64))
            b = _f_inverse(np.uint64(target) ^ ((np.uint64(state) ^ _f(a)) * np.uint64(MUL)))
            chars = b.view(np.uint8).reshape(-1, 8)
            keep = np.all((chars >= 0x20) & (chars <= 0x7E), axis=1)
            pairs = np.stack([a[keep], b[keep]], axis=1)
            found.extend(bytes(p).decode("ascii") for p in pairs.astype("<u8"))
            start += batch
    return found[:count]


def colliding_texts(n, stages=2):
    """`n` distinct printable texts of 16 * stages characters with one std::hash."""
    per_stage = 2
    while per_stage ** stages < n:
        per_stage += 1
    state = SEED ^ ((16 * stages * MUL) & MASK)
    choices = []
    for target in TARGETS[:stages]:
        choices.append(_stage(state, target, per_stage))
        state = (target * MUL) & MASK
    texts = [""]
    for stage in choices:
        texts = [t + pair for t in texts for pair in stage]
    return texts[:n]
