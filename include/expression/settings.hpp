// Process-wide settings read by key (the host SDK's settings object).
//
/// Defaults: ENGINES_EXPRESSION_DEFAULT_DATA_TYPES = ("cpp_var", "str_var"),
/// SIMPLE_UNIQUE_ID_LENGTH = 12, ENGINES_EXPRESSION_MAX_ELEMENTS = 100000000,
/// ENGINES_EXPRESSION_REPEATED_VALUES_ONCE = True.
/// Thread-safe; tests and Python hosts change them at run time.
/// Example:
///   expression::settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", expression::Value::integer(10));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "expression/value.hpp"

namespace expression::settings {

/// The value of a setting, or nothing when it is not set.
std::optional<Value> get(std::string_view key);
/// Sets a setting. ENGINES_EXPRESSION_MAX_ELEMENTS must be a positive integer and
/// ENGINES_EXPRESSION_REPEATED_VALUES_ONCE a boolean: any other value raises ValueError naming
/// the setting, and the setting keeps its value.
void set(std::string_view key, Value value);
/// Removes a setting (reading it then gives nothing).
void erase(std::string_view key);
/// Restores every default (for tests).
void reset();

/// ENGINES_EXPRESSION_MAX_ELEMENTS as a count (the default when unset).
std::uint64_t max_elements();

/// ENGINES_EXPRESSION_REPEATED_VALUES_ONCE (true when unset): whether an element-wise function
/// over a column whose values repeat works each distinct value once and gives its result to
/// every row holding it (false: every row is worked, as the rows come).
bool repeated_values_once() noexcept;

/// A number that changes with every `set`, `erase` and `reset`: what a reader derived from
/// the settings at one generation holds until the generation changes.
std::uint64_t generation() noexcept;

}  // namespace expression::settings
