// Random text for identifiers: characters drawn uniformly from a set, from the operating
// system's secure random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace expression::random_text {

/// The 62 letters and digits: A-Z, a-z, 0-9.
inline constexpr std::string_view ALPHANUMERIC =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

/// `length` code points, each drawn independently and uniformly (no modulo bias) from the
/// code points of `characters` (a repeated character weighs more). A length of 0 or less gives
/// ""; an empty set with a positive length raises IndexError "Cannot choose from an empty
/// sequence"; a length over the size limit raises MemoryError before any draw.
/// Example: generate_random_id(8, "0123456789")   // "40719283"
std::string generate_random_id(std::int64_t length, std::string_view characters);

/// A uniform draw from [0, n), n > 0, from the secure source.
std::uint64_t uniform_below(std::uint64_t n);

}  // namespace expression::random_text
