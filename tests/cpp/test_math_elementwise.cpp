// The element-wise math functions: casting, rounding and clipping, powers and roots,
// exponentials and logarithms, the deprecated rounding functions and the module's rows.
// Results are compared as descriptions that carry the kind, the array-library flag and the
// element type ("np.float64 5.12", "object[1.0, None]"), so a right value of the wrong type
// fails. NumPy 1.24 is the oracle for the rounding arithmetic (data/math_rounding_oracle.txt,
// written by data/make_math_rounding_oracle.py).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "functions/base.hpp"
#include "functions/math.hpp"
#include "test_support.hpp"
#include "value/text_form.hpp"

using namespace expression;
using namespace expression::functions;
using namespace expression::testing;

namespace {

// Runs the math functions by name with ready-made argument lists and compares a textual
// description of what comes back, or of the error raised. Most tests are tables of function name,
// arguments and expected text, sent through check_cases to one table that is built on first use
// and then shared. Comparing text lets a NaN match, though NaN is not equal to itself, and keeps
// -0.0 apart from 0.0. One test reads its rows from a fixture file, the deprecated functions need
// a fixture that captures their log notices, and the last groups go through the engine and inspect
// the registered rows.
const double kNan = std::nan("");
// Functions differ in how they treat infinity. The cast counts it as missing, so cast_float(inf,
// 5) gives 5.0, clip(inf, 0, 10) gives None and drop_nan removes it. Rounding, powers and
// exponentials keep it: round(inf) stays inf.
const double kInf = std::numeric_limits<double>::infinity();

// The math module, after the list module whose shift it names a second time; no other
// module, so that these tests do not depend on them.
const FunctionTable& math_table() {
    // The lambda is called on the spot, so the table is filled once, during the first call of
    // math_table, and is const afterwards. Tests can share it in any order because none of them
    // can change it.
    static const FunctionTable table = [] {
        FunctionTable t;
        // The order matters: the second name that the math module gives to shift needs the list
        // module's row to be in the table already.
        for (Registrar reg : {register_list, register_math}) {
            // The mark belongs to one module and goes back to end_module once that module has
            // registered its rows, so both calls have to stay in the same pass of the loop, around
            // the registrar.
            std::size_t mark = t.begin_module();
            reg(t);
            t.end_module(mark);
        }
        return t;
    }();
    // The table has static storage, so the reference, its address passed to the helpers and the
    // row pointers returned by find stay usable after this call returns.
    return table;
}

// The math table's calls against their expected outcomes.
void check_cases(const std::vector<expression::testing::CallCase>& cases) {
    expression::testing::check_calls(cases, &math_table());
}

// Gives the outcome as text, an error included, in the form "OverflowError: message". A test can
// therefore compare a failing call like any other result; the oracle test relies on this.
std::string outcome(const std::string& name, const ValueList& args) {
    return expression::testing::call_outcome(name, args, {}, &math_table());
}

// Gives the Value itself and lets exceptions escape, which the buffer comparison and the
// EXPECT_THROW checks need. Use outcome where an error should become text instead.
Value call_math(const std::string& name, const ValueList& args) {
    return expression::testing::call_named(name, args, {}, &math_table());
}

// ---- casting -----------------------------------------------------------------------------

TEST(MathCasting, CastFloatOfSingleValues) {
    // A usable value keeps its own type and ignores the default: 10 with default 0.0 stays
    // np.int64 10, and a boolean stays a boolean. Text is read as a number, "10" as an integer and
    // "1.0" as a float, but "True" is no number and counts as missing. A missing value takes the
    // default, where a number becomes np.float64 (None with 2 gives 2.0), the text 'x' comes back
    // as text, and a NaN default stays NaN instead of turning into None.
    check_cases({
        {"cast_float", {N()}, "None"},
        {"cast_float", {N(), F(0.0)}, "np.float64 0.0"},
        {"cast_float", {N(), I(2)}, "np.float64 2.0"},
        {"cast_float", {I(10)}, "np.int64 10"},
        {"cast_float", {I(10), F(0.0)}, "np.int64 10"},
        {"cast_float", {F(10.5), F(0.0)}, "np.float64 10.5"},
        {"cast_float", {B(true), F(0.0)}, "np.bool True"},
        {"cast_float", {T("10")}, "np.int64 10"},
        {"cast_float", {T("10.5"), F(0.0)}, "np.float64 10.5"},
        {"cast_float", {T("1.0")}, "np.float64 1.0"},
        {"cast_float", {T("True")}, "None"},
        {"cast_float", {T("None"), I(3)}, "np.float64 3.0"},
        {"cast_float", {T("abc")}, "None"},
        {"cast_float", {T("abc"), F(0.0)}, "np.float64 0.0"},
        {"cast_float", {F(kNan)}, "None"},
        {"cast_float", {F(kNan), I(1)}, "np.float64 1.0"},
        {"cast_float", {F(kNan), F(kNan)}, "np.float64 nan"},
        {"cast_float", {F(kInf), I(5)}, "np.float64 5.0"},
        {"cast_float", {F(-kInf)}, "None"},
        {"cast_float", {N(), T("x")}, "str 'x'"},
    });
}

// The element type depends on whether gaps remain. Without a default a missing element becomes
// None and forces an object array; a numeric default fills the gaps and yields float64; a text
// default leaves an object array again. Numbers in an object array turn into floats, booleans
// included, while an int64 array passes with its type unchanged.
TEST(MathCasting, CastFloatOfArrays) {
    // Mixes readable text, an integer and a boolean with three kinds of gap: None, NaN and
    // infinity. With default 5 these three become 5.0, while the False between them must become
    // 0.0 and not be taken for a gap.
    const Value mixed = Objects({T("1.1"), T("2.0"), I(6), N(), B(false), F(kNan), F(kInf)});
    // Here the gaps stand at both ends and the last one is text that is no number, so a cast that
    // gave up on the whole array at "abc", or skipped the first element, would show.
    const Value gaps = Objects({N(), I(10), F(10.5), B(true), T("10.5"), T("abc")});
    check_cases({
        {"cast_float", {Floats({})}, "float64[]"},
        {"cast_float", {Floats({}), F(0.0)}, "float64[]"},
        {"cast_float", {Objects({N()})}, "object[None]"},
        {"cast_float", {Objects({N()}), F(0.0)}, "float64[0.0]"},
        {"cast_float", {Objects({N(), N(), N()}), F(0.0)}, "float64[0.0, 0.0, 0.0]"},
        {"cast_float", {mixed}, "object[1.1, 2.0, 6.0, None, 0.0, None, None]"},
        {"cast_float", {mixed, I(5)}, "float64[1.1, 2.0, 6.0, 5.0, 0.0, 5.0, 5.0]"},
        {"cast_float",
         {Objects({N(), I(5), B(false), F(kNan)}), I(7)},
         "float64[7.0, 5.0, 0.0, 7.0]"},
        {"cast_float", {gaps}, "object[None, 10.0, 10.5, 1.0, 10.5, None]"},
        {"cast_float", {gaps, I(8)}, "float64[8.0, 10.0, 10.5, 1.0, 10.5, 8.0]"},
        {"cast_float",
         {Objects({T("1.0"), N(), F(kNan), F(kInf)})},
         "object[1.0, None, None, None]"},
        {"cast_float", {Ints({1, 2, 3}), F(0.0)}, "int64[1, 2, 3]"},
        {"cast_float", {Objects({N(), I(1)}), T("x")}, "object['x', 1.0]"},
        {"cast_float", {L({I(1), N()})}, "object[1.0, None]"},
    });
}

// An int64 array needs no conversion, which makes it the case where returning the input itself
// would be tempting. The test requires a separate buffer, so that a later write to the result
// cannot reach the caller's array.
TEST(MathCasting, CastFloatBuildsNewArrays) {
    const Value ints = Ints({1, 2, 3});
    const Value out = call_math("cast_float", {ints});
    // Has to be an ASSERT: the next line calls as_array on the result, which makes sense only once
    // it is known to be an array.
    ASSERT_TRUE(out.is_array());
    EXPECT_NE(out.as_array().buffer(), ints.as_array().buffer());
    // The C++ entry point that the statistics call is the same cast.
    EXPECT_EQ(describe(cast_float(T("abc"), F(0.0))), "np.float64 0.0");
}

// The result is an array even for a single value: 5 gives int64[5], and a missing one gives an
// empty float64 array. Infinities and unreadable text are dropped along with NaN and None. Integer
// and boolean types survive where nothing had to be converted, but an object array ends as
// float64, so [1, "abc", None, "123", False, True] gives [1.0, 123.0, 0.0, 1.0].
TEST(MathCasting, DropNan) {
    check_cases({
        {"drop_nan", {Floats({})}, "float64[]"},
        {"drop_nan", {Objects({N(), N()})}, "float64[]"},
        {"drop_nan",
         {Objects({I(1), T("abc"), N(), T("123"), B(false), B(true)})},
         "float64[1.0, 123.0, 0.0, 1.0]"},
        {"drop_nan", {Texts({"abc", "123"})}, "float64[123.0]"},
        {"drop_nan", {Ints({1, 2, 3})}, "int64[1, 2, 3]"},
        {"drop_nan", {Floats({kNan, 5.0, kNan, 5.5, kNan})}, "float64[5.0, 5.5]"},
        {"drop_nan", {Floats({kInf, 5.0, -kInf, 5.5, kNan})}, "float64[5.0, 5.5]"},
        {"drop_nan",
         {L({F(1.0), F(2.0), F(kNan), N(), F(3.0), F(kInf)})},
         "float64[1.0, 2.0, 3.0]"},
        {"drop_nan", {I(5)}, "int64[5]"},
        {"drop_nan", {T("10.5")}, "float64[10.5]"},
        {"drop_nan", {B(true)}, "bool[True]"},
        {"drop_nan", {N()}, "float64[]"},
        {"drop_nan", {F(kInf)}, "float64[]"},
    });
}

// ---- clipping ----------------------------------------------------------------------------

TEST(MathClip, SingleValues) {
    // The result is a float even for integer input and limits. The lower limit is applied first
    // and the upper one last, which decides crossed limits: 5 with limits 10 and 0 is raised to
    // 10, then lowered to 0. In the same way -5 with limits 0 and -inf ends at -inf. A NaN limit
    // makes the result missing, whereas a limit of None is simply not applied.
    check_cases({
        {"clip", {N(), I(-5), I(5)}, "None"},
        {"clip", {N(), I(5)}, "None"},
        {"clip", {I(5), I(0), I(10)}, "np.float64 5.0"},
        {"clip", {I(15), N(), I(10)}, "np.float64 10.0"},
        {"clip", {I(-5), I(0), I(10)}, "np.float64 0.0"},
        {"clip", {F(5.5), I(0), I(10)}, "np.float64 5.5"},
        {"clip", {F(15.5), I(0), I(10)}, "np.float64 10.0"},
        {"clip", {F(-5.5), I(0), I(10)}, "np.float64 0.0"},
        {"clip", {F(1.2345), F(1.0), F(2.0)}, "np.float64 1.2345"},
        {"clip", {T("-5"), T("0"), T("10")}, "np.float64 0.0"},
        {"clip", {T("5.5"), T("0"), T("10")}, "np.float64 5.5"},
        {"clip", {T("-5"), T("0"), F(kNan)}, "None"},
        {"clip", {T("11"), F(kNan), T("10")}, "None"},
        {"clip", {T("-5"), T("0"), F(kInf)}, "np.float64 0.0"},
        {"clip", {T("-5"), T("0"), F(-kInf)}, "np.float64 -inf"},
        {"clip", {T("11"), F(kInf), T("10")}, "np.float64 10.0"},
        {"clip", {T("11"), F(-kInf), T("10")}, "np.float64 10.0"},
        // An infinite value is missing to the cast; a lower limit above the upper gives the upper.
        {"clip", {F(kInf), I(0), I(10)}, "None"},
        {"clip", {I(5), I(10), I(0)}, "np.float64 0.0"},
        // Booleans give floats; ties keep the limit, as NumPy's loop does.
        {"clip", {B(true), I(0), I(10)}, "np.float64 1.0"},
        {"clip", {F(-0.0), F(0.0), F(10.0)}, "np.float64 0.0"},
        {"clip", {F(0.0), F(-5.0), F(-0.0)}, "np.float64 -0.0"},
        {"clip", {I(7), Floats({5.0})}, "np.float64 7.0"},
    });
}

// Covers gaps in arrays and the order of the checks. The limits are examined before the value, so
// clip(None, None, None) raises instead of returning None, and the lower limit is converted before
// the upper one, so with two unreadable limits the message names 'invalid' and not 'also'. A NaN
// limit leaves an array of the same length filled with None.
TEST(MathClip, ArraysAndFailures) {
    // Has one element below, one inside, one on and one above the range 0 to 10, so each branch of
    // the clipping is hit, including the tie at 10.
    const Value ints = Ints({-1, 5, 10, 15});
    check_cases({
        {"clip", {Objects({N()}), I(-5), I(5)}, "object[None]"},
        {"clip", {Objects({I(-1), N(), N(), I(15)}), I(5), I(10)}, "object[5.0, None, None, 10.0]"},
        {"clip",
         {Objects({F(1.2345), F(kNan), N()}), F(1.0), F(2.0)},
         "object[1.2345, None, None]"},
        {"clip", {ints, I(0)}, "float64[0.0, 5.0, 10.0, 15.0]"},
        {"clip", {ints, N(), I(10)}, "float64[-1.0, 5.0, 10.0, 10.0]"},
        {"clip", {ints, I(0), I(10)}, "float64[0.0, 5.0, 10.0, 10.0]"},
        {"clip", {Texts({"-1", "5", "10", "15"}), I(0), I(10)}, "float64[0.0, 5.0, 10.0, 10.0]"},
        {"clip", {ints, I(0), F(kNan)}, "object[None, None, None, None]"},
        {"clip",
         {T("-5"), T("0"), T("invalid")},
         "ValueError: could not convert string to float: 'invalid'"},
        {"clip",
         {T("-5"), T("invalid"), T("also")},
         "ValueError: could not convert string to float: 'invalid'"},
        {"clip", {I(5)}, "ValueError: One of min_value or max_value must be given."},
        {"clip", {N(), N(), N()}, "ValueError: One of min_value or max_value must be given."},
        {"clip",
         {I(5), Floats({1.0, 2.0})},
         "TypeError: only size-1 arrays can be converted to Python scalars"},
        {"clip", {I(5), Value::date(Date{0})}, "TypeError"},
        {"clip", {I(1), I(2), I(3), I(4)}, "TypeError"},
    });
}

// ---- rounding ----------------------------------------------------------------------------

TEST(MathRounding, Precision) {
    // A missing or unreadable precision makes the whole result None, even for an array: fix([1.5],
    // None) is None and not [None]. A precision given as text is read as a number, so "3" rounds
    // 1.23456 to 1.235.
    check_cases({
        {"round", {F(5.123), N()}, "None"},
        {"round", {F(5.123), T("abc")}, "None"},
        {"floor", {T("5.567"), N()}, "None"},
        {"ceil", {N(), I(2)}, "None"},
        {"fix", {I(5), N()}, "None"},
        {"fix", {Floats({1.5}), N()}, "None"},
        {"round", {F(1.23456), T("3")}, "np.float64 1.235"},
        {"floor", {F(5.567), T("0")}, "np.float64 5.0"},
        {"round", {N()}, "None"},
        {"rint", {N()}, "None"},
    });
}

// The value is scaled, rounded half to even and scaled back. For 1.25 at precision 1 that is 12.5,
// then 12, then 1.2. For 25 at -1 it is 2.5, then 2, then 20, while 15 also gives 20, as 1.5 goes
// to 2. The scaling has its own rounding error: 4.35 * 10 comes out as exactly 43.5, which goes to
// 44 and gives 4.4. Integers remain integers at any precision shown here, and a small negative
// keeps its sign as -0.0.
TEST(MathRounding, RoundSingleValues) {
    check_cases({
        {"round", {I(5)}, "np.int64 5"},
        {"round", {I(-5)}, "np.int64 -5"},
        {"round", {I(5), I(2)}, "np.int64 5"},
        {"round", {T("5")}, "np.int64 5"},
        {"round", {I(123), I(-2)}, "np.int64 100"},
        {"round", {I(-123), I(-2)}, "np.int64 -100"},
        {"round", {I(25), I(-1)}, "np.int64 20"},
        {"round", {I(15), I(-1)}, "np.int64 20"},
        {"round", {I(5), I(-1)}, "np.int64 0"},
        {"round", {F(123.123), I(-2)}, "np.float64 100.0"},
        {"round", {F(-123.123), I(-2)}, "np.float64 -100.0"},
        {"round", {F(5.123)}, "np.float64 5.0"},
        {"round", {F(-5.123)}, "np.float64 -5.0"},
        {"round", {F(5.123), I(2)}, "np.float64 5.12"},
        {"round", {F(-5.123), I(2)}, "np.float64 -5.12"},
        {"round", {F(1.2345), I(2)}, "np.float64 1.23"},
        {"round", {F(1.2345), I(1)}, "np.float64 1.2"},
        {"round", {F(1.25), I(1)}, "np.float64 1.2"},
        {"round", {F(4.35), I(1)}, "np.float64 4.4"},
        {"round", {F(2.5)}, "np.float64 2.0"},
        {"round", {F(3.5)}, "np.float64 4.0"},
        {"round", {F(0.125), I(2)}, "np.float64 0.12"},
        {"round", {F(-0.4)}, "np.float64 -0.0"},
        {"round", {F(kInf)}, "np.float64 inf"},
        {"round", {T("abc")}, "None"},
        // Booleans are rounded as the floats 1.0 and 0.0.
        {"round", {B(true), I(-1)}, "np.float64 0.0"},
    });
}

// Arrays keep int64 where the input is integral, also for a list that mixes 1 and "2". With
// precision -2, 1123 becomes 11.23, then 11, then 1100, and 2173 becomes 21.73, then 22, then
// 2200. A positive precision leaves integers as they are, and one gap turns the result into an
// object array with None in its place.
TEST(MathRounding, RoundArrays) {
    check_cases({
        {"round", {Floats({})}, "float64[]"},
        {"round", {Floats({1.123})}, "float64[1.0]"},
        {"round", {Objects({F(1.123), N()})}, "object[1.0, None]"},
        {"round", {Floats({-1.123, -2.123})}, "float64[-1.0, -2.0]"},
        {"round", {Floats({1.123, 2.123}), I(2)}, "float64[1.12, 2.12]"},
        {"round", {Ints({1123, 2173}), I(-2)}, "int64[1100, 2200]"},
        {"round", {Ints({-1123, -2173}), I(-2)}, "int64[-1100, -2200]"},
        {"round", {Ints({1, 2}), I(3)}, "int64[1, 2]"},
        {"round", {Objects({F(1.2345), F(kNan), N()}), I(2)}, "object[1.23, None, None]"},
        {"round", {L({I(1), T("2")}), I(-1)}, "int64[0, 0]"},
    });
}

// One table drives three functions, so their differences stand side by side. They part on negative
// values: -5.567 at precision 2 scales to -556.7, which floor takes to -557 and ceil and fix to
// -556. Unlike round, these functions give float64 for integer input as well.
TEST(MathRounding, FloorCeilFix) {
    // {value, precision, floor, ceil, fix}
    struct Row {
        // Both are Values rather than plain numbers, so a row can pass None, text or an array as
        // the value and text as the precision.
        Value value, precision;
        std::string floor, ceil, fix;
    };
    // Watch the row for 1.1 at precision 2: 1.1 * 100 is 110.00000000000001 in doubles, so ceil
    // goes up to 111 and yields 1.11, while floor and fix yield 1.1. That is the expected
    // NumPy-style result, and snapping the product to the nearest integer first would break it.
    // The row for -0.5 pins the sign of zero: ceil and fix give -0.0, floor gives -1.0.
    const std::vector<Row> rows = {
        {N(), I(0), "None", "None", "None"},
        {I(5), I(0), "np.float64 5.0", "np.float64 5.0", "np.float64 5.0"},
        {I(-5), I(0), "np.float64 -5.0", "np.float64 -5.0", "np.float64 -5.0"},
        {F(5.123), I(0), "np.float64 5.0", "np.float64 6.0", "np.float64 5.0"},
        {F(-5.567), I(0), "np.float64 -6.0", "np.float64 -5.0", "np.float64 -5.0"},
        {N(), I(2), "None", "None", "None"},
        {I(5), I(2), "np.float64 5.0", "np.float64 5.0", "np.float64 5.0"},
        {F(5.123), I(2), "np.float64 5.12", "np.float64 5.13", "np.float64 5.12"},
        {F(-5.567), I(2), "np.float64 -5.57", "np.float64 -5.56", "np.float64 -5.56"},
        {T("5.123"), T("2"), "np.float64 5.12", "np.float64 5.13", "np.float64 5.12"},
        {T("-5.567"), T("2"), "np.float64 -5.57", "np.float64 -5.56", "np.float64 -5.56"},
        {F(1.2345), I(2), "np.float64 1.23", "np.float64 1.24", "np.float64 1.23"},
        {F(1.1), I(2), "np.float64 1.1", "np.float64 1.11", "np.float64 1.1"},
        {I(123), I(-2), "np.float64 100.0", "np.float64 200.0", "np.float64 100.0"},
        {I(-123), I(-2), "np.float64 -200.0", "np.float64 -100.0", "np.float64 -100.0"},
        {F(-0.5), I(0), "np.float64 -1.0", "np.float64 -0.0", "np.float64 -0.0"},
        {F(-kInf), I(2), "np.float64 -inf", "np.float64 -inf", "np.float64 -inf"},
        {B(true), I(1), "np.float64 1.0", "np.float64 1.0", "np.float64 1.0"},
        {Floats({}), I(2), "float64[]", "float64[]", "float64[]"},
        {Objects({F(1.123), N()}), I(0), "object[1.0, None]", "object[2.0, None]",
         "object[1.0, None]"},
        {Floats({1.123, 2.567}), I(0), "float64[1.0, 2.0]", "float64[2.0, 3.0]",
         "float64[1.0, 2.0]"},
        {Floats({-1.123, -2.567}), I(0), "float64[-2.0, -3.0]", "float64[-1.0, -2.0]",
         "float64[-1.0, -2.0]"},
        {Objects({F(1.123), N()}), I(2), "object[1.12, None]", "object[1.13, None]",
         "object[1.12, None]"},
        {Floats({1.123, 2.567}), I(2), "float64[1.12, 2.56]", "float64[1.13, 2.57]",
         "float64[1.12, 2.56]"},
        {Floats({-1.123, -2.567}), I(2), "float64[-1.13, -2.57]", "float64[-1.12, -2.56]",
         "float64[-1.12, -2.56]"},
        {Texts({"1.123", "2.567"}), T("2"), "float64[1.12, 2.56]", "float64[1.13, 2.57]",
         "float64[1.12, 2.56]"},
        {Texts({"-1.123", "-2.567"}), I(2), "float64[-1.13, -2.57]", "float64[-1.12, -2.56]",
         "float64[-1.12, -2.56]"},
        {Objects({F(1.2345), F(kNan), N()}), I(2), "object[1.23, None, None]",
         "object[1.24, None, None]", "object[1.23, None, None]"},
        {Texts({"abc", "1.5"}), I(0), "object[None, 1.0]", "object[None, 2.0]",
         "object[None, 1.0]"},
        {Ints({1, 2}), I(0), "float64[1.0, 2.0]", "float64[1.0, 2.0]", "float64[1.0, 2.0]"},
    };
    for (const Row& r : rows) {
        // The same value and precision go to the three functions, and only the expected text
        // changes. A new row therefore has to state all three outcomes, also where they agree.
        check_cases({{"floor", {r.value, r.precision}, r.floor},
                     {"ceil", {r.value, r.precision}, r.ceil},
                     {"fix", {r.value, r.precision}, r.fix}});
    }
}

// Ties go to the even neighbour: 0.5 gives 0.0, while 1.5 and 2.5 both give 2.0. Unlike round,
// rint takes no precision and returns a float even for an integer, so 5 becomes 5.0. The row for
// -0.2 requires the sign to survive as -0.0.
TEST(MathRounding, Rint) {
    check_cases({
        {"rint", {I(5)}, "np.float64 5.0"},
        {"rint", {I(-5)}, "np.float64 -5.0"},
        {"rint", {F(5.123)}, "np.float64 5.0"},
        {"rint", {F(-5.567)}, "np.float64 -6.0"},
        {"rint", {T("5.123")}, "np.float64 5.0"},
        {"rint", {T("-5.567")}, "np.float64 -6.0"},
        {"rint", {F(0.5)}, "np.float64 0.0"},
        {"rint", {F(1.5)}, "np.float64 2.0"},
        {"rint", {F(2.5)}, "np.float64 2.0"},
        {"rint", {F(-1.5)}, "np.float64 -2.0"},
        {"rint", {F(-0.2)}, "np.float64 -0.0"},
        {"rint", {Floats({})}, "float64[]"},
        {"rint", {Objects({F(1.123), N()})}, "object[1.0, None]"},
        {"rint", {Floats({1.123, 2.567})}, "float64[1.0, 3.0]"},
        {"rint", {Texts({"-1.123", "-2.567"})}, "float64[-1.0, -3.0]"},
        {"rint", {Objects({F(1.2345), F(kNan), N()})}, "object[1.0, None, None]"},
    });
}

// Precisions at the edges of the double range cost the same as any other, and 64-bit
// overflow raises instead of wrapping as NumPy does.
TEST(MathRounding, ExtremePrecisionsAndOverflow) {
    // Only round limits its precision to 32 bits: 2147483648 is refused and -2147483648 accepted,
    // while floor takes 4000000000000000000. Overflow can arise on either side of the rounding.
    // Scaling 10^17 up by 100 gives 10^19, above the 64-bit limit of about 9.22 * 10^18; scaling 9
    // * 10^18 down by 10^19 gives 0.9, which rounds to 1 and would scale back to 10^19. Floats run
    // to infinity instead: 1e300 * 1e10 is inf, and stays inf after the division.
    check_cases({
        {"round",
         {F(1.5), I(2147483648LL)},
         "OverflowError: signed integer is greater than maximum"},
        {"round", {I(5), I(-2147483649LL)}, "OverflowError: signed integer is less than minimum"},
        // An infinite factor: the float result is NaN as in NumPy; an integer's zero quotient
        // stays 0 (NumPy's cast of that NaN gives garbage).
        {"round", {F(1.5), I(400)}, "None"},
        {"round", {I(5), I(-400)}, "np.int64 0"},
        {"round", {I(5), I(-2147483648LL)}, "np.int64 0"},
        {"round",
         {Ints({9000000000000000000}), I(-19)},
         "OverflowError: Python int too large to convert to C long"},
        {"floor", {F(5.5), I(4000000000000000000)}, "None"},
        {"floor", {F(5.5), I(-4000000000000000000)}, "None"},
        {"ceil", {I(5), I(25)}, "np.float64 5.0"},
        {"floor",
         {I(100000000000000000), I(2)},
         "OverflowError: Python int too large to convert to C long"},
        {"floor", {Floats({1e300}), I(10)}, "float64[inf]"},
    });
}

// NumPy 1.24 on a few thousand random values and precisions.
TEST(MathRounding, NumPyOracle) {
    // Built from the path of this source file rather than the working directory, so the test finds
    // its data wherever the binary is started, as long as the source tree is in place.
    const auto path =
        std::filesystem::path(__FILE__).parent_path() / "data" / "math_rounding_oracle.txt";
    std::ifstream in(path);
    // Stops here with the path in the message; otherwise the loop would read nothing and the
    // failure would show up only as a low count.
    ASSERT_TRUE(in) << "missing fixture " << path;
    // Turns a fixture token into a Value. A token with the prefix "i:" holds a decimal integer;
    // from others the first two characters are dropped as well and the rest is read as a double's
    // bit pattern.
    auto parse = [](const std::string& token) {
        if (token.rfind("i:", 0) == 0) return I(std::stoll(token.substr(2)));
        // The hexadecimal digits are the 64 bits of the double, so 3ff8000000000000 is exactly
        // 1.5. Decimal text could lose the last bit, on which these rounding cases may depend.
        return F(std::bit_cast<double>(std::stoull(token.substr(2), nullptr, 16)));
    };
    // Puts the expected token into the same text form that outcome produces, so that both sides
    // can be compared as strings. The two special words are handled first, as parse would fail on
    // them.
    auto expect = [&](const std::string& token) -> std::string {
        if (token == "null") return "None";
        if (token == "OverflowError") return token;
        Value v = parse(token);
        // The functions under test return values flagged as array-library values, "np.float64"
        // rather than "float", and a parsed token needs the flag set to match.
        return describe(v.with_np(true));
    };
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, input, expected;
        std::int64_t precision;
        fields >> name >> precision >> input >> expected;
        // A rint row still has a precision column, which is read above to keep the columns
        // aligned. It must not be passed on, since rint accepts just the value.
        const ValueList args =
            name == "rint" ? ValueList{parse(input)} : ValueList{parse(input), I(precision)};
        std::string got = outcome(name, args);
        // The fixture stores only the error's type, so the message is cut at the first colon. This
        // happens only where an overflow is expected; an unexpected error keeps its full text for
        // the failure report.
        if (expected == "OverflowError") got = got.substr(0, got.find(':'));
        // An ASSERT ends the test at the first mismatch and prints the fixture row, instead of
        // flooding the output with thousands of related failures.
        ASSERT_EQ(got, expect(expected)) << line;
        ++count;
    }
    // Guards against a truncated or empty fixture, with which the loop would pass without having
    // compared much.
    EXPECT_GT(count, 5000);
}

// ---- powers, roots, absolute value, sign -----------------------------------------------------

TEST(MathPowers, Power) {
    // Integers stay integers and are checked for overflow: (-2)^63 is exactly the smallest 64-bit
    // integer and passes, 2^63 is one too large and raises. The large exponent on -1 is 2^62 + 1,
    // which is odd, so the result is -1. A negative exponent is refused for integers, also for the
    // text "2", but allowed once the base is a float, as it is in an object array with a gap. A
    // gap is computed as NaN, and NaN to the power 0 is 1.0, so it does not survive exponent 0. An
    // array as exponent gives None.
    check_cases({
        {"power", {N(), I(2)}, "None"},
        {"power", {I(5), N()}, "None"},
        {"power", {F(kNan), I(2)}, "None"},
        {"power", {F(kInf), I(2)}, "np.float64 inf"},
        {"power", {F(-kInf), I(3)}, "np.float64 -inf"},
        {"power", {I(0), I(2)}, "np.int64 0"},
        {"power", {I(-5), I(2)}, "np.int64 25"},
        {"power", {I(-5), I(3)}, "np.int64 -125"},
        {"power", {F(-5.5), I(2)}, "np.float64 30.25"},
        {"power", {F(-5.5), I(3)}, "np.float64 -166.375"},
        {"power", {T("-5.5"), I(2)}, "np.float64 30.25"},
        {"power", {T("5.5"), T("3")}, "np.float64 166.375"},
        {"power", {F(2.0), F(3.0)}, "np.float64 8.0"},
        {"power", {T("abc"), I(2)}, "None"},
        {"power", {Objects({N()}), I(2)}, "object[None]"},
        {"power", {Objects({I(1), N(), I(3), I(4)}), I(2)}, "object[1.0, None, 9.0, 16.0]"},
        {"power",
         {Objects({F(2.0), F(3.0), F(kNan), N()}), F(3.0)},
         "object[8.0, 27.0, None, None]"},
        {"power", {Ints({1, 2, 3, 4}), I(3)}, "int64[1, 8, 27, 64]"},
        {"power", {Texts({"-1", "-2", "-3", "-4"}), T("3")}, "int64[-1, -8, -27, -64]"},
        {"power", {Objects({F(5.5), N(), F(-5.5)}), I(3)}, "object[166.375, None, -166.375]"},
        {"power", {Objects({T("5.5"), N(), T("-5.5")}), I(2)}, "object[30.25, None, 30.25]"},
        {"power", {Floats({}), I(2)}, "float64[]"},
        {"power", {Floats({}), T("abc")}, "None"},
        {"power", {Floats({1.0}), Ints({1, 2})}, "None"},
        {"power",
         {I(2), I(-1)},
         "ValueError: Integers to negative integer powers are not allowed."},
        {"power", {T("2"), I(-1)}, "ValueError"},
        {"power", {Ints({1, 2}), I(-1)}, "ValueError"},
        {"power", {F(2.0), I(-1)}, "np.float64 0.5"},
        {"power", {F(0.0), I(-1)}, "np.float64 inf"},
        {"power", {Objects({I(1), N()}), I(-1)}, "object[1.0, None]"},
        {"power", {N(), I(0)}, "np.float64 1.0"},
        {"power", {Objects({I(1), N()}), I(0)}, "float64[1.0, 1.0]"},
        {"power", {I(0), I(0)}, "np.int64 1"},
        // 64-bit results are checked; only a result beyond the range overflows.
        {"power", {I(2), I(62)}, "np.int64 4611686018427387904"},
        {"power", {I(-2), I(63)}, "np.int64 -9223372036854775808"},
        {"power", {I(2), I(63)}, "OverflowError: Python int too large to convert to C long"},
        {"power", {Ints({3}), I(40)}, "OverflowError"},
        {"power", {I(-1), I(4611686018427387905LL)}, "np.int64 -1"},
        {"power", {B(true), I(5)}, "np.int64 1"},
    });
}

// square keeps integers and checks them: 3037000499 is the largest whose square fits into 64 bits,
// and 4294967296 squared is 2^64, which would wrap to 0 if unchecked. sqrt and cbrt return floats.
// The root of a negative number is NaN and thus None, and one such element turns an integer array
// into an object array, as in [4, -4]. cbrt is defined for negatives, so -8 gives -2.0.
TEST(MathPowers, SquareSqrtCbrt) {
    check_cases({
        {"square", {N()}, "None"},
        {"square", {F(kNan)}, "None"},
        {"square", {F(-kInf)}, "np.float64 inf"},
        {"square", {I(0)}, "np.int64 0"},
        {"square", {I(-5)}, "np.int64 25"},
        {"square", {T("5.5")}, "np.float64 30.25"},
        {"square", {Objects({N()})}, "object[None]"},
        {"square", {Objects({I(-1), I(-2), N(), I(-4)})}, "object[1.0, 4.0, None, 16.0]"},
        {"square", {Objects({T("5.5"), N(), T("-5.5")})}, "object[30.25, None, 30.25]"},
        {"square", {Texts({"-1", "-2", "-3", "-4"})}, "int64[1, 4, 9, 16]"},
        {"square", {L({I(1), I(2), I(3)})}, "int64[1, 4, 9]"},
        {"square", {Floats({})}, "float64[]"},
        {"square", {I(3037000499)}, "np.int64 9223372030926249001"},
        {"square", {I(4294967296)}, "OverflowError"},
        {"square", {B(true)}, "np.int64 1"},
        {"sqrt", {N()}, "None"},
        {"sqrt", {I(4)}, "np.float64 2.0"},
        {"sqrt", {I(-4)}, "None"},
        {"sqrt", {T("4.84")}, "np.float64 2.2"},
        {"sqrt", {T("-4.84")}, "None"},
        {"sqrt", {F(kInf)}, "np.float64 inf"},
        {"sqrt", {F(-kInf)}, "None"},
        {"sqrt", {T("abc")}, "None"},
        {"sqrt", {Objects({N()})}, "object[None]"},
        {"sqrt", {Texts({"4", "4.84", "16"})}, "float64[2.0, 2.2, 4.0]"},
        {"sqrt", {Ints({4, -4})}, "object[2.0, None]"},
        {"sqrt", {Texts({"4", "abc"})}, "object[2.0, None]"},
        {"sqrt", {L({I(4), I(9)})}, "float64[2.0, 3.0]"},
        {"sqrt", {B(false)}, "np.float64 0.0"},
        {"cbrt", {N()}, "None"},
        {"cbrt", {I(27)}, "np.float64 3.0"},
        {"cbrt", {I(-8)}, "np.float64 -2.0"},
        {"cbrt", {T("-8.24")}, "np.float64 -2.019803268099922"},
        {"cbrt", {F(-kInf)}, "np.float64 -inf"},
        {"cbrt", {Objects({N()})}, "object[None]"},
        {"cbrt", {Texts({"8", "8.24", "27"})}, "float64[2.0, 2.019803268099922, 3.0]"},
    });
}

// The two functions differ in type: abs returns floats even for integers, sign keeps integers as
// integers. Through floats, the smallest 64-bit integer has a magnitude, 2^63, that int64 could
// not hold. sign gives a plain 0.0 for -0.0, and in an object array with a gap its integer results
// become floats too.
TEST(MathPowers, AbsAndSign) {
    check_cases({
        {"abs", {N()}, "None"},
        {"abs", {I(-5)}, "np.float64 5.0"},
        {"abs", {T("-5.5")}, "np.float64 5.5"},
        {"abs", {F(-kInf)}, "np.float64 inf"},
        {"abs", {T("abc")}, "None"},
        {"abs", {Floats({})}, "float64[]"},
        {"abs", {Objects({N()})}, "object[None]"},
        {"abs",
         {Objects({N(), T("5"), T("-5"), T("5.5"), T("-5.5")})},
         "object[None, 5.0, 5.0, 5.5, 5.5]"},
        {"abs", {Ints({-3, 2})}, "float64[3.0, 2.0]"},
        // The magnitude of INT64_MIN is a float like any other.
        {"abs", {I(INT64_MIN)}, "np.float64 9.223372036854776e+18"},
        {"abs", {Ints({1, INT64_MIN})}, "float64[1.0, 9.223372036854776e+18]"},
        {"abs", {Objects({I(INT64_MIN)})}, "float64[9.223372036854776e+18]"},
        {"sign", {N()}, "None"},
        {"sign", {I(0)}, "np.int64 0"},
        {"sign", {I(5)}, "np.int64 1"},
        {"sign", {I(-5)}, "np.int64 -1"},
        {"sign", {T("5.5")}, "np.float64 1.0"},
        {"sign", {F(-5.5)}, "np.float64 -1.0"},
        {"sign", {F(kInf)}, "np.float64 1.0"},
        {"sign", {F(-0.0)}, "np.float64 0.0"},
        {"sign", {Floats({})}, "float64[]"},
        {"sign",
         {Objects({N(), I(5), I(-5), F(5.5), F(-5.5)})},
         "object[None, 1.0, -1.0, 1.0, -1.0]"},
        {"sign", {Ints({-7, 0, 7})}, "int64[-1, 0, 1]"},
        {"sign", {B(true)}, "np.int64 1"},
    });
}

// ---- exponentials and logarithms -----------------------------------------------------------

TEST(MathExpLog, SingleValues) {
    // This literal is the double nearest to e, so log of it must be exactly 1.0 and log of its
    // square exactly 2.0 in the rows below.
    const double e = 2.718281828459045;
    // Two kinds of extreme result have to stay apart. The logarithm of a negative number is NaN
    // and is reported as None, while log(0) is -inf and exp(1000) is inf, both real results that
    // are kept. The last rows check that the binding refuses one argument too many or too few; the
    // message uses the defining name, func_exp.
    check_cases({
        {"exp", {N()}, "None"},
        {"exp", {F(kNan)}, "None"},
        {"exp", {F(kInf)}, "np.float64 inf"},
        {"exp", {F(-kInf)}, "np.float64 0.0"},
        {"exp", {I(0)}, "np.float64 1.0"},
        {"exp", {I(-1)}, "np.float64 0.36787944117144233"},
        {"exp", {I(1)}, "np.float64 2.718281828459045"},
        {"exp", {T("-2.5")}, "np.float64 0.0820849986238988"},
        {"exp", {T("2.5")}, "np.float64 12.182493960703473"},
        {"exp", {I(1000)}, "np.float64 inf"},
        {"exp", {B(true)}, "np.float64 2.718281828459045"},
        {"log", {N()}, "None"},
        {"log", {F(-kInf)}, "None"},
        {"log", {T("-2.5")}, "None"},
        {"log", {F(kInf)}, "np.float64 inf"},
        {"log", {I(0)}, "np.float64 -inf"},
        {"log", {T("1")}, "np.float64 0.0"},
        {"log", {F(2.5)}, "np.float64 0.9162907318741551"},
        {"log", {F(e)}, "np.float64 1.0"},
        {"log", {F(e * e)}, "np.float64 2.0"},
        {"log", {F(0.36787944117144233)}, "np.float64 -1.0"},
        {"log2", {I(-1)}, "None"},
        {"log2", {I(0)}, "np.float64 -inf"},
        {"log2", {F(2.5)}, "np.float64 1.3219280948873624"},
        {"log2", {I(16)}, "np.float64 4.0"},
        {"log2", {F(0.5)}, "np.float64 -1.0"},
        {"log10", {T("-2.5")}, "None"},
        {"log10", {F(2.5)}, "np.float64 0.3979400086720376"},
        {"log10", {I(100)}, "np.float64 2.0"},
        {"log10", {F(0.1)}, "np.float64 -1.0"},
        {"log10", {I(1), I(2)}, "TypeError"},
        {"exp", {}, "TypeError: func_exp() missing 1 required positional argument: 'value'"},
    });
}

// The same split holds inside arrays: log of [1, 0, -1] gives 0.0, -inf and None. Only the None
// forces an object array, since infinity fits into float64. Text elements are read as numbers, and
// an unreadable one such as "a" becomes a gap without affecting its neighbours.
TEST(MathExpLog, Arrays) {
    check_cases({
        {"exp", {Objects({N()})}, "object[None]"},
        {"exp", {Floats({-2.5, 2.5})}, "float64[0.0820849986238988, 12.182493960703473]"},
        {"exp", {Texts({"-2.5", "2.5"})}, "float64[0.0820849986238988, 12.182493960703473]"},
        {"exp",
         {Objects({F(-2.5), F(2.5), N()})},
         "object[0.0820849986238988, 12.182493960703473, None]"},
        {"exp",
         {Objects({F(1.0), F(2.0), F(kNan), N()})},
         "object[2.718281828459045, 7.38905609893065, None, None]"},
        {"exp", {Floats({})}, "float64[]"},
        {"log",
         {Floats({1, 2.5, 2.718281828459045, 7.38905609893065})},
         "float64[0.0, 0.9162907318741551, 1.0, 2.0]"},
        {"log",
         {Objects({F(1.0), F(2.0), F(kNan), N()})},
         "object[0.0, 0.6931471805599453, None, None]"},
        {"log", {Ints({1, 0, -1})}, "object[0.0, -inf, None]"},
        {"log", {Texts({"a", "10"})}, "object[None, 2.302585092994046]"},
        {"log2", {Objects({F(1.0), F(8.0), F(kNan), N()})}, "object[0.0, 3.0, None, None]"},
        {"log2", {Texts({"1", "2.5"})}, "float64[0.0, 1.3219280948873624]"},
        {"log10", {Objects({I(1), F(2.5), N()})}, "object[0.0, 0.3979400086720376, None]"},
        {"log10", {Floats({1, 2.5, 10, 100})}, "float64[0.0, 0.3979400086720376, 1.0, 2.0]"},
    });
}

// ---- deprecated rounding -------------------------------------------------------------------

// Captures the deprecation notices (and keeps them off stderr).
class MathDeprecated : public ::testing::Test {
protected:
    // The sink is shared by the whole process, not by one table, so it is installed per test and
    // needs the matching reset in TearDown.
    void SetUp() override { log::set_sink(sink); }
    // Resets the sink after the test, so that log records from later tests no longer end up in
    // this fixture's list.
    void TearDown() override { log::set_sink(nullptr); }
    // Created together with the fixture object, thus before SetUp hands it to the logger.
    // GoogleTest builds a new fixture for each test, so records do not carry over from one test to
    // the next.
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
};

// These functions return a plain float, without the array-library flag. to_float_fixed rounds the
// exact binary value, so 4.35, stored slightly below that, gives 4.3 where round gives 4.4.
// round_down and round_up multiply by 10 to the power of decimals, take floor or ceil and divide
// again: with 0.5 decimals the factor is 3.1622..., 3.14159 scales to 9.93, floor gives 9 and the
// result is 2.846. For an integer with 400 decimals the product is exact, but 5.5 would need the
// factor as a float and overflows.
TEST_F(MathDeprecated, Results) {
    check_cases({
        {"to_float_fixed", {F(3.14159), I(2)}, "float 3.14"},
        {"to_float_fixed", {F(2.71828), I(3)}, "float 2.718"},
        {"to_float_fixed", {F(1.23456789), I(4)}, "float 1.2346"},
        {"to_float_fixed", {F(0.123456789), I(6)}, "float 0.123457"},
        {"to_float_fixed", {I(10), I(0)}, "float 10.0"},
        {"to_float_fixed", {F(4.35), I(1)}, "float 4.3"},
        {"to_float_fixed", {F(2.675), I(2)}, "float 2.67"},
        {"to_float_fixed", {F(0.125), I(2)}, "float 0.12"},
        {"to_float_fixed", {F(2.5), I(0)}, "float 2.0"},
        {"to_float_fixed", {T(" 3.14159 "), I(2)}, "float 3.14"},
        {"to_float_fixed", {F(3.14159), F(2.9)}, "float 3.14"},
        {"to_float_fixed", {Floats({3.14159}), B(true)}, "float 3.1"},
        {"to_float_fixed", {F(kNan), I(2)}, "float nan"},
        {"to_float_fixed", {F(-kInf), I(2)}, "float -inf"},
        {"to_float_fixed", {F(5e-324), I(1100)}, "float 5e-324"},
        {"to_float_fixed", {F(3.14159), I(2147483647)}, "float 3.14159"},
        {"to_float_fixed", {F(3.14159), I(2147483648LL)}, "ValueError: precision too big"},
        {"to_float_fixed",
         {F(3.14159), I(-1)},
         "ValueError: unsupported format character '-' (0x2d) at index 2"},
        {"to_float_fixed",
         {F(3.14159), N()},
         "TypeError: %d format: a real number is required, not NoneType"},
        {"to_float_fixed",
         {F(3.14159), T("2")},
         "TypeError: %d format: a real number is required, not str"},
        {"to_float_fixed",
         {F(3.14159), F(kNan)},
         "ValueError: cannot convert float NaN to integer"},
        {"to_float_fixed",
         {N(), I(2)},
         "TypeError: float() argument must be a string or a real number, not 'NoneType'"},
        {"to_float_fixed",
         {T("abc"), I(2)},
         "ValueError: could not convert string to float: 'abc'"},
        {"to_float_fixed",
         {Floats({1, 2}), I(2)},
         "TypeError: only size-1 arrays can be converted to Python scalars"},
        {"round_down", {F(3.14159), I(2)}, "float 3.14"},
        {"round_down", {F(2.71828), I(3)}, "float 2.718"},
        {"round_down", {F(1.23456789), I(4)}, "float 1.2345"},
        {"round_down", {F(0.123456789), I(6)}, "float 0.123456"},
        {"round_down", {I(10), I(0)}, "float 10.0"},
        {"round_up", {F(3.14159), I(2)}, "float 3.15"},
        {"round_up", {F(2.71828), I(3)}, "float 2.719"},
        {"round_up", {F(1.23456789), I(4)}, "float 1.2346"},
        {"round_up", {F(0.123456789), I(6)}, "float 0.123457"},
        {"round_up", {I(10)}, "float 10.0"},
        {"round_down", {I(123), I(-1)}, "float 120.0"},
        {"round_down", {I(-123), I(-1)}, "float -130.0"},
        {"round_up", {I(123), I(-1)}, "float 130.0"},
        {"round_down", {F(3.14159), F(0.5)}, "float 2.846049894151541"},
        {"round_down", {F(3.14159), B(true)}, "float 3.1"},
        {"round_down", {F(kNan), I(2)}, "float nan"},
        {"round_up", {F(kInf), I(-2)}, "float inf"},
        {"round_down", {Floats({3.14159}), I(2)}, "float 3.14"},
        {"round_down", {L({F(3.14159)}), I(0)}, "float 3.0"},
        // Integers multiply exactly, as Python's do: no 64-bit wrap-around.
        {"round_down", {I(9000000000000000000), I(1)}, "float 9e+18"},
        {"round_up", {I(1234567890123456789), I(1)}, "float 1.2345678901234568e+18"},
        {"round_down", {Ints({4611686018427387904}), I(2)}, "float 4.611686018427388e+18"},
        {"round_down", {I(5), I(400)}, "float 5.0"},
        {"round_down", {F(5.5), I(-400)}, "float nan"},
        {"round_down", {F(5.5), I(400)}, "OverflowError: int too large to convert to float"},
        {"round_down",
         {F(3.14159), F(400.0)},
         "OverflowError: (34, 'Numerical result out of range')"},
    });
}

// The expected messages depend on the step that fails. Decimals are used first, in the power, so
// None or text there fails on **. The factor is an integer for decimals of 0 or more and a float
// below that, hence 'int' in one message and 'float' in the other. Text times an integer is
// repetition in Python, so "3.14" fails only at floor; a list is repeated too, and with factor 100
// it has 100 elements and is refused, while with factor 1 it passes in the Results test.
TEST_F(MathDeprecated, Failures) {
    // Shared by two rows, to show that the size of the repetition count makes no difference to the
    // error.
    const std::string no_floor =
        "TypeError: ufunc 'floor' not supported for the input types, and the inputs could not "
        "be safely coerced to any supported types according to the casting rule ''safe''";
    check_cases({
        {"round_up", {N()}, "TypeError: unsupported operand type(s) for *: 'NoneType' and 'int'"},
        {"round_down",
         {N(), I(-1)},
         "TypeError: unsupported operand type(s) for *: 'NoneType' and 'float'"},
        {"round_down", {T("3.14"), I(2)}, no_floor},
        // Text times a huge integer is never built.
        {"round_down", {T("3.14"), I(std::numeric_limits<std::int64_t>::max())}, no_floor},
        {"round_down",
         {T("3.14"), I(-1)},
         "TypeError: can't multiply sequence by non-int of type 'float'"},
        {"round_down",
         {F(3.14), N()},
         "TypeError: unsupported operand type(s) for ** or pow(): 'int' and 'NoneType'"},
        {"round_up",
         {F(3.14), T("2")},
         "TypeError: unsupported operand type(s) for ** or pow(): 'int' and 'str'"},
        {"round_down",
         {Floats({1, 2}), I(2)},
         "TypeError: only size-1 arrays can be converted to Python scalars"},
        {"round_down",
         {L({F(3.14159)}), I(2)},
         "TypeError: only size-1 arrays can be converted to Python scalars"},
        {"round_down",
         {F(3.14159), Ints({-2})},
         "ValueError: Integers to negative integer powers are not allowed."},
        {"round_up", {F(1), F(2), F(3)}, "TypeError"},
    });
}

// Checks when the notice is written: after the arguments are bound and before the computation.
// Three calls per function show this, one that succeeds, one that fails inside the function and
// one that never gets into it.
TEST_F(MathDeprecated, NoticeOnEveryCallBeforeTheWork) {
    struct Notice {
        const char* name;
        const char* text;
    };
    const Notice notices[] = {
        {"to_float_fixed", "Expression Engine 'to_float_fixed' is deprecated use 'round' instead."},
        {"round_down", "Expression Engine 'round_down' is deprecated use 'floor' instead."},
        {"round_up", "Expression Engine 'round_up' is deprecated use 'ceil' instead."},
    };
    for (const Notice& n : notices) {
        // Drops the records of the previous function, so that the count and index below refer to
        // this call alone.
        sink->records.clear();
        EXPECT_TRUE(call_math(n.name, {F(3.14159), I(2)}).is_float());
        // An ASSERT, because the next lines index the first record, which must exist.
        ASSERT_EQ(sink->records.size(), 1u) << n.name;
        EXPECT_EQ(sink->records[0].logger, "orvanta.sdk.engines.expression.functions.math");
        EXPECT_EQ(sink->records[0].message, n.text);
        // A failing call has logged first; a call the binding refuses logs nothing.
        sink->records.clear();
        // Two None values satisfy the binding but fail in the calculation, so the one record
        // counted next shows that the notice was written before the error.
        EXPECT_THROW(call_math(n.name, {N(), N()}), TypeError);
        EXPECT_EQ(sink->records.size(), 1u) << n.name;
        sink->records.clear();
        // Without arguments the binding itself raises, so the function body is not entered and the
        // list has to stay empty.
        EXPECT_THROW(call_math(n.name, {}), TypeError);
        EXPECT_TRUE(sink->records.empty()) << n.name;
    }
    // The counterpart: round, the named replacement for one of these functions, must not log
    // anything.
    sink->records.clear();
    call_math("round", {F(1.5)});
    EXPECT_TRUE(sink->records.empty());
}

// ---- through the engine ----------------------------------------------------------------------

TEST(MathThroughTheEngine, Expressions) {
    // The two expected texts per row are the value inside the evaluation and the value handed out,
    // where the array-library flag is gone and an array appears as a list. In the first row (1 +
    // 1.5) / 2 is 1.25 and rounds to 1.2. In the third, the text 'b' is taken as the name of a
    // variable, giving precision 3; taken literally it would make the result None, as "abc" does
    // in the direct calls.
    check_through_engine({
        {"round((1 + 1.5) / 2, 1)", {}, "np.float64 1.2", "float 1.2"},
        {"1 + round(a, 1)", {{"a", F(1.2345)}}, "np.float64 2.2", "float 2.2"},
        {"round(a, 'b')", {{"a", F(1.23456)}, {"b", I(3)}}, "np.float64 1.235", "float 1.235"},
        {"cast_float(X, 1.0)", {{"X", F(kNan)}}, "np.float64 1.0", "float 1.0"},
        {"cast_float(X)", {{"X", F(kNan)}}, "None", "None"},
        {"exp(1.0)", {}, "np.float64 2.718281828459045", "float 2.718281828459045"},
        // Infinities are ordinary values inside an evaluation; only the boundary nulls them.
        {"exp(1000)", {}, "np.float64 inf", "None"},
        {"log(0) < 0", {}, "np.bool True", "bool True"},
        {"shift_([1, 2, 3], 1, 0)", {}, "int64[0, 1, 2]", "[0, 1, 2]"},
    });
}

// ---- the module ------------------------------------------------------------------------------

TEST(MathModule, Rows) {
    // Pairs each name with its signature as text, defaults and their types included. Renaming a
    // parameter or changing a default fails here. Rows are looked up by name, so a function added
    // to the module but not listed here would go unnoticed.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"abs", "value"},
        {"cast_float", "value, default=None"},
        {"cbrt", "value"},
        {"ceil", "value, precision=int 0"},
        {"clip", "value, min_value=None, max_value=None"},
        {"drop_nan", "value"},
        {"exp", "value"},
        {"fix", "value, precision=int 0"},
        {"floor", "value, precision=int 0"},
        {"log", "value"},
        {"log10", "value"},
        {"log2", "value"},
        {"power", "value, exponent"},
        {"rint", "value"},
        {"round", "value, precision=int 0"},
        {"round_down", "num, decimals=int 0"},
        {"round_up", "num, decimals=int 0"},
        {"sign", "value"},
        {"sqrt", "value"},
        {"square", "value"},
        {"to_float_fixed", "x, precision"},
    };
    for (const auto& [name, params] : rows) {
        // A null result means that the name is not registered; the ASSERT below stops the test
        // before the pointer is used.
        const Function* f = math_table().find(name);
        ASSERT_NE(f, nullptr) << name;
        // The defining name is the one that shows up in binding errors, as in "func_exp() missing
        // 1 required positional argument".
        EXPECT_EQ(f->defining_name, "func_" + name);
        EXPECT_EQ(signature(*f), params) << name;
        EXPECT_FALSE(f->vectorized) << name;
        // Both sides say "not deprecated". rfind with position 0 tests for a prefix, so round_down
        // and round_up match "round_" but round itself does not; to_float_fixed has to be named
        // separately. A notice missing on those three, or present on another function, makes the
        // sides differ.
        EXPECT_EQ(f->deprecated.empty(), name.rfind("round_", 0) != 0 && name != "to_float_fixed")
            << name;
    }
    EXPECT_EQ(math_table().find("sqrt")->doc, "Calculates the square root of the input value.");
    EXPECT_EQ(math_table().find("drop_nan")->doc, "Drops NaN values from the input array.");
}

// Uses the full function registry instead of the local math table, so it checks that the second
// name is also there in the set returned by get_functions.
TEST(MathModule, ShiftHasASecondName) {
    const Function* shift = get_functions().find("shift");
    ASSERT_NE(shift, nullptr);
    // Compares pointers: both names must lead to the same Function object, not to a copy that
    // could drift apart from the original.
    EXPECT_EQ(get_functions().find("shift_"), shift);
    // The row keeps the defining name it got under shift, so errors raised through shift_ would
    // still speak of func_shift.
    EXPECT_EQ(shift->defining_name, "func_shift");
}

}  // namespace
