// The one hashing mechanism for tables over caller values: a mixer keyed per process, Python's
// hash of a set member (numbers as CPython hashes them, so they meet equal host numbers), and
// a set that keeps values equal to nothing (NaN) out of its table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "expression/value.hpp"

namespace expression {

/// The secret of the number hash, drawn from the operating system once per process.
struct MixKey {
    std::uint64_t k0, k1, k2;
};
/// A fresh key from the operating system's random source (see `mix_key`).
MixKey draw_mix_key() noexcept;
/// The process's key, drawn at its first use and the same for the life of the process.
inline const MixKey& mix_key() noexcept {
    static const MixKey key = draw_mix_key();
    return key;
}

/// The hash of a 64-bit key in every table of the engine (a number's bits, a Python hash, a
/// date's instant): two folded 128-bit multiplications under `mix_key`, as Go's runtime hashes
/// its map keys. Every input bit reaches the table index, so keys in an arithmetic pattern
/// spread; and without the key no set of keys can be chosen to share a probe chain, as they
/// can under any fixed mixer, whose inverse undoes it.
inline std::uint64_t mix_hash(std::uint64_t h) noexcept {
    const MixKey& key = mix_key();
    const auto fold = [](std::uint64_t a, std::uint64_t b) {
        const unsigned __int128 p = (unsigned __int128)a * b;
        return std::uint64_t(p) ^ std::uint64_t(p >> 64);
    };
    return fold(fold(h ^ key.k0, h ^ key.k1) ^ key.k2, 0x9e3779b97f4a7c15ULL);
}

/// `mix_hash` as the hasher of a standard table of 64-bit keys (whose own hash of an integer
/// is the integer itself, so chosen keys share a bucket).
struct MixHasher {
    std::size_t operator()(std::uint64_t k) const noexcept { return mix_hash(k); }
};

/// CPython's `hash` of an integer: its value modulo 2**61 - 1, keeping the sign, -1 given as -2.
std::int64_t python_int_hash(std::int64_t i) noexcept;
/// CPython's `hash` of a float (`_Py_HashDouble`): a whole float hashes as the equal integer,
/// infinities as +-314159. NaN, which equals nothing, gives 0.
std::int64_t python_float_hash(double d) noexcept;
/// The hash of a text in every table over texts (sets, de-duplication, variable names):
/// SipHash-1-3 of its bytes under a key drawn from the operating system once per process (as
/// Python hashes its str). A table keyed by it stays near linear whatever texts it is given,
/// where a fixed, unkeyed hash admits chosen sets of colliding texts. `name_hash` is this hash.
std::uint64_t text_hash(std::string_view bytes) noexcept;

/// TypeError "unhashable type: 'list'" naming the host type of `v` (a list, mapping or array)
/// as Python names it: a caller's object by its own type.
[[noreturn]] void raise_unhashable(const Value& v);

/// Python's hash of a set member or mapping key: `py_hash`, tuples by their items; a list,
/// array or mapping (also inside a tuple) raises `raise_unhashable`.
std::size_t key_hash(const Value& v);

/// Whether a table that holds host objects hashes `v` by the host: a text, date, date-time or
/// time of day, whose engine hash is not the host's (numbers hash as the host's already).
bool host_hashed(const Value& v);

/// The hash of `v` in a table that holds or is probed by host objects, `host` one of them
/// (null: none): `key_hash`, except that a `host_hashed` value is hashed by the host, as the
/// host's own dict would, so a host object equal to it and hashing as it does (a str
/// subclass, an object standing for a date) meets it.
std::size_t table_hash(const Value& v, const HostObject* host);

/// Whether `v` equals no value, itself included: NaN, or a tuple holding one.
bool equals_nothing(const Value& v);

/// A set of hashable values under Python's equality (1, 1.0 and True are one value; a host
/// object by its host's equality, the held value on the left as in a dict). A value that
/// equals nothing is checked for hashability and never stored, so a column of NaN costs no
/// probing: it is never found, and each one counts as new. Open addressing over the held
/// values' hashes; once a value `comparing_host` names is held or asked for, texts and dates
/// hash by that host (`table_hash`).
class ValueSet {
public:
    void reserve(std::size_t n);
    /// Whether `v` was new (always for a value that equals nothing); unhashable raises.
    bool insert(const Value& v);
    /// Whether an equal value is held; unhashable raises. Not const: a host object asked for
    /// may switch the table to the host's hashes.
    bool contains(const Value& v);

private:
    std::size_t hash(const Value& v);
    /// The slot holding a value equal to `v` (hash `h`), or the empty slot where it would go.
    std::size_t find(const Value& v, std::size_t h) const;
    void rebuild(std::size_t slot_count);

    std::vector<Value> values_;
    std::vector<std::size_t> hashes_;
    std::vector<std::size_t> slots_;  // 1 + an index into values_, 0 when empty
    Value host_;  // the value naming the host that hashes texts and dates, once there is one
    const HostObject* hashing_host_ = nullptr;  // that host (`comparing_host(host_)`)
    bool holds_host_hashed_ = false;            // whether such a value is held, hashed afresh then
};

}  // namespace expression
