// The steps of a solve that the facade and the Python module share: the names of the
// variables a cached tree uses, and the evaluation of that tree with converted variables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "expression/engine.hpp"
#include "expression/tree.hpp"

namespace expression {

/// The names of the variables a tree uses, shared: holding the pointer keeps them, whatever
/// runs meanwhile on this thread, and copying it copies no name.
using VariableNames = std::shared_ptr<const std::vector<std::string>>;

/// The names of the variables `tree` uses by the rules the setting
/// ENGINES_EXPRESSION_DEFAULT_DATA_TYPES names now (an absent setting raises AttributeError),
/// each once in order of first use. Derived once per tree and settings generation on each
/// thread, so a repeated solve neither walks the tree nor reads the setting under its lock.
/// The reference is this thread's memo: copy it to keep the names past a nested solve.
const VariableNames& variable_names(const TreePtr& tree);

/// Evaluates a parsed tree with checked and converted variables; a failed allocation is a
/// MemoryError. The result is not yet checked or converted.
Value evaluate_prepared(const Tree& tree, const Variables& variables);

}  // namespace expression
