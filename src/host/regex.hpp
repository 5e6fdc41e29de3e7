// Python 3.11's `re` dialect for text patterns, run by PCRE2.
//
/// A pattern is read with Python's own grammar and checks (so it fails where Python fails,
/// with Python's message and position, as a PatternError), then written out as a PCRE2
/// pattern with Python's meanings (`\d`, `\w`, `\b` on Unicode data, `\s` as Python's 29
/// white-space code points, `\Z` as the absolute end, `.` excluding only "\n", `^`/`$` as
/// Python anchors them), compiled once (JIT where available) and kept in a bounded,
/// thread-safe cache keyed by pattern text and flags. Every match runs under match, depth and
/// heap limits: a runaway pattern raises RuntimeError "regular expression too complex".
/// Replacement templates (`\1`, `\g<name>`, the escapes) are expanded by our own code, with
/// Python's errors and its rule for empty matches.
/// Example:
///   auto p = expression::regex::compile("(\\d+)-(?P<b>\\d+)");
///   expression::regex::search(*p, "tel 12-34")->group(2);       // "34"
///   expression::regex::sub(*p, "\\g<b>:\\1", "12-34 56-78");     // "34:12 78:56"
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace expression::regex {

/// Python's flag values (re.IGNORECASE, re.MULTILINE, re.DOTALL, re.VERBOSE, re.ASCII).
enum Flag : unsigned {
    IGNORECASE = 2,
    MULTILINE = 8,
    DOTALL = 16,
    UNICODE = 32,
    VERBOSE = 64,
    ASCII = 256,
};

class Pattern;

/// One successful match: byte spans into the subject it was made on (which must outlive it).
class Match {
public:
    /// Whether group `n` (0: the whole match) took part in the match; IndexError "no such
    /// group" when the pattern has no group `n`.
    bool matched(std::int64_t n) const;
    /// The text of group `n`, empty when it took no part.
    std::string_view group(std::int64_t n) const;
    std::size_t start() const noexcept { return spans_[0]; }
    std::size_t end() const noexcept { return spans_[1]; }
    std::size_t groups() const noexcept { return spans_.size() / 2 - 1; }

private:
    friend class Pattern;
    friend struct Matcher;
    std::string_view subject_;
    std::vector<std::size_t> spans_;  // start, end per group; npos when unset
};

/// A compiled pattern (immutable, shareable between threads).
class Pattern {
public:
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    /// The pattern text as given, and the number of capturing groups.
    const std::string& text() const noexcept { return text_; }
    std::size_t groups() const noexcept { return groups_; }
    /// The group number of a name, or -1.
    std::int64_t group_index(std::string_view name) const;
    /// The PCRE2 pattern this one was written out as (for tests and diagnostics).
    const std::string& translated() const noexcept { return translated_; }

private:
    friend struct Matcher;
    friend std::shared_ptr<const Pattern> compile_uncached(std::string_view, unsigned);
    Pattern() = default;
    std::string text_, translated_;
    std::size_t groups_ = 0;
    std::unordered_map<std::string, std::size_t> names_;  // group numbers by name
    void* code_ = nullptr;                                // pcre2_code_8, for searches
    void* anchored_code_ = nullptr;  // the same compiled anchored, for matches at the start
    bool jit_ = false, anchored_jit_ = false;  // whether each was JIT-compiled
};

/// The compiled form of `pattern` under `flags` (from the cache when it was compiled before).
/// PatternError as Python's `re.compile` raises it; OverflowError "the repetition number is
/// too large" for counts past Python's limit.
std::shared_ptr<const Pattern> compile(std::string_view pattern, unsigned flags = 0);
/// The same without the cache.
std::shared_ptr<const Pattern> compile_uncached(std::string_view pattern, unsigned flags);

/// Python's `pattern.match(subject)`: a match that begins at the start of the subject.
std::optional<Match> match(const Pattern& p, std::string_view subject);
/// Whether `match` finds one (no spans kept: the fast path of the `match` function).
bool matches_at_start(const Pattern& p, std::string_view subject);
/// Python's `pattern.search(subject)`: the leftmost match.
std::optional<Match> search(const Pattern& p, std::string_view subject);
/// The same into `m`, whose storage is reused (a loop over many subjects allocates once);
/// false when nothing matches (`m` then holds no meaningful match).
bool search(const Pattern& p, std::string_view subject, Match& m);

/// A parsed replacement template: literal pieces and group references.
class Template {
public:
    /// Python's `re._parser.parse_template(repl, pattern)`: PatternError for a bad escape or
    /// group reference (the error's pattern is the template), IndexError "unknown group name".
    Template(std::string_view repl, const Pattern& p);
    /// The template filled in for one match (a group that took no part inserts "").
    void expand(const Match& m, std::string& out) const;
    /// The longest text one expansion can add beyond its group texts (for size checks).
    std::size_t literal_size() const noexcept { return literal_size_; }
    bool has_groups() const noexcept { return has_groups_; }

private:
    struct Piece {
        std::string literal;
        std::int64_t group = -1;  // -1: literal
    };
    std::vector<Piece> pieces_;
    std::size_t literal_size_ = 0;
    bool has_groups_ = false;
};

/// Python's `pattern.sub(repl, subject)` with no count limit: every non-overlapping match,
/// left to right, replaced by the expanded template; an empty match is not allowed right
/// after an empty match at the same place (Python 3.7's rule: `x*` on "abxd" with "-" gives
/// "-a-b--d-"). The result is checked against the size limit as it grows.
std::string sub(const Pattern& p, const Template& repl, std::string_view subject);
std::string sub(const Pattern& p, std::string_view repl, std::string_view subject);

/// Number of compiled patterns the cache holds at most.
inline constexpr std::size_t cache_capacity = 512;
/// Patterns in the cache now (for tests).
std::size_t cache_size();

}  // namespace expression::regex
