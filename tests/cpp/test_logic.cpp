// The logic functions: existence and emptiness of values (element by element through the
// vectorize walk), membership with the `in` operator's rule, and `contains` as `is_in` with
// its arguments exchanged. Results are compared as descriptions that carry the kind
// ("bool True", "bool[False, True]", "float64[]"), so a plain boolean and an array-library
// one, or a boolean array and an empty float one, are told apart.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "operators.hpp"
#include "test_support.hpp"

using namespace expression;
using namespace expression::testing;

namespace {

// NaN is unequal to itself, which gives it a different answer in each function: it exists, it
// counts as empty, and it is not found even in an array that holds NaN.
const double kNan = std::nan("");
// Infinity of either sign counts as empty, just as NaN does, while every finite number tested,
// zero included, does not.
const double kInf = std::numeric_limits<double>::infinity();

Value Map(MappingItems items) { return Value::mapping(std::move(items)); }
Value Tuple(ValueList items) { return Value::tuple(std::move(items)); }
// A default-built array is described as "float64[]". The walk has no element to answer for, so the
// calls that walk over it are expected to return that same description and not an empty boolean
// array.
Value Empty() { return Value::array(Array()); }

// Only None fails to exist: zero, false, NaN and empty containers all do. An array of rows is
// answered per row, so the 2 by 2 case gives two booleans, not four. A plain list as the argument
// is refused, though a list held as an element of an object array is answered like any other
// value.
TEST(LogicExists, ValuesAndArrays) {
    // Each entry holds the function name, its arguments and the expected outcome, which is either
    // a description of the result or the error text. A wrong count and a call with no argument at
    // all fail with different messages, so both are pinned.
    check_calls({
        {"exists", {N()}, "bool False"},
        {"exists", {T("Any")}, "bool True"},
        {"exists", {B(true)}, "bool True"},
        {"exists", {F(kNan)}, "bool True"},
        {"exists",
         {Objects({N(), T("Any"), B(true), B(false), I(0), I(1), I(-1), F(3.14), L({}), Map({}),
                   Tuple({})})},
         "bool[False, True, True, True, True, True, True, True, True, True, True]"},
        {"exists", {L({N(), T("Any")})}, "ValueError: Input value must be a a NumPy array."},
        {"exists", {Empty()}, "float64[]"},
        {"exists",
         {Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})}))},
         "bool[True, True]"},
        {"exists", {N(), N()}, "TypeError: func_exists takes 1 arguments but 2 was given."},
        // The count is checked before the list.
        {"exists", {L({}), N()}, "TypeError: func_exists takes 1 arguments but 2 was given."},
        {"exists",
         {},
         "TypeError: vectorize.<locals>.wrapper() missing 1 required positional "
         "argument: 'value'"},
    });
}

// None, empty text, an empty mapping, NaN and both infinities are empty. Zero, false and an empty
// tuple are not, so this is not the same as being falsy. An empty list is refused as the whole
// argument but is empty as an element of an object array.
TEST(LogicIsEmpty, ValuesAndArrays) {
    check_calls({
        {"is_empty", {T("")}, "bool True"},
        {"is_empty", {N()}, "bool True"},
        {"is_empty", {Map({})}, "bool True"},
        {"is_empty", {F(1.0)}, "bool False"},
        {"is_empty", {F(0.0)}, "bool False"},
        {"is_empty", {F(-0.0)}, "bool False"},
        {"is_empty", {F(kNan)}, "bool True"},
        {"is_empty", {F(kInf)}, "bool True"},
        {"is_empty", {F(-kInf)}, "bool True"},
        {"is_empty", {I(0)}, "bool False"},
        {"is_empty", {B(false)}, "bool False"},
        {"is_empty", {Tuple({})}, "bool False"},
        {"is_empty", {L({})}, "ValueError: Input value must be a a NumPy array."},
        {"is_empty", {Empty()}, "float64[]"},
        {"is_empty",
         {Objects({T(""), L({}), Map({}), N(), F(1.0), F(kNan), F(kInf), F(kNan), F(kInf)})},
         "bool[True, True, True, True, False, True, True, True, True]"},
        {"is_empty",
         {Objects({I(0), T(""), L({I(1)}), Map({}), Map({{T("a"), I(1)}}), N()})},
         "bool[False, True, False, True, False, True]"},
        {"is_empty", {Floats({1.0, kNan, -kInf})}, "bool[False, True, True]"},
        {"is_empty", {Ints({0, 1})}, "bool[False, False]"},
        {"is_empty", {Bools({0, 1})}, "bool[False, False]"},
        {"is_empty", {Texts({"a", "", "b"})}, "bool[False, True, False]"},
        // Rows: one element answers for itself, more have no single truth value.
        {"is_empty",
         {Value::array(Array::from_values({Texts({""}), Texts({"a"})}))},
         "bool[True, False]"},
        {"is_empty",
         {Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})}))},
         "ValueError: The truth value of an array with more than one element is ambiguous. Use "
         "a.any() or a.all()"},
    });
}

// The left argument is walked element by element and the right one is taken whole. A text target
// means a substring test and demands text on the left, so one None in the probe fails the whole
// call. An array or list target means equality: 1, 1.0 and true match each other, but the text "1"
// does not match the number 1. An empty probe returns before the target matters, which is why even
// None passes there.
TEST(LogicIsIn, Membership) {
    // These are texts, so "1.5" is found by comparing text with text.
    const Value numbers = Texts({"1", "1.5", "2"});
    // A single text target, so "b" is found as a substring and not as an element.
    const Value id = T("a1b2c3d4e5f6g7h8");
    check_calls({
        {"is_in", {N(), N()}, "TypeError: argument of type 'NoneType' is not iterable"},
        {"is_in", {T("a"), N()}, "TypeError: argument of type 'NoneType' is not iterable"},
        {"is_in", {F(kNan), N()}, "TypeError"},
        {"is_in",
         {N(), T("a")},
         "TypeError: 'in <string>' requires string as left operand, not NoneType"},
        {"is_in", {T("b"), Objects({N(), T("b")})}, "bool True"},
        {"is_in",
         {Objects({N(), T("b")}), T("b")},
         "TypeError: 'in <string>' requires string as left operand, not NoneType"},
        {"is_in", {Objects({N(), T("b")}), Texts({"b"})}, "bool[False, True]"},
        {"is_in", {Objects({N(), T("b")}), Objects({T("b"), N()})}, "bool[True, True]"},
        {"is_in", {I(1), L({})}, "bool False"},
        {"is_in", {T("x.0"), Empty()}, "bool False"},
        {"is_in", {T("1.5"), numbers}, "bool True"},
        {"is_in", {T("1.5"), L({T("1"), T("1.5"), T("2")})}, "bool True"},
        {"is_in", {T("y"), T("Any")}, "bool True"},
        {"is_in", {T("Any"), T("o")}, "bool False"},
        {"is_in", {T("b"), id}, "bool True"},
        {"is_in", {Texts({"a", "b", "c"}), T("bc")}, "bool[False, True, True]"},
        {"is_in", {Texts({"a", "b", "c"}), Texts({"b", "c"})}, "bool[False, True, True]"},
        {"is_in",
         {Texts({"FI", "FIA", "FIM"}), Texts({"FIA", "FIM", "FIRF"})},
         "bool[False, True, True]"},
        {"is_in", {T("FIM"), Texts({"FIA", "FIM", "FIRF"})}, "bool True"},
        {"is_in", {I(1), Bools({1})}, "bool True"},
        {"is_in", {B(true), Ints({1, 2})}, "bool True"},
        {"is_in", {F(1.0), Ints({1, 2})}, "bool True"},
        {"is_in", {I(1), Texts({"1", "2"})}, "bool False"},
        {"is_in", {T("1"), Ints({1, 2})}, "bool False"},
        {"is_in", {F(kNan), Floats({kNan, 1.0})}, "bool False"},
        {"is_in", {L({I(1)}), Ints({1})}, "ValueError: Input value must be a a NumPy array."},
        {"is_in", {Objects({L({I(1)})}), Ints({1})}, "TypeError: unhashable type: 'list'"},
        {"is_in", {I(1), Objects({L({I(1)})})}, "TypeError: unhashable type: 'list'"},
        {"is_in",
         {Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})})), Ints({1, 4})},
         "bool[True, False, False, True](2, 2)"},
        {"is_in",
         {I(1), Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})}))},
         "TypeError: unhashable type: 'numpy.ndarray'"},
        {"is_in", {Empty(), N()}, "float64[]"},
        {"is_in", {I(1)}, "TypeError: func_is_in takes 2 arguments but 1 was given."},
        {"is_in", {I(1), I(2), I(3)}, "TypeError: func_is_in takes 2 arguments but 3 was given."},
    });
}

// The target mixes kinds so that matches across kinds are exercised: for the integers 1, 2 and 0
// the answers are true, false and true, the last because 0 equals false.
TEST(LogicIsIn, WholeArrayAnswersAsElementByElement) {
    // The one-call path over a probe must give what the operator gives per element or row.
    const Value target = Objects({I(1), T("a"), N(), F(2.5), B(false)});
    // Typed arrays come first, then object arrays, including ones whose elements are arrays
    // themselves and one with a date that the target does not hold.
    const ValueList probes = {Ints({1, 2, 0}),
                              Floats({2.5, kNan, 1.0}),
                              Texts({"a", "b"}),
                              Bools({1, 0}),
                              Objects({N(), T("a"), I(3), Value::date(Date{19000})}),
                              Objects({Ints({1, 2}), T("a")}),
                              Objects({Ints({1}), Ints({2})})};
    ValueList all = probes;
    all.push_back(Value::array(Array::from_values({Ints({1, 2}), Ints({3, 0})})));
    all.push_back(Value::array(Array::from_values({Texts({"a"}), Texts({"b"})})));
    // Two rows with no columns: there are rows to walk but no values inside them.
    all.push_back(Value::array(Array(DType::Int64, Shape{2, 0})));
    all.push_back(
        Value::array(Array::from_values({Objects({I(1), N()}), Objects({T("a"), F(kNan)})})));
    // This is still two-dimensional; stacking it twice below gives the 2 by 2 by 2 probe.
    const Value cube = Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})}));
    all.push_back(Value::array(Array::from_values({cube, cube})));
    for (const Value& probe : all) {
        const Array& a = probe.as_array();
        std::string expected;
        // The loop stops at the first element that fails, so the single call must report that same
        // error text.
        try {
            ValueList each;
            for (std::int64_t i = 0; i < a.length(); ++i)
                each.push_back(within_in(a.item(i), target));
            // Rebuilding an array from the answers keeps the shape: when a row's answer is an
            // array, it becomes a row of the result.
            expected = describe(Value::array(Array::from_values(each)));
        } catch (const Error& e) {
            expected = failure_text(e);
        }
        // An expectation that does not abort lets the remaining probes run, and the description
        // tells which one differed.
        EXPECT_EQ(call_outcome("is_in", {probe, target}), expected) << describe(probe);
    }
}

// The container comes first here, so the second argument is the one walked and sets the shape of
// the result. With "1.5" first and the texts "1", "1.5" and "2" second, the answers are true, true
// and false, since "1" is a substring of "1.5". Wrong counts are reported in a different wording
// from that of is_in.
TEST(LogicContains, ExchangedArguments) {
    // A list, not an array: accepted as the container in first place, refused as the probe in
    // second place.
    const Value plain = L({T("1"), T("1.5"), T("2")});
    const Value id = T("a1b2c3d4e5f6g7h8");
    check_calls({
        {"contains", {N(), N()}, "TypeError"},
        {"contains", {N(), T("a")}, "TypeError: argument of type 'NoneType' is not iterable"},
        {"contains",
         {T("a"), N()},
         "TypeError: 'in <string>' requires string as left operand, not NoneType"},
        {"contains", {Objects({N(), T("b")}), T("b")}, "bool True"},
        {"contains", {T("b"), Objects({N(), T("b")})}, "TypeError"},
        {"contains", {Texts({"b"}), Objects({N(), T("b")})}, "bool[False, True]"},
        {"contains", {Objects({N(), T("b")}), Texts({"b"})}, "bool[True]"},
        {"contains", {Objects({T("b"), N()}), Objects({N(), T("b")})}, "bool[True, True]"},
        {"contains", {L({}), I(1)}, "bool False"},
        {"contains", {plain, T("1.5")}, "bool True"},
        {"contains", {T("1.5"), plain}, "ValueError: Input value must be a a NumPy array."},
        {"contains", {Empty(), I(1)}, "bool False"},
        {"contains", {I(1), Empty()}, "float64[]"},
        {"contains", {T("1.5"), Texts({"1", "1.5", "2"})}, "bool[True, True, False]"},
        {"contains", {Texts({"1", "1.5", "2"}), T("1.5")}, "bool True"},
        {"contains", {T("Any"), T("y")}, "bool True"},
        {"contains", {T("y"), T("Any")}, "bool False"},
        {"contains", {T("bc"), Texts({"a", "b", "c"})}, "bool[False, True, True]"},
        {"contains", {Texts({"a", "b", "c"}), T("bc")}, "bool False"},
        {"contains", {T("FIM"), Texts({"FIA", "FIM", "FIRF"})}, "bool[False, True, False]"},
        {"contains", {id, T("b")}, "bool True"},
        {"contains", {T("b"), id}, "bool False"},
        {"contains", {Texts({"b", "c"}), Texts({"a", "b", "c"})}, "bool[False, True, True]"},
        {"contains",
         {Texts({"FI", "FIA", "FIM"}), Texts({"FIA", "FIM", "FIRF"})},
         "bool[True, True, False]"},
        {"contains",
         {Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})})), I(1)},
         "TypeError: unhashable type: 'numpy.ndarray'"},
        {"contains",
         {Ints({1, 4}), Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})}))},
         "bool[True, False, False, True](2, 2)"},
        {"contains",
         {I(1)},
         "TypeError: func_contains() missing 1 required positional argument: "
         "'target'"},
        {"contains",
         {I(1), I(2), I(3)},
         "TypeError: func_contains() takes 2 positional arguments but 3 were given"},
    });
}

// The same rules reached from parsed expressions, with X bound to an object array of None and 1.
// The literal [1, "a"] behaves as the texts "1" and "a", so the number 1 is not found but the text
// "1" is. The all-number literal [1, 2] still matches the number in X.
TEST(LogicExpressions, ThroughTheEngine) {
    check_expressions(
        {
            {"exists(X)", "bool[False, True]"},
            {"is_in(X, [1, 2])", "bool[False, True]"},
            {"contains([1, 2], X)", "bool[False, True]"},
            {"is_in(1, [1, \"a\"])", "bool False"},
            {"is_in(\"1\", [1, \"a\"])", "bool True"},
        },
        {{"X", Objects({N(), I(1)})}});
}

}  // namespace
