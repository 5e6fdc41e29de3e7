// The one hashing mechanism for tables over caller values: a fixed strong mixer, Python's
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

/// The finaliser of MurmurHash3: spreads every input bit over the table index, so keys in
/// an arithmetic pattern (multiples of a bucket count) do not share a bucket.
constexpr std::uint64_t mix_hash(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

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

/// TypeError "unhashable type: 'list'" naming the host type of `v` (a list, mapping or array).
[[noreturn]] void raise_unhashable(const Value& v);

/// Python's hash of a set member or mapping key: `py_hash`, tuples by their items; a list,
/// array or mapping (also inside a tuple) raises `raise_unhashable`.
std::size_t key_hash(const Value& v);

/// The hash of `v` in a table that holds or is probed by host objects, `host` one of them
/// (null: none): `key_hash`, except that a text is hashed by the host, as the host's own dict
/// would, so a host string type equal to it meets it. Numbers hash as the host's already;
/// dates keep the engine's hash, under which a Date meets the DateTime of its midnight.
std::size_t table_hash(const Value& v, const HostObject* host);

/// Whether `v` equals no value, itself included: NaN, or a tuple holding one.
bool equals_nothing(const Value& v);

/// A set of hashable values under Python's equality (1, 1.0 and True are one value; a host
/// object by its host's equality, the held value on the left as in a dict). A value that
/// equals nothing is checked for hashability and never stored, so a column of NaN costs no
/// probing: it is never found, and each one counts as new. Open addressing over the held
/// values' hashes; once a host object is held or asked for, texts hash by the host
/// (`table_hash`).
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
    Value host_;               // the host object whose host hashes the texts, once there is one
    bool holds_text_ = false;  // whether a text is held, hashed afresh when host_ is set
};

}  // namespace expression
