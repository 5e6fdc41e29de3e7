// The one hashing mechanism for tables over caller values: a fixed strong mixer, Python's
// hash of a set member, and a set that keeps values equal to nothing (NaN) out of its table.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_set>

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

/// SipHash-1-3 of `bytes` under a key drawn from the operating system once per process (as
/// Python hashes its str): a table keyed by it stays near linear whatever texts it is given,
/// where a fixed hash admits chosen sets of colliding texts. `name_hash` is this hash.
std::uint64_t keyed_hash(std::string_view bytes) noexcept;

/// TypeError "unhashable type: 'list'" naming the host type of `v` (a list, mapping or array).
[[noreturn]] void raise_unhashable(const Value& v);

/// Python's hash of a set member or mapping key: `py_hash`, tuples by their items; a list,
/// array or mapping (also inside a tuple) raises `raise_unhashable`.
std::size_t key_hash(const Value& v);

/// Whether `v` equals no value, itself included: NaN, or a tuple holding one.
bool equals_nothing(const Value& v);

/// A set of hashable values under Python's equality (1, 1.0 and True are one value). A value
/// that equals nothing is checked for hashability and never stored, so a column of NaN costs
/// no probing: it is never found, and each one counts as new.
class ValueSet {
public:
    void reserve(std::size_t n) { table_.reserve(n); }
    /// Whether `v` was new (always for a value that equals nothing); unhashable raises.
    bool insert(const Value& v);
    /// Whether an equal value is held; unhashable raises.
    bool contains(const Value& v) const;

private:
    struct Hash {
        std::size_t operator()(const Value& v) const { return key_hash(v); }
    };
    struct Equal {
        bool operator()(const Value& a, const Value& b) const { return py_equal(a, b); }
    };
    std::unordered_set<Value, Hash, Equal> table_;
};

}  // namespace expression
