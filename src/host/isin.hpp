// International Securities Identification Numbers (ISO 6166).
#pragma once

#include "expression/value.hpp"

namespace expression::isin {

/// Whether `value` is text in the ISIN layout (two capital letters, nine capital letters or
/// digits, one digit) and, with `check_digit`, ends in its Luhn check digit. Never raises.
/// Example: is_valid_isin(Value::text("BRQXZWACNOR4"));   // true
bool is_valid_isin(const Value& value, bool check_digit = true);

}  // namespace expression::isin
