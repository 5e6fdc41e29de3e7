// The math module's aggregation functions: sums and products, averages and dispersion,
// extremes, order statistics, series transforms, risk conversions and scale. Results are
// compared as descriptions that carry kind, array-library flag and element type
// ("np.float64 4.0", "int64[1, 3, 6]", "object[inf, None]"), so a right number of the wrong
// type fails. NumPy 1.24 is the oracle for the float arithmetic: data/math_stats_oracle.txt,
// written by data/make_math_stats_oracle.py from series that this file rebuilds with the same
// generator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "functions/base.hpp"
#include "functions/math.hpp"
#include "host/exact_sum.hpp"
#include "host/mathematical.hpp"
#include "test_support.hpp"
#include "value/text_form.hpp"

using namespace expression;
using namespace expression::functions;
using namespace expression::testing;

namespace {

// NaN stands for a missing entry in these tables and is treated as None is. Infinity varies by
// function: sum and max keep it, while diff, mean and median count it as 0 and absmax drops it.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();
// The two ends of the int64 range. One step beyond either must raise OverflowError and never wrap,
// and kMin has the further twist that its absolute value does not fit the type.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A two-dimensional argument with valid numbers in it, so that a TypeError can come only from its
// shape. The functions here take one-dimensional series.
Value Matrix() { return Value::array(Floats({1, 2, 3, 4}).as_array().reshaped(Shape{2, 2})); }

// The list module (for shift) and the math module, as the table builds them.
const FunctionTable& math_table() {
    // Built once, by a lambda that is called on the spot, and then kept for the whole run. The
    // helpers below pass the address of this table on, so it has to outlive each call.
    static const FunctionTable table = [] {
        FunctionTable t;
        // Each registrar runs between begin_module and end_module, and the mark that the first
        // returns must be handed to the second of the same pair.
        for (Registrar reg : {register_list, register_math}) {
            std::size_t mark = t.begin_module();
            reg(t);
            t.end_module(mark);
        }
        return t;
    }();
    return table;
}

// Gives the result itself, for tests that go on to read its elements or describe it. Where a
// failure is the expected result, use outcome or check_cases instead.
Value call_math(const std::string& name, const ValueList& args, const Keywords& keywords = {}) {
    return expression::testing::call_named(name, args, keywords, &math_table());
}

// Gives the result as text, and a failure as text too, such as "MemoryError: ...", so that both
// can be compared with a string.
std::string outcome(const std::string& name, const ValueList& args, const Keywords& kw = {}) {
    return expression::testing::call_outcome(name, args, kw, &math_table());
}

// The math table's calls against their expected outcomes.
void check_cases(const std::vector<expression::testing::CallCase>& cases) {
    expression::testing::check_calls(cases, &math_table());
}

// The numbers of a result (a number or a numeric array) as doubles.
std::vector<double> numbers(const Value& v) {
    // A single number becomes a vector of one, so a scalar and an array of one element look alike
    // here. Tests that must tell them apart compare descriptions instead.
    if (!v.is_array()) return {v.to_double()};
    std::vector<double> out;
    for (std::int64_t i = 0; i < v.as_array().size(); ++i)
        out.push_back(v.as_array().get_flat(i).to_double());
    return out;
}

// A case whose numbers are compared within a margin. The field expected holds one number for each
// element of the result, and tolerance is an absolute difference, so 0 asks for equality.
struct Approx {
    std::string name;
    ValueList args;
    std::vector<double> expected;
    double tolerance;
};

// Checks values only, not the kind or element type of the result. The sizes are asserted before
// the loop because it indexes both vectors. A mismatch leaves this function at once, so the cases
// after it in the list are not run.
void check_approx(const std::vector<Approx>& cases) {
    for (const Approx& c : cases) {
        std::string args;
        for (const Value& a : c.args) args += (args.empty() ? "" : ", ") + describe(a);
        const std::vector<double> got = numbers(call_math(c.name, c.args));
        ASSERT_EQ(got.size(), c.expected.size()) << c.name << "(" << args << ")";
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], c.tolerance)
                << c.name << "(" << args << ")[" << i << "]";
    }
}

// ---- sums, products and differences -----------------------------------------------------

TEST(MathSums, ResultsByKindOfArgument) {
    // One argument with its five expected outcomes, kept side by side so that the functions can be
    // seen to agree on what counts as missing and on the element type.
    struct Row {
        Value value;
        std::string sum, prod, cumsum, cumprod, diff;
    };
    // A missing entry takes the neutral value of the operation. For [1, None, 3] the sum is 1 + 0
    // + 3 = 4.0, the product 1 * 1 * 3 = 3.0, and the differences 0 - 1 = -1.0 and 3 - 0 = 3.0.
    // The gap also turns integers into floats. A result that is not a number, such as inf - inf or
    // 0 * inf, comes back as None, and inside a series this makes the array one of objects.
    const std::vector<Row> rows = {
        {N(), "np.float64 0.0", "np.float64 1.0", "float64[0.0]", "float64[1.0]", "ValueError"},
        {I(5), "np.int64 5", "np.int64 5", "int64[5]", "int64[5]", "ValueError"},
        {F(5.123), "np.float64 5.123", "np.float64 5.123", "float64[5.123]", "float64[5.123]",
         "ValueError"},
        {T("5.123"), "np.float64 5.123", "np.float64 5.123", "float64[5.123]", "float64[5.123]",
         "ValueError"},
        {T("abc"), "np.float64 0.0", "np.float64 1.0", "float64[0.0]", "float64[1.0]",
         "ValueError"},
        {B(true), "np.int64 1", "np.int64 1", "int64[1]", "int64[1]", "ValueError"},
        {Floats({}), "np.float64 0.0", "np.float64 1.0", "float64[]", "float64[]", "float64[]"},
        {Objects({N()}), "np.float64 0.0", "np.float64 1.0", "float64[0.0]", "float64[1.0]",
         "float64[]"},
        {Objects({N(), N()}), "np.float64 0.0", "np.float64 1.0", "float64[0.0, 0.0]",
         "float64[1.0, 1.0]", "float64[0.0]"},
        {Objects({I(1), N(), I(3)}), "np.float64 4.0", "np.float64 3.0", "float64[1.0, 1.0, 4.0]",
         "float64[1.0, 1.0, 3.0]", "float64[-1.0, 3.0]"},
        {Ints({1, 2, 3}), "np.int64 6", "np.int64 6", "int64[1, 3, 6]", "int64[1, 2, 6]",
         "int64[1, 1]"},
        {Texts({"1", "2", "3"}), "np.int64 6", "np.int64 6", "int64[1, 3, 6]", "int64[1, 2, 6]",
         "int64[1, 1]"},
        {Texts({"1", "abc"}), "np.float64 1.0", "np.float64 1.0", "float64[1.0, 1.0]",
         "float64[1.0, 1.0]", "float64[-1.0]"},
        {Bools({1, 0, 1}), "np.int64 2", "np.int64 0", "int64[1, 1, 2]", "int64[1, 0, 0]",
         "bool[True, True]"},
        {Floats({1.0, kInf, 3.0}), "np.float64 inf", "np.float64 inf", "float64[1.0, inf, inf]",
         "float64[1.0, inf, inf]", "float64[-1.0, 3.0]"},
        {Floats({kInf, -kInf}), "None", "np.float64 -inf", "object[inf, None]",
         "float64[inf, -inf]", "float64[0.0]"},
        {Floats({0.0, kInf}), "np.float64 inf", "None", "float64[0.0, inf]", "object[0.0, None]",
         "float64[0.0]"},
        {Matrix(), "TypeError", "TypeError", "TypeError", "TypeError", "TypeError"},
    };
    // Each row unfolds into five calls on the same value, so a new kind of argument needs one row
    // with all five outcomes.
    std::vector<CallCase> cases;
    for (const Row& r : rows) {
        cases.push_back({"sum", {r.value}, r.sum});
        cases.push_back({"prod", {r.value}, r.prod});
        cases.push_back({"cumsum", {r.value}, r.cumsum});
        cases.push_back({"cumprod", {r.value}, r.cumprod});
        cases.push_back({"diff", {r.value}, r.diff});
    }
    check_cases(cases);
}

TEST(MathSums, EdgeCases) {
    // Texts that are all whole numbers stay int64, while one decimal text or one gap makes the
    // result float64. A series of one entry has no differences but keeps its type, hence
    // "int64[]". In the last diff of [1, 2, 3, nan, None] both gaps count as 0, which gives 0 - 3
    // = -3.0 and then 0 - 0 = 0.0.
    check_cases({
        {"sum", {Floats({2.5, 3.7, 1.8, -4.2})}, "np.float64 3.8"},
        {"sum",
         {
             Floats({1.0, 2.0, kNan}),
         },
         "np.float64 3.0"},
        {"sum", {Objects({F(1.0), F(2.0), F(kNan), N()})}, "np.float64 3.0"},
        {"sum", {L({F(1.0), F(2.0), F(3.0)})}, "np.float64 6.0"},
        {"sum", {Texts({"-1", "0", "1"})}, "np.int64 0"},
        {"prod", {Objects({I(1), I(2), I(3), I(4), N()})}, "np.float64 24.0"},
        {"prod", {Texts({"-1", "2", "-3", "4"})}, "np.int64 24"},
        {"prod", {Objects({F(1.0), F(2.0), F(3.0), F(kNan), N()})}, "np.float64 6.0"},
        {"cumsum", {Objects({I(0), I(1), I(2), N()})}, "float64[0.0, 1.0, 3.0, 3.0]"},
        {"cumsum", {Texts({"1", "-1", "1"})}, "int64[1, 0, 1]"},
        {"cumsum",
         {Objects({F(1.0), F(2.0), F(3.0), F(kNan), N()})},
         "float64[1.0, 3.0, 6.0, 6.0, 6.0]"},
        // Strictly left to right: 1.1 - 2.2 + 3.3 is 2.1999999999999997.
        {"cumsum", {Floats({1.1, -2.2, 3.3})}, "float64[1.1, -1.1, 2.1999999999999997]"},
        {"cumsum", {Texts({"1.1", "-2.2", "3.3"})}, "float64[1.1, -1.1, 2.1999999999999997]"},
        {"cumprod",
         {Floats({1.1, -2.2, 3.3})},
         "float64[1.1, -2.4200000000000004, -7.986000000000001]"},
        {"cumprod", {Texts({"1", "-2", "-1"})}, "int64[1, -2, 2]"},
        {"cumprod", {Objects({I(1), I(2), I(3), N()})}, "float64[1.0, 2.0, 6.0, 6.0]"},
        {"diff", {Ints({1})}, "int64[]"},
        {"diff", {Objects({I(1), N(), I(3), N()})}, "float64[-1.0, 3.0, -3.0]"},
        {"diff", {Texts({"-1", "2", "-3", "4"})}, "int64[3, -5, 7]"},
        {"diff",
         {Floats({1.5, 2.7, 3.6, 4.8})},
         "float64[1.2000000000000002, 0.8999999999999999, 1.1999999999999997]"},
        {"diff", {Objects({F(1.0), F(2.0), F(3.0), F(kNan), N()})}, "float64[1.0, 1.0, -3.0, 0.0]"},
        {"diff", {N()}, "ValueError: diff requires input that is at least one dimensional"},
    });
}

TEST(MathSums, IntegerOverflowRaises) {
    // The sum of these two entries is one past the largest int64, which makes it the smallest case
    // that can overflow.
    const Value big = Ints({kMax, 1});
    // The running total is checked at each step, not just at the end. [kMax, 1, -1] fails at its
    // second entry although the full sum would fit, while [kMax, -1, 1] never leaves the range and
    // gives kMax. The others leave it as well: 2**20 * 2**44 is 2**64, and 1 - kMin is 2**63 + 1.
    check_cases({
        {"sum", {big}, "OverflowError"},
        {"prod", {Ints({kMax / 2, 3})}, "OverflowError"},
        {"cumsum", {big}, "OverflowError"},
        {"cumprod", {Ints({1 << 20, 1LL << 44})}, "OverflowError"},
        {"diff", {Ints({kMin, 1})}, "OverflowError"},
        {"sum", {Ints({kMax, 1, -1})}, "OverflowError"},
        {"sum", {Ints({kMax, -1, 1})}, "np.int64 9223372036854775807"},
    });
}

TEST(MathStatsArguments, AreNeverWritten) {
    // Unsorted, with missing entries: a cast or an ordering done in place would show.
    const Value floats = Floats({3.0, kNan, 1.0, kInf, 2.0});
    // The same value goes into each call here and below, so a write by any one of them would still
    // be there when the description is compared at the end. Only that last check reports it, so it
    // does not tell which function did it.
    for (const char* name :
         {"sum", "cumsum", "prod", "cumprod", "diff", "mean", "std", "median", "absmax", "scale"})
        call_math(name, {floats});
    call_math("percentile", {floats, I(50)});
    call_math("ma", {floats, I(2)});
    call_math("return", {floats, I(1)});
    call_math("correlate", {floats, floats});
    // The order, the nan and the inf must all have survived. Sorting for the median, or putting 0
    // in place of the gaps, would each change this text.
    EXPECT_EQ(describe(floats), "float64[3.0, nan, 1.0, inf, 2.0]");
}

// ---- the NumPy oracle ----------------------------------------------------------------------

// Entries of the fixture: "key value", floats in hexadecimal.
const std::map<std::string, std::string>& oracle() {
    // Read from disk at the first lookup and kept for the later ones, so the oracle tests share
    // one parse of the file.
    static const std::map<std::string, std::string> entries = [] {
        // The path is derived from where this source file was compiled, so the data directory has
        // to be present there when the tests run.
        const auto path =
            std::filesystem::path(__FILE__).parent_path() / "data" / "math_stats_oracle.txt";
        std::ifstream in(path);
        // The lambda returns a value, which rules out the ASSERT macros, so a file that does not
        // open is reported here without stopping. The map then stays empty and the lookups in
        // expected throw.
        EXPECT_TRUE(in) << path;
        std::map<std::string, std::string> m;
        std::string key, value;
        // Entries are read as pairs of words, not as lines. For a comment the first two words are
        // already taken when the '#' is seen, and getline drops the rest. A comment line therefore
        // needs a second word, or the read would reach into the next line. If a key occurs twice,
        // the later entry wins.
        while (in >> key >> value) {
            if (key[0] == '#')
                std::getline(in, value);
            else
                m[key] = value;
        }
        return m;
    }();
    return entries;
}

// Turns a fixture entry into the text that describe gives for the same result. A key that is not
// in the fixture throws, so a misspelled key cannot pass unnoticed.
std::string expected(const std::string& key) {
    auto it = oracle().find(key);
    if (it == oracle().end()) throw std::runtime_error("no oracle entry " + key);
    const std::string& v = it->second;
    // The spelling alone decides the element type: floats are stored in hexadecimal or as nan, inf
    // or -inf, and what is left is an integer. A float written in plain decimal would be taken for
    // an int64.
    if (v.find("0x") == std::string::npos && v != "nan" && v != "inf" && v != "-inf")
        return "np.int64 " + v;
    // Hexadecimal digits give back the exact double, so no precision is lost between the fixture
    // and the comparison.
    return "np.float64 " + float_repr(std::strtod(v.c_str(), nullptr));
}

// The generator of the fixture: splitmix64 over the seed, draws k per entry.
std::uint64_t mix(std::uint64_t z) {
    // The arithmetic relies on unsigned 64-bit wraparound. The shifts and constants must stay
    // equal to those of the script that wrote the fixture, or the series built here would no
    // longer match the stored results.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
// Any draw can be had directly from its index, with no state carried along. Index 1 gives the
// first output of the sequential generator, which is why the callers count from 1.
std::uint64_t draw(std::uint64_t seed, std::uint64_t index) {
    return mix(seed + index * 0x9E3779B97F4A7C15ull);
}
// Takes the top 53 bits, as many as a double holds exactly, and scales them by 2**-53. The result
// is in [0, 1) without any rounding, and the largest value is 1 - 2**-53.
double unit(std::uint64_t bits) { return double(bits >> 11) * 0x1p-53; }

std::vector<double> float_series(std::uint64_t seed, std::int64_t n) {
    // Mixing seven orders of magnitude makes the rounding of a sum depend on the order of its
    // additions, so a result that matches to the last digit also confirms the summation order.
    static const double scales[] = {1e-3, 1e-2, 1e-1, 1.0, 1e1, 1e2, 1e3};
    std::vector<double> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        // Each entry owns three draws: entry 0 uses 1 to 3, entry 1 uses 4 to 6. One entry
        // therefore does not depend on how another one turned out.
        const std::uint64_t k = 3 * std::uint64_t(i);
        // The first draw gives a number in [-0.5, 0.5) and the second picks its scale, so the
        // largest entries lie near 500 in magnitude. The third draw makes about one entry in fifty
        // missing.
        x[i] = (unit(draw(seed, k + 1)) - 0.5) * scales[draw(seed, k + 2) % 7];
        if (unit(draw(seed, k + 3)) < 0.02) x[i] = kNan;
    }
    return x;
}

std::vector<std::int64_t> int_series(std::uint64_t seed, std::int64_t n) {
    std::vector<std::int64_t> x(static_cast<std::size_t>(n));
    // The shift leaves 51 bits, and taking off 2**50 centres them, so the entries lie in [-2**50,
    // 2**50) and each is exact as a double. A million entries of one sign could exceed int64. It
    // is the mixed signs that keep the running sum well inside the range.
    for (std::int64_t i = 0; i < n; ++i)
        x[i] = std::int64_t(draw(seed, std::uint64_t(i) + 1) >> 13) - (std::int64_t(1) << 50);
    return x;
}

// mean, var, std, median and percentile under every rule: to the bit.
void check_statistics(const std::string& name, const Value& series) {
    // The fixture key is the name of the series, a dot and the name of the function, as in
    // "odd.median". The results are compared as text, with no tolerance.
    for (const char* f : {"mean", "var", "std", "median"})
        EXPECT_EQ(describe(call_math(f, {series})), expected(name + "." + f)) << name << " " << f;
    for (const char* rule : {"linear", "lower", "higher", "midpoint", "nearest"}) {
        // The percentages are texts because the same string serves as part of the key and as the
        // argument, which the function parses itself. Five rules and six percentages give 30
        // entries for each series.
        for (const char* p : {"0", "12.5", "37", "50", "99.9", "100"}) {
            const std::string key = name + ".percentile." + rule + "." + p;
            EXPECT_EQ(describe(call_math("percentile", {series, T(p), T(rule)})), expected(key))
                << key;
        }
    }
}

TEST(MathStatsOracle, FloatSeriesWithMissingEntries) {
    // The three sizes differ widely, from 13 entries to a million, and two of them are odd. The
    // seeds and lengths belong to the fixture and cannot be changed here alone.
    for (auto [name, seed, n] :
         {std::tuple{"big", 12345, 1000000}, {"odd", 777, 1001}, {"tiny", 5, 13}}) {
        const std::string ds = name;
        const Value x = Floats(float_series(seed, n));
        EXPECT_EQ(describe(call_math("sum", {x})), expected(ds + ".sum")) << ds;
        check_statistics(ds, x);
        // Held by value, since the Value that call_math returns is gone at the end of the
        // statement.
        const Array cumsum = call_math("cumsum", {x}).as_array();
        const Array diff = call_math("diff", {x}).as_array();
        // One list of positions serves the three lengths, so some do not exist in the shorter
        // series: position 8192 is past the end of one with 13 entries.
        for (std::int64_t i : {0, 1, 127, 8191, 8192, n / 2, n - 2, n - 1}) {
            const std::string at = "." + std::to_string(i);
            // The fixture is asked first, so an element is read only where an entry was stored for
            // it. A position without an entry is skipped silently.
            if (oracle().count(ds + ".cumsum" + at)) {
                EXPECT_EQ(describe(cumsum.get_flat(i)), expected(ds + ".cumsum" + at)) << ds << at;
            }
            // diff has one element fewer than the series, so its last position is n - 2, and n - 1
            // must not be read from it.
            if (oracle().count(ds + ".diff" + at)) {
                EXPECT_EQ(describe(diff.get_flat(i)), expected(ds + ".diff" + at)) << ds << at;
            }
        }
    }
}

TEST(MathStatsOracle, IntegerSeries) {
    // The integer series has no gaps, so its sum stays int64 while the mean, variance and
    // deviation are floats.
    const Value x = Ints(int_series(99, 1000000));
    EXPECT_EQ(describe(call_math("sum", {x})), expected("ints.sum"));
    check_statistics("ints", x);
}

TEST(MathStatsOracle, CorrelateModesAndOrders) {
    // Puts 0 in place of the missing entries beforehand, so that both series consist of plain
    // finite numbers and no cast of gaps plays a part.
    auto cast = [](std::vector<double> v) {
        for (double& d : v) d = std::isnan(d) ? 0.0 : d;
        return Floats(std::move(v));
    };
    // The lengths 40 and 13 make the modes easy to tell apart: "valid" has 40 - 13 + 1 = 28
    // results, "same" has 40 and "full" has 40 + 13 - 1 = 52.
    const Value x = cast(float_series(31, 40)), y = cast(float_series(32, 13));
    for (const char* mode : {"valid", "same", "full"}) {
        // Both orders are tried because correlation is not symmetric: swapping the arguments
        // reverses the result.
        for (auto [order, p, q] : {std::tuple{"xy", x, y}, {"yx", y, x}}) {
            const std::string key = std::string("correlate.") + order + "." + mode;
            const std::vector<double> got = numbers(call_math("correlate", {p, q, T(mode)}));
            // The size is compared as text because the fixture stores strings. It has to hold
            // before the loop, which looks up one key for each result.
            ASSERT_EQ(std::to_string(got.size()), oracle().at(key + ".size")) << key;
            for (std::size_t i = 0; i < got.size(); ++i) {
                const double want =
                    std::strtod(oracle().at(key + "." + std::to_string(i)).c_str(), nullptr);
                // The margin is absolute near zero and relative for large values: 1e-12 where 0 is
                // wanted, about 1e-9 where 1000 is wanted. Unlike the statistics above, these sums
                // are not held to the last digit.
                EXPECT_NEAR(got[i], want, 1e-12 * (1 + std::fabs(want))) << key << "[" << i << "]";
            }
        }
    }
}

// ---- averages and dispersion ---------------------------------------------------------------

TEST(MathAverages, ResultsByKindOfArgument) {
    // The start of the message shared by the scalar cases. What follows names the type, which
    // tells a plain float from a NumPy one.
    const std::string no_len = "TypeError: object of type '";
    // Missing entries count as 0 and stay in the divisor: [None, 7, -5, 5.5, -5.5] has the mean 2
    // / 5 = 0.4, and [1, 2, nan, None] has 3 / 4 = 0.75. An empty series gives a plain float 0.0,
    // not a NumPy one. That also holds for the shape (0, 3), although a filled matrix is refused.
    check_cases({
        {"mean", {N()}, no_len + "NoneType' has no len()"},
        {"std", {I(5)}, no_len + "int' has no len()"},
        {"var", {B(true)}, no_len + "bool' has no len()"},
        {"average", {F(1.5)}, no_len + "float' has no len()"},
        {"mean", {Value::floating(2.0, true)}, no_len + "numpy.float64' has no len()"},
        {"mean", {T("")}, "float 0.0"},
        {"std", {Floats({})}, "float 0.0"},
        {"mean", {T("5.5")}, "np.float64 5.5"},
        {"var", {T("5.5")}, "np.float64 0.0"},
        {"mean", {T("abc")}, "np.float64 0.0"},
        {"average", {Objects({N()})}, "np.float64 0.0"},
        {"mean", {Ints({5, 10, 15})}, "np.float64 10.0"},
        {"mean", {Texts({"-5.5", "-10.5", "-15.5"})}, "np.float64 -10.5"},
        {"mean", {Objects({N(), I(7), I(-5), F(5.5), F(-5.5)})}, "np.float64 0.4"},
        {"average", {Objects({N(), I(7), I(-5), F(5.5), F(-5.5)})}, "np.float64 0.4"},
        {"mean", {Objects({F(1.0), F(2.0), F(kNan), N()})}, "np.float64 0.75"},
        {"var", {Floats({1.0, 2.0, 3.0})}, "np.float64 0.6666666666666666"},
        {"mean", {Matrix()}, "TypeError"},
        {"mean", {Value::array(Array(DType::Float64, Shape{0, 3}))}, "float 0.0"},
    });
    // The variance of 5, 10 and 15: the squared distances from 10 are 25, 0 and 25, and their sum
    // is divided by the count 3, not by 2.
    const double sixth = 50.0 / 3;
    // With infinity taken as 0, the series [1, inf, 3] has the mean 4 / 3 and the variance 10 / 3
    // - 16 / 9 = 1.5555..., which are the numbers expected here.
    check_approx({
        {"var", {Ints({5, 10, 15})}, {sixth}, 1e-9},
        {"std", {Floats({-5.5, -10.5, -15.5})}, {4.08248290464}, 1e-9},
        {"var", {Objects({N(), I(7), I(-5), F(5.5), F(-5.5)})}, {26.74}, 1e-9},
        {"std", {Objects({N(), I(7), I(-5), F(5.5), F(-5.5)})}, {5.171073389539158}, 1e-9},
        {"std", {Objects({F(1.0), F(2.0), F(kNan), N()})}, {0.82915619758885}, 1e-9},
        {"var", {Floats({1.0, kInf, 3.0})}, {1.5555555556}, 1e-9},
        {"mean", {Floats({1.0, kInf, 3.0})}, {4.0 / 3}, 0},
        {"std", {Bools({1, 0, 1})}, {0.4714045208}, 1e-9},
    });
}

TEST(MathAverages, Weighted) {
    // Gaps count as 0 in the values and in the weights: [None, -10.5, -15.5] with [3, 1, None]
    // gives -10.5 / 4 = -2.625. The weights 0.1, 0.2 and -0.3 add up to about 5.6e-17 in doubles,
    // which still counts as zero. An empty series returns before the lengths are compared. The
    // text "123" passes the length check with its three characters and fails later with a
    // different error.
    check_cases({
        {"average", {Ints({5, 10, 15}), Ints({3, 1, 1})}, "np.float64 8.0"},
        {"average", {Floats({-5.5, -10.5, -15.5}), Ints({3, 1, 1})}, "np.float64 -8.5"},
        {"average", {Floats({1, 2, 3}), Floats({1, 2, 3})}, "np.float64 2.3333333333333335"},
        {"average",
         {Objects({N(), F(-10.5), F(-15.5)}), Objects({I(3), I(1), N()})},
         "np.float64 -2.625"},
        // Weights that sum to zero fall back to the plain mean.
        {"average", {Ints({5, 10, 15}), Ints({3, 0, -3})}, "np.float64 10.0"},
        {"average", {Objects({I(6), N(), I(15)}), Objects({I(3), N(), I(-3)})}, "np.float64 7.0"},
        {"average", {Texts({"5", "15"}), Texts({"3", "-3"})}, "np.float64 10.0"},
        {"average", {Floats({1, 2, 3}), Floats({0.1, 0.2, -0.3})}, "np.float64 2.0"},
        {"average", {Ints({5, 10, 15}), N()}, "np.float64 10.0"},
        {"average",
         {Objects({N(), F(-10.5), F(-15.5)}), Objects({I(3), N()})},
         "ValueError: Value and weights must have the same length."},
        {"average", {Floats({}), Ints({1, 2})}, "float 0.0"},
        {"average", {Floats({1, 2}), I(2)}, "TypeError: object of type 'int' has no len()"},
        {"average", {T("5"), T("1")}, "TypeError: object of type 'numpy.int64' has no len()"},
        {"average",
         {Floats({1, 2, 3}), T("123")},
         "TypeError: Axis must be specified when shapes of a and weights differ."},
    });
}

// ---- extremes ------------------------------------------------------------------------------

TEST(MathExtremes, Table) {
    // One argument list with the outcomes of the three functions. A second argument is the
    // default.
    struct Row {
        ValueList args;
        std::string max, min, absmax;
    };
    const Value mixed = Objects({N(), I(5), I(-5), F(5.5), F(-5.5)});
    // Missing entries are dropped here, not counted as 0: [nan, 2] with the default 1 has the
    // minimum 2.0. The default is used only when nothing is left, yet it is converted in any case,
    // so an invalid one fails even beside good data. absmax returns the entry with its sign, as in
    // -15 for [-5, -10, -15], and also drops infinities. For [kMin, kMax] it must find kMin, whose
    // magnitude is larger by one.
    const std::vector<Row> rows = {
        {{Floats({})}, "float 0.0", "float 0.0", "float 0.0"},
        {{Floats({}), T("10.0")}, "float 10.0", "float 10.0", "float 10.0"},
        {{Objects({N()})}, "np.float64 0.0", "np.float64 0.0", "np.float64 0.0"},
        {{Objects({N()}), I(1)}, "np.float64 1.0", "np.float64 1.0", "np.float64 1.0"},
        {{Ints({5, 10, 15})}, "np.int64 15", "np.int64 5", "np.int64 15"},
        {{Ints({-5, -10, -15})}, "np.int64 -5", "np.int64 -15", "np.int64 -15"},
        {{Floats({-5.5, -10.5, -15.5})}, "np.float64 -5.5", "np.float64 -15.5", "np.float64 -15.5"},
        {{mixed}, "np.float64 5.5", "np.float64 -5.5", "np.float64 5.5"},
        {{Objects({N(), T("5"), T("-5"), T("5.5"), T("-5.5")})},
         "np.float64 5.5",
         "np.float64 -5.5",
         "np.float64 5.5"},
        {{L({}), F(kNan)}, "float nan", "float nan", "float nan"},
        {{Floats({kNan, 2.0}), I(1)}, "np.float64 2.0", "np.float64 2.0", "np.float64 2.0"},
        {{Floats({kInf}), I(1)}, "np.float64 inf", "np.float64 inf", "np.float64 1.0"},
        {{Floats({kInf, 2.0}), I(1)}, "np.float64 inf", "np.float64 2.0", "np.float64 2.0"},
        {{Floats({-kInf, 2.0}), I(1)}, "np.float64 2.0", "np.float64 -inf", "np.float64 2.0"},
        {{Floats({-kInf}), I(1)}, "np.float64 -inf", "np.float64 -inf", "np.float64 1.0"},
        {{L({}), F(-kInf)}, "float -inf", "float -inf", "float -inf"},
        {{T("-7.5")}, "np.float64 -7.5", "np.float64 -7.5", "np.float64 -7.5"},
        {{T("abc"), I(3)}, "np.float64 3.0", "np.float64 3.0", "np.float64 3.0"},
        {{Bools({0, 1})}, "np.bool True", "np.bool False", "np.bool True"},
        {{Ints({kMin, kMax})},
         "np.int64 9223372036854775807",
         "np.int64 -9223372036854775808",
         "np.int64 -9223372036854775808"},
        {{N()},
         "TypeError: object of type 'NoneType' has no len()",
         "TypeError: object of type 'NoneType' has no len()",
         "TypeError: object of type 'NoneType' has no len()"},
        {{I(3), T("invalid")}, "ValueError", "ValueError", "ValueError"},
        {{Floats({5.5, 10.5}), T("invalid")}, "ValueError", "ValueError", "ValueError"},
        {{Floats({1}), N()}, "TypeError", "TypeError", "TypeError"},
    };
    std::vector<CallCase> cases;
    for (const Row& r : rows) {
        cases.push_back({"max", r.args, r.max});
        cases.push_back({"min", r.args, r.min});
        cases.push_back({"absmax", r.args, r.absmax});
    }
    check_cases(cases);
    // The second argument can also be given by its name, "default".
    EXPECT_EQ(outcome("max", {Objects({N()})}, {{"default", I(1)}}), "np.float64 1.0");
}

// ---- order statistics ----------------------------------------------------------------------

TEST(MathOrder, RulesOnWorkedValues) {
    // Deliberately unsorted. In order the entries are 7, 9.5, 11 and 13.
    const Value x = Floats({13, 7, 9.5, 11});
    const std::vector<std::string> rules = {"linear", "lower", "higher", "midpoint", "nearest"};
    // The position is p / 100 * (n - 1). For p = 25 it is 0.75, between 7 and 9.5: linear gives 7
    // + 0.75 * 2.5 = 8.875, midpoint 8.25, and nearest goes up to 9.5. For p = 50 it is 1.5, and
    // nearest takes the even position 2, which holds 11.
    const std::vector<std::pair<double, std::vector<double>>> rows = {
        {0, {7.0, 7.0, 7.0, 7.0, 7.0}},        {25, {8.875, 7.0, 9.5, 8.25, 9.5}},
        {50, {10.25, 9.5, 11.0, 10.25, 11.0}}, {75, {11.5, 11.0, 13.0, 12.0, 11.0}},
        {100, {13.0, 13.0, 13.0, 13.0, 13.0}},
    };
    std::vector<CallCase> cases;
    for (const auto& [p, results] : rows) {
        for (std::size_t r = 0; r < rules.size(); ++r) {
            const std::string want = "np.float64 " + float_repr(results[r]);
            cases.push_back({"percentile", {x, F(p), T(rules[r])}, want});
            // quantile takes the same point as a fraction. The fractions 0, 0.25, 0.5, 0.75 and 1
            // are exact in binary, so both functions must give the same text.
            cases.push_back({"quantile", {x, F(p / 100), T(rules[r])}, want});
        }
    }
    check_cases(cases);
}

TEST(MathOrder, ResultsByKindAndFailures) {
    const Value x = Floats({13, 7, 9.5, 11});
    const Value mixed = Objects({N(), I(7), I(-5), F(5.5), F(-5.5)});
    // The rules lower, higher and nearest pick an entry and keep its type, while linear and
    // midpoint compute a float64 and so refuse booleans. Halves go to the even position: for two
    // entries 0.5 becomes 0, and for six entries 2.5 becomes 2, which holds 3. Gaps and infinity
    // count as 0 in the ordering. An empty series returns 0.0 before the percentage and the rule
    // are looked at.
    check_cases({
        {"median", {Floats({})}, "float 0.0"},
        {"median", {T("")}, "float 0.0"},
        {"median", {T("5.5")}, "np.float64 5.5"},
        {"quantile", {T("invalid"), F(0.5)}, "np.float64 0.0"},
        {"median", {Objects({N()})}, "np.float64 0.0"},
        {"median", {Ints({5, 10, 15})}, "np.float64 10.0"},
        {"median", {Texts({"-5.5", "-10.5", "-15.5"})}, "np.float64 -10.5"},
        {"median", {mixed}, "np.float64 0.0"},
        {"percentile", {mixed, I(50)}, "np.float64 0.0"},
        {"median", {Objects({F(1.0), F(2.0), F(kNan), N()})}, "np.float64 0.5"},
        {"quantile", {Objects({F(1.0), F(2.0), F(kNan), N()}), F(0.5)}, "np.float64 0.5"},
        {"median", {Floats({1.0, kInf, 3.0})}, "np.float64 1.0"},
        {"median", {Bools({1, 0, 1})}, "np.float64 1.0"},
        {"median",
         {Value::floating(1.0, true)},
         "TypeError: object of type 'numpy.float64' has no len()"},
        {"median", {Matrix()}, "TypeError"},
        {"percentile", {Ints({1, 2}), I(50), T("nearest")}, "np.int64 1"},
        {"percentile", {Ints({1, 2, 3, 4, 5, 6}), I(50), T("nearest")}, "np.int64 3"},
        {"percentile", {Ints({5, 10, 15}), I(50), T("lower")}, "np.int64 10"},
        {"percentile", {Ints({5, 10, 15}), I(50), T("midpoint")}, "np.float64 10.0"},
        {"percentile", {x, T("50")}, "np.float64 10.25"},
        {"percentile", {x, Floats({50})}, "np.float64 10.25"},
        {"percentile", {x, T("invalid")}, "ValueError"},
        {"quantile", {x, N()}, "TypeError"},
        {"percentile", {x, I(101)}, "ValueError: Percentiles must be in the range [0, 100]"},
        {"quantile", {x, F(kNan)}, "ValueError: Quantiles must be in the range [0, 1]"},
        {"quantile", {x, I(50), T("invalid")}, "ValueError"},
        {"percentile", {x, I(50), T("Linear")}, "ValueError"},
        {"percentile", {Floats({}), T("invalid"), T("invalid")}, "float 0.0"},
        {"percentile", {Bools({1, 0}), I(50), T("higher")}, "np.bool True"},
        {"percentile", {Bools({1, 0}), I(50)}, "TypeError"},
    });
}

// ---- series transforms ---------------------------------------------------------------------

TEST(MathSeries, Correlate) {
    const Value x = Ints({1, 2, 3});
    check_approx({
        {"correlate",
         {Texts({"-1.1", "-2.2", "-3.3"}), Floats({-1.1, -2.2, -3.3})},
         {16.94},
         1e-12},
        {"correlate", {Floats({1.1, 2.2, 3.3}), Floats({1.1, 2.2, 3.3})}, {16.94}, 1e-12},
    });
    // The second series slides along the first. For [1, 2] and [1, 2, 3] the full result is 1*3 =
    // 3, 1*2 + 2*3 = 8, 1*1 + 2*2 = 5 and 2*1 = 2; swapping the arguments gives it backwards.
    // "valid" keeps the complete overlaps, and "same" keeps as many results as the longer series
    // has. Integers stay int64 and are checked for overflow, and booleans stay boolean.
    check_cases({
        {"correlate", {x, x}, "int64[14]"},
        {"correlate", {x, x, T("full")}, "int64[3, 8, 14, 8, 3]"},
        {"correlate", {x, x, T("same")}, "int64[8, 14, 8]"},
        {"correlate", {Ints({1, 2}), x, T("full")}, "int64[3, 8, 5, 2]"},
        {"correlate", {Ints({1, 2}), x, T("valid")}, "int64[8, 5]"},
        {"correlate", {Ints({1, 2}), x, T("same")}, "int64[8, 5, 2]"},
        {"correlate", {x, Ints({1, 2}), T("full")}, "int64[2, 5, 8, 3]"},
        {"correlate", {x, Ints({1, 2}), T("valid")}, "int64[5, 8]"},
        {"correlate", {x, Ints({1, 2}), T("same")}, "int64[2, 5, 8]"},
        {"correlate", {Objects({N(), I(2), I(3)}), Objects({N(), I(2), I(3)})}, "float64[13.0]"},
        {"correlate", {Bools({1, 0}), Bools({1, 1}), T("full")}, "bool[True, True, False]"},
        {"correlate", {Ints({kMax, 1}), Ints({2})}, "OverflowError"},
        {"correlate",
         {x, x, T("x")},
         "ValueError: mode must be one of 'valid', 'same', or 'full' (got 'x')"},
        {"correlate", {Floats({}), x}, "ValueError: first array argument cannot be empty"},
        {"correlate", {x, L({})}, "ValueError: second array argument cannot be empty"},
        {"correlate", {N(), x}, "ValueError: object of too small depth for desired array"},
        {"correlate", {Matrix(), x}, "TypeError"},
    });
}

TEST(MathSeries, MovingAverage) {
    // A window wider than the series still divides by its full width: [1, 2, 3] with 5 gives 6 / 5
    // = 1.2 three times. A fractional width is cut down, so 1.9 means 1, and a missing scalar
    // counts as a series with the one entry 0.
    check_approx({
        {"ma", {Ints({1, 2, 3, 4, 5}), I(2)}, {1.5, 2.5, 3.5, 4.5}, 0},
        {"ma",
         {Texts({"-1.1", "-2.2", "-3.3", "-4.4", "-5.5"}), I(2)},
         {-1.65, -2.75, -3.85, -4.95},
         1e-12},
        {"ma", {Objects({N(), I(2), I(3), I(4), I(5)}), I(2)}, {1.0, 2.5, 3.5, 4.5}, 0},
        {"ma", {Ints({1, 2, 3, 4, 5}), I(5)}, {3.0}, 0},
        {"ma", {Ints({1, 2, 3}), I(5)}, {1.2, 1.2, 1.2}, 1e-15},
        {"ma", {N(), I(2)}, {0.0, 0.0}, 0},
        {"ma", {I(4), F(1.9)}, {4.0}, 0},
        // A window that leaves a huge entry behind: later windows lose nothing to it.
        {"ma", {Floats({1e20, 1, 2, 3, 4}), I(2)}, {5e19, 1.5, 2.5, 3.5}, 0},
    });
    // The messages follow NumPy's convolve, which swaps its arguments when the second is longer.
    // An empty series with a window of 2 is therefore reported as v, and with a window of 0 as a.
    check_cases({
        {"ma", {Ints({1, 2}), I(2)}, "float64[1.5]"},
        {"ma", {Ints({1, 2}), I(0)}, "ValueError: v cannot be empty"},
        {"ma", {Ints({1, 2}), I(-1)}, "ValueError: negative dimensions are not allowed"},
        {"ma", {Floats({}), I(2)}, "ValueError: v cannot be empty"},
        {"ma", {Floats({}), I(0)}, "ValueError: a cannot be empty"},
        {"ma", {Ints({1, 2}), T("invalid")}, "ValueError"},
        {"ma", {Ints({1, 2}), N()}, "TypeError"},
        {"ma", {Ints({1, 2}), F(kInf)}, "OverflowError"},
        // w - n + 1 results for a window wider than the series, checked against the limit.
        {"ma", {Ints({1, 2}), I(1000000000000)}, "MemoryError"},
    });
}

TEST(MathSeries, Return) {
    // Each result is x[i] - x[i - d], with 0.0 where no partner exists. For [1, 2, 3, 4, 5] and d
    // = 2 the third is 3 - 1 = 2.0. A negative d looks ahead and leaves the zeros at the end. A
    // difference that overflows, -1e308 - 1e308, gives 0.0 as well. An empty series returns before
    // d is converted, so even an invalid d passes there.
    check_cases({
        {"return", {Floats({}), T("invalid")}, "float64[]"},
        {"return", {Ints({1, 2, 3, 4, 5}), I(0)}, "float64[0.0, 0.0, 0.0, 0.0, 0.0]"},
        {"return", {Ints({1, 2, 3, 4, 5}), I(2)}, "float64[0.0, 0.0, 2.0, 2.0, 2.0]"},
        {"return", {Ints({-1, -2, -3, -4, -5}), I(-2)}, "float64[2.0, 2.0, 2.0, 0.0, 0.0]"},
        {"return",
         {Texts({"1.1", "2.2", "3.3", "4.4", "5.5"}), I(2)},
         "float64[0.0, 0.0, 2.1999999999999997, 2.2, 2.2]"},
        {"return",
         {Objects({N(), I(2), I(3), I(4), N()}), I(2)},
         "float64[0.0, 0.0, 3.0, 2.0, -3.0]"},
        {"return",
         {Objects({N(), I(2), I(3), I(4), N()}), I(-2)},
         "float64[-3.0, -2.0, 3.0, 0.0, 0.0]"},
        {"return", {Ints({1, 2, 3}), I(5)}, "float64[0.0, 0.0, 0.0]"},
        {"return", {Ints({1, 2, 3}), I(-5)}, "float64[0.0, 0.0, 0.0]"},
        {"return", {Floats({1e308, -1e308}), I(1)}, "float64[0.0, 0.0]"},
        {"return", {Ints({1, 2}), T("invalid")}, "ValueError"},
        {"return", {N(), I(1)}, "TypeError: object of type 'NoneType' has no len()"},
        {"return", {T("5"), I(1)}, "IndexError"},
        {"return", {T(""), I(1)}, "float64[]"},
    });
}

// ---- risk conversions and scaling ----------------------------------------------------------

TEST(MathRisk, FixedValues) {
    // annualize multiplies by the square root of year_base / horizon: -5 * sqrt(252 / 1) =
    // -79.3725. The default factor is sqrt(252 / 5), about 7.0993. The other three scale with
    // normal quantiles and turn the sign: at 0.99 the quantile is about 2.3263, so 0.2 becomes
    // -0.46527. var_to_vol divides by the same number, and without a second argument the level is
    // 0.95.
    check_approx({
        {"annualize", {F(10.0)}, {70.99295739}, 1e-8},
        {"annualize", {F(-5.0), F(1.0)}, {-79.37253933}, 1e-8},
        {"annualize", {T("5.0"), T("1.0"), I(252)}, {79.37253933}, 1e-8},
        {"vol_to_var", {F(0.1)}, {-0.16448536}, 1e-8},
        {"vol_to_var", {T("0.2"), T("0.99")}, {-0.46526957}, 1e-8},
        {"vol_to_cvar", {F(-0.1)}, {0.20627128}, 1e-8},
        {"vol_to_cvar", {F(0.2), F(0.99)}, {-0.53304284}, 1e-8},
        {"var_to_vol", {F(0.1)}, {-0.06079568}, 1e-8},
        {"var_to_vol", {T("0.2"), T("0.99")}, {-0.08597166}, 1e-8},
        {"vol_to_var", {Floats({0.0, 0.2, -0.2}), F(0.99)}, {0.0, -0.46526957, 0.46526957}, 1e-8},
        {"vol_to_cvar", {Texts({"0.0", "0.1", "-0.1"})}, {0.0, -0.20627128, 0.20627128}, 1e-8},
        {"var_to_vol", {Floats({0.0, 0.2, -0.2}), T("0.99")}, {0.0, -0.08597166, 0.08597166}, 1e-8},
        {"annualize",
         {Texts({"0.0", "5.0", "-5.0"}), T("1.0")},
         {0.0, 79.37253933, -79.37253933},
         1e-8},
    });
    // Covers the parameter names and the default at once: leaving year_base out must give the same
    // text as passing 252.
    EXPECT_EQ(
        describe(call_math("annualize", {F(5.0)}, {{"horizon", F(1.0)}, {"year_base", I(252)}})),
        describe(call_math("annualize", {F(5.0), F(1.0)})));
}

TEST(MathRisk, MissingValuesAndFailures) {
    // Unlike the aggregations above, these functions keep a gap as a gap: None for a scalar, and
    // an object array with None in its place for a series. The parameters are still checked when
    // the value is missing, so a horizon of None fails. A level of 1.0 is refused, since the
    // normal quantile is infinite there. Zero becomes -0.0 through the negative factor.
    check_cases({
        {"annualize", {N()}, "None"},
        {"vol_to_var", {T("abc")}, "None"},
        {"vol_to_cvar", {F(kNan)}, "None"},
        {"var_to_vol", {N()}, "None"},
        {"vol_to_var", {F(0.0)}, "np.float64 -0.0"},
        {"vol_to_var", {Objects({N()})}, "object[None]"},
        {"annualize", {Objects({F(0.1), F(kNan), N()})}, "object[0.709929573971954, None, None]"},
        {"annualize", {F(kInf)}, "np.float64 inf"},
        {"vol_to_var", {F(kInf)}, "np.float64 -inf"},
        {"var_to_vol", {F(-kInf)}, "np.float64 inf"},
        {"annualize", {Ints({1, 2})}, "float64[7.0992957397195395, 14.198591479439079]"},
        {"annualize", {F(5.0), T("invalid")}, "ValueError"},
        {"annualize", {F(5.0), F(1.0), T("invalid")}, "ValueError"},
        {"annualize", {N(), N()}, "TypeError"},
        {"vol_to_var", {F(0.1), T("abc")}, "ValueError"},
        {"vol_to_var", {F(0.1), F(1.0)}, "ValueError"},
        {"annualize", {Matrix()}, "TypeError"},
    });
}

TEST(MathScale, Table) {
    // Negative entries and the rest are scaled apart. In [-2, -1, 3, 4, 5] the entries 3, 4 and 5
    // map to 0, 0.5 and 1, while -2 and -1 map to -1 and -0.0. Where one side has a single
    // distinct value it goes to the outer bound, so [2, 2, 2] gives ones. Gaps count as 0. The
    // lower bound touches only negative entries, so a NaN there leaves [1, 2] unharmed but turns
    // -1 into None.
    check_cases({
        {"scale", {Objects({N()})}, "float64[1.0]"},
        {"scale", {Ints({0})}, "float64[1.0]"},
        {"scale", {Ints({-5})}, "float64[-1.0]"},
        {"scale", {I(5)}, "np.float64 1.0"},
        {"scale", {N()}, "np.float64 1.0"},
        {"scale", {Objects({I(1), N(), I(-1), N()})}, "float64[1.0, 0.0, -1.0, 0.0]"},
        {"scale", {Ints({1, 2, 3, 4, 5})}, "float64[0.0, 0.25, 0.5, 0.75, 1.0]"},
        {"scale", {Ints({-1, -2, -3, -4, -5})}, "float64[-0.0, -0.25, -0.5, -0.75, -1.0]"},
        {"scale", {Ints({-2, -1, 3, 4, 5})}, "float64[-1.0, -0.0, 0.0, 0.5, 1.0]"},
        {"scale", {Ints({2, 2, 2})}, "float64[1.0, 1.0, 1.0]"},
        {"scale", {Ints({-2, -2})}, "float64[-1.0, -1.0]"},
        {"scale", {Ints({-2, -1, 3, 4, 5}), I(-2), I(2)}, "float64[-2.0, -0.0, 0.0, 1.0, 2.0]"},
        {"scale",
         {Texts({"-2", "-1", "3", "4", "5"}), T("-2"), T("2")},
         "float64[-2.0, -0.0, 0.0, 1.0, 2.0]"},
        {"scale", {Floats({1, 2}), F(kNan)}, "float64[0.0, 1.0]"},
        {"scale", {Floats({-1, 2}), F(kNan)}, "object[None, 1.0]"},
        {"scale", {Floats({})}, "float64[]"},
        {"scale", {Ints({1}), T("invalid"), I(2)}, "ValueError"},
        {"scale", {Ints({1}), I(-2), T("invalid")}, "ValueError"},
        {"scale", {Ints({1}), N(), T("invalid")}, "TypeError"},
        {"scale", {Matrix()}, "TypeError"},
    });
}

TEST(MathStatsHost, FloatEquals) {
    EXPECT_TRUE(mathematical::float_equals(0.0, 0.0));
    // The rounding error left here is about 5.6e-17 and must count as zero, while 1e-9 must not.
    EXPECT_TRUE(mathematical::float_equals(0.1 + 0.2 - 0.3, 0.0));
    EXPECT_FALSE(mathematical::float_equals(1e-9, 0.0));
    EXPECT_FALSE(mathematical::float_equals(4.0, 0.0));
    // For large numbers the margin grows with them: a difference of 1 is only 1e-12 of the value.
    EXPECT_TRUE(mathematical::float_equals(1e12, 1e12 + 1));
    EXPECT_FALSE(mathematical::float_equals(kInf, 1.0));
    EXPECT_FALSE(mathematical::float_equals(kNan, kNan));
}

// ---- the exact sum behind ma ---------------------------------------------------------------

TEST(ExactSum, RoundsTheExactSumOnceAsFsumDoes) {
    // The two ends of the double range, so that the cases cover sums that pass the largest double
    // on the way and sums that depend on the smallest subnormal.
    const double big = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    // Expected values from Python's math.fsum of the same entries (where it does not overflow).
    const std::vector<std::pair<std::vector<double>, double>> cases = {
        {{1.0, 0x1p-53}, 1.0},                           // a tie, to even
        {{1.0, 0x1p-53, 0x1p-100}, 1.0000000000000002},  // just past the tie
        {{1.0000000000000002, 0x1p-53}, 1.0000000000000004},
        {{0.1, 0.2, -0.3}, 2.7755575615628914e-17},
        {{tiny, tiny, tiny}, 1.5e-323},
        {{big, -big, tiny}, tiny},
        {{0x1p1000, 1.0, -0x1p1000}, 1.0},
        {{-2.5, 1e-310, 2.5}, 1e-310},
        {{1e308, 1e308, -1e308}, 1e308},  // overflows only on the way
        {{big, big * 0x1p-53}, kInf},     // the tie above the largest double rounds away
        {{-1e308, -1e308}, -kInf},
        {{1.0, -1.0}, 0.0},
        {{}, 0.0},
    };
    // In the case [0.1, 0.2, -0.3] adding from left to right would give about 5.6e-17, whereas the
    // exact sum of the three doubles rounds to about 2.8e-17. This separates a single rounding at
    // the end from one at each step.
    for (const auto& [entries, want] : cases) {
        ExactSum sum;
        for (double x : entries) sum.add(x);
        EXPECT_EQ(sum.value(), want) << entries.size();
        // The comparison above takes -0.0 and 0.0 as equal, so the sign of a zero result is
        // checked separately.
        EXPECT_FALSE(std::signbit(sum.value()) && want == 0.0);
    }
}

TEST(ExactSum, TakesEntriesAwayExactly) {
    // A window slid along: what left leaves no trace, however large.
    ExactSum sum;
    const std::vector<double> xs = {1e300, 3.0, 1e-300, -7e200, 0.5, 0.25, 0x1p-1074, 2.0};
    // Keeps a window of three entries: from the fourth on, the entry three places back is taken
    // away after the new one is added. At the end only the last three are left.
    for (std::size_t i = 0; i < xs.size(); ++i) {
        sum.add(xs[i]);
        if (i >= 3) sum.subtract(xs[i - 3]);
    }
    EXPECT_EQ(sum.value(), 2.25);  // 0.25 + 2**-1074 + 2.0, rounded
    // The same object must be usable again after clear, including for a sum that is negative.
    sum.clear();
    EXPECT_EQ(sum.value(), 0.0);
    sum.add(-0.75);
    EXPECT_EQ(sum.value(), -0.75);
}

// ---- limits and whole expressions ----------------------------------------------------------

TEST(MathStatsLimits, CorrelationWorkIsChecked) {
    const Value long_series = Floats(std::vector<double>(20000, 1.0));
    // 20000 × 20000 products are over the limit of 100,000,000, though the output is not.
    EXPECT_EQ(outcome("correlate", {long_series, long_series, T("full")}).substr(0, 12),
              "MemoryError:");
    // In the mode "valid" the same series meet in one sum of 20000 products.
    EXPECT_EQ(describe(call_math("correlate", {long_series, long_series})), "float64[20000.0]");
}

TEST(MathStatsExpressions, ThroughTheEvaluator) {
    // These expressions go through the evaluator and not through the table built above, so they
    // also cover parsing and the lookup of functions by name.
    VariableMap vars(Arguments{{"prices", Floats({2, 8, 6.5, 5})}, {"X", Objects({F(0.2), N()})}});
    auto eval = [&](const std::string& text) { return describe(evaluate_expression(text, vars)); };
    // return gives [0, 0, 4.5, -3] and shift gives [0, 2, 8, 6.5]. The first quotient is 0 / 0 and
    // comes out as 0.0, and the third is 4.5 / 8 = 0.5625.
    EXPECT_EQ(eval("return(prices, 2) / shift(prices, 1, 0)"),
              "float64[0.0, 0.0, 0.5625, -0.46153846153846156]");
    // Comparing a NumPy integer gives a NumPy boolean, and adding two of those is a logical or.
    // Plain booleans would add up to the integer 2.
    EXPECT_EQ(eval("(sum([1, 2]) == 3) + (sum([1, 2]) == 3)"), "np.bool True");
    EXPECT_EQ(eval("vol_to_var(X, 0.99)"), "object[-0.46526957480816816, None]");
    // Dropping the gap first changes the divisor: 2 / 4 = 0.5, against 0.4 when None is counted as
    // 0.
    EXPECT_EQ(eval("mean(drop_nan([None, 7, -5, 5.5, -5.5]))"), "np.float64 0.5");
    EXPECT_EQ(eval("median(drop_nan([None, \"7\", \"-5\", \"5.5\", \"-5.5\"]))"),
              "np.float64 0.25");
}

}  // namespace
