// Process-wide settings read by key (the host SDK's settings object).
//
/// Defaults: ENGINES_EXPRESSION_DEFAULT_DATA_TYPES = ("cpp_var", "str_var"),
/// SIMPLE_UNIQUE_ID_LENGTH = 12, ENGINES_EXPRESSION_MAX_ELEMENTS = 100000000.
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
/// Sets a setting. ENGINES_EXPRESSION_MAX_ELEMENTS must be a positive integer: any other value
/// raises ValueError naming the setting, and the setting keeps its value.
void set(std::string_view key, Value value);
/// Removes a setting (reading it then gives nothing).
void erase(std::string_view key);
/// Restores every default (for tests).
void reset();

/// ENGINES_EXPRESSION_MAX_ELEMENTS as a count (the default when unset).
std::uint64_t max_elements();

}  // namespace expression::settings
