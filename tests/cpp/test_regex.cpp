// The Python-dialect front end on PCRE2: what it accepts and refuses (Python's messages and
// positions), the meanings it gives the constructs, templates, limits and the cache.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "host/regex.hpp"

namespace expression {
namespace {

std::string compile_outcome(const std::string& pattern, unsigned flags = 0) {
    try {
        regex::compile(pattern, flags);
        return "ok";
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}

TEST(Regex, RefusesWhatPythonRefusesWithItsMessages) {
    struct Case {
        std::string pattern, expected;
    };
    const std::vector<Case> cases = {
        {"\\p", "error: bad escape \\p at position 0"},
        {"a\\q", "error: bad escape \\q at position 1"},
        {"(?<n>a)", "error: unknown extension ?<n at position 1"},
        {"*a", "error: nothing to repeat at position 0"},
        {"^*", "error: nothing to repeat at position 1"},
        {"a**", "error: multiple repeat at position 2"},
        {"(?<=a|bc)", "error: look-behind requires fixed-width pattern"},
        {"(?<=a*)b", "error: look-behind requires fixed-width pattern"},
        {"a(?i)b", "error: global flags not at the start of the expression at position 1"},
        {"(a", "error: missing ), unterminated subpattern at position 0"},
        {"a)", "error: unbalanced parenthesis at position 1"},
        {"[a", "error: unterminated character set at position 0"},
        {"[z-a]", "error: bad character range z-a at position 1"},
        {"(a)\\2", "error: invalid group reference 2 at position 4"},
        {"(a\\1)", "error: cannot refer to an open group at position 2"},
        {"a{3,2}", "error: min repeat greater than max repeat at position 2"},
        {"(?P<1>a)", "error: bad character in group name '1' at position 4"},
        {"(?P<a>x)(?P<a>y)",
         "error: redefinition of group name 'a' as group 2; was group 1 at position 12"},
        {"(?P=b)", "error: unknown group name 'b' at position 4"},
        {"\\x1", "error: incomplete escape \\x1 at position 0"},
        {"\\N{NO SUCH NAME}", "error: undefined character name 'NO SUCH NAME' at position 0"},
        {"(?L)a", "error: bad inline flags: cannot use 'L' flag with a str pattern at position 3"},
        {"(?(3)a)", "error: invalid group reference 3 at position 3"},
        {"a\\", "error: bad escape (end of pattern) at position 1"},
        {"a\n(", "error: missing ), unterminated subpattern at position 2 (line 2, column 1)"},
        {"a{4294967295}", "OverflowError: the repetition number is too large"},
    };
    for (const Case& c : cases) EXPECT_EQ(compile_outcome(c.pattern), c.expected) << c.pattern;
}

TEST(Regex, AcceptsWhatPythonAcceptsAndPcreWouldNot) {
    for (const char* p : {"a{,3}", "a{70000}", "[[:alpha:]]", "x{}", "a{b", "(?P<name>a)(?P=name)",
                          "(?i:a)(?-i:b)", "(?x) a b # comment", "(?>a+)b", "a++", "\\N{EM DASH}",
                          "(?<=(?P<x>ab))c", "(a)(?(1)b|c)", "[\\d-]"})
        EXPECT_EQ(compile_outcome(p), "ok") << p;
}

std::string searched(const std::string& pattern, const std::string& subject,
                     std::int64_t group = 0) {
    auto m = regex::search(*regex::compile(pattern), subject);
    if (!m) return "None";
    if (!m->matched(group)) return "unset";
    return std::string(m->group(group));
}

TEST(Regex, PythonMeaningsOfTheConstructs) {
    struct Case {
        std::string pattern, subject, expected;
    };
    const std::vector<Case> cases = {
        // \s is Python's 29 white-space code points: U+001C counts, U+180E does not.
        {"\\s", "a\x1c", "\x1c"},
        {"\\s", "a\xe1\xa0\x8e", "None"},
        {"\\S+", "\xe3\x80\x80x\xe3\x80\x80", "x"},
        {"[^\\S]", "ab\xe2\x80\xa8", "\xe2\x80\xa8"},
        // \d and \w on Unicode data, \b at their edges.
        {"\\d+", "x\xd9\xa3\xd9\xa4", "\xd9\xa3\xd9\xa4"},
        {"\\w+", "-\xc3\xa9t\xc3\xa9_1-", "\xc3\xa9t\xc3\xa9_1"},
        {"\\bb\\w", "ab bc", "bc"},
        {"(?a)\\w+", "\xc3\xa9t\xc3\xa9", "t"},
        {"(?a)\\bt", "\xc3\xa9t", "t"},
        // \Z is the absolute end; $ also matches before a final line break.
        {"a\\Z", "a\n", "None"},
        {"a$", "a\n", "a"},
        {"(?m)^b", "a\nb", "b"},
        {"(?m)^$", "a\n", ""},
        // `.` excludes only "\n".
        {".", "\n\r", "\r"},
        {"(?s).", "\n", "\n"},
        // \B never matches in an empty text.
        {"\\B", "", "None"},
        // Counts: {,3} is {0,3}; `{` without a count is a literal; [[:alpha:]] is a plain set.
        {"a{,3}", "aaaa", "aaa"},
        {"x{}", "x{}", "x{}"},
        {"[[:alpha:]]+", "x:]]", ":]]"},
        {"a{2}b{70000}", "aa" + std::string(70000, 'b'), "aa" + std::string(70000, 'b')},
        // Groups: unmatched ones are unset; names are Python's.
        {"(?i)STRASSE", "strasse", "strasse"},
        // Case-insensitive items match as sre matches: lower cases agree (U+1E9E lowers to ß,
        // which is cased, its upper case beginning with "S"), or are lower cases of one upper
        // case (U+FB05 and U+FB06 both uppercase to "ST"); ß never matches "ss".
        {"(?i)\\xdf", "S\xe1\xba\x9e", "\xe1\xba\x9e"},
        {"(?i)[\\xdf-\\xdf]+", "\xe1\xba\x9e\xc3\x9f", "\xe1\xba\x9e\xc3\x9f"},
        {"(?i)\\xdf", "ss", "None"},
        {"(?i)\\ufb05", "\xef\xac\x86", "\xef\xac\x86"},
        {"(?P<x>a)(?P=x)", "baa", "aa"},
        {"(a)(?(1)b|c)", "ab", "ab"},
        {"\\N{LATIN SMALL LETTER E WITH ACUTE}", "caf\xc3\xa9", "\xc3\xa9"},
        {"\\101\\x41\\u0041", "AAA", "AAA"},
    };
    for (const Case& c : cases) EXPECT_EQ(searched(c.pattern, c.subject), c.expected) << c.pattern;
    EXPECT_EQ(searched("(a)|(b)", "b", 1), "unset");
    EXPECT_THROW(searched("(a)", "a", 2), IndexError);
    EXPECT_THROW(searched("(a)", "a", -1), IndexError);
}

TEST(Regex, MatchIsAnchoredAtTheStartOnly) {
    auto p = regex::compile("h");
    EXPECT_TRUE(regex::matches_at_start(*p, "hello"));
    EXPECT_FALSE(regex::matches_at_start(*p, " hello"));
    EXPECT_TRUE(regex::matches_at_start(*regex::compile("x*"), "abc"));  // an empty match counts
    EXPECT_EQ(regex::match(*regex::compile("\\d+"), "12ab")->group(0), "12");
}

std::string substituted(const std::string& pattern, const std::string& repl, const std::string& s) {
    try {
        return regex::sub(*regex::compile(pattern), repl, s);
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}

TEST(Regex, SubstitutionTemplatesAndEmptyMatches) {
    struct Case {
        std::string pattern, repl, subject, expected;
    };
    const std::vector<Case> cases = {
        {"x*", "-", "abxd", "-a-b--d-"},
        {"", "-", "ab", "-a-b-"},
        {"(\\d)(\\w)", "\\2\\1", "1a 2b", "a1 b2"},
        {"(?P<d>\\d)", "<\\g<d>\\g<0>>", "a1", "a<11>"},
        {"(a)|(b)", "[\\2]", "ab", "[][b]"},
        {"a", "\\n\\t\\\\", "a", "\n\t\\"},
        {"a", "\\-", "a", "\\-"},
        {"a", "\\101", "a", "A"},
        {"a", "\\q", "a", "error: bad escape \\q at position 0"},
        {"(a)", "\\2", "a", "error: invalid group reference 2 at position 1"},
        {"(a)", "\\g<x>", "a", "IndexError: unknown group name 'x'"},
        {"(a)", "\\g<1", "a", "error: missing >, unterminated name at position 3"},
        {"\\d", "", "a1b2c3", "abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(substituted(c.pattern, c.repl, c.subject), c.expected)
            << c.pattern << " / " << c.repl;
}

TEST(Regex, RunawayPatternsEndWithAClearError) {
    const std::string subject = std::string(10000, 'a') + "b";
    auto p = regex::compile("(a+)+$");
    try {
        regex::search(*p, subject);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "regular expression too complex");
    }
    EXPECT_THROW(regex::matches_at_start(*p, subject), RuntimeError);
    EXPECT_THROW(regex::sub(*p, "", subject), RuntimeError);
}

// A repetition of a group over a long text needs a backtracking frame per repeat, some 24
// bytes each on the JIT's stack: past the thread's own stack the match runs on a larger one.
TEST(Regex, LongRepetitionsGetTheStackTheyNeed) {
    std::string subject;
    for (int i = 0; i < 350000; ++i) subject += "ab ";  // 1.05 MB
    auto p = regex::compile("(?:ab |ba )*$");
    EXPECT_TRUE(regex::matches_at_start(*p, subject));
    EXPECT_EQ(regex::match(*p, subject)->end(), subject.size());
    EXPECT_FALSE(regex::matches_at_start(*p, subject + "x"));  // backtracks through every repeat
    EXPECT_EQ(regex::sub(*regex::compile("(?:ab )+"), "-", subject), "-");
    // A non-ASCII text goes through PCRE2's checked entry, which takes the same stack.
    std::string accented;
    for (int i = 0; i < 350000; ++i) accented += "\u00e9b ";
    EXPECT_TRUE(regex::matches_at_start(*regex::compile("(?:\u00e9b |ba )*$"), accented));
    // The stack does not make a runaway pattern run on: the match limit still ends it.
    EXPECT_THROW(regex::matches_at_start(*regex::compile("(a+)+$"), std::string(30, 'a') + "b"),
                 RuntimeError);
}

TEST(Regex, SubstitutionsStayWithinTheSizeLimit) {
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(50));
    EXPECT_THROW(regex::sub(*regex::compile(""), "xyz", std::string(20, 'a')), MemoryError);
    EXPECT_EQ(regex::sub(*regex::compile(""), "-", "abc"), "-a-b-c-");
    settings::reset();
}

TEST(Regex, CacheIsBoundedAndSharedBetweenThreads) {
    for (int i = 0; i < int(regex::cache_capacity) + 50; ++i)
        regex::compile("p" + std::to_string(i));
    EXPECT_LE(regex::cache_size(), regex::cache_capacity);
    EXPECT_EQ(regex::compile("(\\d)x"), regex::compile("(\\d)x"));
    EXPECT_NE(regex::compile("a", regex::IGNORECASE), regex::compile("a"));

    std::vector<std::thread> threads;
    std::vector<int> found(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &found] {
            for (int i = 0; i < 300; ++i) {
                auto p = regex::compile("(\\d+)-" + std::to_string(i % 40));
                const std::string subject = "id 12-" + std::to_string(i % 40);  // a match views it
                auto m = regex::search(*p, subject);
                if (m && m->group(1) == "12") ++found[std::size_t(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : found) EXPECT_EQ(f, 300);
}

}  // namespace
}  // namespace expression
