// The host's lock (Python's GIL) given up around long work, as NumPy gives it up inside its
// loops over many elements: the evaluator runs each node's work over large columns without it,
// and holds it for everything else (the walk, the reads of the caller's variables, small
// work), which would only queue behind other threads to take it back. The host installs the
// two hooks; without them (a C++ caller) nothing is given up.
#pragma once

#include <cstdint>
#include <span>

#include "expression/value.hpp"

namespace expression {

/// The host's lock, as two hooks.
struct HostLock {
    /// Gives the lock up when this thread holds it: what `restore` takes it back with, or
    /// null when this thread does not hold it (work nested in work already without it).
    void* (*release)() noexcept = nullptr;
    /// Takes the lock back with what `release` gave.
    void (*restore)(void* token) noexcept = nullptr;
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
std::int64_t unlocked_elements(const Value& v) noexcept;
std::int64_t unlocked_elements(std::span<const Value> values) noexcept;

/// The host's lock given up while this lives, when `elements` reaches kLongWorkElements and
/// this thread holds it. Work in its scope touches no host object but through the host's
/// callbacks, which take the lock back themselves.
/// Example: { const WithoutHostLock unlocked(unlocked_elements(args)); return f(args); }
class WithoutHostLock {
public:
    explicit WithoutHostLock(std::int64_t elements) noexcept;
    ~WithoutHostLock();
    WithoutHostLock(const WithoutHostLock&) = delete;
    WithoutHostLock& operator=(const WithoutHostLock&) = delete;

private:
    void* token_ = nullptr;
};

}  // namespace expression
