// Substring search in time linear in text plus pattern, forward and backward: the one search
// every text function and operator uses on caller texts (find, replace, split, `in`, ...).
//
/// A pattern is prepared once and searched for in any number of texts. Offsets are bytes; a
/// match of valid UTF-8 in valid UTF-8 always starts on a code point.
/// Example:
///   text_search::Needle n("ab");
///   n.find("xabab");       // 1
///   n.find("xabab", 2);    // 3
///   text_search::Needle("ab", text_search::Direction::Backward).rfind("xabab");   // 3
///   text_search::contains("xabab", "ba");   // true
#pragma once

#include <cstddef>
#include <string_view>

namespace expression::text_search {

inline constexpr std::size_t npos = std::string_view::npos;

/// The direction a needle is prepared for.
enum class Direction : unsigned char { Forward, Backward };

/// A pattern ready for the two-way algorithm (Crochemore and Perrin): O(pattern) to prepare,
/// O(text + pattern) per search in the worst case, constant space. A needle is prepared for
/// the one direction its searches take (each costs passes over the pattern); a search in the
/// other direction prepares that one for itself, so it stays correct, only slower.
class Needle {
public:
    /// Keeps a view of `pattern`, which must outlive the needle.
    explicit Needle(std::string_view pattern, Direction direction = Direction::Forward) noexcept;

    std::string_view pattern() const noexcept { return pattern_; }

    /// Byte offset of the first occurrence that starts at or after `from`, or npos. The empty
    /// pattern occurs at `from` (when `from` lies within the text).
    std::size_t find(std::string_view text, std::size_t from = 0) const noexcept;
    /// Byte offset of the last occurrence in `text`, or npos; the empty pattern occurs at the
    /// end.
    std::size_t rfind(std::string_view text) const noexcept;

    /// The factorisation of the pattern read in one direction.
    struct Plan {
        std::size_t suffix = 0;  // start of the right half
        std::size_t period = 1;
        bool periodic = false;
    };

private:
    std::string_view pattern_;
    Direction direction_;
    Plan plan_;
};

/// Whether `pattern` occurs in `text`.
bool contains(std::string_view text, std::string_view pattern) noexcept;
/// The first occurrence at or after `from`, or npos (a one-off search).
std::size_t find(std::string_view text, std::string_view pattern, std::size_t from = 0) noexcept;

}  // namespace expression::text_search
