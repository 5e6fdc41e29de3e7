// Operators by operand kind: arithmetic, sign, division, comparison, logic and membership.
// Each case states the result's kind as well as its value (Python's 1 == 1.0 == True would
// hide a wrong kind): "np.int 2" is an array-library integer, "int64(2) [4, 6]" an int64
// array of shape (2,), "object(2) [str 'b', None]" an object array with its elements' kinds.
// Expected values come from Python 3.11 and NumPy 1.24 (/usr/bin/python3).
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "expression/value.hpp"
#include "operators.hpp"
#include "test_support.hpp"

using namespace expression;
using expression::testing::HostFixedColumn;

namespace {

// ---- building values ------------------------------------------------------------------------

Value N() { return Value::null(); }
// The builders without an n leave the factories' second argument at its default and make host
// scalars. The n-prefixed ones pass true, which describe() shows as "np.". The pairs matter
// because the operators give different kinds and messages for them: I(1) + I(1) is "int 2", nI(1)
// + I(1) is "np.int 2".
Value B(bool b) { return Value::boolean(b); }
Value I(std::int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::floating(d); }
Value S(std::string s) { return Value::text(std::move(s)); }
// Array-library scalars.
Value nB(bool b) { return Value::boolean(b, true); }
Value nI(std::int64_t i) { return Value::integer(i, true); }
Value nF(double d) { return Value::floating(d, true); }
Value nS(std::string s) { return Value::text(std::move(s), true); }
// Arrays, element type inferred as NumPy's np.array does.
Value A(std::initializer_list<Value> v) { return Value::array(Array::from_values(v)); }
// Forces the object element type instead of inferring one, so the elements keep their own kinds.
// O({I(1), I(2)}) stays an object array and follows the per-element host rules, where A() with the
// same values gives int64. The span views the initializer list, whose storage lasts for the whole
// call.
Value O(std::initializer_list<Value> v) {
    return Value::array(
        Array::from_values(std::span<const Value>(v.begin(), v.size()), DType::Object));
}
// Stays a list and is not turned into an array here, so a test can see whether the operator joins
// it, repeats it or treats it as an array.
Value L(std::initializer_list<Value> v) { return Value::list(ValueList(v)); }
// There is no element to infer a type from, so the element type is given outright with a length of
// zero.
Value empty_float() { return Value::array(Array(DType::Float64, Shape{0})); }
// Wraps one value and reshapes it to the empty shape, which leaves a single element and no
// dimensions. It is used to check where a 0-d operand yields a scalar and where it is refused.
Value zero_d(Value v) { return Value::array(Array::from_values({v}).reshaped(Shape{})); }

// NaN is unequal to itself, so results holding it could not be checked with a numeric comparison.
// The tests compare described text instead, where it reads "nan".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The two ends of int64 are not symmetric: kMin is -2^63 and kMax is 2^63 - 1. Negating kMin, or
// multiplying or floor-dividing it by -1, therefore gives a value one above kMax, which the
// overflow cases rely on.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---- describing results ---------------------------------------------------------------------

std::string num(double d) {
    // The shortest round-trip form of a double takes at most 24 characters, so 64 cannot run out
    // and the error code in the result needs no check.
    char buf[64];
    // Without a format argument, to_chars writes the shortest text that reads back as the same
    // double. 2.0 becomes "2" and negative zero "-0", while a result one bit away from 4.7 would
    // show its extra digits. Since whole floats have no ".0", the kind word before the number is
    // what tells "float 2" from "int 2".
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    // to_chars writes no terminating NUL, so the end has to come from r.ptr.
    return std::string(buf, r.ptr);
}

// Declared ahead because element() and describe() call each other: an array describes its
// elements, and an element of an object array may be any value, even another array.
std::string describe(const Value& v);

// Elements of typed arrays are written bare, since the array's header already names their type:
// "int64(2) [4, 6]". Object arrays fall to the default branch and go back through describe(), so
// that each element shows its own kind, as in "object(2) [int 1, float 2]". Without that, a wrong
// element kind would pass unnoticed.
std::string element(const Array& a, std::int64_t i) {
    Value e = a.get_flat(i);
    switch (a.dtype()) {
        case DType::Bool:
            return e.as_bool() ? "True" : "False";
        case DType::Int64:
            return std::to_string(e.as_int());
        case DType::Float64:
            return num(e.as_float());
        case DType::Text:
            return "'" + e.as_text() + "'";
        default:
            return describe(e);
    }
}

// Turns a value into the text that the expected strings are written in. Kind, shape and value all
// go into one string, so a single comparison checks the three together. Changing the format here
// means changing the expected strings of the tests below.
std::string describe(const Value& v) {
    // Used by the bool, int, float and text branches alone. Null, lists, tuples and arrays are
    // written without it.
    std::string np = v.is_np() ? "np." : "";
    switch (v.kind()) {
        case Kind::Null:
            return "None";
        case Kind::Bool:
            return np + "bool " + (v.as_bool() ? "True" : "False");
        case Kind::Int:
            return np + "int " + std::to_string(v.as_int());
        case Kind::Float:
            return np + "float " + num(v.as_float());
        case Kind::Text:
            return np + "str '" + v.as_text() + "'";
        case Kind::List:
        case Kind::Tuple: {
            std::string s = v.kind() == Kind::List ? "list [" : "tuple (";
            // Items go back through describe(), so nested lists work and each item carries its
            // kind: [1, 'a'] reads "list [int 1, str 'a']".
            for (std::size_t i = 0; i < v.as_list().size(); ++i)
                s += (i ? ", " : "") + describe(v.as_list()[i]);
            return s + (v.kind() == Kind::List ? "]" : ")");
        }
        case Kind::Array: {
            const Array& a = v.as_array();
            // Indexed by the numeric value of the element type, so the names must stand in the
            // order of the DType enumerators. A new enumerator placed before the last one would
            // shift the names, and one placed after it would read past the end of the table.
            const char* names[] = {"bool", "int64", "float64", "str", "object"};
            // One side has to be a std::string for + to join text, because two character pointers
            // cannot be added.
            std::string s = names[int(a.dtype())] + std::string("(");
            // Dimensions are separated by a comma with no space, giving "(2,3)" for a matrix and
            // "(0)" for an empty vector. A 0-d array gives "()", so it cannot be mistaken for the
            // scalar the operators are expected to return.
            for (int d = 0; d < a.ndim(); ++d) s += (d ? "," : "") + std::to_string(a.shape()[d]);
            s += ") [";
            for (std::int64_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + element(a, i);
            return s + "]";
        }
        // Reached by kinds such as dates and mappings. They serve as operands in these tests, so
        // this word turns up in failure messages and not in an expected result.
        default:
            return "other";
    }
}

// The outcome of a call: the described value, or "KindOfError: message".
std::string outcome(const std::function<Value()>& f) {
    // The call arrives as a function so that it runs inside this try block. An engine error
    // becomes text that can stand in the same table column as a value. Exceptions of other types
    // pass through and fail the test in GoogleTest.
    try {
        return describe(f());
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}

// The expected outcome is text in the form outcome() writes, so rows that yield a value and rows
// that raise an error share one table.
struct BinaryCase {
    BinaryOp op;
    Value a, b;
    std::string expected;
};

// Runs every row even after a mismatch, because EXPECT_EQ does not end the function. The operands
// are passed as named constants that the table goes on holding, so these cases do not exercise the
// reuse of a temporary's storage. A separate test below does that.
void run_binary(const std::vector<BinaryCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return binary_op(c.op, c.a, c.b); }), c.expected)
            << describe(c.a) << " " << op_symbol(c.op) << " " << describe(c.b);
    }
}

using Op = BinaryOp;

const std::string kBoolSub =
    "TypeError: numpy boolean subtract, the `-` operator, is not supported, use the bitwise_xor, "
    "the `^` operator, or the logical_xor function instead.";
// Expected wherever an integer result leaves the int64 range, for host integers, array-library
// integers and int64 arrays alike. The engine reports the overflow where a fixed-width sum would
// wrap round.
const std::string kOverflow = "OverflowError: Python int too large to convert to C long";

}  // namespace

// ---- + - * ------------------------------------------------------------------------------------

TEST(OperatorsArithmetic, HostScalars) {
    // Host bools count as integers, so True + True is "int 2", and a negative repeat count gives
    // an empty text. In the error rows the left operand picks the wording: 'a' + 1 complains about
    // concatenation, 1 + 'a' about unsupported operand types. 1e308 * 10 stays infinite, and the
    // last rows each pass the int64 range by one.
    run_binary({
        {Op::Add, I(2), I(3), "int 5"},
        {Op::Add, I(-2), I(-3), "int -5"},
        {Op::Sub, I(2), I(-3), "int 5"},
        {Op::Sub, I(0), I(0), "int 0"},
        {Op::Mul, I(-2), I(-3), "int 6"},
        {Op::Add, F(1.2), F(3.5), "float 4.7"},
        {Op::Add, F(-1.2), F(3.5), "float 2.3"},
        {Op::Sub, F(1.2), F(3.5), "float -2.3"},
        {Op::Mul, F(1.2), F(3.5), "float 4.2"},
        {Op::Add, F(0.0), F(0.0), "float 0"},
        {Op::Add, I(1), F(1.2), "float 2.2"},
        {Op::Add, B(true), B(true), "int 2"},
        {Op::Sub, B(false), B(true), "int -1"},
        {Op::Add, B(true), F(1.5), "float 2.5"},
        {Op::Mul, F(1e308), I(10), "float inf"},  // no repair outside division
        {Op::Add, S("Hello"), S(" World"), "str 'Hello World'"},
        {Op::Mul, S("ab"), I(3), "str 'ababab'"},
        {Op::Mul, I(2), S("ab"), "str 'abab'"},
        {Op::Mul, B(true), S("ab"), "str 'ab'"},
        {Op::Mul, S("ab"), I(-1), "str ''"},
        {Op::Add, L({I(1)}), L({S("a")}), "list [int 1, str 'a']"},
        {Op::Mul, L({I(1)}), I(2), "list [int 1, int 1]"},
        {Op::Add, S("a"), I(1), "TypeError: can only concatenate str (not \"int\") to str"},
        {Op::Add, I(1), S("a"), "TypeError: unsupported operand type(s) for +: 'int' and 'str'"},
        {Op::Sub, S("a"), S("b"), "TypeError: unsupported operand type(s) for -: 'str' and 'str'"},
        {Op::Mul, S("a"), F(1.5), "TypeError: can't multiply sequence by non-int of type 'float'"},
        {Op::Mul, S("a"), S("b"), "TypeError: can't multiply sequence by non-int of type 'str'"},
        {Op::Mul, L({I(1)}), S("a"), "TypeError: can't multiply sequence by non-int of type 'str'"},
        {Op::Sub, I(1), N(), "TypeError: unsupported operand type(s) for -: 'int' and 'NoneType'"},
        {Op::Add, N(), S("a"),
         "TypeError: unsupported operand type(s) for +: 'NoneType' and 'str'"},
        {Op::Add, S("a"), N(), "TypeError: can only concatenate str (not \"NoneType\") to str"},
        {Op::Add, L({I(1)}), I(1), "TypeError: can only concatenate list (not \"int\") to list"},
        {Op::Add, Value::date(Date{19000}), I(1),
         "TypeError: unsupported operand type(s) for +: 'Date' and 'int'"},
        {Op::Add, I(kMax), I(1), kOverflow},
        {Op::Mul, I(kMin), I(-1), kOverflow},
        {Op::Sub, I(kMin), B(true), kOverflow},
    });
}

TEST(OperatorsArithmetic, ArrayLibraryScalars) {
    // One array-library operand on either side is enough to mark a numeric result "np.", while
    // text results come back plain. Two bools stay a bool under + and *, but a bool beside an int
    // becomes an int: np True + 1 is "np.int 2". The type names in the messages also differ by
    // case: 'float' beside None, but 'numpy.float64' when a text would be repeated.
    run_binary({
        {Op::Add, nI(1), I(1), "np.int 2"},
        {Op::Add, I(1), nI(1), "np.int 2"},
        {Op::Add, nI(1), F(1.5), "np.float 2.5"},
        {Op::Add, nB(true), B(true), "np.bool True"},  // logical or
        {Op::Mul, nB(true), B(false), "np.bool False"},
        {Op::Add, nB(true), I(1), "np.int 2"},
        {Op::Sub, nB(true), B(true), kBoolSub},
        {Op::Sub, nB(true), I(1), "np.int 0"},
        {Op::Add, nS("a"), S("b"), "str 'ab'"},
        {Op::Mul, nI(2), S("ab"), "str 'abab'"},
        {Op::Mul, S("ab"), nB(true), "str 'ab'"},
        {Op::Add, nF(1), N(),
         "TypeError: unsupported operand type(s) for +: 'float' and 'NoneType'"},
        {Op::Add, N(), nI(1), "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'"},
        {Op::Add, nI(1), S("a"),
         "TypeError: ufunc 'add' did not contain a loop with signature matching types "
         "(dtype('int64'), dtype('<U1')) -> None"},
        {Op::Add, S("a"), nI(1),
         "TypeError: can only concatenate str (not \"numpy.int64\") to str"},
        {Op::Mul, nF(1), S("ab"),
         "TypeError: can't multiply sequence by non-int of type 'numpy.float64'"},
        {Op::Sub, nS("a"), S("b"),
         "TypeError: unsupported operand type(s) for -: 'numpy.str_' and 'str'"},
        {Op::Sub, S("a"), nI(1),
         "TypeError: ufunc 'subtract' did not contain a loop with signature matching types "
         "(dtype('<U1'), dtype('int64')) -> None"},
        {Op::Sub, N(), nS("a"),
         "TypeError: unsupported operand type(s) for -: 'NoneType' and 'numpy.str_'"},
        {Op::Mul, nS("ab"), I(2), "str 'abab'"},
        {Op::Mul, nS("ab"), nI(2),
         "TypeError: ufunc 'multiply' did not contain a loop with signature matching types "
         "(dtype('<U2'), dtype('int64')) -> None"},
        {Op::Mul, nI(std::int64_t(1) << 62), I(4), kOverflow},  // NumPy would wrap to 0
        {Op::Add, nF(1), L({I(1)}), "float64(1) [2]"},          // a list beside NumPy is an array
        {Op::Mul, nI(2), L({I(1)}), "list [int 1, int 1]"},  // ...but an integer still repeats it
    });
}

TEST(OperatorsArithmetic, Arrays) {
    // Shared by many rows below, so a row that wrote into its operand would spoil the rows after
    // it. The texts are one and two characters long, and the error messages quote the longer as
    // the width '<U2'.
    Value ints = A({I(1), I(2)});
    Value bools = A({B(true), B(false)});
    Value texts = A({S("a"), S("bc")});
    // The element types settle the result type: bools with bools stay bool, bools with 255 widen
    // to int64 and give [256, 255], and a float on either side gives float64. With None the
    // message names the element's type. An empty array has no element to fail on, so the result is
    // an empty object array. One overflowing element, 1 + kMax, fails the whole operation.
    run_binary({
        {Op::Add, ints, A({I(3), I(4)}), "int64(2) [4, 6]"},
        {Op::Sub, A({I(1), I(-2)}), A({I(-3), I(4)}), "int64(2) [4, -6]"},
        {Op::Mul, ints, A({I(3), I(4)}), "int64(2) [3, 8]"},
        {Op::Add, I(1), A({F(1.1), F(-2.2), F(-3.3)}),
         "float64(3) [2.1, -1.2000000000000002, -2.3]"},
        {Op::Sub, I(1), ints, "int64(2) [0, -1]"},  // the scalar keeps its side
        {Op::Add, ints, A({F(1.5), F(0.25)}), "float64(2) [2.5, 2.25]"},
        {Op::Add, ints, B(true), "int64(2) [2, 3]"},
        {Op::Add, bools, bools, "bool(2) [True, False]"},
        {Op::Mul, bools, A({B(true), B(true)}), "bool(2) [True, False]"},
        {Op::Add, bools, B(true), "bool(2) [True, True]"},
        {Op::Add, bools, I(255), "int64(2) [256, 255]"},
        {Op::Add, bools, F(1.5), "float64(2) [2.5, 1.5]"},
        {Op::Sub, bools, bools, kBoolSub},
        {Op::Sub, bools, B(true), kBoolSub},
        {Op::Add, texts, S("x"),
         "TypeError: ufunc 'add' did not contain a loop with signature matching types "
         "(dtype('<U2'), dtype('<U1')) -> None"},
        {Op::Mul, texts, I(2),
         "TypeError: ufunc 'multiply' did not contain a loop with signature matching types "
         "(dtype('<U2'), dtype('int64')) -> None"},
        {Op::Sub, S("x"), ints,
         "TypeError: ufunc 'subtract' did not contain a loop with signature matching types "
         "(dtype('<U1'), dtype('int64')) -> None"},
        {Op::Add, ints, N(), "TypeError: unsupported operand type(s) for +: 'int' and 'NoneType'"},
        {Op::Add, N(), ints, "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'"},
        {Op::Add, texts, N(), "TypeError: can only concatenate str (not \"NoneType\") to str"},
        {Op::Add, empty_float(), N(), "object(0) []"},
        {Op::Add, A({I(1), I(2)}), A({I(1), I(2), I(3)}),
         "ValueError: operands could not be broadcast together with shapes (2,) (3,) "},
        {Op::Add, ints, A({I(kMax), I(0)}), kOverflow},
        {Op::Add, ints, L({I(10), I(20)}), "int64(2) [11, 22]"},
        {Op::Add, zero_d(I(5)), I(1), "np.int 6"},  // a 0-d result is a scalar, as NumPy's
    });
}

TEST(OperatorsArithmetic, ObjectArraysUseHostRulesPerElement) {
    // Each pair of elements follows the host scalar rules, whatever the other operand is. [True] +
    // [True] is therefore int 2, where bool arrays would answer True, and adding an array-library
    // 1.0 leaves plain floats. A null among the values makes even A() infer an object array. The
    // None in it then raises the error for the whole call, although 1 + 1 before it would succeed.
    run_binary({
        {Op::Add, O({I(1), I(2)}), A({I(1), I(2)}), "object(2) [int 2, int 4]"},
        {Op::Add, O({I(1), I(2)}), nF(1), "object(2) [float 2, float 3]"},
        {Op::Add, O({B(true)}), O({B(true)}), "object(1) [int 2]"},
        {Op::Add, O({S("a")}), S("b"), "object(1) [str 'ab']"},
        {Op::Add, O({S("a")}), A({S("a")}), "object(1) [str 'aa']"},
        {Op::Mul, O({S("a")}), I(2), "object(1) [str 'aa']"},
        {Op::Add, A({I(1), N()}), I(1),
         "TypeError: unsupported operand type(s) for +: 'NoneType' and 'int'"},
        {Op::Add, O({I(kMax)}), I(1), kOverflow},
    });
}

TEST(OperatorsArithmetic, BroadcastingAndStridedViews) {
    // (2,3) + a reversed (3,) view: the strided path against NumPy's x * y[::-1].
    Value x =
        Value::array(Array::from_values({A({F(1.5), F(2.5), F(3.5)}), A({F(4), F(5), F(6)})}));
    // Kept as an Array and not a Value, because the view below is built from its buffer.
    Array base = Array::from_values({F(10), F(20), F(30)});
    // A view of the same buffer with shape 3, stride -1 and offset 2. Index 0 reads position 2
    // (30), index 1 position 1 (20) and index 2 position 0 (10). Offset and stride count elements,
    // not bytes.
    Value reversed = Value::array(Array(base.buffer(), DType::Float64, Shape{3}, Shape{-1}, 2));
    // Shapes (2,1) and (1,3) each stretch along their length-one dimension, giving (2,3) together.
    // The sum then has 1+1, 1+2, 1+3 in its first row and 2+1, 2+2, 2+3 in its second.
    Value column = Value::array(Array::from_values({I(1), I(2)}).reshaped(Shape{2, 1}));
    Value row = Value::array(Array::from_values({I(1), I(2), I(3)}).reshaped(Shape{1, 3}));
    // In the first row the reversed vector pairs with both rows of x: 1.5*30, 2.5*20 and 3.5*10
    // give 45, 50, 35, and 4*30, 5*20 and 6*10 give 120, 100, 60. Reading the buffer forwards
    // would start with 1.5*10 = 15, so an ignored stride shows at once.
    run_binary({
        {Op::Mul, x, reversed, "float64(2,3) [45, 50, 35, 120, 100, 60]"},
        {Op::Sub, reversed, I(1), "float64(3) [29, 19, 9]"},
        {Op::Mul, column, A({I(1), I(2), I(3)}), "int64(2,3) [1, 2, 3, 2, 4, 6]"},
        {Op::Add, column, row, "int64(2,3) [2, 3, 4, 3, 4, 5]"},
        {Op::Lt, reversed, x, "bool(2,3) [False, False, False, False, False, False]"},
    });
}

TEST(OperatorsArithmetic, OperandStorageIsLentOnlyWhenHeldNowhereElse) {
    // Both stay in use to the end of the test. After an operation their contents are described
    // again, because a write into a borrowed buffer would show up there and not in the result.
    Value x = A({F(1), F(2), F(3)});
    Value y = A({F(10), F(20), F(30)});
    // A moved-in temporary may take the sum; the held operand y is never written.
    Value r = binary_op(Op::Add, binary_op(Op::Mul, x, I(2)), y);
    // x * 2 gives a temporary [2, 4, 6], and adding y gives [12, 24, 36]. The two checks that
    // follow make sure neither named array took the sum.
    EXPECT_EQ(describe(r), "float64(3) [12, 24, 36]");
    EXPECT_EQ(describe(x), "float64(3) [1, 2, 3]");
    EXPECT_EQ(describe(y), "float64(3) [10, 20, 30]");
    // Copies are never written, also when the copy is the only named one.
    Value t = binary_op(Op::Mul, x, I(2));
    // t is passed by name and is read again below. If the subtraction wrote into its storage, t
    // would come out as [1, 3, 5] just like u.
    Value u = binary_op(Op::Sub, t, I(1));
    EXPECT_EQ(describe(t), "float64(3) [2, 4, 6]");
    EXPECT_EQ(describe(u), "float64(3) [1, 3, 5]");
    // A view shares its buffer with the base: moving the view in does not free it for writing.
    Value view = Value::array(Array(y.as_array().buffer(), DType::Float64, Shape{3}, Shape{1}, 0));
    // The result is dropped on purpose. What counts is y: had the addition written into the
    // moved-in view, y would read [11, 21, 31] at the check below.
    binary_op(Op::Add, std::move(view), F(1));
    // The same for a unary operator, with the view made as an unnamed temporary. Being a temporary
    // is not enough to make its buffer free, because y still holds that buffer.
    unary_op(UnaryOp::Neg,
             Value::array(Array(y.as_array().buffer(), DType::Float64, Shape{3}, Shape{1}, 0)));
    EXPECT_EQ(describe(y), "float64(3) [10, 20, 30]");
    // A moved-in temporary against a strided operand, and of the wrong element type.
    Array base = Array::from_values({F(1), F(2), F(3)});
    // Reads 3, 2, 1. The next check subtracts it from the temporary [1, 2, 3], giving 1-3, 2-2 and
    // 3-1. Two operands that step through memory in opposite directions must still be paired by
    // index.
    Value reversed = Value::array(Array(base.buffer(), DType::Float64, Shape{3}, Shape{-1}, 2));
    EXPECT_EQ(describe(binary_op(Op::Sub, binary_op(Op::Mul, x, F(1)), reversed)),
              "float64(3) [-2, 0, 2]");
    // The int64 operand is a temporary, but the quotients are float64. Although both types take
    // eight bytes, the result has to be described as float64 with 0.5 in it, not as integers.
    EXPECT_EQ(describe(binary_op(Op::Div, A({I(1), I(2)}), I(2))), "float64(2) [0.5, 1]");
    // Both operands are temporary bool arrays: [False, False, True] for x > 2 and [True, False,
    // False] for x < 2. The middle element, equal to 2, is false in both.
    EXPECT_EQ(describe(logical_or(binary_op(Op::Gt, x, I(2)), binary_op(Op::Lt, x, I(2)))),
              "bool(3) [True, False, True]");
    EXPECT_EQ(describe(unary_op(UnaryOp::Neg, binary_op(Op::Add, x, I(1)))),
              "float64(3) [-2, -3, -4]");
}

TEST(OperatorsArithmetic, SizeLimit) {
    // The limit stays in force until it is reset at the end of the test. Five is small enough for
    // ordinary little operands to pass it.
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(5));
    // Three elements each, so both operands are within the limit. It is the broadcast result of 3
    // * 3 = 9 that goes over, which shows that the size of the result is what gets checked.
    Value column = Value::array(Array::from_values({I(1), I(2), I(3)}).reshaped(Shape{3, 1}));
    Value row = Value::array(Array::from_values({I(1), I(2), I(3)}).reshaped(Shape{1, 3}));
    // For repeated text the count is length times repeats: 'ab' * 3 needs 6 and is refused, 'ab' *
    // 2 needs 4 and passes. With kMax repeats the size is 2 * (2^63 - 1) = 18446744073709551614.
    // That is beyond int64 but within an unsigned 64-bit number, so the message must show it
    // unwrapped.
    run_binary({
        {Op::Add, column, row,
         "MemoryError: Unable to allocate 9 elements for an element-wise result: over the limit "
         "of 5 (ENGINES_EXPRESSION_MAX_ELEMENTS)"},
        {Op::Mul, S("ab"), I(3),
         "MemoryError: Unable to allocate 6 elements for a repeated text: over the limit of 5 "
         "(ENGINES_EXPRESSION_MAX_ELEMENTS)"},
        {Op::Mul, S("ab"), I(2), "str 'abab'"},
        {Op::Mul, S("ab"), I(kMax),
         "MemoryError: Unable to allocate 18446744073709551614 elements for a repeated text: over "
         "the limit of 5 (ENGINES_EXPRESSION_MAX_ELEMENTS)"},
    });
    // Without this the limit of 5 would carry over into the tests that run later in the same
    // process. The checks above do not end the test on a mismatch, so a failing row still gets
    // here.
    settings::reset();
}

// ---- unary + - ------------------------------------------------------------------------------

TEST(OperatorsUnary, ByOperandKind) {
    struct Case {
        UnaryOp op;
        Value v;
        std::string expected;
    };
    const auto neg = UnaryOp::Neg, pos = UnaryOp::Plus;
    // Host bools turn into integers under either sign, while array-library bools keep their kind
    // under + and are refused by -. Negating 0.0 gives -0, but the integer 0 stays 0. An object
    // array applies the host rules to each element, so [True, 2.5] gives int -1 and float -2.5,
    // and the None in [1, None] fails the whole call.
    std::vector<Case> cases{
        {neg, I(5), "int -5"},
        {neg, I(0), "int 0"},
        {neg, F(0.0), "float -0"},
        {pos, F(1.23), "float 1.23"},
        {neg, B(true), "int -1"},
        {pos, B(true), "int 1"},
        {neg, nI(5), "np.int -5"},
        {neg, nF(1.5), "np.float -1.5"},
        {pos, nB(true), "np.bool True"},
        {neg, nB(true),
         "TypeError: The numpy boolean negative, the `-` operator, is not supported, use the `~` "
         "operator or the logical_not function instead."},
        {neg, S("a"), "TypeError: bad operand type for unary -: 'str'"},
        {pos, nS("a"), "TypeError: bad operand type for unary +: 'numpy.str_'"},
        {neg, N(), "TypeError: bad operand type for unary -: 'NoneType'"},
        {neg, L({I(1)}), "TypeError: bad operand type for unary -: 'list'"},
        {neg, I(kMin), kOverflow},
        {neg, A({I(1), I(-2), I(3), I(-4), I(0)}), "int64(5) [-1, 2, -3, 4, 0]"},
        {pos, A({I(1), I(-2)}), "int64(2) [1, -2]"},
        {neg, A({F(1.5), F(-0.0)}), "float64(2) [-1.5, 0]"},
        {neg, A({I(kMin)}), kOverflow},
        {pos, A({B(true), B(false)}), "bool(2) [True, False]"},
        {neg, A({B(true)}),
         "TypeError: The numpy boolean negative, the `-` operator, is not supported, use the `~` "
         "operator or the logical_not function instead."},
        {neg, A({S("a")}),
         "TypeError: ufunc 'negative' did not contain a loop with signature matching types "
         "<class 'numpy.dtype[str_]'> -> None"},
        {pos, A({S("a")}), "str(1) ['a']"},
        {neg, O({B(true), F(2.5)}), "object(2) [int -1, float -2.5]"},
        {neg, A({I(1), N()}), "TypeError: bad operand type for unary -: 'NoneType'"},
        {neg, zero_d(I(5)), "np.int -5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return unary_op(c.op, c.v); }), c.expected) << describe(c.v);
    // A new array: the operand is not written.
    Value a = A({I(1)});
    // Unary plus is the case to check here: it leaves the values as they are, so handing back the
    // operand itself would look correct.
    Value r = unary_op(pos, a);
    // Compares the buffers and not the contents, which are equal either way. A shared buffer would
    // let a later write to one array change the other.
    EXPECT_NE(r.as_array().buffer(), a.as_array().buffer());
}

// ---- / // % -----------------------------------------------------------------------------------

TEST(OperatorsDivision, ScalarsGivePlainFiniteFloats) {
    // In these rows a quotient, floor quotient or remainder is a plain float even for two
    // integers, and the "np." mark is dropped. A result that is not finite becomes 0: 5/0, 0/0,
    // and 1e308/0.1, which overflows. Floors go towards minus infinity and the remainder takes the
    // divisor's sign: -7 // 2 is -4, and 7 % -3 is -2. The double 0.1 is slightly above a tenth,
    // so 1 // 0.1 is 9 with nearly 0.1 left over.
    run_binary({
        {Op::Div, I(5), I(2), "float 2.5"},
        {Op::Div, I(6), I(3), "float 2"},
        {Op::Div, I(5), I(0), "float 0"},
        {Op::Div, I(0), I(0), "float 0"},
        {Op::Div, I(-6), I(3), "float -2"},
        {Op::Div, F(1.2), F(3.4), "float 0.35294117647058826"},
        {Op::FloorDiv, I(5), I(2), "float 2"},
        {Op::FloorDiv, I(-7), I(2), "float -4"},
        {Op::FloorDiv, I(6), I(-3), "float -2"},
        {Op::FloorDiv, I(5), I(0), "float 0"},
        {Op::FloorDiv, F(1.2), F(3.4), "float 0"},
        {Op::FloorDiv, I(1), F(0.1), "float 9"},
        {Op::FloorDiv, F(-5), F(kInf), "float -1"},
        {Op::Mod, I(5), I(2), "float 1"},
        {Op::Mod, I(-7), I(3), "float 2"},
        {Op::Mod, I(7), I(-3), "float -2"},
        {Op::Mod, I(-6), I(3), "float 0"},
        {Op::Mod, I(5), I(0), "float 0"},
        {Op::Mod, F(1.2), F(3.4), "float 1.2"},
        {Op::Mod, I(1), F(0.1), "float 0.09999999999999995"},
        {Op::Mod, F(-7.5), I(2), "float 0.5"},
        {Op::Mod, F(7.5), I(-2), "float -0.5"},
        {Op::Mod, F(-5), F(kInf), "float 0"},  // NumPy's inf, repaired
        {Op::Div, F(1e308), F(0.1), "float 0"},
        {Op::Div, F(kNaN), I(1), "float 0"},
        {Op::Div, nF(1), I(0), "float 0"},
        {Op::FloorDiv, nI(7), nI(2), "float 3"},
        {Op::Div, B(true), B(false), "float 0"},
        // The true quotient 2^63 does not fit int64, for host and array-library integers.
        {Op::FloorDiv, I(kMin), I(-1), "OverflowError: Python int too large to convert to C long"},
        {Op::FloorDiv, nI(kMin), I(-1), "OverflowError: Python int too large to convert to C long"},
        {Op::Mod, I(kMin), I(-1), "float 0"},
        {Op::Div, N(), I(2), "TypeError: unsupported operand type(s) for /: 'NoneType' and 'int'"},
        {Op::Mod, nI(2), N(), "TypeError: unsupported operand type(s) for %: 'int' and 'NoneType'"},
        {Op::Div, S("a"), I(2),
         "TypeError: ufunc 'divide' not supported for the input types, and the inputs could not "
         "be safely coerced to any supported types according to the casting rule ''safe''"},
        {Op::Mod, S("a%s"), S("b"),
         "TypeError: ufunc 'remainder' not supported for the input types, and the inputs could "
         "not be safely coerced to any supported types according to the casting rule ''safe''"},
        {Op::Mod, S("a%s"), N(),
         "TypeError: unsupported operand type(s) for %: 'str' and 'NoneType'"},
    });
}

TEST(OperatorsDivision, Arrays) {
    // Lined up so that the second pair divides by zero and the third has a zero numerator. The
    // first checks an ordinary quotient beside them.
    Value f = A({F(1.0), F(2.0), F(0.0)});
    Value g = A({F(3.0), F(0.0), F(4.0)});
    // Unlike scalars, int64 arrays keep int64 for // and %, and / alone moves to float64. Elements
    // divided by zero become 0 without touching their neighbours: [5, 6] // [0, 4] is [0, 1]. 0.3
    // // -0.1 is -3 with a remainder of about -2.8e-17, which has the divisor's sign. A 0-d array
    // divided by 2 gives a plain float, where adding to one gives an array-library integer.
    run_binary({
        {Op::Div, f, g, "float64(3) [0.3333333333333333, 0, 0]"},
        {Op::FloorDiv, f, g, "float64(3) [0, 0, 0]"},
        {Op::Mod, f, g, "float64(3) [1, 0, 0]"},
        {Op::Div, A({I(5), I(6)}), A({I(0), I(4)}), "float64(2) [0, 1.5]"},
        {Op::FloorDiv, A({I(5), I(6)}), A({I(0), I(4)}), "int64(2) [0, 1]"},
        {Op::Mod, A({I(5), I(6)}), A({I(0), I(4)}), "int64(2) [0, 2]"},
        {Op::FloorDiv, A({F(7), F(-7), F(0.3)}), A({F(0.1), F(2), F(-0.1)}),
         "float64(3) [69, -4, -3]"},
        {Op::Mod, A({F(7), F(-7), F(0.3)}), A({F(0.1), F(2), F(-0.1)}),
         "float64(3) [0.09999999999999962, 1, -2.7755575615628914e-17]"},
        {Op::Div, A({F(0), F(3.0709355899999764), F(-0.6696162299999742), F(4.503688829999987)}),
         A({F(0), F(356.89633442), F(359.96727001), F(359.29765378)}),
         "float64(4) [0, 0.008604559066123839, -0.0018602142077566441, 0.012534701472772827]"},
        {Op::FloorDiv, A({B(true), B(false)}), A({B(true), B(true)}), "int64(2) [1, 0]"},
        {Op::Div, A({B(true), B(false)}), B(true), "float64(2) [1, 0]"},
        {Op::Div, empty_float(), I(2), "float64(0) []"},
        {Op::Div, L({I(1), I(2)}), I(2), "float64(2) [0.5, 1]"},  // a list is an array here
        {Op::FloorDiv, A({I(kMin)}), I(-1), kOverflow},
        {Op::Mod, A({I(kMin)}), I(-1), "int64(1) [0]"},
        {Op::Div, A({S("a")}), I(1),
         "TypeError: ufunc 'divide' not supported for the input types, and the inputs could not "
         "be safely coerced to any supported types according to the casting rule ''safe''"},
        {Op::Div, A({I(1)}), N(),
         "TypeError: unsupported operand type(s) for /: 'int' and 'NoneType'"},
        {Op::Div, zero_d(I(7)), I(2), "float 3.5"},
    });
}

TEST(OperatorsDivision, ObjectArraysDivideAsPython) {
    // Object arrays differ from typed ones in two ways. Each element keeps its own result kind, so
    // 7 // 2 is int 3 and 7.5 // 2 is float 3. A zero divisor raises an error instead of giving 0,
    // and its wording depends on the operator and on whether a float takes part. A result that
    // overflows with a nonzero divisor, as in 1e308 / 0.1, is still replaced by 0.
    run_binary({
        {Op::Div, O({I(4), I(3)}), I(2), "object(2) [float 2, float 1.5]"},
        {Op::FloorDiv, O({I(7), F(7.5)}), I(2), "object(2) [int 3, float 3]"},
        {Op::Mod, O({I(-7)}), I(3), "object(1) [int 2]"},
        {Op::Div, O({F(1e308)}), F(0.1), "object(1) [float 0]"},  // inf repaired in place
        {Op::Div, O({B(true)}), B(true), "object(1) [float 1]"},
        {Op::Div, O({I(1), I(2)}), I(0), "ZeroDivisionError: division by zero"},
        {Op::Div, O({F(1)}), I(0), "ZeroDivisionError: float division by zero"},
        {Op::FloorDiv, O({I(1)}), I(0), "ZeroDivisionError: integer division or modulo by zero"},
        {Op::FloorDiv, O({F(1)}), I(0), "ZeroDivisionError: float floor division by zero"},
        {Op::Mod, O({I(1)}), I(0), "ZeroDivisionError: integer modulo by zero"},
        {Op::Mod, O({F(1)}), I(0), "ZeroDivisionError: float modulo"},
        {Op::Div, O({I(1)}), nF(0), "ZeroDivisionError: float division by zero"},
        {Op::FloorDiv, O({I(kMin)}), I(-1), kOverflow},
        {Op::Div, O({S("a")}), I(1),
         "TypeError: unsupported operand type(s) for /: 'str' and 'int'"},
        // Text is never formatted by `%`.
        {Op::Mod, O({S("a%s")}), I(1),
         "TypeError: unsupported operand type(s) for %: 'str' and 'int'"},
    });
}

// ---- comparisons ----------------------------------------------------------------------------

TEST(OperatorsCompare, Scalars) {
    // == and != answer for operands of unlike kinds, while the ordering operators raise an error.
    // 2^53 + 1 has no float of its own and rounds to 2^53, so the exact host comparison says
    // unequal and the array-library one says equal. kMax < 2^63 needs the exact way too, since
    // kMax rounds to 2^63 as a float. When an array-library number or None forces the reflected
    // comparison, the message shows the opposite sign and the swapped operands: 'a' < np 1 reports
    // '>'.
    run_binary({
        {Op::Eq, I(3), I(2), "bool False"},
        {Op::Ne, I(3), I(2), "bool True"},
        {Op::Lt, I(3), I(3), "bool False"},
        {Op::Le, I(3), I(3), "bool True"},
        {Op::Gt, I(3), I(2), "bool True"},
        {Op::Ge, I(2), I(3), "bool False"},
        {Op::Eq, S("test"), S("Test"), "bool False"},
        {Op::Lt, S("Test"), S("test"), "bool True"},
        {Op::Lt, S("10"), S("9"), "bool True"},
        {Op::Lt, S("ab"), S("abc"), "bool True"},
        {Op::Gt, S("é"), S("z"), "bool True"},  // code point order
        {Op::Eq, I(3), F(3.0), "bool True"},
        {Op::Eq, B(true), I(1), "bool True"},
        {Op::Lt, B(false), F(0.5), "bool True"},
        {Op::Eq, S("1"), I(1), "bool False"},
        {Op::Ne, S("1"), I(1), "bool True"},
        {Op::Eq, N(), N(), "bool True"},
        {Op::Eq, N(), I(0), "bool False"},
        {Op::Ne, N(), I(0), "bool True"},
        {Op::Eq, F(kNaN), F(kNaN), "bool False"},
        {Op::Ne, F(kNaN), F(kNaN), "bool True"},
        {Op::Ge, F(kNaN), F(1), "bool False"},
        {Op::Lt, F(-kInf), I(kMin), "bool True"},
        // Python compares an int with a float exactly; NumPy as two floats.
        {Op::Eq, I((std::int64_t(1) << 53) + 1), F(9007199254740992.0), "bool False"},
        {Op::Eq, nI((std::int64_t(1) << 53) + 1), F(9007199254740992.0), "np.bool True"},
        {Op::Lt, I(kMax), F(9223372036854775808.0), "bool True"},
        {Op::Lt, nI(1), I(2), "np.bool True"},
        {Op::Eq, nB(true), nB(true), "np.bool True"},
        {Op::Eq, nI(1), S("a"), "bool False"},
        {Op::Eq, nI(1), N(), "bool False"},
        {Op::Lt, nS("a"), S("b"), "bool True"},
        {Op::Lt, L({I(1)}), L({I(2)}), "bool True"},
        {Op::Eq, L({I(1), F(2)}), L({B(true), I(2)}), "bool True"},
        {Op::Lt, Value::date(Date{1}), Value::date(Date{2}), "bool True"},
        {Op::Lt, S("a"), I(1), "TypeError: '<' not supported between instances of 'str' and 'int'"},
        {Op::Lt, N(), I(1),
         "TypeError: '<' not supported between instances of 'NoneType' and 'int'"},
        {Op::Le, N(), N(),
         "TypeError: '<=' not supported between instances of 'NoneType' and 'NoneType'"},
        {Op::Ge, N(), F(2.5),
         "TypeError: '>=' not supported between instances of 'NoneType' and 'float'"},
        {Op::Gt, L({I(1)}), I(2),
         "TypeError: '>' not supported between instances of 'list' and 'int'"},
        {Op::Lt, nI(1), S("a"),
         "TypeError: '<' not supported between instances of 'numpy.ndarray' and 'str'"},
        {Op::Lt, S("a"), nI(1),
         "TypeError: '>' not supported between instances of 'numpy.ndarray' and 'str'"},
        {Op::Lt, nS("a"), I(1),
         "TypeError: '<' not supported between instances of 'numpy.str_' and 'int'"},
        {Op::Lt, nI(1), N(),
         "TypeError: '<' not supported between instances of 'int' and 'NoneType'"},
        {Op::Lt, N(), nI(1),
         "TypeError: '>' not supported between instances of 'int' and 'NoneType'"},
    });
}

TEST(OperatorsCompare, ChainsNestToTheRight) {
    // Evaluates the right-hand pair first and hands its bool to the outer operator, as the
    // expression a < b < c is grouped here. 1 < 2 < 3 becomes 1 < True, that is 1 < 1, which is
    // False. 3 > 2 > 1 becomes 3 > True, which is True.
    auto chain = [](Op outer, Value a, Op inner, Value b, Value c) {
        return describe(binary_op(outer, a, binary_op(inner, b, c)));
    };
    EXPECT_EQ(chain(Op::Lt, I(1), Op::Lt, I(2), I(3)), "bool False");
    EXPECT_EQ(chain(Op::Gt, I(3), Op::Gt, I(2), I(1)), "bool True");
    EXPECT_EQ(chain(Op::Eq, I(2), Op::Eq, I(2), I(2)), "bool False");
    EXPECT_EQ(chain(Op::Eq, I(1), Op::Eq, I(1), I(1)), "bool True");
    // The inner comparison gives True, so the array is compared with 1, and none of 1, 2, 3 is
    // less than 1.
    EXPECT_EQ(chain(Op::Lt, A({I(1), I(2), I(3)}), Op::Lt, I(2), I(3)),
              "bool(3) [False, False, False]");
    // 1 < (sum([1,2]) in [1, True]): the membership answers False.
    EXPECT_EQ(describe(binary_op(Op::Lt, I(1), within_in(nI(3), A({I(1), B(true)})))),
              "bool False");
}

TEST(OperatorsCompare, Arrays) {
    // Mostly compared with a constant, so that one element lies on the boundary. x < 2 and x >= 2
    // must disagree at the second element, where the two are equal.
    Value x = A({I(1), I(2), I(3), I(4)});
    Value texts = A({S("a"), S("bc")});
    Value with_null = A({S("a"), N()});  // object array
    // The answer is a bool array, also for object arrays and for == with None. With the scalar on
    // the left the order must be kept: 3 < x holds for 4 alone. An int64 array meets a float as
    // floats, so 2^53 + 1 equals 2^53 here. Shapes that do not fit raise an error for == as well,
    // instead of answering False.
    run_binary({
        {Op::Eq, x, A({I(1), I(2), I(3), I(5)}), "bool(4) [True, True, True, False]"},
        {Op::Lt, x, A({I(2), I(2), I(2), I(2)}), "bool(4) [True, False, False, False]"},
        {Op::Ge, x, A({I(2), I(2), I(2), I(2)}), "bool(4) [False, True, True, True]"},
        {Op::Ne, x, I(3), "bool(4) [True, True, False, True]"},
        {Op::Lt, x, I(3), "bool(4) [True, True, False, False]"},
        {Op::Lt, I(3), x, "bool(4) [False, False, False, True]"},
        {Op::Ge, I(3), x, "bool(4) [True, True, True, False]"},
        {Op::Lt, x, F(2.5), "bool(4) [True, True, False, False]"},
        {Op::Ge, A({F(1), F(kNaN)}), F(kNaN), "bool(2) [False, False]"},
        {Op::Ne, A({F(kNaN)}), F(kNaN), "bool(1) [True]"},
        {Op::Lt, A({B(true), B(false)}), I(1), "bool(2) [False, True]"},
        {Op::Eq, A({I((std::int64_t(1) << 53) + 1)}), F(9007199254740992.0), "bool(1) [True]"},
        {Op::Eq, x, L({I(1), I(0), I(3), I(0)}), "bool(4) [True, False, True, False]"},
        {Op::Lt, nI(1), L({I(1), I(2)}), "bool(2) [False, True]"},
        {Op::Eq, empty_float(), I(1), "bool(0) []"},
        {Op::Eq, texts, S("a"), "bool(2) [True, False]"},
        {Op::Lt, texts, S("b"), "bool(2) [True, False]"},
        {Op::Eq, texts, texts, "bool(2) [True, True]"},
        {Op::Eq, with_null, S("a"), "bool(2) [True, False]"},
        {Op::Ne, with_null, S("a"), "bool(2) [False, True]"},
        {Op::Eq, with_null, texts, "bool(2) [True, False]"},
        {Op::Lt, O({S("a"), S("c")}), S("b"), "bool(2) [True, False]"},
        {Op::Eq, x, N(), "bool(4) [False, False, False, False]"},
        {Op::Eq, zero_d(I(5)), I(5), "np.bool True"},
        // Texts never equal numbers: an element-wise answer (NumPy 1.24 gives one scalar False).
        {Op::Eq, texts, I(1), "bool(2) [False, False]"},
        {Op::Ne, I(1), texts, "bool(2) [True, True]"},
        {Op::Lt, texts, I(1),
         "TypeError: '<' not supported between instances of 'numpy.ndarray' and 'int'"},
        {Op::Lt, I(1), texts,
         "TypeError: '<' not supported between instances of 'int' and 'numpy.ndarray'"},
        {Op::Lt, texts, x,
         "TypeError: '<' not supported between instances of 'numpy.ndarray' and 'numpy.ndarray'"},
        {Op::Lt, x, N(), "TypeError: '<' not supported between instances of 'int' and 'NoneType'"},
        {Op::Lt, N(), x, "TypeError: '>' not supported between instances of 'int' and 'NoneType'"},
        {Op::Lt, O({I(1), N()}), I(2),
         "TypeError: '<' not supported between instances of 'NoneType' and 'int'"},
        {Op::Lt, A({I(1), I(2)}), A({I(1), I(2), I(3)}),
         "ValueError: operands could not be broadcast together with shapes (2,) (3,) "},
        {Op::Eq, A({I(1), I(2)}), A({I(1), I(2), I(3)}),
         "ValueError: operands could not be broadcast together with shapes (2,) (3,) "},
    });
}

// ---- and / or / not ---------------------------------------------------------------------------

TEST(OperatorsLogic, ScalarsReturnAnOperand) {
    struct Case {
        bool is_or;
        Value a, b;
        std::string expected;
    };
    // The operators hand back an operand and not a bool: "or" gives the left one if it is truthy,
    // else the right one, and "and" the reverse. The right operand is returned even when it is
    // falsy, so '' or [] is the empty list. NaN counts as true, so NaN and np False yields the
    // second operand with its "np." mark.
    std::vector<Case> cases{
        {true, B(true), B(false), "bool True"},
        {true, B(false), B(false), "bool False"},
        {false, B(true), B(false), "bool False"},
        {true, B(true), S("batata"), "bool True"},
        {true, B(false), S("batata"), "str 'batata'"},
        {false, B(true), S("batata"), "str 'batata'"},
        {false, B(false), S("batata"), "bool False"},
        {true, B(false), I(0), "int 0"},
        {true, I(0), N(), "None"},
        {false, nI(3), F(kNaN), "float nan"},
        {true, S(""), L({}), "list []"},
        {false, F(kNaN), nB(false), "np.bool False"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return c.is_or ? logical_or(c.a, c.b) : logical_and(c.a, c.b); }),
                  c.expected)
            << describe(c.a) << (c.is_or ? " or " : " and ") << describe(c.b);
    }
}

TEST(OperatorsLogic, Arrays) {
    struct Case {
        bool is_or;
        Value a, b;
        std::string expected;
    };
    // Together the two arrays run through the four combinations of true and false, so a wrong
    // truth table shows in at least one position.
    Value tftf = A({B(true), B(false), B(true), B(false)});
    Value ttff = A({B(true), B(true), B(false), B(false)});
    // Bool and numeric arrays answer with a bool array of truth values. Once an object array or
    // None takes part, the result is an object array of chosen operands: ['a', None] or 'b' gives
    // ['a', 'b']. A text array is refused beside a bool or a number, but accepted beside None. A
    // length-one array stretches to three elements, and an empty one beside a scalar stays empty.
    std::vector<Case> cases{
        {false, tftf, ttff, "bool(4) [True, False, False, False]"},
        {true, tftf, ttff, "bool(4) [True, True, True, False]"},
        {false, tftf, B(false), "bool(4) [False, False, False, False]"},
        {false, B(true), tftf, "bool(4) [True, False, True, False]"},
        {true, B(true), tftf, "bool(4) [True, True, True, True]"},
        {true, tftf, B(false), "bool(4) [True, False, True, False]"},
        {true, A({I(0), I(2)}), F(kNaN), "bool(2) [True, True]"},
        {false, A({F(0.0), F(-1.5)}), I(1), "bool(2) [False, True]"},
        {true, A({B(true)}), A({B(false), B(false), B(false)}), "bool(3) [True, True, True]"},
        {true, empty_float(), B(true), "bool(0) []"},
        {true, A({S("a"), N()}), S("b"), "object(2) [str 'a', str 'b']"},
        {true, A({N(), S("a")}), S("b"), "object(2) [str 'b', str 'a']"},
        {false, N(), A({B(true), B(false)}), "object(2) [None, None]"},
        {true, N(), A({B(true), B(false)}), "object(2) [bool True, bool False]"},
        {true, O({N(), I(0)}), A({I(0), I(5)}), "object(2) [int 0, int 5]"},
        {false, O({N(), I(3)}), nF(2.5), "object(2) [None, float 2.5]"},
        {true, A({S("a"), S("")}), N(), "object(2) [str 'a', None]"},
        {true, tftf, L({B(false), B(false), B(false), B(true)}),
         "bool(4) [True, False, True, True]"},
        {true, zero_d(I(0)), B(false), "np.bool False"},
        {true, A({B(true), B(false)}), A({B(true), B(false), B(true)}),
         "ValueError: operands could not be broadcast together with shapes (2,) (3,) "},
        {true, A({S("a"), S("")}), B(true),
         "TypeError: ufunc 'logical_or' did not contain a loop with signature matching types "
         "(<class 'numpy.dtype[str_]'>, <class 'numpy.dtype[bool_]'>) -> <class "
         "'numpy.dtype[bool_]'>"},
        {false, A({I(1)}), S("a"),
         "TypeError: ufunc 'logical_and' did not contain a loop with signature matching types "
         "(<class 'numpy.dtype[int64]'>, <class 'numpy.dtype[str_]'>) -> None"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return c.is_or ? logical_or(c.a, c.b) : logical_and(c.a, c.b); }),
                  c.expected)
            << describe(c.a) << (c.is_or ? " or " : " and ") << describe(c.b);
    }
    // [True] or (True or "x"): the scalar pair is decided first, then the array meets it.
    EXPECT_EQ(describe(logical_or(A({B(true)}), logical_or(B(true), S("x")))), "bool(1) [True]");
    // True and not True and False / True and False or not (1 > 2) and (2 < 3)
    EXPECT_EQ(describe(logical_and(B(true), logical_and(atom_not(B(true)), B(false)))),
              "bool False");
    // No parser is involved here, so the nesting of the calls spells out that "and" binds tighter
    // than "or". The left part is False, and the right part is not False and True, which makes the
    // whole True.
    EXPECT_EQ(describe(logical_or(logical_and(B(true), B(false)),
                                  logical_and(atom_not(binary_op(Op::Gt, I(1), I(2))),
                                              binary_op(Op::Lt, I(2), I(3))))),
              "bool True");
}

TEST(OperatorsLogic, Not) {
    struct Case {
        Value v;
        std::string expected;
    };
    // Negative zero is falsy, NaN is truthy, and so is a date with the value 0. Numeric arrays
    // give a bool array. An object array gives an object array of host bools and accepts texts
    // among its elements, whereas a typed text array raises an error.
    std::vector<Case> cases{
        {B(false), "bool True"},
        {N(), "bool True"},
        {I(0), "bool True"},
        {I(5), "bool False"},
        {S("FIM"), "bool False"},
        {S(""), "bool True"},
        {F(kNaN), "bool False"},
        {F(-0.0), "bool True"},
        {nB(false), "bool True"},
        {L({}), "bool True"},
        {Value::date(Date{0}), "bool False"},
        {A({I(0), I(3)}), "bool(2) [True, False]"},
        {A({F(kNaN), F(0.0)}), "bool(2) [False, True]"},
        {empty_float(), "bool(0) []"},
        {A({B(false), B(true), N(), S(""), S("FIM"), I(0), I(1), I(5)}),
         "object(8) [bool True, bool False, bool True, bool True, bool False, bool True, bool "
         "False, bool False]"},
        {A({S("a")}),
         "TypeError: ufunc 'logical_not' not supported for the input types, and the inputs could "
         "not be safely coerced to any supported types according to the casting rule ''safe''"},
        {zero_d(I(0)), "np.bool True"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return atom_not(c.v); }), c.expected) << describe(c.v);
    // [-(not 3)] is [0]
    EXPECT_EQ(describe(A({unary_op(UnaryOp::Neg, atom_not(I(3)))})), "int64(1) [0]");
}

// ---- in / not in ------------------------------------------------------------------------------

TEST(OperatorsMembership, Cases) {
    constexpr std::int64_t kBig = (std::int64_t(1) << 53) + 1;  // no float holds it
    // 2^53, the float that kBig rounds to. Comparing the two as floats makes them equal and
    // comparing them exactly does not, so the pair shows which of the two rules a lookup used.
    constexpr double kTwo53 = 9007199254740992.0;
    // not_in is left empty in the rows where both operators raise the same error, and the loop
    // below then expects the text of "in" for both.
    struct Case {
        Value a, b;
        std::string in, not_in;
    };
    Value funds = A({S("FIA"), S("FIM"), S("FIRF")});
    // 'FI' is the start of every name in funds but is not one of them. Sought in the array it must
    // be whole and is not found; sought in a single text it is a substring and is found.
    Value fis = A({S("FI"), S("FIA"), S("FIM")});
    // Iterating over a 2-d array yields its rows, which are arrays. Rows cannot be hashed, so a
    // grid is refused on either side.
    Value grid = Value::array(Array::from_values({A({I(1), I(2)}), A({I(3), I(4)})}));
    const std::string unhashable_row = "TypeError: unhashable type: 'numpy.ndarray'";
    // A text on the right means a substring test, a container means a lookup by equality, and an
    // array on the left is answered element by element. NaN is not found even in a container of
    // NaN. An empty array on the left comes back as an empty float64 array, for "not in" too, and
    // even with the integer 5 on the right, which is an error for other probes.
    std::vector<Case> cases{
        {I(1), empty_float(), "bool False", "bool True"},
        {S("FIM"), funds, "bool True", "bool False"},
        {S("FI"), funds, "bool False", "bool True"},
        {S("FIM"), S("MEU FUNDO FIM IE"), "bool True", "bool False"},
        {nS("a"), S("cat"), "bool True", "bool False"},
        {S(""), S("abc"), "bool True", "bool False"},
        {fis, funds, "bool(3) [False, True, True]", "bool(3) [True, False, False]"},
        {fis, S("MEU FUNDO FIM IE"), "bool(3) [True, False, True]", "bool(3) [False, True, False]"},
        {I(1), A({I(1), S("a")}), "bool False", "bool True"},  // a text array: "1", "a"
        {S("1"), A({I(1), S("a")}), "bool True", "bool False"},
        {N(), A({N(), I(1)}), "bool True", "bool False"},
        {I(1), A({N(), I(1)}), "bool True", "bool False"},
        {B(true), A({I(1), I(2)}), "bool True", "bool False"},
        {F(1.0), A({I(1), I(2)}), "bool True", "bool False"},
        {nI(1), A({F(1.0)}), "bool True", "bool False"},
        {B(true), A({I(1), B(true)}), "bool True", "bool False"},
        {nI(3), A({I(1), B(true)}), "bool False", "bool True"},
        {F(kNaN), A({F(kNaN)}), "bool False", "bool True"},
        {A({S("1"), S("x")}), S("12"), "bool(2) [True, False]", "bool(2) [False, True]"},
        {A({I(2), I(5)}), A({F(2.0)}), "bool(2) [True, False]", "bool(2) [False, True]"},
        {A({S("a"), N()}), funds, "bool(2) [False, False]", "bool(2) [True, True]"},
        {empty_float(), A({I(1)}), "float64(0) []", "float64(0) []"},
        {empty_float(), I(5), "float64(0) []", "float64(0) []"},
        {I(1), L({F(1.0), S("a")}), "bool True", "bool False"},
        {I(1), Value::tuple({I(2)}), "bool False", "bool True"},
        // A list's items compare by Python's `==`, an array-library number with a float as
        // NumPy compares them (as two floats); plain numbers exactly. One probe scans, many
        // look the items up in a set.
        {nI(kBig), L({F(kTwo53)}), "bool True", "bool False"},
        {I(kBig), L({nF(kTwo53)}), "bool True", "bool False"},
        {nF(kTwo53), Value::tuple({S("a"), I(kBig)}), "bool True", "bool False"},
        {I(kBig), L({F(kTwo53)}), "bool False", "bool True"},
        {nI(kBig), L({I(kBig - 1)}), "bool False", "bool True"},
        {A({I(kBig), I(kBig - 1), I(3)}), L({F(kTwo53), S("a")}), "bool(3) [True, True, False]",
         "bool(3) [False, False, True]"},
        {A({F(kTwo53), F(2.0)}), L({I(kBig), I(2)}), "bool(2) [True, True]",
         "bool(2) [False, False]"},
        {O({I(kBig), nI(kBig), F(kTwo53)}), L({F(kTwo53)}), "bool(3) [False, True, True]",
         "bool(3) [True, False, False]"},
        {O({F(kTwo53), nF(kTwo53)}), L({I(kBig)}), "bool(2) [False, True]",
         "bool(2) [True, False]"},
        {O({nI(kMax), F(kNaN)}), L({F(9223372036854775808.0), F(kNaN)}), "bool(2) [True, False]",
         "bool(2) [False, True]"},
        // A mapping of the engine's own: its keys, looked up as a dict's.
        {F(2.0), Value::mapping({{I(2), S("x")}, {S("a"), N()}}), "bool True", "bool False"},
        {A({S("a"), S("b")}), Value::mapping({{S("a"), N()}}), "bool(2) [True, False]",
         "bool(2) [False, True]"},
        {L({I(1)}), Value::mapping({}), "TypeError: unhashable type: 'list'", ""},
        {Value::tuple({I(1), S("a")}), O({Value::tuple({F(1.0), S("a")})}), "bool True",
         "bool False"},
        {I(1), S("abc"), "TypeError: 'in <string>' requires string as left operand, not int", ""},
        {N(), S("abc"), "TypeError: 'in <string>' requires string as left operand, not NoneType",
         ""},
        {S("a"), N(), "TypeError: argument of type 'NoneType' is not iterable", ""},
        {N(), N(), "TypeError: argument of type 'NoneType' is not iterable", ""},
        {I(1), I(5), "TypeError: argument of type 'int' is not iterable", ""},
        {S("a"), nI(5), "TypeError: argument of type 'numpy.int64' is not iterable", ""},
        {A({I(1), I(2)}), S("12"),
         "TypeError: 'in <string>' requires string as left operand, not numpy.int64", ""},
        {I(1), grid, unhashable_row, ""},
        {empty_float(), grid, unhashable_row, ""},  // the right side is looked at first
        {grid, A({I(1)}), unhashable_row, ""},
        {I(1), O({L({I(1)})}), "TypeError: unhashable type: 'list'", ""},
        {L({I(1)}), A({I(1)}), "TypeError: unhashable type: 'list'", ""},
        {L({I(1)}), funds, "TypeError: unhashable type: 'list'", ""},
        {I(1), zero_d(I(1)), "TypeError: iteration over a 0-d array", ""},
        {zero_d(I(1)), A({I(1)}), "TypeError: iteration over a 0-d array", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome([&] { return within_in(c.a, c.b); }), c.in)
            << describe(c.a) << " in " << describe(c.b);
        // Keeps the error rows short. It also makes sure that "not in" reports an error as it
        // stands instead of turning it into an answer.
        std::string expected_not = c.not_in.empty() ? c.in : c.not_in;
        EXPECT_EQ(outcome([&] { return within_not_in(c.a, c.b); }), expected_not)
            << describe(c.a) << " not in " << describe(c.b);
    }
}

TEST(OperatorsMembership, StridedTextViews) {
    // A reversed view of a text column against a text set (the typed text path).
    Array base = Array::from_values({S("x"), S("FIM"), S("FIA")});
    // Starts at position 2 and steps back, so it reads FIA, FIM, x. The view and the set below
    // share one buffer but start at different places, so ignoring the offset or the stride changes
    // the answer: read forwards, the result would begin with False.
    Value reversed = Value::array(Array(base.buffer(), DType::Text, Shape{3}, Shape{-1}, 2));
    Value set = Value::array(Array(base.buffer(), DType::Text, Shape{2}, Shape{1}, 1));  // FIM, FIA
    EXPECT_EQ(describe(within_in(reversed, set)), "bool(3) [True, True, False]");
}

// ---- whole expressions through the evaluator ----------------------------------------------

namespace {

// Runs an expression from source text to described outcome. The variable map is built before
// outcome() is entered, so the errors turned into text are those raised by the evaluation itself.
// The lambda refers to local variables, which is fine because it is called before this function
// returns.
std::string evaluated(const std::string& text, const Arguments& args = {}) {
    VariableMap vars(args);
    return outcome([&] { return evaluate_expression(text, vars); });
}

}  // namespace

TEST(OperatorsThroughEvaluator, PrecedenceChainsAndOrder) {
    struct Case {
        std::string text;
        Arguments args;
        std::string expected;
    };
    // Adding 1 gives [3, 0], so the comparison with 0 has one clear pass and one element exactly
    // on the boundary.
    Value y = A({F(2.0), F(-1.0)});
    // Arithmetic groups to the left, so 8 / 4 / 2 is 1. Comparisons and memberships group to the
    // right: 1 < 3 in [1,True] means 1 < (3 in [1,True]), which is 1 < False, so the else branch
    // is taken. The parenthesised form asks for True in the list and gives 2. In the conditional
    // rows, Y+1 > 0 belongs to the else branch as a whole.
    std::vector<Case> cases{
        {"1 + 1 * 2", {}, "int 3"},
        {"8 / 4 / 2", {}, "float 1"},
        {"-6 // 3", {}, "float -2"},
        {"2 - -3", {}, "int 5"},
        {"1 < 2 < 3", {}, "bool False"},
        {"3 > 2 > 1", {}, "bool True"},
        {"2 == 2 == 2", {}, "bool False"},
        {"(True or False) + 1", {}, "int 2"},
        {"not (False or 0)", {}, "bool True"},
        {"True and False or not (1 > 2) and (2 < 3)", {}, "bool True"},
        {"1 > 2 or True", {}, "bool True"},
        {"2 if (1 < 3) in [1,True] else 3", {}, "int 2"},
        {"2 if 1 < 3 in [1,True] else 3", {}, "int 3"},
        {"X+1 if False else Y+1 > 0", {{"X", F(1.0)}, {"Y", F(2.0)}}, "bool True"},
        {"X+1 if False else Y+1 > 0", {{"X", F(1.0)}, {"Y", y}}, "bool(2) [True, False]"},
        {"[2 in [1, 2, 3], 4 not in [1, 2, 3], \"a\" in \"cat\", \"z\" not in \"cat\"]",
         {},
         "bool(4) [True, True, True, True]"},
        {"[True] or True or \"x\"", {}, "bool(1) [True]"},
        {"[None, \"a\"] or \"b\"", {}, "object(2) [str 'b', str 'a']"},
        {"a + [1.1, -2.2, -3.3]", {{"a", I(1)}}, "float64(3) [2.1, -1.2000000000000002, -2.3]"},
        {"[1.0, 2.0, 0.0] % [3.0, 0.0, 4.0]", {}, "float64(3) [1, 0, 0]"},
        // No short circuit: the right operand is always evaluated.
        {"True or missing", {}, "KeyError: Variable not found: 'missing'"},
        {"False and missing", {}, "KeyError: Variable not found: 'missing'"},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluated(c.text, c.args), c.expected) << c.text;
    // Searching backwards from position 0 can match at the very start and nowhere else, so a
    // result of 0 means the message begins with this text. The remainder of the message is not
    // checked.
    EXPECT_EQ(evaluated("[[1], 2] + [[3], 4]")
                  .rfind("ValueError: setting an array element with a sequence.", 0),
              0u);
}

TEST(OperatorsThroughEvaluator, ColumnFilterWorkedCase) {
    // 19 portfolio rows: rows 1-2 government/repurchase, 3-9 funds, 10-19 provisions and cash;
    // the issuer column holds nulls, so it is an object array.
    ValueList type, subtype, issuer;
    // Appends n equal rows to the three columns at once, so they stay the same length. The calls
    // below add 1 + 1 + 6 + 1 + 9 + 1 = 19 rows.
    auto rows = [&](int n, const char* t, const char* s, Value i) {
        for (int k = 0; k < n; ++k) {
            type.push_back(S(t));
            subtype.push_back(S(s));
            issuer.push_back(i);
        }
    };
    rows(1, "Government Bond", "LFT", S("Uniao Federal"));
    rows(1, "Repurchase", "Repurchase", S("Uniao Federal"));
    rows(6, "Fund", "FIDC", S("Fundo de Investimentos"));
    // The single FIRF row matters: it passes the subtype test of the filter and must then be
    // rejected by the issuer test.
    rows(1, "Fund", "FIRF", S("Fundo de Investimentos"));
    rows(9, "Provision", "Provision", N());
    rows(1, "Cash", "Cash", N());
    Arguments args{{"sec_attribute_instrument_type", Value::array(Array::from_values(type))},
                   {"sec_attribute_instrument_subtype", Value::array(Array::from_values(subtype))},
                   {"sec_attribute_issuer_type", Value::array(Array::from_values(issuer))}};
    // Guards the point of the case. If the nulls did not lead to an object array, the filter would
    // run on another path and the checks below would prove less, so the test stops here.
    ASSERT_EQ(args[2].second.as_array().dtype(), DType::Object);
    // "and" binds tighter than "or", so the filter is the membership test or else the three
    // conditions together. The first two rows pass by membership. The FIRF row fails because its
    // issuer is a different text, which leaves 2 True and 17 False.
    const std::string filter =
        "sec_attribute_instrument_type in [\"Government Bond\", \"Corporate Bond\", \"Bank Note\", "
        "\"Synthetical Bond\", \"Repurchase\"] or sec_attribute_instrument_subtype == \"FIRF\" and "
        "sec_attribute_issuer_type == \"Instituicao Financeira\" and sec_attribute_instrument_type "
        "!= \"Stock\"";
    std::string expected = "bool(19) [True, True";
    for (int k = 0; k < 17; ++k) expected += ", False";
    EXPECT_EQ(evaluated(filter, args), expected + "]");
    std::string all_false = "bool(19) [False";
    for (int k = 0; k < 18; ++k) all_false += ", False";
    // The second half of the filter on its own. The issuer column is an object array with nulls,
    // yet comparing it gives a bool array in which the null rows are False. The "and" therefore
    // also gives bools, with no None among them.
    EXPECT_EQ(evaluated("sec_attribute_issuer_type == \"Instituicao Financeira\" and "
                        "sec_attribute_instrument_type != \"Stock\"",
                        args),
              all_false + "]");
}

// ---- host text columns compared where they lie -------------------------------------------

namespace {

// A host's `<U3` column of four texts, held as code points, made into an array only when asked.
std::shared_ptr<HostFixedColumn> fixed_column() {
    // The second text is one code point but two bytes in UTF-8, which tells a comparison by
    // character from one by byte length. With a width of 3, the other texts have room to spare and
    // the last one is empty.
    return std::make_shared<HostFixedColumn>(
        std::vector<std::u32string>{U"ab", U"\u00F1", U"a", U""}, 3);
}

// A host's object column: each item a text or, when null, an object that is no text.
struct ObjectColumn final : DeferredArray {
    // The pointers are borrowed, so the strings must outlive the column. The test keeps them as
    // local constants declared before it.
    std::vector<const std::string*> items;
    // Holds a pointer into the storage of items and to the read function. The vector must not be
    // resized after construction, and a copied column would still point into the vector of the
    // original.
    HostTexts texts;
    // Counts the calls of array(). It is mutable because array() is const.
    mutable int makes = 0;
    // items is declared before texts and is filled first, so the body can take its address. It
    // must use the member and not xs, which has been moved from. The texts record gets the
    // pointer, the count, a one-dimensional shape and the reader.
    explicit ObjectColumn(std::vector<const std::string*> xs) : items(std::move(xs)) {
        texts = {reinterpret_cast<const void* const*>(items.data()),
                 items.size(),
                 {std::int64_t(items.size())},
                 &read};
    }
    // Turns a run of n opaque item pointers into views of their texts, without copying. The views
    // stay valid as long as the strings they refer to.
    static bool read(const void* const* xs, std::size_t n, std::string_view* out) noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            const auto* s = static_cast<const std::string*>(xs[k]);
            // A null item gives a view with a null data pointer, whereas an empty string gives one
            // of length 0 with a real pointer. The checks at the end of the test need that
            // difference: the empty text equals '' and the null item does not.
            out[k] = s ? std::string_view(*s) : std::string_view();
        }
        return true;
    }
    // Returns an empty array and not the column's content, so code that made the column would get
    // both a raised count and a result of the wrong length. The array is static because the caller
    // receives a reference.
    const Array& array() const override {
        ++makes;
        static const Array a;
        return a;
    }
    // Reports that no array exists yet, so the engine has the host's texts as its way to the
    // content without asking for one.
    bool made() const noexcept override { return false; }
    const HostTexts* host_texts() const noexcept override { return &texts; }
};

}  // namespace

TEST(Operators, TextColumnsOfTheHostAreComparedWithoutBeingMade) {
    struct Case {
        BinaryOp op;
        bool column_left;
        Value other;
        std::string expected;
    };
    // The column holds 'ab', 'ñ', 'a' and ''. 'abcd' is longer than the column's width of 3, so it
    // can equal nothing there, but it must still be ordered in full: 'ab' < 'abcd' is True. The
    // last two rows put the column on the right, where the order has to be turned: 'b' > 'ñ' is
    // False.
    const std::vector<Case> cases = {
        {Op::Eq, true, S("ab"), "bool(4) [True, False, False, False]"},
        {Op::Ne, true, S("a"), "bool(4) [True, True, False, True]"},
        {Op::Eq, true, S(""), "bool(4) [False, False, False, True]"},
        // Trailing NULs are padding, in the column and in the text alike.
        {Op::Eq, true, S(std::string("a\0\0", 3)), "bool(4) [False, False, True, False]"},
        {Op::Eq, true, S("abcd"), "bool(4) [False, False, False, False]"},
        {Op::Lt, true, S("abcd"), "bool(4) [True, False, True, True]"},
        {Op::Ge, true, S("\xC3\xB1"), "bool(4) [False, True, False, False]"},
        {Op::Gt, false, S("b"), "bool(4) [True, False, True, True]"},
        {Op::Le, false, nS("a"), "bool(4) [True, True, True, False]"},
    };
    for (const Case& c : cases) {
        // A new column for each case, so that the count checked at the end belongs to this one
        // operation.
        auto column = fixed_column();
        const Value x = Value::deferred_array(column);
        const Value a = c.column_left ? x : c.other, b = c.column_left ? c.other : x;
        EXPECT_EQ(outcome([&] { return binary_op(c.op, a, b); }), c.expected) << c.expected;
        EXPECT_EQ(column->makes, 0);
    }
    // Two such columns, one of them of a single element.
    auto left = fixed_column(), right = fixed_column();
    // Shrinks the visible shape to one element, so that only 'ab' is seen and is compared with
    // each text on the left: 'ab' and 'ñ' are not less than it, 'a' and '' are.
    right->texts.shape = {1};
    const Value l = Value::deferred_array(left), r = Value::deferred_array(right);
    EXPECT_EQ(describe(binary_op(Op::Lt, l, r)), "bool(4) [False, False, True, True]");
    EXPECT_EQ(describe(binary_op(Op::Eq, l, l)), "bool(4) [True, True, True, True]");
    // Membership in texts, a few sought (compared directly) and many (through the set).
    const Value n_tilde = S("\xC3\xB1");
    EXPECT_EQ(describe(within_in(l, A({S("a"), n_tilde}))), "bool(4) [False, True, True, False]");
    // Five texts sought where the check before had two. The three extra ones are not in the
    // column, so the answer must stay the same whichever way the lookup is done.
    EXPECT_EQ(describe(within_in(l, A({S("a"), n_tilde, S("x"), S("y"), S("abc")}))),
              "bool(4) [False, True, True, False]");
    EXPECT_EQ(describe(within_not_in(l, A({S(""), S("abcd")}))),
              "bool(4) [True, True, True, False]");
    // Checked here, before the next comparison, which does make the left column and would spoil
    // the count.
    EXPECT_EQ(left->makes + right->makes, 0);
    // Anything else makes the column and takes the general path.
    EXPECT_EQ(describe(binary_op(Op::Eq, l, I(1))), "bool(4) [False, False, False, False]");
    EXPECT_EQ(left->makes, 1);
    // The left column has been made by now, so a fresh one is needed to see that a search among
    // integers makes the column once.
    auto unsought = fixed_column();
    EXPECT_EQ(describe(within_in(Value::deferred_array(unsought), A({I(1)}))),
              "bool(4) [False, False, False, False]");
    EXPECT_EQ(unsought->makes, 1);

    const std::string e = "\xC3\xA9", code = "CP0007", none_text;
    // Holds 'é', an object that is no text, 'CP0007', an empty text and 'é' again. The first and
    // last items are the same pointer, and the null stands apart from the empty text, so the two
    // can give different answers.
    auto objects = std::make_shared<ObjectColumn>(
        std::vector<const std::string*>{&e, nullptr, &code, &none_text, &e});
    const Value o = Value::deferred_array(objects);
    EXPECT_EQ(describe(binary_op(Op::Eq, o, S(e))), "bool(5) [True, False, False, False, True]");
    // The item that is no text differs from '' and answers True, while the empty text in the
    // fourth place answers False. The scalar stands on the left here, so the reversed operand
    // order is covered as well.
    EXPECT_EQ(describe(binary_op(Op::Ne, S(""), o)), "bool(5) [True, True, True, False, True]");
    EXPECT_EQ(describe(within_in(o, A({S("CP0007"), S("")}))),
              "bool(5) [False, False, True, True, False]");
    // An item that is no text is in no set of texts, so "not in" answers True for it.
    EXPECT_EQ(describe(within_not_in(o, A({S(e)}))), "bool(5) [False, True, True, True, False]");
    EXPECT_EQ(objects->makes, 0);
}
