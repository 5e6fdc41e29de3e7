// The host's lock around long work (see host_lock.hpp).
#include "host/host_lock.hpp"

#include <atomic>

namespace expression {
namespace {

// Installed once, when the host's module loads, before any evaluation (tests install their
// own). Each installation links to the one it replaces: a thread may still be reading those
// hooks, so they are kept for the process, and the chain keeps them reachable.
struct Installed {
    HostLock lock;
    const Installed* replaced;
};
std::atomic<const Installed*> installed{nullptr};

const HostLock* hooks_now() noexcept {
    const Installed* now = installed.load(std::memory_order_acquire);
    return now ? &now->lock : nullptr;
}

}  // namespace

void set_host_lock(HostLock lock) noexcept {
    installed.store(new Installed{lock, installed.load(std::memory_order_acquire)},
                    std::memory_order_release);
}

void* WithoutHostLock::release() noexcept {
    const HostLock* lock = hooks_now();
    return lock && lock->release ? lock->release() : nullptr;
}

void WithoutHostLock::restore(void* token) noexcept {
    hooks_now()->restore(token);
    // Other threads ran host code meanwhile, which may have changed what this one reads.
    note_host_code_run();
}

WithHostLock::WithHostLock(bool calls_host) noexcept {
    if (!calls_host) return;
    const HostLock* lock = hooks_now();
    if (!lock || !lock->hold) return;
    state_ = lock->hold();
    held_ = true;
}

WithHostLock::~WithHostLock() {
    if (held_) hooks_now()->unhold(state_);
}

}  // namespace expression
