// The engine facade and the boundary validator, from C++.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/settings.hpp"
#include "validator.hpp"

using namespace expression;
using validator::Direction;
using validator::Refusal;

namespace {

Value ints(std::initializer_list<std::int64_t> xs) {
    return Value::array(Array::from_vector(std::vector<std::int64_t>(xs)));
}

Value list(ValueList items) { return Value::list(std::move(items)); }

// The caller names E and the compiler deduces F. Types derived from E are caught too; an exception
// of another type leaves the helper and fails the test. When nothing is thrown the marker text
// comes back, so the comparison fails with a readable message.
template <class E, class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

TEST(FacadeValidator, WhatMayCrossEachWay) {
    Value date = Value::date(Date{20000});
    Value dt = Value::date_time(DateTime{0, 0});
    Value time = Value::time(TimeOfDay{45000000000});
    // The null beside the date makes this an array of mixed objects. It is refused on the way in
    // and passes on the way out, as a single date does.
    Value object_dates = Value::array(Array::from_values({date, Value()}));
    Value nested = Value::array(Array::from_values({ints({1, 2}), ints({3, 4})}));
    // This array has two dimensions but no row to look at, so the table expects it to pass both
    // ways, while the 2-d array with rows is refused both ways.
    Value no_rows = Value::array(Array(DType::Float64, Shape{0, 3}));
    struct Case {
        const char* name;
        Value value;
        // The first is the answer for arguments coming in, the second for results going out.
        Refusal external, internal;
    };
    // The two directions are not mirror images. Flat lists and tuples pass only inwards, dates and
    // date-times only outwards, and a time or a mapping passes neither way. A container is
    // Vectorial when its contents are at fault and Scalar when its own kind is.
    const Case cases[] = {
        {"null", Value(), Refusal::None, Refusal::None},
        {"np float", Value::floating(NAN, true), Refusal::None, Refusal::None},
        {"text", Value::text("abc"), Refusal::None, Refusal::None},
        {"date", date, Refusal::Scalar, Refusal::None},
        {"date-time", dt, Refusal::Scalar, Refusal::None},
        {"time", time, Refusal::Scalar, Refusal::Scalar},
        {"mapping", Value::mapping({}), Refusal::Scalar, Refusal::Scalar},
        {"flat list", list({Value::integer(1), Value()}), Refusal::None, Refusal::Scalar},
        {"empty tuple", Value::tuple({}), Refusal::None, Refusal::Scalar},
        {"list in list", list({list({})}), Refusal::Vectorial, Refusal::Scalar},
        {"date in list", list({date}), Refusal::Vectorial, Refusal::Scalar},
        {"object array of dates", object_dates, Refusal::Vectorial, Refusal::None},
        {"2-d array", nested, Refusal::Vectorial, Refusal::Vectorial},
        {"2-d array without rows", no_rows, Refusal::None, Refusal::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validator::refusal(c.value, Direction::External), c.external) << c.name;
        EXPECT_EQ(validator::refusal(c.value, Direction::Internal), c.internal) << c.name;
    }
    // An array of shape {} has no first dimension to step through, so the validator throws here
    // instead of returning a Refusal, whichever direction is asked for.
    Value zero_d = Value::array(Array(DType::Int64, Shape{}));
    for (Direction d : {Direction::External, Direction::Internal})
        EXPECT_EQ(error_of<TypeError>([&] { validator::refusal(zero_d, d); }),
                  "iteration over a 0-d array");
}

TEST(FacadeValidator, MessagesNameTheFirstRefusedArgument) {
    // Both x and y would be refused, and the message must name x because it comes first. The list
    // inside x makes it a vectorial failure; y alone would be a scalar one.
    Arguments args{{"ok", Value::integer(1)},
                   {"x", list({Value::integer(1), list({Value::integer(2)})})},
                   {"y", Value::mapping({})}};
    EXPECT_EQ(error_of<ValueError>([&] { validator::validate_external_values(args); }),
              "Invalid type for vectorial argument x, [1, [2]], <class 'list'>");
    // A result has no argument name, so the message prints None in its place. The value is written
    // as NumPy prints it, without commas.
    Value rows = Value::array(Array::from_values({ints({1, 2, 3})}));
    EXPECT_EQ(error_of<ValueError>([&] { validator::validate_internal_values(rows); }),
              "Invalid type for vectorial argument None, [[1 2 3]], <class 'numpy.ndarray'>");
    // Even an empty list is refused on the way out, as a scalar: the kind itself is not accepted
    // there, whatever it holds.
    EXPECT_EQ(error_of<ValueError>([&] { validator::validate_internal_values(list({})); }),
              "Invalid type for scalar argument None, [], <class 'list'>");
}

TEST(FacadeValidator, ConversionsInAndOut) {
    // In: sequences become new arrays by NumPy's inference; nested ones add a dimension.
    Value caller = ints({7, 8, 9});
    Value in = validator::convert_to_internal_value(caller);
    ASSERT_TRUE(in.is_array());
    // Different buffers show that the values were copied, so work on the converted array cannot
    // reach the caller's data.
    EXPECT_NE(in.as_array().buffer(), caller.as_array().buffer());
    // One float is enough to make the whole array Float64, so the integer 1 is stored as 1.0.
    Value mixed =
        validator::convert_to_internal_value(list({Value::integer(1), Value::floating(2.5)}));
    EXPECT_EQ(mixed.as_array().dtype(), DType::Float64);
    // A list and a tuple may be mixed as rows. Two rows of two items give shape {2, 2}.
    Value square = validator::convert_to_internal_value(
        list({list({Value::integer(1), Value::integer(2)}),
              Value::tuple({Value::integer(3), Value::integer(4)})}));
    EXPECT_EQ(square.as_array().shape(), (Shape{2, 2}));
    EXPECT_EQ(validator::convert_to_internal_value(Value::text("a")).as_text(), "a");

    // Out: array-library scalars become plain, NaN and infinity null, dates text, rows null.
    double inf = std::numeric_limits<double>::infinity();
    Value floats = Value::array(Array::from_vector(std::vector<double>{1.5, NAN, -inf}));
    Value out = validator::convert_to_external_value(floats);
    ASSERT_EQ(out.kind(), Kind::List);
    ASSERT_EQ(out.as_list().size(), 3u);
    // Checking is_float alone would not be enough: the element must also have lost its
    // array-library mark.
    EXPECT_TRUE(out.as_list()[0].is_float() && !out.as_list()[0].is_np());
    EXPECT_TRUE(out.as_list()[1].is_null() && out.as_list()[2].is_null());
    // The time counts microseconds: 45000000000 is 45000 seconds, or 12 hours and 30 minutes,
    // hence the text 12:30:00 below. The mapping has no outward form and becomes null.
    Value objects =
        Value::array(Array::from_values({Value::date(Date::from_ymd(2025, 7, 4)),
                                         Value::time(TimeOfDay{45000000000}), Value::mapping({})}));
    Value texts = validator::convert_to_external_value(objects);
    EXPECT_EQ(texts.as_list()[0].as_text(), "20250704");
    EXPECT_EQ(texts.as_list()[1].as_text(), "12:30:00");
    EXPECT_TRUE(texts.as_list()[2].is_null());
    // A date-time is one count of microseconds. The day number times 86400000000 gives midnight,
    // and 45000000000 more gives half past twelve.
    Value dt = validator::sanitize(Value::date_time(DateTime{
        std::int64_t(Date::from_ymd(2025, 7, 4).days) * 86400000000LL + 45000000000LL, 0}));
    EXPECT_EQ(dt.as_text(), "20250704 12:30:00");
    // Only arrays are turned into lists here. A value that is already a list comes out as a single
    // null, not as a list of nulls.
    EXPECT_TRUE(validator::convert_to_external_value(list({Value::integer(1)})).is_null());
    Value two_rows = Value::array(Array::from_values({ints({1}), ints({2})}));
    // Each element of a 2-d array is itself a row, and a row becomes null while the outer list
    // keeps its length.
    EXPECT_TRUE(validator::convert_to_external_value(two_rows).as_list()[1].is_null());
    Value np_true = validator::sanitize(Value::boolean(true, true));
    EXPECT_TRUE(np_true.is_bool() && np_true.as_bool() && !np_true.is_np());
}

class FacadeEngine : public ::testing::Test {
protected:
    // The settings live outside the engine object, so a value set or erased by one test would
    // otherwise still be there for the next.
    void TearDown() override { settings::reset(); }
    ExpressionEngine engine;
};

TEST_F(FacadeEngine, ResultsReadThroughCheckedAccessors) {
    Value result = engine.solve("X", {{"X", Value::integer(1)}});
    // The accessors check the kind and do not convert: the integer 1 reads as an int, and asking
    // for it as text throws.
    EXPECT_EQ(result.as_int(), 1);
    EXPECT_THROW((void)result.as_text(), TypeError);
    // Array results leave as lists of plain values.
    Value list = engine.solve("X * 2", {{"X", ints({1, 2})}});
    ASSERT_EQ(list.kind(), Kind::List);
    EXPECT_EQ(list.as_list()[1].as_int(), 4);
    EXPECT_THROW((void)list.as_array(), TypeError);
}

TEST_F(FacadeEngine, SolveKeepsOnlyTheNamedArguments) {
    // z is never looked at, so its refused kind is no error.
    Value r = engine.solve(
        "x + y", {{"x", Value::integer(1)}, {"y", Value::integer(2)}, {"z", Value::mapping({})}});
    EXPECT_TRUE(r.is_int());
    EXPECT_EQ(r.as_int(), 3);
    // The same kind of value that was ignored as z is refused here, because x appears in the
    // expression.
    EXPECT_EQ(error_of<ValueError>([&] {
                  engine.solve("x / 2", {{"x", Value::mapping({})}});
              }),
              "Invalid type for scalar argument x, {}, <class 'dict'>");
    // A quoted name matches the argument without its quotes; case matters.
    EXPECT_TRUE(engine.solve("'UNIDADE_TAXA'", {{"UNIDADE_TAXA", Value::floating(NAN)}}).is_null());
    // The name differs from the argument only in the case of its first letter. The message keeps
    // the quotes as the expression wrote them.
    EXPECT_EQ(error_of<KeyError>([&] {
                  engine.solve("'my_var'", {{"My_var", Value::integer(1)}});
              }),
              "Variable not found: 'my_var'");
    // Only the chosen branch reads its variable.
    EXPECT_EQ(engine.solve("X if True else Y", {{"X", Value::floating(1.0)}}).as_float(), 1.0);
}

TEST_F(FacadeEngine, SolveConvertsSequencesBothWays) {
    Value caller = list({Value::integer(1), Value::floating(2.5)});
    Value r = engine.solve("x", {{"x", caller}});
    ASSERT_EQ(r.kind(), Kind::List);
    // The list went in as one Float64 array because of the 2.5, so its first item comes back as
    // 1.0 although the caller gave an integer.
    EXPECT_TRUE(r.as_list()[0].is_float());
    EXPECT_EQ(r.as_list()[0].as_float(), 1.0);
    EXPECT_TRUE(caller.as_list()[0].is_int());  // the caller's list is untouched
    // The argument itself is accepted. The brackets put it inside another array, giving one row of
    // three, and the check on the result refuses that, which is why the name is None.
    EXPECT_EQ(error_of<ValueError>([&] {
                  engine.solve("[x]", {{"x", ints({1, 2, 3})}});
              }),
              "Invalid type for vectorial argument None, [[1 2 3]], <class 'numpy.ndarray'>");
}

TEST_F(FacadeEngine, TokensAndValidity) {
    // Names come back once each, in the order of first use, and without their quotes or backticks.
    EXPECT_EQ(engine.get_tokens("x + y + x"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(engine.get_tokens("`a b` + 'c'"), (std::vector<std::string>{"a b", "c"}));
    // The second parameter picks node kinds by rule name. With only "string" the three variables
    // are left out and the double-quoted text is returned bare.
    std::vector<std::string> strings{"string"};
    EXPECT_EQ(engine.get_tokens("x + y + \"hello\" + z", strings),
              (std::vector<std::string>{"hello"}));
    // Neither kind has a token as its first child: an add node holds two trees, and a true node
    // holds nothing. Each therefore gives its own error, worded as Python words it.
    std::vector<std::string> add{"add"}, lit{"true"};
    EXPECT_EQ(error_of<AttributeError>([&] { engine.get_tokens("x + y", add); }),
              "'Tree' object has no attribute 'value'");
    EXPECT_EQ(error_of<IndexError>([&] { engine.get_tokens("True", lit); }),
              "list index out of range");
    auto nodes = engine.tokenize("x + y");
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]->data(), "add");
    EXPECT_EQ(nodes[2]->token(0).value, "y");
    // Validity is a matter of syntax alone, so a function that does not exist still passes.
    EXPECT_TRUE(engine.is_valid_expression("unknown_function(1, 2, 3)"));
    EXPECT_FALSE(engine.is_valid_expression("x + y +"));
    // 2000 open parentheses go past the parser's limit of 1000 levels. The answer is false, not an
    // exception.
    EXPECT_FALSE(engine.is_valid_expression(std::string(2000, '(') + "1" + std::string(2000, ')')));
}

// Past the few names that are scanned, names are found through a table: every name used is
// kept and found again, a name given twice takes its last value, and the checks run in the
// order the caller first gives each name.
TEST_F(FacadeEngine, ManyNamesAreKeptAsFewAre) {
    const int k = 300;
    std::string text = "concatenate(";
    Arguments args{{"unused", Value::mapping({})}};
    std::vector<std::string> used;
    for (int i = 0; i < k; ++i) {
        const std::string name = "a" + std::to_string(i);
        // Each name is written twice, so the text runs a0, a0, a1, a1 and so on. The last one
        // closes the call instead of adding a comma.
        text += name + ", " + name + (i + 1 < k ? ", " : ")");
        args.emplace_back(name, Value::integer(-1));
        used.push_back(name);
    }
    // This gives every name its second and final value, from a299 down to a0. The condition tests
    // i before lowering it, so the body sees 299 first and 0 last.
    for (int i = k; i-- > 0;) args.emplace_back("a" + std::to_string(i), Value::integer(i));
    const Value out = engine.solve(text, args);
    // The evaluator called directly, without the facade's selection of names, must agree with the
    // engine.
    const Value expected = evaluate_expression(text, VariableMap(args));
    ASSERT_EQ(out.as_list().size(), std::size_t(2 * k));
    for (int i = 0; i < 2 * k; ++i) {
        // Two places per name means that place i belongs to name i / 2: place 5 holds a2, whose
        // value is 2. A name that kept its first value would show -1.
        EXPECT_EQ(out.as_list()[std::size_t(i)].as_int(), i / 2);
        EXPECT_EQ(expected.as_array().data<std::int64_t>()[i], i / 2);
    }
    EXPECT_EQ(engine.get_tokens(text), used);
    EXPECT_EQ(engine.prepare(text).names, used);
    // The first refused value in the order the names first appear is named, though the later
    // values came in the other order.
    auto second_value = [&](int i) -> Value& { return args[std::size_t(2 * k - i)].second; };
    // Index 0 holds the unused argument, 1 to 300 the first values and 301 to 600 the second ones
    // in reverse, so name i sits at 600 - i. The bad a150 is at 450 and the bad a99 at 501, yet
    // a99 must be reported, since its first mention comes earlier.
    second_value(150) = Value::mapping({});
    second_value(99) = Value::mapping({});
    EXPECT_EQ(error_of<ValueError>([&] { engine.solve(text, args); }),
              "Invalid type for scalar argument a99, {}, <class 'dict'>");
}

// The names remembered for a tree are never served for another: trees the cache has dropped
// are freed while texts keep coming, and a new tree may take a freed one's place in memory.
TEST_F(FacadeEngine, NamesAreThoseOfEachTextAcrossManyTexts) {
    // One round uses 100 texts and the cache keeps 32, so the second round finds its texts dropped
    // and parses them again.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 100; ++i) {
            // The names differ from text to text, so a name list taken from another tree would
            // leave both variables missing.
            const std::string x = "x" + std::to_string(i), y = "y" + std::to_string(i);
            EXPECT_EQ(engine.solve(x + " - " + y, {{x, Value::integer(i)}, {y, Value::integer(1)}})
                          .as_int(),
                      i - 1);
        }
    }
}

// Broken UTF-8 from a C++ caller is refused at the entry, in the text and in every argument
// that holds a text, so no function meets it (upper, padding and patterns read it alike).
TEST_F(FacadeEngine, TextThatIsNotUtf8IsRefusedAtTheEntry) {
    const std::string broken[] = {"\xff",         "a\x80",           "\xc3",
                                  "\xc0\xaf",     "\xed\xa0\x80",    "\xf4\x90\x80\x80",
                                  "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf"};
    // All routes below must give the same message, whether the broken text is in the expression or
    // in an argument.
    const auto refused = [&](auto&& call) {
        EXPECT_EQ(error_of<ValueError>(call), "text is not valid UTF-8");
    };
    for (const std::string& b : broken) {
        // The helper checks on one line for every sample, so the trace is what tells which sample
        // failed.
        SCOPED_TRACE(b);
        const Value text = Value::text(b);
        refused([&] { engine.solve("upper('" + b + "')", {}); });
        refused([&] { engine.solve("upper(X)", {{"X", text}}); });
        // A good item stands first here, so the check has to go through the whole list. The two
        // array cases below do the same for text arrays and object arrays.
        refused([&] { engine.solve("match(X, 'a')", {{"X", list({Value::text("a"), text})}}); });
        refused([&] {
            engine.solve(
                "center(X, 5)",
                {{"X", Value::array(Array::from_vector(std::vector<std::string>{"a", b}))}});
        });
        refused([&] {
            engine.solve("X", {{"X", Value::array(Array::from_values({Value(), text}))}});
        });
        refused([&] { engine.get_tokens("x + '" + b + "'"); });
        refused([&] { engine.prepare(b); });
        // This entry point answers false where the others throw.
        EXPECT_FALSE(engine.is_valid_expression("'" + b + "'"));
    }
    // Well-formed text of every length passes, up to U+10FFFF; an argument not kept is not read.
    EXPECT_EQ(engine.solve("upper(X)", {{"X", Value::text("a\u00e9\u20ac\U0010FFFF")}}).as_text(),
              "A\u00c9\u20ac\U0010FFFF");
    EXPECT_EQ(engine.solve("1", {{"Y", Value::text("\xff")}}).as_int(), 1);
}

TEST_F(FacadeEngine, SolveReadsTheSettingOnEveryCall) {
    // With only str_var as a variable rule, a bare name is not kept: it is missing.
    settings::set("ENGINES_EXPRESSION_DEFAULT_DATA_TYPES", Value::tuple({Value::text("str_var")}));
    EXPECT_EQ(error_of<KeyError>([&] {
                  engine.solve("x", {{"x", Value::integer(1)}});
              }),
              "Variable not found: 'x'");
    // The same argument is found once its name is quoted, since that makes a str_var node.
    EXPECT_EQ(engine.solve("'x'", {{"x", Value::integer(1)}}).as_int(), 1);
    // Erasing is not the same as resetting: no default steps in, and even "1", which needs no
    // variable, fails. TearDown brings the setting back.
    settings::erase("ENGINES_EXPRESSION_DEFAULT_DATA_TYPES");
    EXPECT_EQ(error_of<AttributeError>([&] { engine.solve("1", {}); }),
              "module 'orvanta.config.settings' has no attribute "
              "'ENGINES_EXPRESSION_DEFAULT_DATA_TYPES'");
    // A syntax error still comes first.
    EXPECT_THROW(engine.solve("1 +", {}), UnexpectedToken);
}
