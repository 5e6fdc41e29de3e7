// The host's lock around long work (see host_lock.hpp).
#include "host/host_lock.hpp"

#include <atomic>

namespace expression {
namespace {

// Installed once, when the host's module loads, before any evaluation.
std::atomic<const HostLock*> hooks{nullptr};

}  // namespace

void set_host_lock(HostLock lock) noexcept {
    // Kept for the process: a thread may still be reading the hooks it replaces.
    hooks.store(new HostLock(lock), std::memory_order_release);
}

void* WithoutHostLock::release() noexcept {
    const HostLock* lock = hooks.load(std::memory_order_acquire);
    return lock && lock->release ? lock->release() : nullptr;
}

void WithoutHostLock::restore(void* token) noexcept {
    hooks.load(std::memory_order_acquire)->restore(token);
}

WithHostLock::WithHostLock(bool calls_host) noexcept {
    if (!calls_host) return;
    const HostLock* lock = hooks.load(std::memory_order_acquire);
    if (!lock || !lock->hold) return;
    state_ = lock->hold();
    held_ = true;
}

WithHostLock::~WithHostLock() {
    if (held_) hooks.load(std::memory_order_acquire)->unhold(state_);
}

}  // namespace expression
