// The list functions that pick, select, assign, slice, apply, shift and reorder. Results are
// compared as descriptions that carry the kind, the array-library flag and the element type
// ("np.int64 3", "object[None, 2]"), so a right value of the wrong type fails; failures as
// "Kind: message". NumPy 1.24 is the oracle for the messages and the results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "functions/base.hpp"
#include "functions/list.hpp"
#include "test_support.hpp"
#include "value/text_form.hpp"

using namespace expression;
using namespace expression::functions;

namespace {

// NaN is not equal to itself, so a direct comparison of a NaN result with this constant would
// fail. The tests compare descriptions instead, where a NaN reads "nan" on both sides.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();
// The smallest 64-bit integer has no positive counterpart, so code that negates a position, step
// or shift amount before checking its range would overflow. The tests feed it to `at`, `filter`,
// `map`, `slice`, `shift` and `roll` for that reason.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

using expression::testing::B;
using expression::testing::Bools;
using expression::testing::F;
using expression::testing::Floats;
using expression::testing::I;
using expression::testing::Ints;
using expression::testing::L;
using expression::testing::N;
using expression::testing::Objects;
using expression::testing::T;
using expression::testing::Texts;

// The items decide the element type and the shape. Equal-length arrays stack into rows, so two
// five-element integer arrays become one integer array of shape (2, 5), whereas `Objects` keeps
// such arrays as separate items of an object array. Tests that need real rows must use this
// helper.
Value A(ValueList items) { return Value::array(Array::from_values(std::span<const Value>(items))); }
// With no items there is nothing to infer a type from, so the caller names it. The type matters
// even at length zero: `at` on an empty object array gives "float64[]", but on an empty integer
// array it gives "None".
Value Empty(DType d) { return Value::array(Array(d, Shape{0})); }
// The two-by-five integer array 0..9.
Value Grid() { return A({Ints({0, 1, 2, 3, 4}), Ints({5, 6, 7, 8, 9})}); }
// A 0-d array holding `v`.
Value ZeroD(DType d, const Value& v) {
    // An empty shape means no axes and exactly one element, which is why writing flat position 0
    // is valid here. `Shape{0}` in `Empty` is the opposite case: one axis and no elements.
    Array a(d, Shape{});
    a.set_flat(0, v);
    return Value::array(a);
}

using expression::testing::element_text;

// Turns a value into the text that the tables expect, calling itself for arrays and lists nested
// in other values. Scalars carry their type and the array-library flag: a plain integer 5 reads
// "int 5", while `Value::integer(5, true)` reads "np.int64 5". Changing a format here changes the
// expectation of many cases at once.
std::string describe(const Value& v) {
    const std::string np = v.is_np() ? "np." : "";
    switch (v.kind()) {
        case Kind::Null:
            return "None";
        case Kind::Bool:
            return np + "bool " + element_text(v);
        case Kind::Int:
            return np + (v.is_np() ? "int64 " : "int ") + element_text(v);
        case Kind::Float:
            return np + (v.is_np() ? "float64 " : "float ") + element_text(v);
        case Kind::Text:
            return np + "str " + py_repr(v);
        case Kind::Array: {
            const Array& a = v.as_array();
            // Text arrays as "str": their nominal width is checked where it matters.
            std::string s = (a.dtype() == DType::Text ? "str" : dtype_name(a)) + "[";
            // Elements are read in logical row order, whatever the strides, so a reversed view
            // prints reversed. The two-by-five grid sliced with step -1 therefore reads 5 to 9 and
            // then 0 to 4.
            for (std::int64_t i = 0; i < a.size(); ++i) {
                Value e = a.get_flat(i);
                s += i ? ", " : "";
                // Items of an object array can differ in whether they are array-library scalars,
                // so each flagged one is marked. In arrays of the other types the name in front
                // already settles the type, and a mark on each element would add nothing.
                if (a.dtype() == DType::Object && e.is_np()) s += "np:";
                // Nested arrays and lists go back through `describe` and keep their own types, as
                // in "object[list[int 9, int 8], 1]". Plain scalars in an array are written
                // without a type name.
                s += e.is_array() || e.kind() == Kind::List ? describe(e) : element_text(e);
            }
            s += "]";
            // The shape is added unless there is exactly one axis, which keeps the common case
            // short and the others distinct: "int64[1]" has one axis, "int64[1]()" has none, and
            // "int64[](0, 5)" has no rows but still five columns.
            return a.ndim() == 1 ? s : s + shape_str(a.shape());
        }
        case Kind::List: {
            std::string s = "list[";
            // A list has no common element type, so its items are described in full, type
            // included. That is how "list[int 2, int 3]" is told apart from the array "int64[2,
            // 3]".
            for (std::size_t i = 0; i < v.as_list().size(); ++i)
                s += (i ? ", " : "") + describe(v.as_list()[i]);
            return s + "]";
        }
        // Kinds without a form of their own, such as dates and tuples, fall back to their Python
        // representation. Expectations for them are best built with `py_repr` too, as the date
        // case of `flip` does.
        default:
            return py_repr(v);
    }
}

Value call_list(const std::string& name, const ValueList& args) {
    return expression::testing::call_named(name, args);
}

// Folds success and failure into one string, so that a table can list both side by side. Only
// `Error` and what derives from it is turned into text; another exception type escapes and fails
// the running test.
std::string outcome(const std::string& name, const ValueList& args) {
    try {
        return describe(call_list(name, args));
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}

// Copying a `Value` into `args` does not detach an array from its storage: a `map` on the copy
// writes into the array that the test still holds. Cases sharing a value such as `five` must
// therefore leave it unchanged, or the later rows of the table would start from different data.
struct Case {
    std::string name;
    ValueList args;
    // A description, "Kind: message", or a bare "Kind" that matches any message.
    std::string expected;
};

// Runs the cases in order and goes on after a mismatch, so one run reports all the rows that
// differ.
void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string got = outcome(c.name, c.args);
        std::string args;
        // The arguments are described after the call. For a function that writes in place, the
        // failure message therefore shows the array as the call left it, not as it went in.
        for (const Value& a : c.args) args += (args.empty() ? "" : ", ") + describe(a);
        // An expectation counts as a bare kind when it has no space and contains "Error".
        // "IndexError" qualifies; "IndexError: list index out of range" has spaces and is compared
        // whole; "int64[]" has no space but no "Error" either.
        bool bare_kind = c.expected.find(' ') == std::string::npos &&
                         c.expected.find("Error") != std::string::npos;
        // Keeps what stands before the first colon, so "IndexError: index 5 is out of bounds"
        // becomes "IndexError". If the call succeeded and the text has no colon, `find` returns
        // `npos`, the text stays whole and the comparison still fails.
        if (bare_kind) got = got.substr(0, got.find(':'));
        EXPECT_EQ(got, c.expected) << c.name << "(" << args << ")";
    }
}

// Both values must be arrays. The test is for common storage, not for the same elements: two views
// with different offsets or strides over one buffer count as sharing.
bool shares_buffer(const Value& a, const Value& b) {
    return a.as_array().buffer() == b.as_array().buffer();
}

}  // namespace

// ---- at, first, last -----------------------------------------------------------------------

TEST(ListAt, PositionsAreConvertedLeniently) {
    // A position that cannot be converted gives null here, not an error as in `slice`: the text
    // "1.5", NaN and a two-element array all end as "None". Fractions are cut toward zero, so -0.5
    // becomes position 0 and picks 1, while -1.5 becomes -1 and picks 5. Negative positions count
    // from the end: -2 is 3 in five elements, but -6 would be -1 and is out of range.
    const Value five = Ints({1, 2, 3, 4, 5});
    // The third argument indexes into the element that the second one picked. For texts it counts
    // characters, not bytes: in "héllo" position 1 is the whole "é", although UTF-8 stores it in
    // two bytes. A null column means that no column was given.
    check_cases({
        {"at", {five, I(2)}, "np.int64 3"},
        {"at", {five, I(7)}, "None"},
        {"at", {five, I(-2)}, "np.int64 4"},
        {"at", {five, I(-6)}, "None"},
        {"at", {five, N()}, "None"},
        {"at", {five, T("1")}, "np.int64 2"},
        {"at", {five, T(" 1 ")}, "np.int64 2"},
        {"at", {five, T("1.5")}, "None"},
        {"at", {five, T("")}, "None"},
        {"at", {five, B(true)}, "np.int64 2"},
        {"at", {five, F(2.7)}, "np.int64 3"},
        {"at", {five, F(-0.5)}, "np.int64 1"},
        {"at", {five, F(-1.5)}, "np.int64 5"},
        {"at", {five, F(kNan)}, "None"},
        {"at", {five, F(kInf)}, "None"},
        {"at", {five, I(kMin)}, "None"},
        {"at", {five, Ints({3})}, "np.int64 4"},
        {"at", {five, Ints({1, 2})}, "None"},
        {"at", {five, Value::date(Date{0})}, "None"},
        {"at", {five, I(1), I(0)}, "None"},  // a number has no column
        {"at", {five, I(1), N()}, "np.int64 2"},
        {"at", {Texts({"ab", "cd"}), I(1), I(0)}, "str 'c'"},
        {"at", {Texts({"ab", "cd"}), I(1), I(5)}, "None"},
        {"at", {T("héllo"), I(1)}, "str 'é'"},
        {"at", {T("hello"), I(-1), I(0)}, "str 'o'"},
        {"at", {T("hello"), I(1), I(1)}, "None"},
        {"at", {L({I(1), T("ab")}), I(1), I(1)}, "str 'b'"},
        {"at", {N(), I(0)}, "None"},
        {"at", {I(5), I(0)}, "None"},
        {"at", {Value::integer(5, true), I(0)}, "None"},
        {"at", {ZeroD(DType::Int64, I(3)), I(0)}, "None"},
        {"at", {Objects({I(1), T("b"), B(true), N(), F(5.5)}), I(1)}, "str 'b'"},
        {"at", {Objects({I(1), T("bc"), N()}), I(1), I(1)}, "str 'c'"},
        {"at", {Objects({I(1), T("bc"), N()}), I(2), I(0)}, "None"},
    });
}

// With two axes the first position picks a row and the second an element of that row: (-1, -1)
// becomes row 1, column 4, which holds 9. A position outside either axis gives null. Leaving the
// column out, or passing null, returns the whole row with one axis.
TEST(ListAt, RowsAndElementsOfTwoDimensions) {
    const Value grid = Grid();
    check_cases({
        {"at", {grid, I(0), I(0)}, "np.int64 0"},
        {"at", {grid, I(-1), I(-1)}, "np.int64 9"},
        {"at", {grid, I(1), I(2)}, "np.int64 7"},
        {"at", {grid, I(1), I(4)}, "np.int64 9"},
        {"at", {grid, I(1), I(5)}, "None"},
        {"at", {grid, I(2), I(1)}, "None"},
        {"at", {grid, I(0)}, "int64[0, 1, 2, 3, 4]"},
        {"at", {grid, I(1), N()}, "int64[5, 6, 7, 8, 9]"},
        {"at", {grid, I(-1)}, "int64[5, 6, 7, 8, 9]"},
        {"first", {grid}, "int64[0, 1, 2, 3, 4]"},
        {"last", {grid}, "int64[5, 6, 7, 8, 9]"},
    });
    // A row is a view: a write into it shows in the grid.
    Value row = call_list("at", {grid, I(1)});
    EXPECT_TRUE(shares_buffer(row, grid));
    // Position 0 of row 1 is flat element 1 * 5 + 0 = 5 of the grid, so the 50 must appear there
    // and nowhere else.
    call_list("map", {row, I(0), I(50)});
    EXPECT_EQ(describe(grid), "int64[0, 1, 2, 3, 4, 50, 6, 7, 8, 9](2, 5)");
}

TEST(ListAt, ObjectArraysOfArraysAreIndexedItemByItem) {
    const Value words = Objects({Texts({"hello", "world"}), Texts({"foo", "bar"})});
    const Value ragged = Objects({Texts({"a", "b"}), Texts({"c", "d", "e"})});
    // When the items are arrays, `at` indexes into each of them and gathers the answers into a new
    // array. `ragged` has no position 2 in its first item, so a null joins 'e' and the result
    // stays an object array. An empty object array takes the same path with nothing to gather and
    // ends as "float64[]". In the last case the grid yields a row of five and its neighbour yields
    // [1, 2]; lengths 5 and 2 do not stack.
    check_cases({
        {"at", {words, I(0)}, "str['hello', 'foo']"},
        {"at", {words, I(1)}, "str['world', 'bar']"},
        {"at", {words, I(-1)}, "str['world', 'bar']"},
        {"at", {words, I(0), I(1)}, "str['e', 'o']"},
        {"first", {words}, "str['hello', 'foo']"},
        // Elements read out of text arrays stay array-library texts inside the object result.
        {"at", {ragged, I(2)}, "object[None, np:'e']"},
        {"last",
         {Objects({Texts({"hello", "world"}), Texts({"foo", "bar", "baz"})})},
         "str['world', 'baz']"},
        {"at", {words, N()}, "object[None, None]"},
        {"at", {words, T("x")}, "object[None, None]"},
        {"at", {Objects({L({I(1), I(2)}), L({I(3)})}), I(1)}, "object[2, None]"},
        // Nested object arrays are indexed at every level; equal-length results stack.
        {"at", {Objects({words, ragged}), I(0)}, "str['hello', 'foo', 'a', 'c'](2, 2)"},
        // The test looks at the first item only: a number there takes the plain path.
        {"at", {Objects({I(1), Texts({"a"})}), I(1)}, "str['a']"},
        {"at", {Empty(DType::Object), I(0)}, "float64[]"},
        {"at", {Empty(DType::Int64), I(0)}, "None"},
        {"at", {Empty(DType::Text), I(0)}, "None"},
        {"at",
         {ZeroD(DType::Object, N()), I(0)},
         "IndexError: too many indices for array: array is 0-dimensional, but 1 were indexed"},
        // Ragged per-item results cannot be gathered.
        {"at", {Objects({Grid(), Objects({Ints({1}), Ints({2, 3})})}), I(0)}, "ValueError"},
    });
    // A two-dimensional object array gives a column.
    Value table = A({Objects({I(1), N()}), Objects({I(3), I(4)})});
    // The rows of a two-dimensional object array are treated as items, so position 0 reads down
    // the first column, unlike the integer grid, where it returns a row. The gathered 1 and 3
    // become int64; in the second column the null keeps the result an object array.
    EXPECT_EQ(describe(call_list("at", {table, I(0)})), "int64[1, 3]");
    EXPECT_EQ(describe(call_list("at", {table, I(1)})), "object[None, 4]");
}

// These follow `at` with position 0 and -1, including null for an empty or unsuitable input.
// Elements of typed arrays come out flagged as array-library scalars, while items of an object
// array come out as they were stored, hence "np.int64 1" beside "int 1". The message for a missing
// argument names `func_first()`, not the registered name `first`.
TEST(ListAt, FirstAndLast) {
    check_cases({
        {"first", {L({})}, "None"},
        {"last", {L({})}, "None"},
        {"first", {Ints({1, 2, 2, 4, 5})}, "np.int64 1"},
        {"last", {Ints({1, 2, 2, 4, 5})}, "np.int64 5"},
        {"first", {Texts({"a", "b", "b", "d", "e"})}, "np.str 'a'"},
        {"last", {Texts({"a", "b", "b", "d", "e"})}, "np.str 'e'"},
        {"first", {Bools({1, 0, 1, 0, 1})}, "np.bool True"},
        {"last", {Objects({N(), N(), N(), N(), N()})}, "None"},
        {"first", {Objects({I(1), T("b"), B(true), N(), F(5.5), T("b"), I(2)})}, "int 1"},
        {"last", {Objects({I(1), T("b"), B(true), N(), F(5.5), T("b"), I(2)})}, "int 2"},
        {"first", {T("hello")}, "str 'h'"},
        {"last", {T("hello")}, "str 'o'"},
        {"first", {N()}, "None"},
        {"last", {I(5)}, "None"},
        {"first", {}, "TypeError: func_first() missing 1 required positional argument: 'arr'"},
        {"at", {Ints({1})}, "TypeError"},
        {"at", {Ints({1}), I(0), I(0), I(0)}, "TypeError"},
    });
}

// Each wrapping adds one level that `at` has to descend into. With 1100 levels around the
// innermost array the descent must stop with a catchable error before it uses up the native stack.
TEST(ListAt, NestingDeeperThanTheLimitRaisesRecursionError) {
    Value nested = Objects({Ints({1})});
    for (int i = 0; i < 1100; ++i) nested = Objects({nested});
    EXPECT_THROW(call_list("at", {nested, I(0)}), RecursionError);
}

// ---- filter --------------------------------------------------------------------------------

TEST(ListFilter, MasksSelectAsNumpyIndexes) {
    // The type of the mask chooses the kind of selection. Booleans keep positions in order;
    // integers pick by position and may repeat, so {4, 0, -1, 0} gives 5, 1, 5, 1, and a
    // two-by-two index array gives a two-by-two result. A list is first turned into an array: [1,
    // True] becomes the positions 1 and 1, hence "int64[2, 2]".
    const Value five = Ints({1, 2, 3, 4, 5});
    // A bare boolean or null selects no position but adds a leading axis: true and null give shape
    // (1, 5), false gives (0, 5). Values that are not arrays follow Python's own indexing, with
    // its own messages, so a list accepts the position 1 but refuses 1.0, and a text refuses a
    // mask array.
    check_cases({
        {"filter", {five, Bools({0, 0, 0, 0, 0})}, "int64[]"},
        {"filter", {five, Bools({1, 1, 1, 1, 1})}, "int64[1, 2, 3, 4, 5]"},
        {"filter", {five, Bools({1, 0, 1, 0, 1})}, "int64[1, 3, 5]"},
        {"filter", {Texts({"a", "b", "c", "d"}), Bools({1, 0, 1, 0})}, "str['a', 'c']"},
        {"filter", {Objects({N(), I(2), N(), I(4)}), Bools({1, 0, 1, 0})}, "object[None, None]"},
        {"filter", {Objects({N(), T("b"), I(3), T("d")}), Bools({1, 0, 1, 0})}, "object[None, 3]"},
        {"filter", {five, Ints({4, 0, -1, 0})}, "int64[5, 1, 5, 1]"},
        {"filter", {five, A({Ints({0, 1}), Ints({4, 4})})}, "int64[1, 2, 5, 5](2, 2)"},
        {"filter", {five, L({B(true), B(false), B(true), B(false), B(true)})}, "int64[1, 3, 5]"},
        {"filter", {five, L({I(1), B(true)})}, "int64[2, 2]"},
        {"filter", {five, I(1)}, "np.int64 2"},
        {"filter", {five, Value::integer(-1, true)}, "np.int64 5"},
        {"filter", {five, B(true)}, "int64[1, 2, 3, 4, 5](1, 5)"},
        {"filter", {five, Value::boolean(false, true)}, "int64[](0, 5)"},
        {"filter", {five, N()}, "int64[1, 2, 3, 4, 5](1, 5)"},
        {"filter", {ZeroD(DType::Int64, I(5)), B(true)}, "int64[5]"},
        // Errors, with NumPy's texts.
        {"filter",
         {five, Bools({1, 0})},
         "IndexError: boolean index did not match indexed array along dimension 0; dimension "
         "is 5 but corresponding boolean dimension is 2"},
        {"filter",
         {five, Ints({5})},
         "IndexError: index 5 is out of bounds for axis 0 with size 5"},
        {"filter",
         {five, Ints({-6})},
         "IndexError: index -6 is out of bounds for axis 0 with size 5"},
        {"filter", {five, I(kMin)}, "IndexError"},
        {"filter",
         {five, Floats({1.0})},
         "IndexError: arrays used as indices must be of integer (or boolean) type"},
        {"filter", {five, Objects({B(true), B(false), B(true), B(false), B(true)})}, "IndexError"},
        {"filter", {five, Texts({"a"})}, "IndexError"},
        {"filter", {five, L({N(), I(1)})}, "IndexError"},
        {"filter",
         {five, F(1.0)},
         "IndexError: only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and "
         "integer or boolean arrays are valid indices"},
        {"filter", {five, T("1")}, "IndexError"},
        {"filter",
         {five, A({Bools({1, 0, 1, 0, 1})})},
         "IndexError: too many indices for array: array is 1-dimensional, but 2 were indexed"},
        {"filter", {five, ZeroD(DType::Bool, B(true))}, "TypeError: len() of unsized object"},
        {"filter", {N(), Bools({1})}, "TypeError: 'NoneType' object is not subscriptable"},
        {"filter", {I(3), I(0)}, "TypeError: 'int' object is not subscriptable"},
        {"filter", {L({I(7), I(8)}), I(1)}, "int 8"},
        {"filter",
         {L({I(7), I(8)}), F(1.0)},
         "TypeError: list indices must be integers or slices, not float"},
        {"filter", {L({I(7)}), I(3)}, "IndexError: list index out of range"},
        {"filter",
         {T("ab"), Bools({1})},
         "TypeError: only integer scalar arrays can be converted to a scalar index"},
        {"filter", {T("ab"), I(1)}, "str 'b'"},
        {"filter", {five}, "TypeError"},
    });
}

// An empty array or list used as a mask gives an empty result even when its type, such as float or
// text, would otherwise be refused as an index. The input keeps its element type and its other
// axes, so the grid yields shape (0, 5). `map` has no such rule: there an empty float mask on five
// elements is an IndexError.
TEST(ListFilter, EveryEmptyArrayMaskSelectsNothing) {
    const Value five = Ints({1, 2, 3, 4, 5});
    check_cases({
        {"filter", {Empty(DType::Float64), Empty(DType::Float64)}, "float64[]"},
        {"filter", {five, Empty(DType::Bool)}, "int64[]"},
        {"filter", {five, Empty(DType::Object)}, "int64[]"},
        {"filter", {five, Empty(DType::Text)}, "int64[]"},
        {"filter", {five, L({})}, "int64[]"},
        {"filter", {Texts({"a"}), Empty(DType::Float64)}, "str[]"},
        {"filter", {Grid(), Empty(DType::Float64)}, "int64[](0, 5)"},
        // The rule looks at the first axis: three rows of nothing is not an empty mask.
        {"filter", {five, Value::array(Array(DType::Bool, Shape{3, 0}))}, "IndexError"},
    });
}

// A mask with one axis picks whole rows, while a mask of the grid's own shape picks single
// elements in row order: positions (0, 0), (0, 4) and (1, 2) give 0, 4, 7. A tuple holds one index
// for each axis, so (1, -1) is row 1, last column, and three indices are too many for two axes.
TEST(ListFilter, TwoDimensionsAndCopies) {
    const Value grid = Grid();
    check_cases({
        {"filter", {grid, Bools({0, 1})}, "int64[5, 6, 7, 8, 9](1, 5)"},
        {"filter", {grid, A({Bools({1, 0, 0, 0, 1}), Bools({0, 0, 1, 0, 0})})}, "int64[0, 4, 7]"},
        {"filter", {grid, Ints({1, 0})}, "int64[5, 6, 7, 8, 9, 0, 1, 2, 3, 4](2, 5)"},
        {"filter", {grid, I(1)}, "int64[5, 6, 7, 8, 9]"},
        {"filter", {grid, Value::tuple({I(1), I(-1)})}, "np.int64 9"},
        {"filter",
         {grid, Value::tuple({I(0), I(5)})},
         "IndexError: index 5 is out of bounds for axis 1 with size 5"},
        {"filter", {grid, Value::tuple({I(0), I(0), I(0)})}, "IndexError"},
    });
    // A mask selects into a new array: writes into it leave the input alone.
    Value five = Ints({1, 2, 3, 4, 5});
    Value picked = call_list("filter", {five, Bools({1, 1, 0, 0, 0})});
    call_list("map", {picked, B(true), I(0)});
    EXPECT_EQ(describe(five), "int64[1, 2, 3, 4, 5]");
    // Null adds an axis to a view, as NumPy does.
    EXPECT_TRUE(shares_buffer(call_list("filter", {five, N()}), five));
}

// ---- where_np ------------------------------------------------------------------------------

TEST(ListWhereNp, ChoosesElementByElement) {
    const Value tf = Bools({1, 0});
    const Value tftft = Bools({1, 0, 1, 0, 1});
    const Value six_ten = Ints({6, 7, 8, 9, 10});
    const Value with_null = Objects({N(), I(2), I(3), I(4), I(5)});
    // The condition and both alternatives are stretched to a common shape; a length of one
    // repeats, and a bare scalar counts as length one, which is why the messages show it as (1,).
    // The result type comes from both alternatives even when one is never chosen: a false
    // condition over `with_null` and `six_ten` returns 6 to 10 in an object array. The broadcast
    // messages end in a space, and full messages are compared exactly, so that space must stay.
    check_cases({
        {"where_np",
         {Empty(DType::Float64), Empty(DType::Float64), Empty(DType::Float64)},
         "float64[]"},
        {"where_np", {Bools({1}), Empty(DType::Float64), Empty(DType::Float64)}, "float64[]"},
        {"where_np", {tf, Ints({1}), Ints({2})}, "int64[1, 2]"},
        {"where_np", {tf, Ints({1, 1}), Ints({2, 2})}, "int64[1, 2]"},
        {"where_np", {tf, I(1), Ints({2, 2})}, "int64[1, 2]"},
        {"where_np", {tf, Ints({1, 1}), I(2)}, "int64[1, 2]"},
        {"where_np", {tftft, Ints({1, 2, 3, 4, 5}), six_ten}, "int64[1, 7, 3, 9, 5]"},
        {"where_np", {tftft, with_null, six_ten}, "object[None, 7, 3, 9, 5]"},
        {"where_np", {B(true), I(1), I(2)}, "int64[1]"},
        {"where_np", {B(false), I(1), I(2)}, "int64[2]"},
        {"where_np", {Bools({1}), with_null, six_ten}, "object[None, 2, 3, 4, 5]"},
        {"where_np", {B(false), with_null, six_ten}, "object[6, 7, 8, 9, 10]"},
        {"where_np",
         {L({B(true), B(false), B(true)}), L({I(1), I(2), I(3)}), L({I(4), I(5), I(6)})},
         "int64[1, 5, 3]"},
        // Promotion of the two alternatives; the condition's own type plays no part.
        {"where_np", {tf, Ints({1, 2}), Floats({0.5, 1.5})}, "float64[1.0, 1.5]"},
        {"where_np", {tf, Bools({1, 1}), Ints({7, 8})}, "int64[1, 8]"},
        {"where_np", {tf, Texts({"a", "b"}), Ints({7, 8})}, "str['a', '8']"},
        {"where_np", {Bools({1}), T("a"), N()}, "str[]"},
        // Conditions: numbers true unless zero (NaN is true), objects by truth, texts as integers.
        {"where_np", {Floats({0.0, kNan, -2.0}), I(1), I(0)}, "int64[0, 1, 1]"},
        {"where_np", {Objects({N(), I(0), T("x"), T("")}), I(1), I(0)}, "int64[0, 0, 1, 0]"},
        {"where_np", {Texts({"0", "12"}), I(1), I(0)}, "int64[0, 1]"},
        {"where_np",
         {Texts({"a"}), I(1), I(0)},
         "ValueError: invalid literal for int() with base 10: 'a'"},
        // Broadcasting in two dimensions.
        {"where_np",
         {A({Bools({1}), Bools({0})}), Ints({1, 2}), Ints({3})},
         "int64[1, 2, 3, 3](2, 2)"},
        // Shapes that do not broadcast.
        {"where_np",
         {tf, Empty(DType::Float64), Empty(DType::Float64)},
         "ValueError: operands could not be broadcast together with shapes (2,) (0,) (0,) "},
        {"where_np",
         {tf, Ints({1}), Empty(DType::Float64)},
         "ValueError: operands could not be broadcast together with shapes (2,) (1,) (0,) "},
        {"where_np",
         {L({B(true), B(false)}), I(1), six_ten},
         "ValueError: operands could not be broadcast together with shapes (2,) (1,) (5,) "},
        {"where_np", {L({B(true), B(false)}), six_ten, I(1)}, "ValueError"},
        {"where_np", {tf, I(1)}, "TypeError"},
    });
}

// The 1 comes from an integer array, where a single element read out carries the array-library
// flag. If the flag survived the move into the object result, the description would be
// "object[np:1, None]".
TEST(ListWhereNp, ObjectResultsHoldHostValues) {
    Value r = call_list("where_np", {Bools({1, 0}), Ints({1, 2}), Objects({N(), N()})});
    EXPECT_EQ(describe(r), "object[1, None]");
}

// ---- map -----------------------------------------------------------------------------------

TEST(ListMap, WritesInPlaceAndReturnsItsArgument) {
    // Keeps the array apart from the mask and value pairs, because the test needs it again after
    // the call to check that the result is the same object.
    struct MapCase {
        Value arr;
        ValueList pairs;
        std::string expected;
    };
    const Value tftf = Bools({1, 0, 1, 0});
    // Rows build their own arrays, since `map` writes into them. Pairs are applied in order, so
    // later ones win: [1, 2, 3] becomes [7, 7, 3] after the first mask and [7, 9, 9] after the
    // second. The same holds within a pair that repeats a position: {0, 0} with {1, 2} leaves 2. A
    // last mask without a value is ignored. Values are converted to the element type: 2.9 becomes
    // 2 in an integer array, and the text "False" is true in a boolean one because it is not
    // empty.
    const std::vector<MapCase> cases = {
        {Ints({1, 2, 3, 4, 5}), {}, "int64[1, 2, 3, 4, 5]"},
        {Objects({I(1), N(), I(3), N(), I(5)}),
         {Bools({0, 1, 0, 1, 0}), I(0)},
         "object[1, 0, 3, 0, 5]"},
        {Ints({1, 2, 3, 4, 5}), {Bools({1, 0, 1, 0, 1}), I(100)}, "int64[100, 2, 100, 4, 100]"},
        {Ints({1, 2, 3, 4, 5}),
         {Bools({1, 0, 1, 0, 1}), I(100), Bools({0, 1, 0, 1, 0}), I(200)},
         "int64[100, 200, 100, 200, 100]"},
        {Texts({"a", "b", "c", "d"}), {tftf, T("z")}, "str['z', 'b', 'z', 'd']"},
        {Objects({N(), I(2), N(), I(4)}), {tftf, T("z")}, "object['z', 2, 'z', 4]"},
        {Objects({N(), T("b"), I(3), T("d")}), {tftf, T("z")}, "object['z', 'b', 'z', 'd']"},
        {Ints({1, 2, 3}), {Bools({1, 1, 0}), I(7), Bools({0, 1, 1}), I(9)}, "int64[7, 9, 9]"},
        {Ints({1, 2, 3}), {Bools({1, 1, 1})}, "int64[1, 2, 3]"},
        {Ints({1, 2, 3}), {Bools({1, 0, 0}), I(0), Bools({1, 1, 1})}, "int64[0, 2, 3]"},
        {Ints({5, 6, 7}), {Ints({1, 0, 1}), I(9)}, "int64[9, 9, 7]"},
        {Ints({5, 6, 7}), {I(-1), I(9)}, "int64[5, 6, 9]"},
        {Ints({5, 6, 7}), {N(), I(9)}, "int64[9, 9, 9]"},
        {Ints({5, 6, 7}), {B(true), I(9)}, "int64[9, 9, 9]"},
        {Ints({5, 6, 7}), {B(false), I(9)}, "int64[5, 6, 7]"},
        {Ints({5, 6, 7}), {L({}), I(9)}, "int64[5, 6, 7]"},
        {Ints({5, 6, 7}), {L({B(false), B(true), B(false)}), I(9)}, "int64[5, 9, 7]"},
        // Values: one per selected position in order, or one for all.
        {Ints({5, 6, 7}), {Bools({1, 0, 1}), Ints({1, 2})}, "int64[1, 6, 2]"},
        {Ints({5, 6, 7}), {Bools({1, 0, 1}), L({I(8)})}, "int64[8, 6, 8]"},
        {Ints({5, 6, 7}), {Ints({0, 0}), Ints({1, 2})}, "int64[2, 6, 7]"},
        // Conversion to the element type.
        {Ints({5, 6, 7}), {I(0), F(2.9)}, "int64[2, 6, 7]"},
        {Ints({5, 6, 7}), {I(0), B(true)}, "int64[1, 6, 7]"},
        {Ints({5, 6, 7}), {I(0), T(" 12 ")}, "int64[12, 6, 7]"},
        {Floats({1.0, 2.0}), {I(1), N()}, "float64[1.0, nan]"},
        {Floats({1.0, 2.0}), {I(1), T("1e3")}, "float64[1.0, 1000.0]"},
        {Bools({1, 1, 1}), {Ints({0, 1}), L({T(""), T("False")})}, "bool[False, True, True]"},
        {Bools({1, 1}), {I(0), N()}, "bool[False, True]"},
        {Texts({"a", "b"}), {I(0), N()}, "str['None', 'b']"},
        {Texts({"a", "b"}), {I(0), F(1.5)}, "str['1.5', 'b']"},
        // Texts are never cut to the array's width.
        {Texts({"a", "b"}), {I(0), T("two")}, "str['two', 'b']"},
        // An empty mask on an empty array writes nothing, whatever its element type.
        {Empty(DType::Object), {Empty(DType::Float64), I(1)}, "object[]"},
        {Empty(DType::Text), {Empty(DType::Object), I(1)}, "str[]"},
        {Empty(DType::Float64), {Empty(DType::Bool), Ints({1, 2})}, "float64[]"},
        // Two dimensions: whole rows or single elements.
        {Grid(), {Bools({0, 1}), I(0)}, "int64[0, 1, 2, 3, 4, 0, 0, 0, 0, 0](2, 5)"},
        {Grid(), {I(0), Ints({9, 8, 7, 6, 5})}, "int64[9, 8, 7, 6, 5, 5, 6, 7, 8, 9](2, 5)"},
        {Grid(),
         {Bools({1, 1}), Ints({9, 8, 7, 6, 5})},
         "int64[9, 8, 7, 6, 5, 9, 8, 7, 6, 5](2, 5)"},
        {Grid(),
         {A({Bools({1, 0, 0, 0, 0}), Bools({0, 0, 0, 0, 1})}), Ints({-1, -2})},
         "int64[-1, 1, 2, 3, 4, 5, 6, 7, 8, -2](2, 5)"},
        // One element of an object array takes a list or an array as it is.
        {Objects({N(), I(1)}), {I(0), L({I(9), I(8)})}, "object[list[int 9, int 8], 1]"},
        {Objects({N(), I(1)}), {I(0), Ints({9, 8})}, "object[int64[9, 8], 1]"},
        {Objects({N(), I(1)}), {Ints({0}), Ints({9})}, "object[9, 1]"},
        {Objects({N(), I(1)}), {Ints({0}), Value::integer(9, true)}, "object[np:9, 1]"},
        // Into several elements a list goes item by item, unconverted; an array's elements
        // go in as host values (NumPy's o[mask] = value).
        {Objects({N(), I(2), I(3)}), {Bools({0, 1, 1}), L({I(1), F(2.5)})}, "object[None, 1, 2.5]"},
        {Objects({N(), I(2), I(3)}),
         {Bools({0, 1, 1}), L({B(true), I(2)})},
         "object[None, True, 2]"},
        {Objects({N(), I(2), I(3)}), {Bools({0, 1, 1}), L({I(1), T("a")})}, "object[None, 1, 'a']"},
        {Objects({N(), I(2), I(3)}), {Bools({0, 1, 1}), Ints({1, 2})}, "object[None, 1, 2]"},
    };
    for (const MapCase& c : cases) {
        ValueList args{c.arr};
        args.insert(args.end(), c.pairs.begin(), c.pairs.end());
        Value result = call_list("map", args);
        EXPECT_EQ(describe(result), c.expected);
        // Equal contents would not be enough: the returned value must be the argument itself,
        // because callers use the result and the original interchangeably. The expected text
        // labels the case if this fails.
        EXPECT_EQ(result.identity(), c.arr.identity()) << c.expected;
    }
}

// With no pairs `map` returns its argument whatever it is, even null or a number. Once there is a
// pair, the target must accept item assignment, which texts, tuples and array-library scalars do
// not; a list accepts single positions but no mask arrays.
TEST(ListMap, FailuresWithTheirKinds) {
    const Value five = Ints({1, 2, 3, 4, 5});
    const Value tftft = Bools({1, 0, 1, 0, 1});
    // The wording for a value that does not fit depends on how the positions were given. `tftft`
    // has three true entries, so two values give the boolean message with 2 and 3. Integer
    // positions report a shape mismatch, with (2,) for two positions. Null makes a view of shape
    // (1, 5), so it reports a failed broadcast into that shape, and a row of the grid does the
    // same with (5,). A single position reports a sequence set into one element.
    check_cases({
        {"map",
         {five, Empty(DType::Float64), I(0)},
         "IndexError: arrays used as indices must be of integer (or boolean) type"},
        {"map",
         {five, Empty(DType::Bool), I(0)},
         "IndexError: boolean index did not match indexed array along dimension 0; dimension "
         "is 5 but corresponding boolean dimension is 0"},
        {"map", {five, Bools({1, 0}), I(0)}, "IndexError"},
        {"map", {five, I(5), I(0)}, "IndexError: index 5 is out of bounds for axis 0 with size 5"},
        {"map", {five, I(kMin), I(0)}, "IndexError"},
        {"map", {five, Ints({0, kMax}), I(0)}, "IndexError"},
        {"map", {five, T("x"), I(0)}, "IndexError"},
        {"map", {five, F(1.0), I(0)}, "IndexError"},
        {"map", {five, Floats({1.0}), I(0)}, "IndexError"},
        {"map", {five, Objects({B(true)}), I(0)}, "IndexError"},
        {"map",
         {five, tftft, N()},
         "TypeError: int() argument must be a string, a bytes-like object or a real number, not "
         "'NoneType'"},
        {"map", {five, tftft, T("x")}, "ValueError: invalid literal for int() with base 10: 'x'"},
        {"map", {five, tftft, F(kNan)}, "ValueError: cannot convert float NaN to integer"},
        {"map",
         {five, tftft, Ints({1, 2})},
         "ValueError: NumPy boolean array indexing assignment cannot assign 2 input values to "
         "the 3 output values where the mask is true"},
        {"map",
         {five, tftft, A({Ints({7})})},
         "TypeError: NumPy boolean array indexing assignment requires a 0 or 1-dimensional "
         "input, input has 2 dimensions"},
        {"map",
         {five, Ints({1, 2}), Ints({1, 2, 3})},
         "ValueError: shape mismatch: value array of shape (3,) could not be broadcast to "
         "indexing result of shape (2,)"},
        {"map",
         {five, B(true), Ints({1, 2})},
         "ValueError: shape mismatch: value array of shape (2,) could not be broadcast to "
         "indexing result of shape (1,5)"},
        {"map",
         {five, N(), Ints({1, 2})},
         "ValueError: could not broadcast input array from shape (2,) into shape (1,5)"},
        {"map",
         {five, I(1), Ints({1, 2})},
         "ValueError: setting an array element with a sequence."},
        {"map",
         {Grid(), I(0), Ints({1, 2, 3})},
         "ValueError: could not broadcast input array from shape (3,) into shape (5,)"},
        {"map", {L({I(1), L({I(2)}), I(3)})}, "list[int 1, list[int 2], int 3]"},
        {"map", {five, L({I(1), L({I(2)})}), I(0)}, "ValueError"},
        {"map", {N()}, "None"},
        {"map", {I(4)}, "int 4"},
        {"map", {N(), I(0), I(1)}, "TypeError: 'NoneType' object does not support item assignment"},
        {"map", {T("ab"), I(0), I(1)}, "TypeError: 'str' object does not support item assignment"},
        {"map",
         {Value::integer(1, true), I(0), I(1)},
         "TypeError: 'numpy.int64' object does not support item assignment"},
        {"map",
         {ZeroD(DType::Int64, I(5)), I(0), I(1)},
         "IndexError: too many indices for array: array is 0-dimensional, but 1 were indexed"},
        {"map", {ZeroD(DType::Int64, I(5)), B(true), I(1)}, "int64[1]()"},
        {"map", {L({I(1), I(2)}), I(0), I(9)}, "list[int 9, int 2]"},
        {"map", {L({I(1), I(2)}), I(5), I(9)}, "IndexError: list assignment index out of range"},
        {"map",
         {L({I(1), I(2)}), Bools({1, 0}), I(9)},
         "TypeError: only integer scalar arrays can be converted to a scalar index"},
        {"map",
         {Value::tuple({I(1)}), I(0), I(9)},
         "TypeError: 'tuple' object does not support item assignment"},
        {"map", {}, "TypeError: func_map() missing 1 required positional argument: 'arr'"},
    });
}

// A failing pair must leave the array as it was, with no half-finished write. In the first pair
// positions 0 and 1 are valid and only 7 is not; in the second the 8 converts and only "x" does
// not.
TEST(ListMap, EveryPositionAndValueIsCheckedBeforeAnyWrite) {
    const Value five = Ints({1, 2, 3, 4, 5});
    const std::vector<ValueList> failing = {
        {Ints({0, 1, 7}), I(9)},                    // a bad position after good ones
        {Ints({0, 1}), L({I(8), T("x")})},          // a value that does not convert
        {Bools({1, 1, 1, 1, 1}), Ints({1, 2, 3})},  // a value of the wrong length
        {Ints({0}), N()},
    };
    // The same array serves all the rounds, so a write that slipped through in one of them would
    // also show in the later checks.
    for (const ValueList& pair : failing) {
        ValueList args{five};
        args.insert(args.end(), pair.begin(), pair.end());
        EXPECT_THROW(call_list("map", args), Error);
        EXPECT_EQ(describe(five), "int64[1, 2, 3, 4, 5]");
    }
    // Pairs applied before a failing one keep their writes; later ones are not applied.
    EXPECT_THROW(call_list("map", {five, I(0), I(10), I(9), I(0), I(1), I(20)}), IndexError);
    // The first pair has put 10 at position 0. The second asks for position 9 of five elements and
    // fails, so the third is not reached and position 1 still holds 2.
    EXPECT_EQ(describe(five), "int64[10, 2, 3, 4, 5]");
}

TEST(ListMap, WritesShowThroughViews) {
    Value x = Ints({1, 2, 3, 4});
    // The slice covers positions 0 and 1 of `x`, and the mask True selects everything in the view,
    // so exactly those two elements of `x` become 0.
    Value head = call_list("map", {call_list("slice", {x, I(0), I(2)}), B(true), I(0)});
    EXPECT_EQ(describe(head), "int64[0, 0]");
    EXPECT_EQ(describe(x), "int64[0, 0, 3, 4]");

    // Position 0 of the flipped view is the last element of `x`, so the 40 lands at index 3.
    call_list("map", {call_list("flip", {x}), I(0), I(40)});
    EXPECT_EQ(describe(x), "int64[0, 0, 3, 40]");

    // Step -2 from the end visits indices 3 and 1 in that order. The 7 therefore goes to index 3
    // and the 8 to index 1, the reverse of how they read in `x` afterwards.
    call_list("map", {call_list("slice", {x, N(), N(), I(-2)}), Bools({1, 1}), Ints({7, 8})});
    EXPECT_EQ(describe(x), "int64[0, 8, 3, 7]");

    Value padded = Ints({0, 5, 6, 0});
    // Trimming zeros from both ends leaves a view of 5 and 6, so position -1 is the 6, which sits
    // at index 2 of `padded`.
    call_list("map", {call_list("trim", {padded, T("fb"), I(0)}), I(-1), I(60)});
    EXPECT_EQ(describe(padded), "int64[0, 5, 60, 0]");

    // A value that shares the array's storage is read as it was before the write.
    Value y = Ints({1, 2, 3});
    // Target and value are the same storage read in opposite directions. Copying one element at a
    // time would put 3 at index 0 and later read it back for index 2, giving [3, 2, 3]. The values
    // have to be taken before the first write.
    call_list("map", {y, Bools({1, 1, 1}), call_list("flip", {y})});
    EXPECT_EQ(describe(y), "int64[3, 2, 1]");

    // A mask that is a view is read in its own order; one that shares the array's storage
    // selects as it was before the write.
    Value z = Ints({1, 2, 3, 4});
    // Flipped, the mask reads [0, 0, 1, 1], so the values go to indices 2 and 3. Reading its
    // storage without the strides would select indices 0 and 1 instead.
    call_list("map", {z, call_list("flip", {Bools({1, 1, 0, 0})}), Ints({8, 9})});
    EXPECT_EQ(describe(z), "int64[1, 2, 8, 9]");
    Value grid = Grid();
    // Step -2 over [1, 0, 0, 1] visits indices 3 and 1, which gives the mask [1, 0]: two entries
    // for the two rows, with only row 0 selected.
    call_list("map", {grid, call_list("slice", {Bools({1, 0, 0, 1}), N(), N(), I(-2)}), I(0)});
    EXPECT_EQ(describe(grid), "int64[0, 0, 0, 0, 0, 5, 6, 7, 8, 9](2, 5)");
    Value b = Bools({1, 0, 1});
    // The flipped mask also reads [1, 0, 1] and shares its storage with `b`. If it were read
    // during the write, clearing index 0 would clear the mask entry for index 2 as well, and the
    // last element would stay true.
    call_list("map", {b, call_list("flip", {b}), Bools({0, 0})});
    EXPECT_EQ(describe(b), "bool[False, False, False]");

    // A text written through a view keeps its whole length.
    Value t = Texts({"a", "b", "c"});
    call_list("map", {call_list("slice", {t, I(1)}), I(0), T("longer")});
    EXPECT_EQ(describe(t), "str['a', 'longer', 'c']");
    // "longer" has six characters and the array began with a width of one. The write went through
    // a view, yet the array that owns the text must report the new width too; otherwise it would
    // read the element cut short.
    EXPECT_EQ(t.as_array().text_width(), 6u);
}

// An array that contained itself would send any recursive walk over its items, such as `describe`,
// round without end. The refusal has to look past the direct case, as the following calls show.
TEST(ListMap, AnObjectArrayNeverHoldsItself) {
    Value x = Objects({N(), I(1)});
    EXPECT_THROW(call_list("map", {x, I(0), x}), ValueError);
    // The flipped view is a different value over the same storage, and it is hidden inside a list,
    // so comparing only the outermost value with the target would miss it.
    EXPECT_THROW(call_list("map", {x, I(0), L({I(1), call_list("flip", {x})})}), ValueError);
    Value outer = Objects({x, N()});
    // Here the loop takes two steps: `outer` already holds `x`, so storing `outer` in `x` would
    // make each contain the other. The value is wrapped in a one-element array because the
    // positions are given as an array of one.
    EXPECT_THROW(call_list("map", {x, Ints({1}), Objects({outer})}), ValueError);
    EXPECT_EQ(describe(x), "object[None, 1]");
}

// ---- slice ---------------------------------------------------------------------------------

TEST(ListSlice, BoundsFollowPythonSlicing) {
    // Bounds outside the array are clamped, not refused: 3 to 7 gives 4 and 5, and the extreme
    // integers give the whole array. Negative bounds count from the end, so 1 to -2 means 1 to 3
    // and gives 2 and 3. With start -3 and step -2 the walk visits indices 2 and 0; an explicit
    // stop of 0 excludes index 0 and leaves just the 3.
    const Value five = Ints({1, 2, 3, 4, 5});
    // Bounds are converted like integers in Python: the text "1" is 1, 3.9 is cut to 3, and an
    // array of one element counts as its element. A step as large as `kMax` or `kMin` still takes
    // the first element, and adding it to the position must not overflow. Slicing the grid keeps
    // both axes, so row 1 has shape (1, 5), where `at` would give one axis.
    check_cases({
        {"slice", {Empty(DType::Float64), I(2)}, "float64[]"},
        {"slice", {Empty(DType::Float64), N(), I(2)}, "float64[]"},
        {"slice", {Empty(DType::Float64), I(1), I(4)}, "float64[]"},
        {"slice", {five, I(1), I(3)}, "int64[2, 3]"},
        {"slice", {five, I(2)}, "int64[3, 4, 5]"},
        {"slice", {five, I(2), N()}, "int64[3, 4, 5]"},
        {"slice", {five, N(), I(2)}, "int64[1, 2]"},
        {"slice", {five, I(1), I(4)}, "int64[2, 3, 4]"},
        {"slice", {five, I(3), I(7)}, "int64[4, 5]"},
        {"slice", {five, I(1), I(-2)}, "int64[2, 3]"},
        {"slice", {five, I(-3)}, "int64[3, 4, 5]"},
        {"slice", {five, I(-3), I(-1)}, "int64[3, 4]"},
        {"slice", {five, I(1), I(3), I(2)}, "int64[2]"},
        {"slice", {five, I(-3), N(), I(-2)}, "int64[3, 1]"},
        {"slice", {five, I(-3), I(0), I(-2)}, "int64[3]"},
        {"slice", {five, T("1"), F(3.9)}, "int64[2, 3]"},
        {"slice", {five, B(true)}, "int64[2, 3, 4, 5]"},
        {"slice", {five, N(), N(), I(-1)}, "int64[5, 4, 3, 2, 1]"},
        {"slice", {five, I(0), I(0)}, "int64[]"},
        {"slice", {five, I(9)}, "int64[]"},
        {"slice", {five, I(kMin), I(kMax)}, "int64[1, 2, 3, 4, 5]"},
        {"slice", {five, I(kMax), I(kMin), I(-1)}, "int64[5, 4, 3, 2, 1]"},
        {"slice", {five, N(), N(), I(kMin)}, "int64[5]"},
        {"slice", {five, N(), N(), I(kMax)}, "int64[1]"},
        {"slice", {five, Ints({1}), Floats({-1.5})}, "int64[2, 3, 4]"},
        {"slice", {Grid(), I(1)}, "int64[5, 6, 7, 8, 9](1, 5)"},
        {"slice", {Grid(), N(), N(), I(-1)}, "int64[5, 6, 7, 8, 9, 0, 1, 2, 3, 4](2, 5)"},
        {"slice", {T("hello"), I(1), I(3)}, "str 'el'"},
        {"slice", {T("héllo"), N(), N(), I(-2)}, "str 'olh'"},
        {"slice", {L({I(1), I(2), I(3)}), I(1)}, "list[int 2, int 3]"},
    });
}

// The order of the checks decides which error is reported. Bounds are converted before the value
// is looked at, so null with "abc" fails on the text, while null with a valid bound gets as far as
// the subscript error. On a 0-d array the missing axis is reported ahead of a zero step. A step of
// 0.5 is cut to 0 and refused like a plain zero.
TEST(ListSlice, FailuresReportTheFirstFailingStep) {
    const Value five = Ints({1, 2, 3, 4, 5});
    check_cases({
        {"slice", {N(), T("abc")}, "ValueError: invalid literal for int() with base 10: 'abc'"},
        {"slice", {five, I(1), T("1.5")}, "ValueError"},
        {"slice", {five, T("")}, "ValueError"},
        {"slice", {five, F(kNan)}, "ValueError: cannot convert float NaN to integer"},
        {"slice", {five, F(kInf)}, "OverflowError"},
        {"slice",
         {five, Ints({1, 2})},
         "TypeError: only size-1 arrays can be converted to Python scalars"},
        {"slice", {five, Value::date(Date{0})}, "TypeError"},
        {"slice", {five, N(), N(), I(0)}, "ValueError: slice step cannot be zero"},
        {"slice", {five, N(), N(), F(0.5)}, "ValueError: slice step cannot be zero"},
        {"slice", {five, N(), N(), B(false)}, "ValueError: slice step cannot be zero"},
        {"slice", {T("ab"), N(), N(), I(0)}, "ValueError: slice step cannot be zero"},
        {"slice", {N(), I(1)}, "TypeError: 'NoneType' object is not subscriptable"},
        {"slice", {I(5), I(1)}, "TypeError: 'int' object is not subscriptable"},
        {"slice", {B(true), I(1)}, "TypeError: 'bool' object is not subscriptable"},
        {"slice",
         {Value::floating(1.5, true), I(1)},
         "IndexError: invalid index to scalar variable."},
        {"slice",
         {ZeroD(DType::Int64, I(5)), I(0)},
         "IndexError: too many indices for array: array is 0-dimensional, but 1 were indexed"},
        {"slice", {ZeroD(DType::Int64, I(5)), N(), N(), I(0)}, "IndexError"},
        {"slice", {}, "TypeError"},
        {"slice", {five, I(1), I(2), I(3), I(4)}, "TypeError"},
    });
}

TEST(ListSlice, ResultIsAViewOfItsInput) {
    const Value five = Ints({1, 2, 3, 4, 5});
    // Starting at index 3 and going back by 2 visits indices 3 and 1, so `part` reads [4, 2].
    Value part = call_list("slice", {five, I(3), N(), I(-2)});
    EXPECT_TRUE(shares_buffer(part, five));
    // Slices of slices stay inside the input.
    Value inner = call_list("slice", {part, I(1), N(), I(-1)});
    // The second slice counts positions in `part`, not in `five`: from position 1 back to 0, which
    // reads 2 and then 4. Two backward steps combine into a forward one over the shared storage.
    EXPECT_EQ(describe(inner), "int64[2, 4]");
}

TEST(ListSlice, AllOfATextOrTupleIsTheValueItself) {
    // As Python's slicing of an exact str or tuple; a list slice is always a new list, and so
    // is a slice that leaves anything out.
    const Value text = T("héllo"), tuple = Value::tuple({I(1), I(2)}), list = L({I(1)});
    // All four sets of bounds cover the whole value: none at all, a stop far past the end, a start
    // far before the beginning, and an explicit step of 1. The shortcut must depend on the range
    // they resolve to, not on whether arguments were given.
    for (const ValueList& bounds :
         std::vector<ValueList>{{}, {I(0), I(1000000)}, {I(-1000000)}, {N(), N(), I(1)}}) {
        ValueList args{text};
        args.insert(args.end(), bounds.begin(), bounds.end());
        EXPECT_EQ(call_list("slice", args).identity(), text.identity());
        args[0] = tuple;
        EXPECT_EQ(call_list("slice", args).identity(), tuple.identity());
        args[0] = list;
        EXPECT_NE(call_list("slice", args).identity(), list.identity());
    }
    EXPECT_NE(call_list("slice", {text, I(1)}).identity(), text.identity());
    // Nothing is left out here, but step -1 reverses the characters, so covering the full length
    // is not enough to return the original.
    EXPECT_NE(call_list("slice", {text, N(), N(), I(-1)}).identity(), text.identity());
    // An array-library text is sliced into a new str, as Python slices a str subclass.
    const Value np_text = Value::text("ab", true);
    EXPECT_NE(call_list("slice", {np_text}).identity(), np_text.identity());
}

// ---- apply ---------------------------------------------------------------------------------

TEST(ListApply, CallsTheNamedFunctionPerElement) {
    // `apply` walks the first axis, passes each item as the first argument of the named function
    // with the remaining arguments after it, and gathers the answers. So "at" with 0 gives the
    // first element of each row, [0, 5], where `at` called directly on the grid gives the first
    // row. A text is walked character by character, but an array of texts string by string.
    const Value grid = Grid();
    const Value words = Objects({Texts({"hello", "world"}), Texts({"foo", "bar"})});
    const Value ragged = Objects({Texts({"a", "b"}), Texts({"c", "d", "e"})});
    // The name is looked up before the value is examined, so null with an unknown name reports the
    // name. Only registered names count: "at" is found and "func_at" is not, although error
    // messages use that form. A name that is not a text is looked up by its text form, hence '5'
    // and 'None'. The gathered results must stack: flipping [1] and [1, 2] gives lengths 1 and 2
    // and fails.
    check_cases({
        {"apply", {grid, T("at"), I(0)}, "int64[0, 5]"},
        {"apply", {grid, T("at"), I(-1)}, "int64[4, 9]"},
        {"apply", {grid, T("at"), I(9)}, "object[None, None]"},
        {"apply", {grid, T("at"), N()}, "object[None, None]"},
        {"apply", {grid, T("at"), T("1")}, "int64[1, 6]"},
        {"apply", {grid, T("at"), B(true)}, "int64[1, 6]"},
        {"apply", {A({Ints({0, 1, 2, 3, 4})}), T("at"), I(2)}, "int64[2]"},
        {"apply", {words, T("at"), I(0)}, "str['hello', 'foo']"},
        {"apply", {words, T("at"), I(1)}, "str['world', 'bar']"},
        {"apply", {ragged, T("at"), I(2)}, "object[None, np:'e']"},
        {"apply", {ragged, T("at"), I(-1)}, "str['b', 'e']"},
        {"apply", {Empty(DType::Int64), T("at"), I(0)}, "float64[]"},
        {"apply", {T("ab"), T("first")}, "str['a', 'b']"},
        {"apply", {Texts({"ab", "cd"}), T("upper")}, "str['AB', 'CD']"},
        {"apply", {T("ab"), T("upper")}, "str['A', 'B']"},
        {"apply", {L({Ints({1, 2}), Ints({3})}), T("last")}, "int64[2, 3]"},
        {"apply", {grid, T("flip")}, "int64[4, 3, 2, 1, 0, 9, 8, 7, 6, 5](2, 5)"},
        {"apply", {words, T("does_not_exist")}, "KeyError: Function not found: 'does_not_exist'"},
        {"apply", {N(), T("does_not_exist")}, "KeyError: Function not found: 'does_not_exist'"},
        {"apply", {grid, T("func_at"), I(0)}, "KeyError: Function not found: 'func_at'"},
        {"apply", {grid, I(5)}, "KeyError: Function not found: '5'"},
        {"apply", {grid, N()}, "KeyError: Function not found: 'None'"},
        {"apply", {N(), T("at"), I(0)}, "TypeError: 'NoneType' object is not iterable"},
        {"apply", {I(3), T("at"), I(0)}, "TypeError: 'int' object is not iterable"},
        {"apply",
         {ZeroD(DType::Int64, I(3)), T("at"), I(0)},
         "TypeError: iteration over a 0-d array"},
        // The mapped function's own failures and ragged results propagate.
        {"apply", {grid, T("at")}, "TypeError"},
        {"apply", {Objects({Ints({1}), Ints({1, 2})}), T("flip")}, "ValueError"},
        {"apply", {grid}, "TypeError"},
    });
    // The input is left as it was.
    EXPECT_EQ(describe(call_list("apply", {words, T("at"), I(0)})), "str['hello', 'foo']");
}

// Each `apply` takes one name off the arguments and calls it with the rest, so 1100 repeated names
// nest 1100 calls. The text has a single character, which keeps this a single chain of calls
// instead of one that branches.
TEST(ListApply, SelfApplicationIsBoundedByTheDepthLimit) {
    ValueList args{T("a")};
    for (int i = 0; i < 1100; ++i) args.push_back(T("apply"));
    args.push_back(T("first"));
    EXPECT_THROW(call_list("apply", args), RecursionError);
}

// ---- shift ---------------------------------------------------------------------------------

TEST(ListShift, WindowsAndFillTypes) {
    const Value five = Ints({1, 2, 3, 4, 5});
    const Value eight = Floats({3, 4, 5, 6, 7, 8, 9, 10});
    // A positive amount moves elements toward the end and puts the fill in front; a negative one
    // does the reverse, and an amount beyond the length leaves only fill. The fill also settles
    // the element type, even for a shift of 0. The null default makes an object array, 0 keeps
    // int64, and 0.0 in an integer array gives an object array, not a float one. A number can join
    // texts if their width has room: 5 becomes '5' at width 25, but at width 2 the result is an
    // object array.
    check_cases({
        {"shift", {Empty(DType::Int64), I(0)}, "object[]"},
        {"shift", {Empty(DType::Int64), I(2)}, "object[]"},
        {"shift", {Empty(DType::Float64), I(-2), F(0.0)}, "float64[]"},
        {"shift", {five, I(0)}, "object[1, 2, 3, 4, 5]"},
        {"shift", {five, I(2)}, "object[None, None, 1, 2, 3]"},
        {"shift", {Ints({-1, -2, -3, -4, -5}), I(-2)}, "object[-3, -4, -5, None, None]"},
        {"shift", {Floats({1.1, 2.2, 3.3, 4.4, 5.5}), I(2)}, "object[None, None, 1.1, 2.2, 3.3]"},
        {"shift", {Texts({"a", "b", "c", "d", "e"}), I(2), T("")}, "str['', '', 'a', 'b', 'c']"},
        {"shift",
         {Bools({1, 0, 1, 0, 1}), I(2), B(false)},
         "bool[False, False, True, False, True]"},
        {"shift", {Objects({N(), I(2), I(3), I(4), N()}), I(2)}, "object[None, None, None, 2, 3]"},
        {"shift", {Objects({N(), I(2), I(3), I(4), N()}), I(-2)}, "object[3, 4, None, None, None]"},
        {"shift", {eight, I(3), F(0.0)}, "float64[0.0, 0.0, 0.0, 3.0, 4.0, 5.0, 6.0, 7.0]"},
        {"shift", {eight, I(2), F(99.0)}, "float64[99.0, 99.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]"},
        {"shift", {five, I(-2), I(0)}, "int64[3, 4, 5, 0, 0]"},
        {"shift", {five, I(-2), F(0.0)}, "object[3, 4, 5, 0.0, 0.0]"},
        {"shift", {five, I(1), B(true)}, "int64[1, 1, 2, 3, 4]"},
        {"shift", {Floats({1.5, 2.5}), I(1), I(0)}, "float64[0.0, 1.5]"},
        {"shift", {Bools({1, 0}), I(1), I(0)}, "object[0, True]"},
        {"shift", {five, I(1), T("x")}, "object['x', 1, 2, 3, 4]"},
        {"shift", {Texts({"ab", "cd"}), I(1), I(5)}, "object[5, 'ab']"},
        {"shift",
         {Texts({std::string(25, 'a'), "b"}), I(1), I(5)},
         "str['5', '" + std::string(25, 'a') + "']"},
        {"shift", {five, I(1), Value::date(Date{0})}, "object[19700101, 1, 2, 3, 4]"},
        {"shift", {five, I(1), Value::integer(7, true)}, "int64[7, 1, 2, 3, 4]"},
        {"shift", {five, I(5), I(0)}, "int64[0, 0, 0, 0, 0]"},
        {"shift", {five, I(-9), I(0)}, "int64[0, 0, 0, 0, 0]"},
        {"shift", {five, I(kMax), I(0)}, "int64[0, 0, 0, 0, 0]"},
        {"shift", {five, I(kMin), I(0)}, "int64[0, 0, 0, 0, 0]"},
        {"shift", {five, F(2.9), I(0)}, "int64[0, 0, 1, 2, 3]"},
        {"shift", {five, F(-2.9), I(0)}, "int64[3, 4, 5, 0, 0]"},
        {"shift", {five, T("2"), I(0)}, "int64[0, 0, 1, 2, 3]"},
        {"shift", {five, Ints({1}), I(0)}, "int64[0, 1, 2, 3, 4]"},
        {"shift", {Grid(), I(1), I(0)}, "int64[0, 0, 0, 0, 0, 0, 1, 2, 3, 4](2, 5)"},
        {"shift", {Grid(), I(-1)}, "object[5, 6, 7, 8, 9, None, None, None, None, None](2, 5)"},
        {"shift", {five, I(2), Ints({7, 8})}, "object[7, 8, 1, 2, 3]"},
        // Texts are never cut to the input's width.
        {"shift", {Texts({"ab", "cd"}), I(1), T("xyz")}, "str['xyz', 'ab']"},
        // Failures.
        {"shift", {five, T("x")}, "ValueError: invalid literal for int() with base 10: 'x'"},
        {"shift", {five, T("2.5")}, "ValueError"},
        {"shift", {five, F(kNan)}, "ValueError"},
        {"shift", {five, F(kInf)}, "OverflowError"},
        {"shift", {five, N()}, "TypeError"},
        {"shift", {five, Value::date(Date{0})}, "TypeError"},
        {"shift", {five, Ints({1, 2})}, "TypeError"},
        {"shift", {N(), T("x")}, "ValueError"},
        {"shift", {N(), I(1)}, "AttributeError: 'NoneType' object has no attribute 'dtype'"},
        {"shift", {L({I(1)}), I(1)}, "AttributeError: 'list' object has no attribute 'dtype'"},
        {"shift", {T("ab"), I(1)}, "AttributeError: 'str' object has no attribute 'dtype'"},
        {"shift",
         {ZeroD(DType::Int64, I(3)), I(0)},
         "IndexError: too many indices for array: array is 0-dimensional, but 1 were indexed"},
        {"shift", {Value::integer(3, true), I(1)}, "IndexError"},
        {"shift",
         {five, I(1), Ints({7, 8})},
         "ValueError: could not broadcast input array from shape (2,) into shape (1,)"},
    });
}

TEST(ListShift, ResultIsNewAndObjectElementsAreHostValues) {
    const Value five = Ints({1, 2, 3, 4, 5});
    // Called directly, not by its registered name, which also exercises the default fill two lines
    // below. A shift by 0 must still return new storage, so that a later write to the result
    // cannot reach the input.
    Value same = shift(five, I(0), I(0));
    EXPECT_FALSE(shares_buffer(same, five));
    Value moved = shift(five, I(1));
    // Index 1 holds the first element of `five`, moved one place. Read straight from the integer
    // array it would carry the array-library flag; in the object result it must be a plain
    // integer.
    EXPECT_FALSE(moved.as_array().get_flat(1).is_np());
    EXPECT_EQ(describe(five), "int64[1, 2, 3, 4, 5]");
    // A view input is read through its strides.
    Value reversed = call_list("flip", {five});
    // The view reads 5, 4, 3, 2, 1, so shifting it by 2 gives 0, 0, 5, 4, 3. Copying the storage
    // in its own order would give 0, 0, 1, 2, 3.
    EXPECT_EQ(describe(shift(reversed, I(2), I(0))), "int64[0, 0, 5, 4, 3]");
    // Registered under `shift` (and `shift_`, the same row) with the fill defaulting to null.
    EXPECT_EQ(describe(call_list("shift", {five, I(1)})), describe(moved));
    EXPECT_EQ(get_functions().find("shift_"), get_functions().find("shift"));
}

// ---- roll, flip, trim ----------------------------------------------------------------------

TEST(ListReorder, RollAndFlip) {
    const Value five = Ints({1, 2, 3, 4, 5});
    const Value square = A({Ints({1, 2}), Ints({3, 4})});
    // `roll` takes the amount modulo the number of elements: 7 over five is 2, and so is `kMin`,
    // since -2^63 leaves 2 modulo 5. With two axes it rolls the flattened elements and keeps the
    // shape, so [1, 2, 3, 4] becomes [4, 1, 2, 3], unlike `shift`, which moves whole rows. `flip`
    // reverses all axes at once. For a scalar `roll` gives a 0-d array, whereas `flip` gives a
    // scalar.
    check_cases({
        {"roll", {five, I(2)}, "int64[4, 5, 1, 2, 3]"},
        {"roll", {five, I(-2)}, "int64[3, 4, 5, 1, 2]"},
        {"roll", {Texts({"a", "b", "c", "d", "e"}), I(2)}, "str['d', 'e', 'a', 'b', 'c']"},
        {"roll", {Bools({1, 0, 1, 0, 1}), I(2)}, "bool[False, True, True, False, True]"},
        {"roll", {square, I(1)}, "int64[4, 1, 2, 3](2, 2)"},
        {"roll", {square, I(-1)}, "int64[2, 3, 4, 1](2, 2)"},
        {"roll", {five, I(7)}, "int64[4, 5, 1, 2, 3]"},
        {"roll", {five, F(2.9)}, "int64[4, 5, 1, 2, 3]"},
        {"roll", {five, I(kMin)}, "int64[4, 5, 1, 2, 3]"},
        {"roll", {call_list("flip", {five}), I(1)}, "int64[1, 5, 4, 3, 2]"},
        {"roll", {Empty(DType::Float64), I(1)}, "float64[]"},
        {"roll", {I(5), I(2)}, "int64[5]()"},
        {"roll", {N(), I(2)}, "object[None]()"},
        {"roll", {L({I(1), I(2), I(3)}), I(1)}, "int64[3, 1, 2]"},
        {"roll", {five, T("x")}, "ValueError: invalid literal for int() with base 10: 'x'"},
        {"roll", {N(), N()}, "TypeError"},
        {"flip", {five}, "int64[5, 4, 3, 2, 1]"},
        {"flip", {Ints({5, 2, 4, 1, 3})}, "int64[3, 1, 4, 2, 5]"},
        {"flip", {Texts({"a", "b", "c"})}, "str['c', 'b', 'a']"},
        {"flip", {Bools({1, 0, 1})}, "bool[True, False, True]"},
        {"flip", {square}, "int64[4, 3, 2, 1](2, 2)"},
        {"flip", {Empty(DType::Int64)}, "int64[]"},
        {"flip", {N()}, "None"},
        {"flip", {I(5)}, "np.int64 5"},
        {"flip", {T("ab")}, "np.str 'ab'"},
        {"flip", {Value::date(Date{0})}, py_repr(Value::date(Date{0}))},
        {"flip", {ZeroD(DType::Float64, F(1.5))}, "np.float64 1.5"},
        {"flip", {L({I(1), I(2)})}, "int64[2, 1]"},
    });
    // roll makes a new array; flip a view.
    EXPECT_FALSE(shares_buffer(call_list("roll", {five, I(0)}), five));
    Value flipped = call_list("flip", {square});
    EXPECT_TRUE(shares_buffer(flipped, square));
    // Both axes are reversed, so the flipped square is [[4, 3], [2, 1]] and its row 1 reads [2,
    // 1]. Reversing the rows alone would give [1, 2].
    EXPECT_EQ(describe(call_list("at", {flipped, I(1)})), "int64[2, 1]");
}

// A lower-case "f" trims only the front and "b" only the back; the other modes listed, null and
// "F" among them, trim both ends. Only the outer runs go: [0, 1, 0, 2, 0] keeps its middle zero.
// An array made up entirely of the trimmed value comes back whole, not empty, and an empty array
// is an error.
TEST(ListReorder, TrimRemovesLeadingAndTrailingRuns) {
    const Value padded = Ints({0, 0, 1, 2, 0, 0});
    // The trimmed value is compared element by element. One value, or an array of one, is tried
    // against all the elements; six zeros line up with the six elements; two zeros do not, so
    // nothing is trimmed. The default is null, which matches no number, so integers stay whole,
    // while an object array loses its outer nulls. NaN does not equal itself and is kept even when
    // it is the value to trim.
    check_cases({
        {"trim", {padded, T("fb"), I(0)}, "int64[1, 2]"},
        {"trim", {padded, T("b"), I(0)}, "int64[0, 0, 1, 2]"},
        {"trim", {padded, T("f"), I(0)}, "int64[1, 2, 0, 0]"},
        {"trim", {padded, T("F"), I(0)}, "int64[1, 2]"},
        {"trim", {padded, T("bf"), I(0)}, "int64[1, 2]"},
        {"trim", {padded, N(), I(0)}, "int64[1, 2]"},
        {"trim", {padded, T("fb"), F(0.0)}, "int64[1, 2]"},
        {"trim", {padded, T("fb"), B(false)}, "int64[1, 2]"},
        {"trim", {padded, T("fb"), Ints({0})}, "int64[1, 2]"},
        {"trim", {padded, T("fb"), Ints({0, 0, 0, 0, 0, 0})}, "int64[1, 2]"},
        {"trim", {padded, T("fb"), Ints({0, 0})}, "int64[0, 0, 1, 2, 0, 0]"},
        {"trim", {padded, T("fb"), T("0")}, "int64[0, 0, 1, 2, 0, 0]"},
        {"trim", {padded}, "int64[0, 0, 1, 2, 0, 0]"},
        {"trim", {Ints({0, 1, 0, 2, 0}), T("fb"), I(0)}, "int64[1, 0, 2]"},
        {"trim", {Ints({0, 0, 0}), T("fb"), I(0)}, "int64[0, 0, 0]"},
        {"trim", {Ints({0, 0, 0}), T("f"), I(0)}, "int64[0, 0, 0]"},
        {"trim", {Ints({0, 0, 0}), T("b"), I(0)}, "int64[0, 0, 0]"},
        {"trim", {Texts({"", "x", "", "y", ""}), T("fb"), T("")}, "str['x', '', 'y']"},
        {"trim", {Objects({N(), I(1), N()})}, "object[1]"},
        {"trim", {Floats({1.0, 2.0})}, "float64[1.0, 2.0]"},
        {"trim", {Floats({kNan, 1.0, kNan}), T("fb"), F(kNan)}, "float64[nan, 1.0, nan]"},
        {"trim", {T("aab"), T("fb"), T("a")}, "str 'aab'"},
        {"trim", {L({I(0), I(1)}), T("fb"), I(0)}, "list[int 0, int 1]"},
        // Failures.
        {"trim", {Empty(DType::Int64)}, "ValueError: attempt to get argmax of an empty sequence"},
        {"trim", {Empty(DType::Int64), T("f")}, "ValueError"},
        {"trim", {Grid(), T("fb"), I(0)}, "ValueError"},
        {"trim", {I(5)}, "TypeError: object of type 'int' has no len()"},
        {"trim", {N(), T("f")}, "TypeError: 'NoneType' object is not subscriptable"},
        {"trim", {Value::date(Date{0}), T("b")}, "TypeError"},
        {"trim", {ZeroD(DType::Int64, I(0))}, "TypeError: len() of unsized object"},
        {"trim", {ZeroD(DType::Int64, I(0)), T("f")}, "IndexError"},
    });
    Value kept = call_list("trim", {padded, T("fb"), I(0)});
    // The result is a window on the input, which is what lets a `map` on trimmed data write into
    // the original array.
    EXPECT_TRUE(shares_buffer(kept, padded));
}

// ---- through the engine --------------------------------------------------------------------

namespace {

// Evaluates the text directly and describes the raw result, so arrays keep their element type and
// object arrays can be passed in and returned as such. Use this where the array kind matters, and
// `solved` for the engine's own results.
std::string evaluated(const std::string& text, const Arguments& args) {
    try {
        return describe(evaluate_expression(text, VariableMap(args)));
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}

// Goes through the engine, whose results come back as lists of plain values: the expectations read
// "list[int 2, int 3]" where `evaluated` would show an array. A new engine for each call keeps one
// case from affecting the next.
std::string solved(const std::string& text, const Arguments& args) {
    try {
        return describe(ExpressionEngine{}.solve(text, args));
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}

}  // namespace

TEST(ListThroughTheEngine, MasksAreEvaluatedBeforeAnyWrite) {
    // The cases share this list, although many of them write to X. That works because the engine's
    // writes do not reach the caller's value, which the check at the end confirms.
    const Value x = L({I(1), I(2), I(3)});
    const Value four = L({I(1), I(2), I(3), I(4)});
    struct EngineCase {
        std::string text;
        Arguments args;
        std::string expected;
    };
    // In the first case the mask [F, T, T] turns X into [1, 0, 0], and adding X, now the same
    // array, gives [2, 0, 0], not [2, 2, 3]. In the second both masks are computed before any
    // write: X > 1 is [F, T, T] and the result is [1, 9, 9]. Computed after the first write, on
    // [1, 2, 0], it would miss the last element. Writing 9 through `flip(X)` gives [9, 2, 1] and
    // makes X [1, 2, 9], so their sum is [10, 4, 10].
    const std::vector<EngineCase> cases = {
        // map's result is the variable itself, so a later use sees the writes.
        {"map(X, X > 1, 0) + X", {{"X", x}}, "list[int 2, int 0, int 0]"},
        {"map(X, X > 2, 0, X > 1, 9)", {{"X", x}}, "list[int 1, int 9, int 9]"},
        {"[at(map(slice(X, 0, 2), True, 0), 0), at(X, 0), at(X, 1), at(X, 2)]",
         {{"X", four}},
         "list[int 0, int 0, int 0, int 3]"},
        {"map(flip(X), [True, False, False], 9) + X", {{"X", x}}, "list[int 10, int 4, int 10]"},
        {"map(X, [], 1)", {{"X", x}}, "IndexError"},
        {"apply([[1, 2, 3], [4, 5, 6]], \"at\", 1)", {}, "list[int 2, int 5]"},
        {"apply(X, \"nope\")", {{"X", x}}, "KeyError: Function not found: 'nope'"},
        {"where_np(X > 1, X, 0)", {{"X", x}}, "list[int 0, int 2, int 3]"},
        {"filter(X, X > 1)", {{"X", x}}, "list[int 2, int 3]"},
        {"filter(X, [])", {{"X", x}}, "list[]"},
        {"shift(X, 1, 0)", {{"X", x}}, "list[int 0, int 1, int 2]"},
        {"shift(X, 1)", {{"X", x}}, "list[None, int 1, int 2]"},
        {"roll(X, 1)", {{"X", x}}, "list[int 3, int 1, int 2]"},
        {"trim(X, \"f\", 1)", {{"X", x}}, "list[int 2, int 3]"},
        {"slice(X, -2)", {{"X", x}}, "list[int 2, int 3]"},
        {"at(X, 1) + first(X) + last(X)", {{"X", x}}, "int 6"},
    };
    for (const EngineCase& c : cases) {
        std::string got = solved(c.text, c.args);
        // A simpler test for a bare kind than in `check_cases`. It also catches "list[]", which
        // does no harm: a matching result has no colon and is left whole.
        if (c.expected.find(' ') == std::string::npos) got = got.substr(0, got.find(':'));
        EXPECT_EQ(got, c.expected) << c.text;
    }
    // The caller's values are never written.
    EXPECT_EQ(describe(x), "list[int 1, int 2, int 3]");
}

TEST(ListThroughTheEngine, ValuesSolveCannotCarry) {
    const Value words = Objects({Texts({"hello", "world"}), Texts({"foo", "bar", "baz"})});
    EXPECT_EQ(evaluated("at(S, 1)", {{"S", words}}), "str['world', 'bar']");
    EXPECT_EQ(evaluated("last(S)", {{"S", words}}), "str['world', 'baz']");
    // The first item has only two texts, so position 2 gives null; the second gives 'baz', which
    // keeps its array-library mark inside the object result.
    EXPECT_EQ(evaluated("apply(S, \"at\", 2)", {{"S", words}}), "object[None, np:'baz']");
    EXPECT_EQ(evaluated("at(E, 0)", {{"E", Empty(DType::Object)}}), "float64[]");
    // The comparison over an empty array yields an empty mask. With no elements on either side the
    // write does nothing, and the array must keep its object type.
    EXPECT_EQ(evaluated("map(E, E in [\"a\", \"b\"], 0)", {{"E", Empty(DType::Object)}}),
              "object[]");
    // The elements of Y come from an integer array but are stored as plain integers; otherwise
    // they would be described with the "np:" mark.
    EXPECT_EQ(
        evaluated("map(X, [True, True], Y)", {{"X", Objects({N(), N()})}, {"Y", Ints({4, 5})}}),
        "object[4, 5]");
}
