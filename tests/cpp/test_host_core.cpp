/*
 * Exercises the settings table and the log module through their free functions. Both keep state
 * that outlives a single call, so the settings tests put the defaults back with reset() before and
 * after their changes, and the log test takes its sink out again.
 */
#include <gtest/gtest.h>

#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "expression/settings.hpp"

using namespace expression;

TEST(Settings, DefaultsAndChanges) {
    settings::reset();
    auto types = settings::get("ENGINES_EXPRESSION_DEFAULT_DATA_TYPES");
    ASSERT_TRUE(types && types->kind() == Kind::Tuple);
    EXPECT_EQ(types->as_list().size(), 2u);
    EXPECT_EQ(types->as_list()[0].as_text(), "cpp_var");
    EXPECT_EQ(settings::max_elements(), 100000000u);
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(5));
    EXPECT_EQ(settings::max_elements(), 5u);
    // Erasing leaves the name absent instead of falling back to its default; reset() is what
    // brings the default back.
    settings::erase("SIMPLE_UNIQUE_ID_LENGTH");
    EXPECT_FALSE(settings::get("SIMPLE_UNIQUE_ID_LENGTH"));
    settings::reset();
    EXPECT_TRUE(settings::get("SIMPLE_UNIQUE_ID_LENGTH"));
}

TEST(Settings, RefuseAnElementLimitThatCannotBeUsed) {
    settings::reset();
    const std::string key = "ENGINES_EXPRESSION_MAX_ELEMENTS";
    const std::string prefix = key + " must be a positive integer, got ";
    const std::vector<std::pair<Value, std::string>> refused = {
        {Value::text("10"), "'10'"},   {Value::integer(0), "0"}, {Value::integer(-1), "-1"},
        {Value::floating(1.5), "1.5"}, {Value::null(), "None"},  {Value::boolean(true), "True"},
    };
    for (const auto& [value, shown] : refused) {
        try {
            settings::set(key, value);
            ADD_FAILURE() << shown << " was accepted";
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), prefix + shown);
        }
        // A refused value must leave the stored limit alone, so each round still sees the default
        // of 100000000.
        EXPECT_EQ(settings::max_elements(), 100000000u) << shown;
    }
    settings::set(key, Value::integer(7, true));  // an array-library integer is a count too
    EXPECT_EQ(settings::max_elements(), 7u);
    settings::reset();
}

TEST(Log, EscapesCallerText) {
    struct Case {
        std::string in, out;
    };
    // U+0080 to U+009F are the bytes C2 80 to C2 9F in UTF-8, and U+00A0 is C2 A0, so the lead
    // byte alone cannot decide what is escaped.
    for (const Case& c : std::vector<Case>{{"a\nb", "a\\nb"},
                                           {"x\r\ty", "x\\r\\ty"},
                                           {std::string("\x01\x7f", 2), "\\x01\\x7f"},
                                           {"back\\slash", "back\\slash"},
                                           {"a\u2028b\u2029", "a\\u2028b\\u2029"},
                                           {"C1\u0080\u0085\u009f", "C1\\x80\\x85\\x9f"},
                                           {"\u00a0\u00c2", "\u00a0\u00c2"},
                                           {"caf\u00e9", "caf\u00e9"}}) {
        EXPECT_EQ(log::escape_for_log(c.in), c.out) << c.in;
    }
}

TEST(Log, SinkReceivesRecords) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::set_sink(sink);
    log::Logger("a.b").warning("hello");
    // Detached before the assertions, because a failing ASSERT_EQ returns from the test and would
    // leave the sink installed.
    log::set_sink(nullptr);
    ASSERT_EQ(sink->records.size(), 1u);
    EXPECT_EQ(sink->records[0].logger, "a.b");
    EXPECT_EQ(sink->records[0].message, "hello");
}
