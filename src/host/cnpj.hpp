// The Brazilian company registration number (CNPJ): its plain and formatted forms, the
// registry's modulus-11 check digits (alphanumeric numbers included) and random numbers.
//
/// Plain form: 14 characters, 12 digits or capital letters then 2 check digits
/// ("98765432000100", "AAAABBBBCCCC99"); formatted form: "98.765.432/0001-00".
/// Example:
///   cnpj::is_valid(Value::text("QX7R2M5T000179"), true);   // true
///   cnpj::format(Value::text("9876543200AF00"));            // "98.765.432/00AF-00"
#pragma once

#include <string>
#include <string_view>

#include "expression/value.hpp"

namespace expression::cnpj {

/// What the cleaning functions do with a value that makes no registration number.
enum class Errors { Raise, Coerce };

/// The `errors` option: "raise" or "coerce"; ValueError for any other value.
Errors errors_option(const Value& option);

/// The check digits ("79") of the first 12 characters of a plain form.
std::string check_digits(std::string_view first12);

/// Whether `value` is text in the plain form; with `check_dv` its check digits must be right.
/// Never raises: false for other values and other texts (the formatted form included).
bool is_valid(const Value& value, bool check_dv = false);

/// The text of `value` (an integer as its decimal digits) with the separators ".", "/", "-"
/// and white space removed and letters in capitals, left-filled with "0" to 14 characters
/// when `zfill`. Null for null. Does not check that the result is a registration number.
Value sanitize(const Value& value, bool zfill = true);

/// The plain form of a registration number in either form (separators, white space and case
/// as `sanitize` treats them); null for null. A value that makes none: ValueError
/// "Invalid CNPJ: 'invalid'" under Raise, null under Coerce.
Value normalize(const Value& value, bool zfill = false, Errors errors = Errors::Raise);

/// The formatted form of a registration number (given in either form), as `normalize` treats
/// values that make none.
Value format(const Value& value, Errors errors = Errors::Raise);

/// A new random plain form drawn from the operating system's random source: 12 digits or
/// capital letters, then 2 digits that are the correct check digits when `valid_dv`.
std::string generate_random(bool valid_dv = false);

}  // namespace expression::cnpj
