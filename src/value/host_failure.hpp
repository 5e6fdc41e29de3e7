// Which failures a lenient fallback may answer instead of passing them on: the engine's own
// errors, and a host's exceptions as far as the host counts them ordinary. A host's interrupt
// and exit requests (Python's KeyboardInterrupt and SystemExit) always pass.
#pragma once

#include <exception>

namespace expression {

/// Whether the failure `p` is an ordinary one: every engine Error is; anything else is what
/// the installed host test says (without one: nothing else).
/// Example: catch (...) { if (!is_ordinary_failure(std::current_exception())) throw; }
bool is_ordinary_failure(const std::exception_ptr& p) noexcept;

/// The host's test for a failure that is not an engine Error (its own exception type).
using HostFailureTest = bool (*)(const std::exception_ptr&) noexcept;
void set_host_failure_test(HostFailureTest test) noexcept;

}  // namespace expression
