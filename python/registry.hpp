// The function table a Python host evaluates with: the registry module's build from the
// `func_` members of the function modules.
#pragma once

#include <pybind11/pybind11.h>

namespace expression::python {

/// Builds and installs the table through the registry module unless that is done (the first
/// evaluation loads the function modules); what the build raises propagates. Called with or
/// without the GIL: once the table is installed it costs one load, and the build takes the GIL.
void ensure_function_table();

void bind_registry(pybind11::module_& m);

}  // namespace expression::python
