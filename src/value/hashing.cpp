// Hashing of caller values for sets and de-duplication (see hashing.hpp).
#include "value/hashing.hpp"

#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "expression/errors.hpp"
#include "value/text_form.hpp"

namespace expression {

namespace {

struct SipKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// Sixteen bytes from the operating system's random source; the clock and an address when it
// has none to give (a hash that is merely unpredictable is still far better than a fixed one).
SipKey draw_key() noexcept {
    SipKey key;
    if (getrandom(&key, sizeof key, 0) == ssize_t(sizeof key)) return key;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    key.k0 = mix_hash(std::uint64_t(now) ^ 0x9e3779b97f4a7c15ULL);
    key.k1 = mix_hash(reinterpret_cast<std::uintptr_t>(&key) ^ key.k0);
    return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
    static const SipKey key = draw_key();
    SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
               key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, p + i, 8);  // little-endian, as on every platform the engine targets
        s.absorb(m);
    }
    std::uint64_t last = std::uint64_t(n) << 56;
    for (std::size_t k = 0; i + k < n; ++k)
        last |= std::uint64_t(static_cast<unsigned char>(p[i + k])) << (8 * k);
    s.absorb(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t name_hash(std::string_view name) noexcept { return keyed_hash(name); }

void raise_unhashable(const Value& v) {
    throw TypeError("unhashable type: '" + short_type_name(v) + "'");
}

std::size_t key_hash(const Value& v) {
    switch (v.kind()) {
        case Kind::List:
        case Kind::Array:
        case Kind::Mapping:
            raise_unhashable(v);
        case Kind::Tuple: {
            std::uint64_t h = 0x345678u;
            for (const Value& x : v.as_list())
                h = mix_hash(h ^ key_hash(x)) + 0x9e3779b97f4a7c15ULL;
            return h;
        }
        default:
            return py_hash(v);
    }
}

bool equals_nothing(const Value& v) {
    if (v.kind() == Kind::Float) return std::isnan(v.as_float());
    if (v.kind() != Kind::Tuple) return false;
    for (const Value& x : v.as_list())
        if (equals_nothing(x)) return true;
    return false;
}

// A value that equals nothing is still hashed, so an unhashable one inside it raises as in Python.
bool ValueSet::insert(const Value& v) {
    if (equals_nothing(v)) return key_hash(v), true;
    return table_.insert(v).second;
}

bool ValueSet::contains(const Value& v) const {
    if (equals_nothing(v)) return key_hash(v), false;
    return table_.count(v) > 0;
}

}  // namespace expression
