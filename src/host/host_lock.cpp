// The host's lock around long work (see host_lock.hpp).
#include "host/host_lock.hpp"

#include <atomic>

namespace expression {
namespace {

// Installed once, when the host's module loads, before any evaluation.
std::atomic<void* (*)() noexcept> release_hook{nullptr};
std::atomic<void (*)(void*) noexcept> restore_hook{nullptr};

}  // namespace

void set_host_lock(HostLock lock) noexcept {
    restore_hook.store(lock.restore, std::memory_order_release);
    release_hook.store(lock.release, std::memory_order_release);
}

std::int64_t unlocked_elements(const Value& v) noexcept {
    if (!v.is_array()) return 0;
    const Array& a = v.as_array();
    return a.dtype() == DType::Object ? 0 : a.size();
}

std::int64_t unlocked_elements(std::span<const Value> values) noexcept {
    std::int64_t n = 0;
    for (const Value& v : values) n += unlocked_elements(v);
    return n;
}

WithoutHostLock::WithoutHostLock(std::int64_t elements) noexcept {
    if (elements < kLongWorkElements) return;
    if (auto release = release_hook.load(std::memory_order_acquire)) token_ = release();
}

WithoutHostLock::~WithoutHostLock() {
    if (token_) restore_hook.load(std::memory_order_acquire)(token_);
}

}  // namespace expression
