// Hashing of caller values for sets and de-duplication (see hashing.hpp).
#include "value/hashing.hpp"

#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "expression/errors.hpp"
#include "value/depth_guard.hpp"
#include "value/text_form.hpp"

namespace expression {

namespace {

struct SipKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// The finaliser of MurmurHash3, for spreading the fallback seeds below only.
constexpr std::uint64_t finalise(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// `Key` filled from the operating system's random source; from the clock and an address
// when it has none to give (a hash that is merely unpredictable is still far better than a
// fixed one).
template <class Key>
Key draw_key() noexcept {
    Key key;
    if (getrandom(&key, sizeof key, 0) == ssize_t(sizeof key)) return key;
    std::uint64_t words[sizeof key / 8];
    std::uint64_t seed = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::uint64_t& w : words) {
        seed = finalise(seed ^ reinterpret_cast<std::uintptr_t>(&key) ^ 0x9e3779b97f4a7c15ULL);
        w = seed;
    }
    std::memcpy(&key, words, sizeof key);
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

std::uint64_t text_hash(std::string_view bytes) noexcept {
    static const SipKey key = draw_key<SipKey>();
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

std::size_t name_hash(std::string_view name) noexcept { return text_hash(name); }

MixKey draw_mix_key() noexcept { return draw_key<MixKey>(); }

namespace {

// CPython's numeric hashes reduce modulo this prime, so that equal numbers of every kind
// (int, float, Decimal, Fraction) hash alike.
constexpr unsigned kHashBits = 61;
constexpr std::uint64_t kModulus = (std::uint64_t(1) << kHashBits) - 1;

// A hash as CPython finishes it: -1 is its error mark, so -2 stands for it.
std::int64_t finished(std::uint64_t x) noexcept {
    return x == std::uint64_t(-1) ? -2 : std::int64_t(x);
}

}  // namespace

std::int64_t python_int_hash(std::int64_t i) noexcept {
    const std::uint64_t magnitude = i < 0 ? 0 - std::uint64_t(i) : std::uint64_t(i);
    const std::uint64_t x = magnitude % kModulus;
    return finished(i < 0 ? 0 - x : x);
}

std::int64_t python_float_hash(double d) noexcept {
    if (std::isnan(d)) return 0;
    if (std::isinf(d)) return d > 0 ? 314159 : -314159;
    int e = 0;
    double m = std::frexp(d, &e);
    const bool negative = m < 0;
    if (negative) m = -m;
    // The mantissa 28 bits at a time, each step a multiplication by 2**28 modulo the prime.
    std::uint64_t x = 0;
    while (m != 0.0) {
        x = ((x << 28) & kModulus) | x >> (kHashBits - 28);
        m *= 268435456.0;  // 2**28
        e -= 28;
        const auto y = std::uint64_t(m);
        m -= double(y);
        x += y;
        if (x >= kModulus) x -= kModulus;
    }
    // Then by 2**e, the exponent reduced modulo 61 (2**61 is 1 modulo the prime).
    const int r = e >= 0 ? e % int(kHashBits) : int(kHashBits) - 1 - ((-1 - e) % int(kHashBits));
    x = ((x << r) & kModulus) | x >> (kHashBits - unsigned(r));
    return finished(negative ? 0 - x : x);
}

void raise_unhashable(const Value& v) {
    // Named as Python names the caller's object (an OrderedDict as 'collections.OrderedDict').
    throw TypeError("unhashable type: '" + message_type_name(v) + "'");
}

std::size_t key_hash(const Value& v) {
    switch (v.kind()) {
        case Kind::List:
        case Kind::Array:
        case Kind::Mapping:
            raise_unhashable(v);
        case Kind::Tuple: {
            const DepthGuard guard;
            std::uint64_t h = 0x345678u;
            for (const Value& x : v.as_list())
                h = mix_hash(h ^ key_hash(x)) + 0x9e3779b97f4a7c15ULL;
            return h;
        }
        default:
            return py_hash(v);
    }
}

bool host_hashed(const Value& v) {
    switch (v.kind()) {
        case Kind::Text:
        case Kind::Date:
        case Kind::DateTime:
        case Kind::Time:
            return true;
        default:
            return false;
    }
}

std::size_t table_hash(const Value& v, const HostObject* host) {
    if (host && host_hashed(v)) return mix_hash(std::uint64_t(host->hash_of(v)));
    return key_hash(v);
}

bool equals_nothing(const Value& v) {
    if (v.kind() == Kind::Float) return std::isnan(v.as_float());
    if (v.kind() != Kind::Tuple) return false;
    const DepthGuard guard;
    for (const Value& x : v.as_list())
        if (equals_nothing(x)) return true;
    return false;
}

// ---- ValueSet --------------------------------------------------------------------------------

void ValueSet::reserve(std::size_t n) {
    values_.reserve(n);
    hashes_.reserve(n);
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rebuild(want);
}

std::size_t ValueSet::hash(const Value& v) {
    const HostObject* host = host_.is_null() ? comparing_host(v) : nullptr;
    if (host) {
        // From now on the host hashes the texts and dates, those held already included.
        if (holds_host_hashed_) {
            std::vector<std::size_t> rehashed(values_.size());
            for (std::size_t i = 0; i < values_.size(); ++i)
                rehashed[i] = table_hash(values_[i], host);
            std::vector<std::size_t> old = std::move(hashes_);
            hashes_ = std::move(rehashed);
            try {
                rebuild(slots_.size());
            } catch (...) {
                hashes_ = std::move(old);
                throw;
            }
        }
        host_ = v;
        hashing_host_ = host;
    }
    return table_hash(v, hashing_host_);
}

std::size_t ValueSet::find(const Value& v, std::size_t h) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = h & mask;; s = (s + 1) & mask) {
        const std::size_t at = slots_[s];
        if (at == 0) return s;
        // The held value on the left, as a dict compares its key with the one looked up.
        if (hashes_[at - 1] == h && py_equal(values_[at - 1], v)) return s;
    }
}

void ValueSet::rebuild(std::size_t slot_count) {
    std::vector<std::size_t> slots(slot_count, 0);
    const std::size_t mask = slot_count - 1;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        std::size_t s = hashes_[i] & mask;
        while (slots[s] != 0) s = (s + 1) & mask;
        slots[s] = i + 1;
    }
    slots_ = std::move(slots);
}

// A value that equals nothing is still hashed, so an unhashable one inside it raises as in Python.
bool ValueSet::insert(const Value& v) {
    if (equals_nothing(v)) return key_hash(v), true;
    const std::size_t h = hash(v);
    if (slots_.empty()) rebuild(16);
    std::size_t s = find(v, h);
    if (slots_[s] != 0) return false;
    hashes_.push_back(h);
    try {
        values_.push_back(v);
    } catch (...) {
        hashes_.pop_back();
        throw;
    }
    slots_[s] = values_.size();
    if (host_hashed(v)) holds_host_hashed_ = true;
    if (2 * values_.size() > slots_.size()) rebuild(slots_.size() * 2);
    return true;
}

bool ValueSet::contains(const Value& v) {
    if (equals_nothing(v)) return key_hash(v), false;
    const std::size_t h = hash(v);
    if (values_.empty()) return false;
    return slots_[find(v, h)] != 0;
}

}  // namespace expression
