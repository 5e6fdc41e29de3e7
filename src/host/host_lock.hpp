// The host's lock (Python's GIL) given up around long work, as NumPy gives it up inside its
// loops over many elements: the evaluator runs each node's work over large columns without it,
// and holds it for everything else (the walk, the reads of the caller's variables, small
// work), which would only queue behind other threads to take it back. Work that calls the
// host for every element takes it back once for the whole loop. The host installs the hooks;
// without them (a C++ caller) nothing is given up or taken.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "expression/value.hpp"

namespace expression {

/// The host's lock, as its hooks.
struct HostLock {
    /// Gives the lock up when this thread holds it: what `restore` takes it back with, or
    /// null when this thread does not hold it (work nested in work already without it).
    void* (*release)() noexcept = nullptr;
    /// Takes the lock back with what `release` gave.
    void (*restore)(void* token) noexcept = nullptr;
    /// Takes the lock unless this thread holds it already (then it is held once more): what
    /// `unhold` needs.
    int (*hold)() noexcept = nullptr;
    /// Undoes one `hold`.
    void (*unhold)(int state) noexcept = nullptr;
};
void set_host_lock(HostLock lock) noexcept;

/// Work over fewer elements than this keeps the host's lock: handing it over and taking it
/// back costs more than such work takes (8 threads solving small formulas, each giving it up,
/// ran at a tenth of one thread's throughput).
inline constexpr std::int64_t kLongWorkElements = 8192;

/// The elements of `v` that work may run over without the host's lock: those of an array of
/// booleans, numbers or texts. An object array may hold the host's own objects, which work
/// asks the host about one by one, so work over it keeps the lock (as NumPy keeps the GIL in
/// loops over object arrays).
inline std::int64_t unlocked_elements(const Value& v) noexcept {
    if (!v.is_array()) [[likely]]
        return 0;
    // An array not made yet is a host's column: of objects, or of fixed-width texts, whose
    // raw memory work reads like any buffer of the engine's own.
    if (const DeferredArray* d = v.unmade_array()) {
        const FixedTexts* texts = d->fixed_texts();
        return texts ? shape_size(texts->shape) : 0;
    }
    const Array& a = v.as_array();
    return a.dtype() == DType::Object ? 0 : a.size();
}
inline std::int64_t unlocked_elements(std::span<const Value> values) noexcept {
    std::int64_t n = 0;
    for (const Value& v : values) n += unlocked_elements(v);
    return n;
}

/// The host's lock given up while this lives, when `elements` reaches kLongWorkElements and
/// this thread holds it. Work in its scope touches no host object but through the host's
/// callbacks, which take the lock back themselves.
/// Example: { const WithoutHostLock unlocked(unlocked_elements(args)); return f(args); }
class WithoutHostLock {
public:
    explicit WithoutHostLock(std::int64_t elements) noexcept {
        if (elements >= kLongWorkElements) [[unlikely]]
            token_ = release();
    }
    ~WithoutHostLock() {
        if (token_) [[unlikely]]
            restore(token_);
    }
    WithoutHostLock(const WithoutHostLock&) = delete;
    WithoutHostLock& operator=(const WithoutHostLock&) = delete;

private:
    static void* release() noexcept;
    static void restore(void* token) noexcept;

    void* token_ = nullptr;
};

/// The host's lock held while this lives by work that calls the host for every element (a
/// Python function applied to each element), so it is taken once rather than per call; with
/// `calls_host` false nothing happens.
class WithHostLock {
public:
    explicit WithHostLock(bool calls_host) noexcept;
    ~WithHostLock();
    WithHostLock(const WithHostLock&) = delete;
    WithHostLock& operator=(const WithHostLock&) = delete;

private:
    bool held_ = false;
    int state_ = 0;
};

/// The most items `each_host_text_block` hands over at once.
constexpr std::size_t kHostTextBlock = 256;

/// Calls `f(at, utf8, items, m)` for each block of `m` items from item `at` of a host's object
/// column read in place (HostTexts), with the host's lock held throughout (the items are its
/// objects, as they stand while it is held): `utf8[k]` is the UTF-8 of item `items[k]`, a null
/// view for an item that is no text. False when the column's items are no longer as `read`
/// reads them (see HostTexts), with `f` called for some blocks or none: the caller then takes
/// the general path.
template <class F>
bool each_host_text_block(const HostTexts& t, F&& f) {
    const WithHostLock locked(true);
    const void* const* items = t.items_now();
    if (!items) return false;
    std::string_view views[kHostTextBlock];
    for (std::size_t at = 0; at < t.count; at += kHostTextBlock) {
        const std::size_t m = std::min(kHostTextBlock, t.count - at);
        if (!t.read(items + at, m, views)) return false;
        f(at, static_cast<const std::string_view*>(views), items + at, m);
    }
    return true;
}

/// Calls `f(i, utf8, item)` for each item `i`, as `each_host_text_block` reads them.
template <class F>
bool each_host_item(const HostTexts& t, F&& f) {
    return each_host_text_block(t, [&f](std::size_t at, const std::string_view* views,
                                        const void* const* items, std::size_t m) {
        for (std::size_t k = 0; k < m; ++k) f(at + k, views[k], items[k]);
    });
}

/// The same, calling `f(i, utf8)`.
template <class F>
bool each_host_text(const HostTexts& t, F&& f) {
    return each_host_item(t, [&f](std::size_t i, std::string_view v, const void*) { f(i, v); });
}

}  // namespace expression
