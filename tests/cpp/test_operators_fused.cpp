// Arithmetic and comparison nodes of several operators: their leaves are read first, float columns
// are computed in one pass, everything else operator by operator. Each formula is checked against
// its twin in which every variable is wrapped in a conditional, which keeps the node from being
// taken whole, so the twin is evaluated node by node: results, kinds and errors must agree.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "expression/settings.hpp"
#include "test_support.hpp"

using namespace expression;
using namespace expression::testing;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `X * 2 + Y` -> `(X if True else X) * 2 + (Y if True else Y)`.
std::string node_by_node(const std::string& text) {
    static const std::regex name(R"(\b([A-Z][A-Za-z0-9_]*)\b)");
    return std::regex_replace(text, name, "($1 if True else $1)");
}

void expect_same_as_node_by_node(const std::vector<std::string>& formulas, const Arguments& args) {
    for (const std::string& text : formulas) {
        const std::string expected = expression_outcome(node_by_node(text), args);
        EXPECT_EQ(expression_outcome(text, args), expected) << text;
    }
}

Value floats_2d(std::vector<double> v, std::int64_t rows) {
    return Value::array(Array::from_vector(std::move(v)).reshaped({rows, -1}));
}

// Every other element of `v`: a view that is not contiguous.
Value every_other(std::vector<double> v) {
    Array a = Array::from_vector(std::move(v));
    return Value::array(
        Array(a.buffer(), DType::Float64, Shape{a.size() / 2}, Shape{2}, std::int64_t(0)));
}

const std::vector<std::string> kFormulas = {
    "X * 2 + Y",
    "X * 2 + Y * X - X / 3",
    "(X - Y) / (X + Y) * 100",
    "1 / X + 2 / Y - X",
    "X * X * X * X * X * X * X * X * X * X * X * X * X * X * X * X",
    "2 - (3 - (X - (Y - 1)))",
    "X / 0 + Y / S",
    "S * X + B * Y - I",
    "X * 2 + (1 + 2) * Y",
    "X / Y / Y * X",
    "-X * 2 + -(Y - X)",
    "-(-X) / -Y",
    "X * 2 > Y",
    "X <= -Y * S",
    "X * Y == Y * X",
    "X / 3 != Y - 1",
    "X - 1 < X * Y + 2",
    "-X >= Y",
    // Past the node's bounds (16 leaves, 31 steps) the parts below are taken whole instead.
    "X + Y - X * Y + X / Y - X * 2 + Y * 3 - X / 4 + Y * 5 - X * 6 + Y - X + 1",
    "-(-(-(-(-(-(-(-(-(-(-(-(-(-(-(-X))))))))))))))) * -(-(-(-(-(-(-(-(-(-(-(-(-(-(Y))))))))))))))",
};

TEST(FusedArithmetic, FloatColumnsAgreeWithNodeByNode) {
    // Infinities, NaN, signed zeros, overflow and division by zero (a non-finite quotient is 0).
    const std::vector<double> x = {0.0,    -0.0,   kInf, -kInf, kNaN, 1e308,
                                   -1e308, 5e-324, 3.5,  1.0,   -2.0, 7.25};
    const std::vector<double> y = {0.0, 0.0, 1.0, kNaN, 2.0, 1e308, 0.0, 0.0, -0.0, -1.0, 4.0, 3.0};
    std::vector<double> long_x(5000), long_y(5000);  // several chunks and a partial one
    for (std::size_t i = 0; i < long_x.size(); ++i) {
        long_x[i] = double(i) * 0.37 - 700.0;
        long_y[i] = double(i % 13) - 6.0;
    }
    const Arguments scalars = {{"S", F(0.0)}, {"B", B(true)}, {"I", I(std::int64_t(1) << 60)}};
    for (const auto& [xs, ys] : {std::pair{x, y}, std::pair{long_x, long_y}}) {
        Arguments args = scalars;
        args.emplace_back("X", Floats(xs));
        args.emplace_back("Y", Floats(ys));
        expect_same_as_node_by_node(kFormulas, args);
    }
    // Two dimensions, empty columns, an array-library number beside them.
    expect_same_as_node_by_node(kFormulas, {{"X", floats_2d({1, 2, 3, 4, 5, 6}, 2)},
                                            {"Y", floats_2d({6, 0, 4, -3, 2, 1}, 2)},
                                            {"S", Value::floating(2.5, true)},
                                            {"B", B(false)},
                                            {"I", I(3)}});
    expect_same_as_node_by_node(
        kFormulas,
        {{"X", Floats({})}, {"Y", Floats({})}, {"S", F(1)}, {"B", B(true)}, {"I", I(2)}});
    EXPECT_EQ(expression_outcome("X * 2 + Y * X - X / 3", {{"X", Floats({3, 6})}, {"Y", F(1)}}),
              "float64[8.0, 16.0]");
}

TEST(FusedArithmetic, OtherOperandsAgreeWithNodeByNode) {
    // Values that are not float columns of one shape go operator by operator: integers (checked
    // for overflow), booleans, broadcasting, views, texts, nulls, scalars alone.
    const std::vector<Arguments> cases = {
        {{"X", Ints({1, 2, 3})}, {"Y", Ints({4, 5, 6})}},
        {{"X", Ints({std::numeric_limits<std::int64_t>::max(), 1})}, {"Y", Ints({2, 2})}},
        {{"X", Floats({1, 2, 3})}, {"Y", Ints({4, 5, 6})}},
        {{"X", Bools({1, 0, 1})}, {"Y", Bools({1, 1, 0})}},
        {{"X", Floats({1, 2, 3})}, {"Y", floats_2d({1, 2, 3, 4, 5, 6}, 2)}},
        {{"X", Floats({1, 2, 3})}, {"Y", Floats({1, 2})}},
        {{"X", every_other({1, 9, 2, 9, 3, 9})}, {"Y", Floats({4, 5, 6})}},
        {{"X", Texts({"a", "b"})}, {"Y", Floats({1, 2})}},
        {{"X", Floats({1, 2})}, {"Y", N()}},
        {{"X", F(1.5)}, {"Y", I(0)}},
        {{"X", I(std::numeric_limits<std::int64_t>::max())}, {"Y", I(2)}},
        {{"X", Value::floating(2.0, true)}, {"Y", Value::integer(3, true)}},
    };
    for (const Arguments& args : cases)
        expect_same_as_node_by_node(
            {"X * 2 + Y", "X * Y * Y - X / Y", "X + 1 / 0 * Y", "-X * Y", "X * 2 > Y", "-X - -Y"},
            args);
}

TEST(FusedArithmetic, SumOfAFormulaAgreesWithNodeByNode) {
    // sum takes a formula's result block by block; its total must be nansum's of the whole
    // column to the bit (the block edges are those of its reduction buffers), NaN read as 0 and
    // a NaN total (inf - inf) null. Anything else is evaluated as before.
    const std::vector<std::string> formulas = {
        "sum(X * 2 + Y)", "sum(X * 2 + Y * X - X / 3)",  "sum(X / 0 + Y / S)", "sum(-X * Y)",
        "sum(X * 2 > Y)", "sum(X * 2 + Y) + sum(Y - X)", "sum(S * X + B * Y)", "sum(X)",
    };
    const Arguments scalars = {{"S", F(0.5)}, {"B", B(true)}};
    for (const std::size_t n : {std::size_t(8192), std::size_t(20'001)}) {
        std::vector<double> x(n), y(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = (double(i) * 0.37 - 700.0) * (i % 7 == 0 ? 1e9 : 1.0);
            y[i] = double(i % 13) - 6.0 + 1.0 / double(i + 1);
        }
        Arguments args = scalars;
        args.emplace_back("X", Floats(x));
        args.emplace_back("Y", Floats(y));
        expect_same_as_node_by_node(formulas, args);
        x[5] = kNaN;  // read as 0
        y[n - 1] = kInf;
        args = scalars;
        args.emplace_back("X", Floats(x));
        args.emplace_back("Y", Floats(y));
        expect_same_as_node_by_node(formulas, args);
        x[n / 2] = -kInf;  // inf - inf: null
        args = scalars;
        args.emplace_back("X", Floats(x));
        args.emplace_back("Y", Floats(y));
        expect_same_as_node_by_node(formulas, args);
        EXPECT_EQ(expression_outcome("sum(X * 2 + Y)", args), "None");
    }
    // Two dimensions (TypeError), empty columns, integers, texts.
    const std::vector<Arguments> others = {
        {{"X", floats_2d({1, 2, 3, 4, 5, 6}, 2)}, {"Y", floats_2d({6, 0, 4, -3, 2, 1}, 2)}},
        {{"X", Floats({})}, {"Y", Floats({})}},
        {{"X", Ints({1, 2, 3})}, {"Y", Ints({4, 5, 6})}},
        {{"X", Texts({"a", "b"})}, {"Y", Floats({1, 2})}},
    };
    for (Arguments args : others) {
        args.insert(args.end(), scalars.begin(), scalars.end());
        expect_same_as_node_by_node(formulas, args);
    }
    EXPECT_EQ(expression_outcome("sum(X * 2 + Y)", {{"X", Floats({})}, {"Y", Floats({})}}),
              "np.float64 0.0");
}

TEST(FusedArithmetic, ErrorsComeInTheOrderOfTheNodes) {
    // A leaf that cannot be read sends the node back to the node-by-node order, so an
    // operator's error before it still comes first.
    check_expressions(
        {
            {"9223372036854775807 * 2 + Z * 2", "OverflowError"},
            {"Z * 2 + 9223372036854775807 * 2", "KeyError: Variable not found: 'Z'"},
            {"X * 2 + Z", "KeyError: Variable not found: 'Z'"},
            {"sum(X * 2 + Z)", "KeyError: Variable not found: 'Z'"},
            {"sum(9223372036854775807 * 2 + Z * 2)", "OverflowError"},
        },
        {{"X", Floats({1, 2})}});
}

TEST(FusedArithmetic, SizeLimitAsForOneOperator) {
    const Arguments args = {{"X", Floats(std::vector<double>(20, 1.0))},
                            {"Y", Floats(std::vector<double>(20, 2.0))}};
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(10));
    const std::string fused = expression_outcome("X * 2 + Y", args);
    const std::string reduced = expression_outcome("sum(X * 2 + Y)", args);
    const std::string single = expression_outcome("X * Y", args);
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(100'000'000));
    EXPECT_EQ(fused.substr(0, 12), "MemoryError:");
    EXPECT_EQ(fused, single);
    EXPECT_EQ(reduced, single);
}

TEST(FusedArithmetic, SolveNeverWritesTheCallersColumn) {
    // solve reads a number column in place; a write inside the expression copies it first and
    // later reads see the write, as with the copy solve made before.
    const ExpressionEngine engine;
    Value x = Floats({1, 5, 2, 7});
    const Arguments args = {{"X", x}};
    EXPECT_EQ(describe(engine.solve("sum(map(X, X > 3, 0)) + sum(X) * 10", args)), "float 33.0");
    EXPECT_EQ(describe(x), "float64[1.0, 5.0, 2.0, 7.0]");
    EXPECT_EQ(describe(engine.solve("X * 2 + X", args)), "[3.0, 15.0, 6.0, 21.0]");
}

}  // namespace
