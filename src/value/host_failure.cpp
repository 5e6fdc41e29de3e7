// Ordinary failures, for the lenient fallbacks (see host_failure.hpp).
#include "value/host_failure.hpp"

#include <atomic>

#include "expression/errors.hpp"

namespace expression {
namespace {

// Classifies an exception by rethrowing it into typed handlers, leaving whatever is not an Error
// to one process-wide, atomically replaceable test.
std::atomic<HostFailureTest> host_test{nullptr};

}  // namespace

bool is_ordinary_failure(const std::exception_ptr& p) noexcept {
    try {
        std::rethrow_exception(p);
    } catch (const Error&) {
        return true;
    } catch (...) {
        // Loaded once, so the null check and the call use the same pointer even if another thread
        // replaces it between them.
        HostFailureTest test = host_test.load(std::memory_order_acquire);
        return test && test(p);
    }
}

void set_host_failure_test(HostFailureTest test) noexcept {
    host_test.store(test, std::memory_order_release);
}

}  // namespace expression
