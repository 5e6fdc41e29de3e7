// The list module's construction, ordering, counting and grouping functions, and the host
// algorithms under them (np_sort, np_unique, distinct). Cases are expressions evaluated with
// variables; results are compared as descriptions that carry the element type and each
// element's kind ("int64[4, 6]", "object[1, True, 1.0]"), so a right value of the wrong type
// fails. NumPy 1.24 is the oracle for the group arithmetic and the element types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "functions/base.hpp"
#include "host/algorithms.hpp"
#include "host/distinct_by.hpp"
#include "test_support.hpp"
#include "value/text_form.hpp"

using namespace expression;
using namespace expression::testing;

namespace {

// NaN is unequal even to itself, so the tests below compare it through described text or
// std::isnan, not with ==.
const double kNan = std::nan("");

// Variables every case may name.
const Arguments& variables() {
    // Built once, on the first call, and shared by the cases. BIG is 2^62: BIG + BIG and BIG * 2
    // are both 2^63, one past the largest int64. TUPLES holds equal values that can be hashed,
    // NESTED equal arrays that cannot. ONES mixes kinds that compare equal (1, True, 1.0 and 0,
    // False), so the order and the kind of what is kept can be seen in a result.
    static const Arguments vars{
        {"nan", F(kNan)},
        {"NANS", Floats({3.0, kNan, -1.0, kNan, 2.0})},
        {"BIG", I(std::int64_t(1) << 62)},
        {"GRID", Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})}))},
        {"TUPLES", Objects({Value::tuple({I(1), T("a")}), Value::tuple({I(1), T("a")})})},
        {"NESTED", Objects({Ints({1, 2}), Ints({1, 2})})},
        {"ONES",
         Objects({I(1), Value::boolean(true), F(1.0), I(0), F(0.5), Value::boolean(false)})},
    };
    return vars;
}

// Each case is evaluated under the variables above.
void check_cases(const std::vector<expression::testing::ExpressionCase>& cases) {
    expression::testing::check_expressions(cases, variables());
}

// Gives one expression's result or error as text, for checks that do not fit a case table, such as
// comparing the start of a message or evaluating under a changed setting.
std::string outcome(const std::string& text) {
    return expression::testing::expression_outcome(text, variables());
}

// ---- group_by ------------------------------------------------------------------------------

TEST(ListGroupBy, AggregatesInOrderOfFirstLabel) {
    // Groups come out in the order their labels first appear, not sorted: "b", "a", "b" with 1, 2,
    // 3 gives 4 for b, then 2 for a. The deviations divide by the group's size: group a holds 1
    // and 3, mean 2, so its variance is (1 + 1) / 2 = 1.0, where dividing by size less one would
    // give 2.0. A mean is a float even for integers, while sums, products and extremes of integers
    // stay int64.
    check_cases({
        {R"(group_by(["a", "b", "a", "b"], [1, 2, 3, 4], "sum"))", "int64[4, 6]"},
        {R"(group_by(["x", "y", "x"], [10, 20, 30], "mean"))", "float64[20.0, 20.0]"},
        {R"(group_by(["b", "a", "b"], [1, 2, 3], "sum"))", "int64[4, 2]"},
        {R"(group_by(["a", "b", "a", "b"], [1, 5, 3, 2], "max"))", "int64[3, 5]"},
        {R"(group_by(["a", "b", "a", "b"], [1, 5, 3, 2], "min"))", "int64[1, 2]"},
        {R"(group_by(["a", "b", "a", "b", "a"], [1, 5, 3, 2, 7], "median"))", "float64[3.0, 3.5]"},
        {R"(group_by(["a", "b", "a", "b"], [1, 2, 3, 4], "std"))", "float64[1.0, 1.0]"},
        {R"(group_by(["a", "b", "a", "b"], [1, 2, 3, 4], "var"))", "float64[1.0, 1.0]"},
        {R"(group_by(["a", "b", "a", "b"], [1, 2, 3, 4], "prod"))", "int64[3, 8]"},
        {R"(group_by(["a", "b", "a"], [1.5, 2, 3], "prod"))", "float64[4.5, 2.0]"},
        {R"(group_by(["A", "A", "B", "B", "C", "C"], [1, 2, 3, 4, 5, 6], "median"))",
         "float64[1.5, 3.5, 5.5]"},
    });
}

TEST(ListGroupBy, MissingValuesCountAsZeroAndLabelsAsText) {
    // In the first case a holds 1, 0 and 7, so its mean is 8 / 3, and b holds 0 and 4, mean 2.0: a
    // missing value adds nothing but is counted in the divisor. For labels, 1 and "1" share the
    // text "1" and sum to 3, while 1.0 is the separate text "1.0". A null label is kept apart from
    // the text "None", though both would print alike.
    check_cases({
        // Null, NaN and text that is no number are 0.0 and still members.
        {R"(group_by(["a", "b", "a", "b", "a"], [1, None, nan, 4, 7], "mean"))",
         "float64[2.6666666666666665, 2.0]"},
        {R"(group_by(["a", "b", "a"], [1, None, 3], "size"))", "int64[2, 1]"},
        {R"(group_by(["a", "a", "b"], ["1", "2.5", "abc"], "sum"))", "float64[3.5, 0.0]"},
        // Null labels form one group, NaN labels the group "nan", 1 and "1" share one.
        {R"(group_by(["a", None, nan, None, "a"], [1, 2, 3, 4, 7], "mean"))",
         "float64[4.0, 3.0, 3.0]"},
        {R"(group_by([1, "1", 1.0], [1, 2, 3], "sum"))", "int64[3, 3]"},
        {R"(group_by(["None", None], [1, 2], "sum"))", "int64[1, 2]"},
        // Number labels are grouped by their texts: -0.0 and 0.0 apart, every NaN together.
        {R"(group_by([1, 2, 1], [1, 2, 3], "sum"))", "int64[4, 2]"},
        {R"(group_by([True, False, True], [1, 2, 3], "sum"))", "int64[4, 2]"},
        {R"(group_by([0.0, -0.0, 0.0, nan, nan], [1, 2, 3, 4, 5], "sum"))", "int64[4, 2, 9]"},
        // Booleans: sums and products count, extremes stay booleans (NumPy's kinds).
        {R"(group_by(["a", "a", "b"], [True, True, False], "sum"))", "int64[2, 0]"},
        {R"(group_by(["a", "a", "b"], [True, False, False], "max"))", "bool[True, False]"},
        {R"(group_by(["a", "a"], [True, False], "mean"))", "float64[0.5]"},
    });
}

TEST(ListGroupBy, ChecksInOrder) {
    // The tail shared by the messages for an unknown name; it starts with the backquote that
    // closes `agg='...'.
    const std::string bad_name =
        "` is not a valid permitted NumPy function name. Examples: 'sum', 'mean', 'max', "
        "'min', 'median', 'std'";
    // The order of the checks shows in which error wins. Unequal lengths are reported before a bad
    // `agg`, two empty inputs return an empty float array without `agg` being judged, and then
    // comes the type of `agg` before its name. Names must match exactly, so "Mean" and " sum" are
    // refused. The mean of BIG and BIG succeeds where their sum overflows, because it is worked
    // out in floating point.
    check_cases({
        {R"(group_by([], [], 123))", "float64[]"},
        {R"(group_by([], [], "not_a_function"))", "float64[]"},
        {R"(group_by(["a", "b"], [1], "not_a_function"))",
         "ValueError: `groups` and `values` must have the same length"},
        {R"(group_by([], [1], "sum"))",
         "ValueError: `groups` and `values` must have the same length"},
        {R"(group_by(["a"], [1], 123))",
         "TypeError: `agg` must be a string naming a NumPy function: e.g., 'mean', 'sum'"},
        {R"(group_by(["a"], [1], None))", "TypeError"},
        {R"(group_by(["a"], [1], "not_a_function"))",
         "ValueError: `agg='not_a_function'" + bad_name},
        {R"(group_by(["a"], [1], "average"))", "ValueError: `agg='average'" + bad_name},
        {R"(group_by(["a"], [1], "Mean"))", "ValueError: `agg='Mean'" + bad_name},
        {R"(group_by(["a"], [1], " sum"))", "ValueError: `agg=' sum'" + bad_name},
        // Integer sums and products are checked instead of wrapping.
        {R"(group_by(["a", "a"], [BIG, BIG], "sum"))", "OverflowError"},
        {R"(group_by(["a", "a", "a"], [BIG, 2, 2], "prod"))", "OverflowError"},
        {R"(group_by(["a", "a"], [BIG, BIG], "mean"))", "float64[4.611686018427388e+18]"},
        {R"(group_by(["a"], [1], "sum", 2))", "TypeError"},
    });
}

// Long groups: the float sums are pairwise and the integer casts buffered, as NumPy's.
TEST(ListGroupBy, MatchesNumPyArithmeticOnLongGroups) {
    // Three labels over 30000 rows give groups of 10000 values, long enough for the order of the
    // additions to show in the last digits of a sum.
    const std::int64_t n = 30000;
    std::vector<std::string> labels;
    std::vector<double> floats;
    std::vector<std::int64_t> ints;
    for (std::int64_t i = 0; i < n; ++i) {
        labels.push_back(std::to_string(i % 3));
        // The remainder modulo 10007 scatters the values without a random generator, so the
        // expected numbers can be fixed text. Dividing by 7 leaves fractions that a double cannot
        // hold exactly, which makes rounding visible.
        floats.push_back(double(i * 7919 % 10007) / 7.0);
        // The same scattered numbers moved down by 5000, so negative integers are covered and the
        // results can be checked against the float ones: the integer standard deviation is seven
        // times the float one.
        ints.push_back(i * 7919 % 10007 - 5000);
    }
    const Value groups = Texts(labels), fv = Floats(floats), iv = Ints(ints);
    // Calls the function by name with ready values, so the long columns need no expression text.
    // The description prints the doubles in full, which makes these comparisons exact rather than
    // within a tolerance.
    auto agg = [&](const Value& values, const char* name) {
        return describe(call_named("group_by", {groups, values, T(name)}));
    };
    EXPECT_EQ(agg(fv, "sum"), "float64[7147103.857142856, 7147762.285714285, 7146991.142857142]");
    EXPECT_EQ(agg(fv, "mean"), "float64[714.7103857142856, 714.7762285714285, 714.6991142857141]");
    EXPECT_EQ(agg(fv, "std"), "float64[412.7180359458429, 412.6844122895314, 412.6636531153196]");
    EXPECT_EQ(agg(fv, "var"), "float64[170336.1771949941, 170308.42414675595, 170291.29060248082]");
    EXPECT_EQ(agg(fv, "median"),
              "float64[714.6428571428571, 714.7857142857142, 714.7857142857142]");
    EXPECT_EQ(agg(iv, "std"), "float64[2889.0262516209004, 2888.79088602672, 2888.645571807237]");
    EXPECT_EQ(agg(iv, "var"), "float64[8346472.682554711, 8345112.78319104, 8344273.23952156]");
    // These agree with the float medians above: 714.6428571428571 * 7 is 5002.5, and 5002.5 - 5000
    // is 2.5. The halves come from averaging the two middle values of an even-sized group.
    EXPECT_EQ(agg(iv, "median"), "float64[2.5, 3.5, 3.5]");

    std::vector<std::int64_t> big;
    // Eight values of 2^60 already reach 2^63, so an int64 total would overflow and the mean has
    // to be summed as doubles. Near 2^60 neighbouring doubles are 256 apart, so converting the
    // elements rounds them as well, and the expected digits depend on how that is done.
    for (std::int64_t i = 0; i < 20000; ++i) big.push_back((std::int64_t(1) << 60) + i * 123456789);
    const Value one_group = Texts(std::vector<std::string>(big.size(), "g"));
    EXPECT_EQ(describe(call_named("group_by", {one_group, Ints(big), T("mean")})),
              "float64[1.1529227391130084e+18]");
    EXPECT_EQ(describe(call_named("group_by", {one_group, Ints(big), T("std")})),
              "float64[712778102733.4163]");
}

// ---- sort, top, bottom --------------------------------------------------------------------

TEST(ListSort, OrdersWithMissingValuesApart) {
    // Missing values are placed by `na_position` alone: with "desc" they still come last unless
    // "first" is given. Among themselves they keep their input order, as None before nan in [3,
    // None, 1, nan, 2]. Texts are ordered by code point, which puts "é" after "z". A descending
    // sort is not the ascending one reversed: ONES gives 1, True, 1.0 in both directions, where a
    // reversal would give 1.0, True, 1.
    check_cases({
        {"sort([])", "float64[]"},
        {"sort(None)", "float64[]"},
        {"sort(7)", "int64[7]"},
        {"sort([5, 4, 3, 2, 1])", "int64[1, 2, 3, 4, 5]"},
        {"sort([-3, 10, 0, -7], \"desc\")", "int64[10, 0, -3, -7]"},
        {R"(sort(["e", "d", "c", "b", "a"]))", "<U1['a', 'b', 'c', 'd', 'e']"},
        {R"(sort(["é", "z", "ab", "a"], "desc"))", "<U2['é', 'z', 'ab', 'a']"},
        {"sort([True, False, True, False, True])", "bool[False, False, True, True, True]"},
        {"sort([True, False, True], \"desc\")", "bool[True, True, False]"},
        {"sort([None, None, None])", "object[None, None, None]"},
        {"sort(NANS)", "float64[-1.0, 2.0, 3.0, nan, nan]"},
        {R"(sort(NANS, "desc"))", "float64[3.0, 2.0, -1.0, nan, nan]"},
        {R"(sort(NANS, "asc", "first"))", "float64[nan, nan, -1.0, 2.0, 3.0]"},
        {"sort([3, None, 1, nan, 2])", "object[1, 2, 3, None, nan]"},
        {R"(sort([3, None, 1, 2], "desc", "first"))", "object[None, 3, 2, 1]"},
        {R"(sort([None, "b", "a"]))", "object['a', 'b', None]"},
        // Stable both ways: equal values keep their input order.
        {"sort(ONES)", "object[0, False, 0.5, 1, True, 1.0]"},
        {R"(sort(ONES, "desc"))", "object[1, True, 1.0, 0.5, 0, False]"},
        {"sort(GRID)", "int64[1, 2, 3, 4]"},
    });
}

TEST(ListSort, RefusesWhatCannotBeOrdered) {
    // Missing values are set aside before anything is compared, so [None, "b"] sorts although None
    // and a text have no order. In top the failure to order is reported ahead of the count "x",
    // which could not be converted either. The two option texts must match exactly, case included,
    // and None does not stand for the default position.
    check_cases({
        {R"(sort([1, "b", True, None, 5.5, "b", 1]))",
         "TypeError: '<' not supported between instances of 'int' and 'str'"},
        {R"(top([1, "b", True, None, 5.5, "b", 1], "x"))",
         "TypeError: '<' not supported between instances of 'int' and 'str'"},
        {"sort(NESTED)",
         "TypeError: '<' not supported between instances of 'numpy.ndarray' and 'numpy.ndarray'"},
        {R"(sort([None, "b"]))", "object['b', None]"},
        {R"(sort([1], "ASC"))", "ValueError: order must be 'asc' or 'desc', not 'ASC'"},
        {R"(sort([1], "asc", None))",
         "ValueError: na_position must be 'first' or 'last', not 'None'"},
    });
}

// Long arrays take the radix path: compared with a comparison sort of the same data, zeros'
// signs and the extremes of int64 included.
TEST(ListSort, LongNumericArraysMatchAComparisonSort) {
    // A fixed seed keeps the data, and so a failure, the same on each run.
    std::mt19937_64 rng(7);
    std::vector<double> floats;
    std::vector<std::int64_t> ints = {std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), 0, -1};
    for (int i = 0; i < 5000; ++i) {
        const double pick[] = {0.0, -0.0, kNan, -std::numeric_limits<double>::infinity(), 1e-310};
        // Each seventh row takes one of the special values; 7 and 5 share no factor, so i % 5
        // reaches all five of them. The other rows are signed 64-bit numbers scaled by 2^-40,
        // which gives fractions of up to about 2^23 in size.
        floats.push_back(i % 7 == 0 ? pick[i % 5] : std::ldexp(double(std::int64_t(rng())), -40));
        // Shifts of 0 to 59 bits spread the integers over many magnitudes, from full 64-bit
        // numbers to small ones that repeat.
        ints.push_back(std::int64_t(rng()) >> (i % 60));
    }
    for (bool descending : {false, true}) {
        for (bool missing_first : {false, true}) {
            std::vector<double> expected, missing;
            // NaN has to be taken out before the comparison sort: it compares false with
            // everything, which breaks the ordering std::stable_sort requires.
            for (double d : floats) (std::isnan(d) ? missing : expected).push_back(d);
            // Descending swaps the operands instead of reversing the result, so equal elements
            // keep their input order. It matters here because 0.0 and -0.0 are equal but can be
            // told apart by sign.
            std::stable_sort(expected.begin(), expected.end(),
                             [&](double x, double y) { return descending ? y < x : x < y; });
            expected.insert(missing_first ? expected.begin() : expected.end(), missing.begin(),
                            missing.end());
            const Array got =
                algorithms::np_sort(Floats(floats).as_array(), descending ? "desc" : "asc",
                                    missing_first ? "first" : "last");
            ASSERT_EQ(got.size(), std::int64_t(expected.size()));
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const double x = got.data<double>()[i];
                // 0.0 == -0.0 holds, so the sign bits are compared too; without that, zeros put in
                // the wrong order would pass. NaNs are matched with isnan because == fails on
                // them.
                ASSERT_TRUE((std::isnan(x) && std::isnan(expected[i])) ||
                            (x == expected[i] && std::signbit(x) == std::signbit(expected[i])))
                    << i << ": " << x << " vs " << expected[i];
            }
        }
        // Equal integers cannot be told apart, so a plain sort followed by a reversal is a good
        // enough reference here, unlike for the floats.
        std::vector<std::int64_t> expected = ints;
        std::sort(expected.begin(), expected.end());
        if (descending) std::reverse(expected.begin(), expected.end());
        const Array got = algorithms::np_sort(Ints(ints).as_array(), descending ? "desc" : "asc");
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.data<std::int64_t>()));
    }
}

// Long text arrays take the radix path on the texts' first bytes: short texts (up to seven
// bytes) are rebuilt from their keys, longer ones ordered within runs of a shared prefix.
TEST(ListSort, LongTextArraysMatchAComparisonSort) {
    std::mt19937 rng(11);
    // The two lengths lie on either side of the seven-byte boundary: with 7 all texts fit in their
    // keys, with 12 some run past them.
    for (std::size_t longest : {std::size_t(7), std::size_t(12)}) {
        std::vector<std::string> texts;
        for (int i = 0; i < 3000; ++i) {
            // Lengths run from 0 to `longest`, the empty text included. With only three characters
            // to draw from, duplicates and shared prefixes are common. The character \x01 sorts
            // just above a zero byte, so "a" and "a\x01" come out right only if the end of a text
            // is told apart from a low character.
            std::string t(rng() % (longest + 1), 'a');
            for (char& c : t) c = "ab\x01"[rng() % 3];
            texts.push_back(t);
        }
        for (bool descending : {false, true}) {
            std::vector<std::string> expected = texts;
            std::stable_sort(expected.begin(), expected.end(), [&](const auto& x, const auto& y) {
                return descending ? y < x : x < y;
            });
            const Array got =
                algorithms::np_sort(Texts(texts).as_array(), descending ? "desc" : "asc");
            // The result holds text views, so the comparison goes by content: each view must equal
            // the expected string in full, control characters included.
            EXPECT_TRUE(
                std::equal(expected.begin(), expected.end(), got.data<TextView>(),
                           [](const std::string& e, const TextView& g) { return e == g.view(); }))
                << longest << (descending ? " desc" : " asc");
        }
    }
}

TEST(ListSort, TopAndBottomTakeALeadingPart) {
    // The count works like the end of a Python slice over the sorted array: 9 of five elements
    // gives all five, -1 leaves out the last one and -9 leaves nothing. It is converted as int()
    // would: 2.9 becomes 2 and "3" becomes 3, but "2.5" is refused. Nulls come last in both
    // directions, so they appear only when the count reaches past the other values, and the
    // element type stays object even when none is taken.
    check_cases({
        {"top([], 1)", "float64[]"},
        {"bottom([], 1)", "float64[]"},
        {"top([1, 2, 3, 4, 5], 2)", "int64[5, 4]"},
        {"bottom([1, 2, 3, 4, 5], 2)", "int64[1, 2]"},
        {"top([-1.1, -2.2, -3.3, -4.4, -5.5], 2)", "float64[-1.1, -2.2]"},
        {"bottom([-1.1, -2.2, -3.3, -4.4, -5.5], 2)", "float64[-5.5, -4.4]"},
        {"top([None, 2, 3, 4, 5], 2)", "object[5, 4]"},
        {"bottom([None, -2, -3, -4, -5], 2)", "object[-5, -4]"},
        {"top([None, 2], 2)", "object[2, None]"},
        {"bottom([None, 2], 2)", "object[2, None]"},
        {"top([1, 2, 3, 4, 5], 9)", "int64[5, 4, 3, 2, 1]"},
        {"top([1, 2, 3, 4, 5], 0)", "int64[]"},
        {"top([1, 2, 3, 4, 5], -1)", "int64[5, 4, 3, 2]"},
        {"top([1, 2, 3, 4, 5], -9)", "int64[]"},
        {"top([1, 2, 3, 4, 5], 2.9)", "int64[5, 4]"},
        {R"(top([1, 2, 3, 4, 5], "3"))", "int64[5, 4, 3]"},
        {R"(top([1, 2, 3, 4, 5], "2.5"))",
         "ValueError: invalid literal for int() with base 10: '2.5'"},
        {"top([1, 2, 3, 4, 5], None)", "TypeError"},
        {"top(None, 3)", "float64[]"},
        {"top(7, 1)", "int64[7]"},
    });
}

// A few elements are picked, not sorted out: the same elements as the whole sort's first ones,
// zeros' signs, NaN's place, ties in input order and the extremes of int64 included, and the
// same element type and text width. An ascending column, every element of which beats the ones
// before it in a descending pick, makes the kept ones be cut back again and again.
TEST(ListSort, LeadingPartsMatchTheWholeSort) {
    std::mt19937_64 rng(13);
    const double inf = std::numeric_limits<double>::infinity();
    // Both signs of NaN and zero are here because the comparison is by description, and 5e-324 is
    // the smallest positive double, the nearest neighbour of zero.
    const double floats[] = {0.0, -0.0, kNan, -kNan, inf, -inf, 1.0, -1.0, 5e-324};
    const std::int64_t ints[] = {std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(),
                                 0,
                                 -1,
                                 1,
                                 7};
    // The last two texts differ in their fourteenth character, so a pick that looked at the
    // leading bytes alone could not order them. "a" against "a\x01" tests a prefix followed by a
    // very low character.
    const std::string texts[] = {
        "", "a", "ab", "b", "é", "a\x01", "abcdefghijklmn", "abcdefghijklmo"};
    std::vector<double> f;
    std::vector<std::int64_t> i;
    std::vector<std::uint8_t> b;
    std::vector<std::string> t;
    // 6000 rows drawn from fewer than ten values per column make long runs of ties, so a cut at
    // almost any count falls inside one.
    for (int k = 0; k < 6000; ++k) {
        f.push_back(floats[rng() % std::size(floats)]);
        i.push_back(ints[rng() % std::size(ints)]);
        // About one row in five is true, roughly 1200 in all, so a descending pick of 749 stays
        // among the true rows and one of 2000 runs on into the false ones.
        b.push_back(std::uint8_t(rng() % 5 == 0));
        t.push_back(texts[rng() % std::size(texts)]);
    }
    std::vector<std::int64_t> ascending(6000);
    // These are the distinct values 0 to 5999 in rising order, the column that the comment above
    // the test describes.
    for (std::size_t k = 0; k < ascending.size(); ++k) ascending[k] = std::int64_t(k);
    for (const Value& column : {Floats(f), Ints(i), Bools(b), Texts(t), Ints(ascending)}) {
        const Array& a = column.as_array();
        for (const char* order : {"asc", "desc"}) {
            const Array whole = algorithms::np_sort(a, order, "last");
            // The counts run from nothing at all to one element short of the whole column.
            for (std::int64_t count : {0, 1, 2, 3, 50, 749, 2000, 5999}) {
                const Array part = algorithms::np_sort_leading(a, order, count);
                // A view of the first `count` elements in the fully sorted buffer, with no copy
                // made. It has the same element type, so the two descriptions can be compared
                // directly.
                const Array expected(whole.buffer(), whole.dtype(), Shape{count}, Shape{1}, 0);
                EXPECT_EQ(describe(Value::array(part)), describe(Value::array(expected)))
                    << describe(column).substr(0, 20) << " " << order << " " << count;
                // The width comes from the input column, not from the texts kept: an ascending
                // pick of one element may hold just the empty text and still has the width of the
                // longest input.
                EXPECT_EQ(part.text_width(), a.text_width());
            }
        }
    }
}

// ---- unique and distinct -----------------------------------------------------------------

TEST(ListUnique, KeepsFirstOccurrencesByPythonEquality) {
    // Values that Python finds equal collapse into the first one seen, with that one's kind: in
    // ONES the 1 stands for True and 1.0, and the 0 for False. NaNs count as one value even though
    // NaN is unequal to itself. -0.0 equals 0.0 and is kept because it comes first. Comparison
    // needs a hash, so equal tuples collapse while arrays inside an object array are refused.
    check_cases({
        {"unique([1, 2, 2, 4, 5])", "int64[1, 2, 4, 5]"},
        {R"(unique(["a", "b", "b", "d", "e"]))", "<U1['a', 'b', 'd', 'e']"},
        {"unique([True, False, True, False, True])", "bool[True, False]"},
        {"unique([None, None, None, None, None])", "object[None]"},
        {R"(unique([1, "b", True, None, 5.5, "b", 1]))", "object[1, 'b', None, 5.5]"},
        {"unique(ONES)", "object[1, 0, 0.5]"},
        {"unique([nan, 1.0, nan, -0.0, 0.0, 1])", "float64[nan, 1.0, -0.0]"},
        {"unique([None, nan, nan, None])", "object[None, nan]"},
        {"unique([])", "float64[]"},
        {"unique(None)", "float64[]"},
        {"unique(GRID)", "int64[1, 2, 3, 4]"},
        {"unique(TUPLES)", "object[(1, 'a')]"},
        {"unique(NESTED)", "TypeError: unhashable type: 'numpy.ndarray'"},
    });
}

TEST(ListUnique, DistinctGroupsLongInputsInOrderOfAppearance) {
    std::vector<std::int64_t> ints;
    std::vector<std::string> texts;
    for (std::int64_t i = 0; i < 100000; ++i) {
        // 7919 and 1000 share no factor, so the first 1000 rows hold 1000 different values and the
        // later rows repeat them. That is why group g must first appear in row g.
        ints.push_back((i * 7919) % 1000 - 500);
        texts.push_back("k" + std::to_string((i * 31) % 5000));
    }
    const algorithms::Distinct d = algorithms::distinct(Ints(ints).as_array(), true);
    ASSERT_EQ(d.first.size(), 1000u);
    for (std::size_t g = 0; g < d.first.size(); ++g) EXPECT_EQ(d.first[g], std::int64_t(g));
    // From a row to its group, from the group to its first row: the value found there must be the
    // row's own. This checks the group numbers without a second grouping.
    for (std::size_t i = 0; i < ints.size(); ++i)
        ASSERT_EQ(ints[std::size_t(d.first[std::size_t(d.group[i])])], ints[i]);
    const Array u = algorithms::np_unique(Texts(texts).as_array());
    ASSERT_EQ(u.size(), 5000);
    // Row 1 gives (1 * 31) % 5000 = 31, so the second text to appear is "k31"; a sorted result
    // would not have it there.
    EXPECT_EQ(u.data<TextView>()[1].view(), "k31");
}

// The table grows many times over (to a million slots) and is refilled from its own slots;
// chains of values sharing a hash are walked; a search stopped after a block gives exactly the
// values among the rows it passed. Expected: the first positions a map of values finds.
TEST(ListUnique, DistinctTablesGrowAndStopWithoutLosingAValue) {
    struct Shape {
        const char* name;
        std::int64_t n;
        // A plain function pointer, so the lambdas below cannot capture and are handed the
        // generator as an argument.
        std::uint64_t (*value)(std::int64_t i, std::mt19937_64& rng);
        bool weak_hash;  // every value hashed to one of five
    };
    // The mixes differ in how new values arrive: in nearly each row, in the first few rows and
    // then no more, thinning out gradually, or in a dense stretch of 30000 rows followed by draws
    // from a small range.
    const Shape shapes[] = {
        {"all distinct", 300000, [](std::int64_t, std::mt19937_64& r) { return r(); }, false},
        {"three values", 50000, [](std::int64_t, std::mt19937_64& r) { return r() % 3; }, false},
        {"5,000 values", 200000, [](std::int64_t, std::mt19937_64& r) { return r() % 5000; },
         false},
        {"distinct, then repeats", 100000,
         [](std::int64_t i, std::mt19937_64& r) { return i < 30000 ? r() : r() % 30000; }, false},
        {"shared hashes", 6000, [](std::int64_t, std::mt19937_64& r) { return r() % 2000; }, true},
    };
    std::mt19937_64 rng(17);
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<std::uint64_t> v(std::size_t(shape.n));
        for (std::int64_t i = 0; i < shape.n; ++i) v[std::size_t(i)] = shape.value(i, rng);
        std::unordered_map<std::uint64_t, std::int64_t> group_of;
        std::vector<std::int64_t> first, group;
        for (std::int64_t i = 0; i < shape.n; ++i) {
            // A new value gets the number of groups so far as its own number. For a known value
            // emplace changes nothing and `at` points to the earlier entry, so at->second is right
            // in both cases.
            const auto [at, added] = group_of.emplace(v[std::size_t(i)], first.size());
            if (added) first.push_back(i);
            group.push_back(at->second);
        }
        // The weak hash leaves five hashes for up to 2000 values, about 400 to each, so equal
        // hashes say little and `same` has to settle it. Otherwise the value serves as its own
        // hash, which for the small ranges means that just the low bits differ.
        const auto hash = [&](std::int64_t i) {
            return shape.weak_hash ? v[std::size_t(i)] % 5 : v[std::size_t(i)];
        };
        // The search knows rows, not values, so both callbacks take row numbers and look the
        // values up here.
        const auto same = [&](std::int64_t x, std::int64_t y) {
            return v[std::size_t(x)] == v[std::size_t(y)];
        };
        // The first positions among the first `rows` rows, and their groups.
        const auto among = [&](const algorithms::Distinct& d, std::int64_t rows) {
            // `first` was filled in row order and is ascending, so the binary search finds how
            // many values had appeared before row `rows`. Both ranges passed to std::equal have an
            // end, so a missing or an extra group fails too.
            const auto end = std::lower_bound(first.begin(), first.end(), rows);
            return std::equal(d.first.begin(), d.first.end(), first.begin(), end) &&
                   std::equal(d.group.begin(), d.group.end(), group.begin(), group.begin() + rows);
        };
        const algorithms::Distinct whole = algorithms::distinct_by(shape.n, true, hash, same);
        EXPECT_TRUE(among(whole, shape.n));
        EXPECT_EQ(whole.group.size(), std::size_t(shape.n));
        // Two early stops, and shape.n for a search that must not end before the last row.
        for (const std::int64_t stop : {std::int64_t(64), std::int64_t(2048), shape.n}) {
            std::int64_t asked = 0;
            // The callback is asked with the number of rows done so far and the result up to
            // there; returning false ends the search. The partial result must already be complete
            // for those rows, since a caller may decide by it. `asked` remembers the last count
            // seen.
            const algorithms::Distinct part = algorithms::distinct_while(
                shape.n, true, hash, same, [&](std::int64_t done, const algorithms::Distinct& d) {
                    EXPECT_EQ(d.group.size(), std::size_t(done));
                    EXPECT_TRUE(among(d, done)) << done;
                    asked = done;
                    return done < stop;
                });
            // The search may run past `stop` to the end of a block, so the expected length is what
            // the callback was last told, and no block size is assumed here. A full search is held
            // to shape.n, whether or not the callback is asked at the very end.
            const std::int64_t rows = stop < shape.n ? asked : shape.n;
            EXPECT_EQ(part.group.size(), std::size_t(rows)) << stop;
            EXPECT_TRUE(among(part, rows)) << stop;
        }
    }
}

// ---- len, count, all, any ------------------------------------------------------------------

TEST(ListCounting, LengthsAndTruthTests) {
    // A text's length is in code points: "ñé" is 2, though it takes four bytes in UTF-8. GRID has
    // length 2 because the first axis is measured. In the truth tests None is false and NaN, being
    // nonzero, is true. A bare None acts like an empty list, so all(None) is true, whereas
    // all([None, None]) holds two false elements and is false.
    check_cases({
        {"len([])", "int 0"},
        {"count([None])", "int 1"},
        {R"(len([1, "b", True, None, 5.5]))", "int 5"},
        {R"(len("abc"))", "int 3"},
        {R"(len("ñé"))", "int 2"},
        {"len(GRID)", "int 2"},
        {"len(None)", "TypeError: object of type 'NoneType' has no len()"},
        {"count(None)", "TypeError: object of type 'NoneType' has no len()"},
        {"len(5)", "TypeError: object of type 'int' has no len()"},
        {"len(1.5)", "TypeError: object of type 'float' has no len()"},
        {"len(True)", "TypeError: object of type 'bool' has no len()"},
        {"all([])", "np.bool True"},
        {"any([])", "np.bool False"},
        {"all([True, False, True])", "np.bool False"},
        {"any([False, False, True])", "np.bool True"},
        {"all([None, None])", "np.bool False"},
        {"any([None, None])", "np.bool False"},
        {"all([1, 2, 3, 4, 0])", "np.bool False"},
        {"any([1, 2, 3, 4, 0])", "np.bool True"},
        {"all([1, 2, 3, 4, None])", "np.bool False"},
        {"any([1, 2, 3, 4, None])", "np.bool True"},
        {R"(all([1, "", None]))", "np.bool False"},
        {"all(None)", "np.bool True"},
        {"any(None)", "np.bool False"},
        {"all(0)", "np.bool False"},
        {"all(7)", "np.bool True"},
        {"all(nan)", "np.bool True"},
        {"any(nan)", "np.bool True"},
        {"all([[1, 2], [3, 0]])", "np.bool False"},
        {"any([[1, 2], [3, 0]])", "np.bool True"},
        {R"(all("abc"))",
         "TypeError: ufunc 'logical_and' did not contain a loop with signature matching types "
         "(None, <class 'numpy.dtype[str_]'>) -> None"},
        {R"(any(["a", 1]))", "TypeError"},
    });
}

// ---- concatenate, append, insert, delete -------------------------------------------------

TEST(ListJoin, ConcatenateAndAppendTakeTheCommonType) {
    // An empty list is float64 and takes part in the common type, so joining [1] with [] gives
    // 1.0. concatenate drops a bare None but keeps the one in [None], while append makes an
    // element of either. Once a text is present the numbers become texts, and the width is that of
    // the longest: '1.5' makes <U3. concatenate joins grids along the first axis, 2 rows and 1
    // giving (3, 2), but append flattens the grid.
    check_cases({
        {"concatenate([], [], [])", "float64[]"},
        {"concatenate([1], [], [])", "float64[1.0]"},
        {"concatenate([1, 2, 3], [3, 4, 5])", "int64[1, 2, 3, 3, 4, 5]"},
        {R"(concatenate([1, 2, 3], None, [4, 5, 6], "a", 7))",
         "<U1['1', '2', '3', '4', '5', '6', 'a', '7']"},
        {"concatenate(1, 2, 3)", "int64[1, 2, 3]"},
        {"concatenate([True], [2])", "int64[1, 2]"},
        {R"(concatenate([1.5], ["ab"]))", "<U3['1.5', 'ab']"},
        {"concatenate([1], [None])", "object[1, None]"},
        {"concatenate(GRID, [[5, 6]])", "int64[1, 2, 3, 4, 5, 6](3, 2)"},
        {"concatenate()", "ValueError: need at least one array to concatenate"},
        {"concatenate([1], GRID)",
         "ValueError: all the input arrays must have same number of dimensions, but the array "
         "at index 0 has 1 dimension(s) and the array at index 1 has 2 dimension(s)"},
        {"concatenate(GRID, [[1, 2, 3]])",
         "ValueError: all the input array dimensions except for the concatenation axis must "
         "match exactly, but along dimension 1, the array at index 0 has size 2 and the array "
         "at index 1 has size 3"},
        {"append([], 2)", "float64[2.0]"},
        {"append([], [2, 3])", "float64[2.0, 3.0]"},
        {"append([1, 2, 3], [4, 5])", "int64[1, 2, 3, 4, 5]"},
        {R"(append([1, 2, 3], "a"))", "<U1['1', '2', '3', 'a']"},
        {"append(None, 5)", "object[None, 5]"},
        {"append([1, 2], None)", "object[1, 2, None]"},
        {R"(append(["xy"], "abc"))", "<U3['xy', 'abc']"},
        {"append(GRID, 5)", "int64[1, 2, 3, 4, 5]"},
    });
}

TEST(ListEdit, InsertConvertsIntoTheArraysType) {
    // The array's type wins over the value's: 2.9 goes into integers as 2, "9" as 9, and None
    // becomes nan among floats but is refused among integers. For three elements the positions run
    // from -3 to 3, where 3 adds at the end and -1 inserts before the last element. A fractional
    // position is truncated, so 1.9 means 1, and a grid is flattened first.
    check_cases({
        {"insert([1, 2, 3, 4, 5], 2, [0, 1])", "int64[1, 2, 0, 1, 3, 4, 5]"},
        {"insert([1.5, 2, 3], 2, 0)", "float64[1.5, 2.0, 0.0, 3.0]"},
        {R"(insert(["1", 2, 3], 2, 0))", "<U1['1', '2', '0', '3']"},
        {"insert([], 0, 2)", "float64[2.0]"},
        {R"(insert([], 0, "9"))", "float64[9.0]"},
        {R"(insert([1], 0, "9"))", "int64[9, 1]"},
        {R"(insert(["1"], 0, 9))", "<U1['9', '1']"},
        {"insert([1, 2], 1, 2.9)", "int64[1, 2, 2]"},
        {"insert([1, 2], 1, True)", "int64[1, 1, 2]"},
        {"insert([1.0], 1, None)", "float64[1.0, nan]"},
        {R"(insert([True], 1, ""))", "bool[True, False]"},
        {"insert(None, 0, 5)", "object[5, None]"},
        {"insert([1, 2, 3], 3, 9)", "int64[1, 2, 3, 9]"},
        {"insert([1, 2, 3], -1, 9)", "int64[1, 2, 9, 3]"},
        {R"(insert([1, 2, 3], "1", 9))", "int64[1, 9, 2, 3]"},
        {"insert([1, 2, 3], 1.9, 9)", "int64[1, 9, 2, 3]"},
        {"insert(GRID, 4, 9)", "int64[1, 2, 3, 4, 9]"},
        // Texts are kept whole (never cut to the array's width).
        {R"(insert(["xy"], 0, "abc"))", "<U3['abc', 'xy']"},
        {"insert([], 2, 9)", "IndexError: index 2 is out of bounds for axis 0 with size 0"},
        {"insert([1, 2, 3], 4, 9)", "IndexError: index 4 is out of bounds for axis 0 with size 3"},
        {"insert([1, 2, 3], -4, 9)",
         "IndexError: index -4 is out of bounds for axis 0 with size 3"},
        {R"(insert([1, 2, 3], "a", 9))", "ValueError: invalid literal for int() with base 10: 'a'"},
        {"insert([1, 2, 3], None, 9)", "TypeError"},
        {"insert([1, 2, 3], [1, 2], 9)",
         "TypeError: only size-1 arrays can be converted to Python scalars"},
        {R"(insert([1, 2], 0, "a"))", "ValueError: invalid literal for int() with base 10: 'a'"},
        {"insert([1, 2], 0, None)",
         "TypeError: int() argument must be a string, a bytes-like object or a real number, "
         "not 'NoneType'"},
        {R"(insert([1.5], 0, "abc"))", "ValueError: could not convert string to float: 'abc'"},
        // The position is checked before the value is converted.
        {R"(insert([1, 2], 5, "a"))", "IndexError"},
    });
}

TEST(ListEdit, InsertPutsAHostListIntoObjectsUnconverted) {
    // NumPy's np.insert converts the values with the array's own element type: into objects
    // a list keeps its items, an array's elements become host values.
    const Value objects = Objects({N(), I(2)});
    // The last call is the contrast: an integer array still converts each item, so 1 would fit but
    // "a" is refused.
    check_calls({
        {"insert", {objects, I(0), L({I(1), T("a")})}, "object[1, 'a', None, 2]"},
        {"insert", {objects, I(1), Value::tuple({B(true), F(2.5)})}, "object[None, True, 2.5, 2]"},
        {"insert", {objects, I(0), Ints({1, 2})}, "object[1, 2, None, 2]"},
        {"insert",
         {Ints({5}), I(0), L({I(1), T("a")})},
         "ValueError: invalid literal for int() with base 10: 'a'"},
    });
}

TEST(ListEdit, DeleteUsesPositionsAsTheyCome) {
    // Positions are not converted as they are for insert: 2.0 and "a" are refused. Repeated
    // positions count once, so [-1, -1, 0] removes two elements of three. Booleans form a mask
    // that must have the array's length, and a lone True is a mask of the wrong shape, not
    // position 1. An empty array comes back as it is, before position 2 could be out of range. A
    // text counts as one element, so deleting position 0 of "abc" leaves none and keeps the width
    // 3.
    check_cases({
        {"delete([], 2)", "float64[]"},
        {R"(delete(slice([""], 0, 0), 2))", "float64[]"},
        {R"(delete("", 2))", "float64[]"},
        {"delete([1, 2, 3, 4, 5], 2)", "int64[1, 2, 4, 5]"},
        {"delete([1, 2, 3, 4, 5], [0, 2, 4])", "int64[2, 4]"},
        {"delete([1, 2, 3], [1, 2])", "int64[1]"},
        {"delete([1, 2, 3], [-1, -1, 0])", "int64[2]"},
        {"delete([1, 2, 3], -1)", "int64[1, 2]"},
        {"delete([1, 2, 3], [True, False, True])", "int64[2]"},
        {"delete([1, 2, 3], [])", "int64[1, 2, 3]"},
        {R"(delete(["a", "bc"], 0))", "<U2['bc']"},
        {R"(delete("abc", 0))", "<U3[]"},
        {"delete(GRID, 1)", "int64[1, 3, 4]"},
        {"delete([1, 2, 3], 3)", "IndexError: index 3 is out of bounds for axis 0 with size 3"},
        {"delete([1, 2, 3], [0, 5])",
         "IndexError: index 5 is out of bounds for axis 0 with size 3"},
        {"delete([1, 2, 3], 2.0)",
         "IndexError: arrays used as indices must be of integer (or boolean) type"},
        {R"(delete([1, 2, 3], "a"))",
         "IndexError: arrays used as indices must be of integer (or boolean) type"},
        {"delete([1, 2, 3], [1.5])",
         "IndexError: arrays used as indices must be of integer (or boolean) type"},
        {"delete([1, 2, 3], True)",
         "ValueError: boolean array argument obj to delete must be one dimensional and match "
         "the axis length of 3"},
        {"delete([1, 2, 3], [True, False])", "ValueError"},
        {"delete(None, 0)", "TypeError: object of type 'NoneType' has no len()"},
        {"delete(5, 0)", "TypeError: object of type 'int' has no len()"},
    });
}

// ---- tile, repeat, resize ----------------------------------------------------------------

TEST(ListRepeat, TileRepeatAndResize) {
    // resize goes round the input again when it is too short: five elements resized to 7 end in 1,
    // 2. An empty input has nothing to repeat and is filled with the type's zero: 0.0, False, ''
    // or the integer 0 among objects. tile repeats a grid along its last axis, giving (2, 4),
    // while repeat and resize flatten it. A negative count is refused for an empty array by repeat
    // and resize, but tile returns the empty array first.
    check_cases({
        {"tile([1, 2, 3], 2)", "int64[1, 2, 3, 1, 2, 3]"},
        {"repeat([1, 2, 3], 2)", "int64[1, 1, 2, 2, 3, 3]"},
        {"tile([], 2)", "float64[]"},
        {"repeat([], 2)", "float64[]"},
        {"resize([], 2)", "float64[0.0, 0.0]"},
        {"resize([1, 2, 3, 4, 5], 2)", "int64[1, 2]"},
        {"resize([1, 2, 3, 4, 5], 7)", "int64[1, 2, 3, 4, 5, 1, 2]"},
        {"resize([1, 2, 3, 4, 5], 0)", "int64[]"},
        {"resize([1, 2, 3], 5)", "int64[1, 2, 3, 1, 2]"},
        {"resize(slice([True], 0, 0), 2)", "bool[False, False]"},
        {R"(resize(slice([""], 0, 0), 2))", "<U1['', '']"},
        {"resize(slice([None], 0, 0), 2)", "object[0, 0]"},
        {"tile(None, 2)", "object[None, None]"},
        {"repeat(7, 3)", "int64[7, 7, 7]"},
        {R"(resize("ab", 3))", "<U2['ab', 'ab', 'ab']"},
        {"tile(GRID, 2)", "int64[1, 2, 1, 2, 3, 4, 3, 4](2, 4)"},
        {"tile(GRID, 0)", "int64[](2, 0)"},
        {"repeat(GRID, 2)", "int64[1, 1, 2, 2, 3, 3, 4, 4]"},
        {"resize(GRID, 3)", "int64[1, 2, 3]"},
        {"tile([1, 2], 2.9)", "int64[1, 2, 1, 2]"},
        {R"(repeat([1, 2], "3"))", "int64[1, 1, 1, 2, 2, 2]"},
        {"repeat([1, 2], True)", "int64[1, 2]"},
        {"repeat([1, 2], [2])", "int64[1, 1, 2, 2]"},
        {R"(tile([1, 2], "a"))", "ValueError: invalid literal for int() with base 10: 'a'"},
        {R"(repeat([1, 2], "a"))", "ValueError: invalid literal for int() with base 10: 'a'"},
        {R"(resize([1, 2], "a"))", "ValueError: invalid literal for int() with base 10: 'a'"},
        {"resize([1, 2], None)", "TypeError"},
        {"repeat([1, 2], nan)", "ValueError"},
        {"repeat([1, 2], [1, 2])", "TypeError"},
        {"resize([1, 2, 3, 4, 5], -2)",
         "ValueError: all elements of `new_shape` must be non-negative"},
        {"resize([], -2)", "ValueError: all elements of `new_shape` must be non-negative"},
        {"repeat([1, 2], -1)", "ValueError: negative dimensions are not allowed"},
        {"repeat([], -1)", "ValueError: negative dimensions are not allowed"},
        {"tile([1, 2], -1)", "ValueError: negative dimensions are not allowed"},
        {"tile([], -1)", "float64[]"},
        {"tile([1])", "TypeError"},
    });
}

TEST(ListRepeat, SizeLimitFailsBeforeAllocating) {
    // The common end of the messages, which names the limit and the setting that holds it. The
    // number before it is the size asked for: 3 elements a million million times is 3000000000000.
    const std::string limit = ": over the limit of 100000000 (ENGINES_EXPRESSION_MAX_ELEMENTS)";
    check_cases({
        {"repeat([1, 2, 3], 1000000000000)",
         "MemoryError: Unable to allocate 3000000000000 elements for a repeated array" + limit},
        {"tile([1, 2, 3], 1000000000000)",
         "MemoryError: Unable to allocate 3000000000000 elements for a tiled array" + limit},
        {"resize([1], 1000000000000)",
         "MemoryError: Unable to allocate 1000000000000 elements for a resized array" + limit},
        // The product saturates instead of wrapping past 64 bits.
        {"repeat([1, 2, 3], 9223372036854775807)", "MemoryError"},
    });
    // A lower limit holds at once; the setting is put back however the checks end.
    struct Limit {
        const char* key = "ENGINES_EXPRESSION_MAX_ELEMENTS";
        // Members are initialized in the order they are declared, so the old value is read here
        // before the constructor's body lowers the limit; `key` has to stay above it.
        std::optional<Value> before = settings::get(key);
        Limit() { settings::set(key, I(5)); }
        // The destructor also runs when an assertion or an exception leaves the test early. A
        // setting that was absent is erased again, because there is no old value to store.
        ~Limit() { before ? settings::set(key, *before) : settings::erase(key); }
    } lowered;
    // 2 * 2 = 4 elements fit under the limit of 5, and 2 * 3 = 6 below do not. The first 12
    // characters are compared, which is the length of "MemoryError:".
    EXPECT_EQ(outcome("repeat([1, 2], 2)"), "int64[1, 1, 2, 2]");
    EXPECT_EQ(outcome("tile([1, 2], 3)").substr(0, 12), "MemoryError:");
}

TEST(ListBuildRows, DeclareTheirParameters) {
    const functions::FunctionTable& table = functions::get_functions();
    // Each declaration is flattened into one string: names separated by spaces, a star before a
    // parameter that takes any number of arguments, and "=" with the default's Python repr, hence
    // the quotes in order='asc'. A renamed, reordered or re-defaulted parameter changes the
    // string.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"group_by", "groups values agg"},
        {"sort", "arr order='asc' na_position='last'"},
        {"top", "arr count"},
        {"bottom", "arr count"},
        {"unique", "arr"},
        {"len", "arr"},
        {"count", "arr"},
        {"all", "arr"},
        {"any", "arr"},
        {"concatenate", "*args"},
        {"append", "arr value"},
        {"insert", "arr index value"},
        {"delete", "arr index"},
        {"tile", "arr repeats"},
        {"repeat", "arr repeats"},
        {"resize", "arr size"},
    };
    for (const auto& [name, params] : rows) {
        const functions::Function* f = table.find(name);
        // Fatal on purpose: `f` is dereferenced right after, so the test must not go on with a
        // null pointer.
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->defining_name, "func_" + name);
        EXPECT_FALSE(f->vectorized) << name;
        std::string got;
        for (const functions::Param& p : f->params) {
            if (!got.empty()) got += " ";
            if (p.kind == functions::ParamKind::VarPositional) got += "*";
            got += p.name;
            if (p.default_value) got += "=" + py_repr(*p.default_value);
        }
        EXPECT_EQ(got, params) << name;
    }
}

}  // namespace

// ---- text columns copied through ------------------------------------------------------------

TEST(ListJoin, HostTextColumnsAreCopiedThroughAsCodePoints) {
    // Rows at the inline boundary and past it, empty, non-ASCII at the last place, an interior
    // NUL, and a text of one element against a wider column.
    const std::vector<std::u32string> codes{U"CP0007", U"", U"CP00\u00F1",
                                            std::u32string(U"a\0b", 3)};
    // The first text is exactly 18 code points long and fills the width given to this column
    // below. The second is a single code point outside the 16-bit range, so counting bytes or
    // UTF-16 units would give a wrong width.
    const std::vector<std::u32string> names{U"Ita\u00FA Unibanco S.A.", U"\U0001D11E"};
    struct Case {
        std::string text, expected;
    };
    // The width of a joined result is the larger of the two: 6 with 18 gives 18, while the five
    // code points of "ñandú" leave it at 6. Deleting does not narrow it, so what is left of X
    // stays <U6 even when the longest text has three code points. Positions in the nested case
    // refer to the six joined rows, where 1, 2 and 5 are '', 'CP00ñ' and '𝄞'.
    const std::vector<Case> cases = {
        {"append(X, Y)", "<U18['CP0007', '', 'CP00ñ', 'a\\x00b', 'Itaú Unibanco S.A.', '𝄞']"},
        {R"(append(X, "ñandú"))", "<U6['CP0007', '', 'CP00ñ', 'a\\x00b', 'ñandú']"},
        {R"(append("", X))", "<U6['', 'CP0007', '', 'CP00ñ', 'a\\x00b']"},
        {"concatenate(Y, X, Y)",
         "<U18['Itaú Unibanco S.A.', '𝄞', 'CP0007', '', 'CP00ñ', 'a\\x00b', 'Itaú Unibanco "
         "S.A.', '𝄞']"},
        {"insert(X, 2, Y)", "<U18['CP0007', '', 'Itaú Unibanco S.A.', '𝄞', 'CP00ñ', 'a\\x00b']"},
        {"insert(X, -4, Y)", "<U18['Itaú Unibanco S.A.', '𝄞', 'CP0007', '', 'CP00ñ', 'a\\x00b']"},
        {"insert(X, 4, Y)", "<U18['CP0007', '', 'CP00ñ', 'a\\x00b', 'Itaú Unibanco S.A.', '𝄞']"},
        {"delete(X, [0, 2])", "<U6['', 'a\\x00b']"},
        {"delete(append(X, Y), [1, 2, 5])", "<U18['CP0007', 'a\\x00b', 'Itaú Unibanco S.A.']"},
        {"delete(X, [0, 1, 2, 3])", "<U6[]"},
        {"insert(X, 5, Y)", "IndexError: index 5 is out of bounds for axis 0 with size 4"},
        {"len(append(X, Y))", "int 6"},
    };
    for (const Case& c : cases) {
        // New columns for each case, so their counts of being made start from zero and the check
        // below speaks for this expression alone. The shared pointers are kept here so that the
        // counts can be read after the evaluation.
        auto x = std::make_shared<HostFixedColumn>(codes, 6);
        auto y = std::make_shared<HostFixedColumn>(names, 18);
        const Arguments vars{{"X", Value::deferred_array(x)}, {"Y", Value::deferred_array(y)}};
        EXPECT_EQ(expression_outcome(c.text, vars), c.expected) << c.text;
        // A result of no element is the general path's, which makes its input.
        if (c.expected.find("[]") == std::string::npos) EXPECT_EQ(x->makes + y->makes, 0) << c.text;
    }
    // The result is a column of rows itself, read in place, and made once when asked.
    auto x = std::make_shared<HostFixedColumn>(codes, 6);
    const Arguments vars{{"X", Value::deferred_array(x)}};
    // The bytes C3 A7 are "ç" in UTF-8, so the appended text is four bytes but three code points,
    // shorter than the column's width of 6.
    const Value built = evaluate_expression("append(X, \"ab\xC3\xA7\")", VariableMap(vars));
    // Asks for the column behind the value without making it. This has to come before describe()
    // and as_array() below, which need the elements.
    const DeferredArray* d = built.unmade_array();
    ASSERT_NE(d, nullptr);
    const FixedTexts* rows = d->fixed_texts();
    ASSERT_NE(rows, nullptr);
    // The rows are still six units wide, and there are five of them: four from X and the appended
    // one.
    EXPECT_EQ(rows->width, 6u);
    EXPECT_EQ(rows->shape, (std::vector<std::int64_t>{5}));
    const std::uint32_t* last = rows->units(4);
    // A row is padded with zeros to the full width. The expected string is given its length of 6
    // explicitly, since a literal without one would end at the first zero and drop the padding.
    EXPECT_EQ(std::u32string(last, last + 6), std::u32string(U"ab\u00E7\0\0\0", 6));
    // Describing the value reads its elements, which makes the array; made() then reports it, and
    // the array keeps the width of the rows.
    EXPECT_EQ(describe(built), "<U6['CP0007', '', 'CP00ñ', 'a\\x00b', 'abç']");
    EXPECT_TRUE(d->made());
    EXPECT_EQ(built.as_array().text_width(), 6u);
}
