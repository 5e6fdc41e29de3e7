// The miscellaneous functions: display formats, drop_none, conditional and the identities;
// registration numbers (CNPJ) and ISINs; the value pickers; the operator table and the
// deprecated filters with their notices. Results are compared as descriptions that carry
// the kind ("str '1.23'", "np.int64 1", "object[1, 'abc']"), so a right value of the wrong
// type fails.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include "expression/log.hpp"
#include "functions/miscellaneous.hpp"
#include "host/cnpj.hpp"
#include "test_support.hpp"

using namespace expression;
using namespace expression::testing;

namespace {

// NaN never equals itself, so these tests match it through its description, such as 'nan' or
// "float64[1.0, nan]", and not by comparing numbers.
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// A default-built array has no elements and is described as "float64[]". Rows that expect that
// text back show that empty input keeps its element type: is_valid_cnpj gives "float64[]" for it,
// not "bool[]".
Value Empty() { return Value::array(Array()); }
// The argument counts days from 1970-01-01, so D(19000) is the date that the picker tests expect
// as 20220108.
Value D(std::int32_t days) { return Value::date(Date{days}); }

// ---- display formats ------------------------------------------------------------------------

TEST(MiscToFormat, EveryCodeOfTheTable) {
    // Each row holds a function name, its positional arguments and the expected description. The
    // digits that end a code set the number of decimals. "%" multiplies by 100 first, so 0.234567
    // with "%2" becomes 23.4567 and then '23.46%'. "LN" divides by the magnitude before rounding:
    // 123456.789 becomes 123.456789 and then '123K' or '123.46K'. "S" groups thousands with a
    // space where "N" uses a comma.
    check_calls({
        {"to_format", {F(1.2345), T("N0")}, "str '1'"},
        {"to_format", {F(1.2345), T("N2")}, "str '1.23'"},
        {"to_format", {F(0.234567), T("N2")}, "str '0.23'"},
        {"to_format", {F(123.456), T("N2")}, "str '123.46'"},
        {"to_format", {F(123456.789), T("N2")}, "str '123,456.79'"},
        {"to_format", {F(0.234567), T("%2")}, "str '23.46%'"},
        {"to_format", {F(123.456), T("$0")}, "str '$123'"},
        {"to_format", {F(123.456), T("$2")}, "str '$123.46'"},
        {"to_format", {F(123456.789), T("LN0")}, "str '123K'"},
        {"to_format", {F(123456.789), T("LN2")}, "str '123.46K'"},
        {"to_format", {F(123456.789), T("$LN0")}, "str '$123K'"},
        {"to_format", {F(123456.789), T("$LN2")}, "str '$123.46K'"},
        {"to_format", {F(123456.789), T("$S0")}, "str '$123 457'"},
        {"to_format", {F(123456.789), T("$S2")}, "str '$123 456.79'"},
    });
}

// A null stays null and does not become a text, both alone and inside an array. A scalar or an
// array is accepted, but a list is refused. A code needs its digits, so "N" and "N-1" are unknown,
// while "N999999999999" is a well-formed code that fails only on the size of the text it asks for.
TEST(MiscToFormat, ArraysNullsAndErrors) {
    // The element type in the expected text matters. '123,456.79' has 10 characters, so the four
    // formatted numbers come back as <U10, while an array that holds a null comes back as object
    // because a fixed-width text type has no place for None.
    check_calls({
        {"to_format", {N(), T("N0")}, "None"},
        {"to_format", {Empty(), T("N0")}, "float64[]"},
        {"to_format", {Objects({N(), N(), N()}), T("N0")}, "object[None, None, None]"},
        {"to_format",
         {Floats({1.2345, 0.234567, 123.456, 123456.789}), T("N2")},
         "<U10['1.23', '0.23', '123.46', '123,456.79']"},
        {"to_format", {Objects({N(), F(1.5)}), T("N1")}, "object[None, '1.5']"},
        {"to_format", {L({F(1.0)}), T("N0")}, "ValueError: Input value must be a a NumPy array."},
        {"to_format", {F(1.0)}, "TypeError: func_to_format takes 2 arguments but 1 was given."},
        {"to_format",
         {F(1.0), T("N0"), T("x")},
         "TypeError: func_to_format takes 2 arguments but 3 was given."},
        {"to_format", {F(1.0), T("X2")}, "ValueError: Unknown display format: 'X2'"},
        {"to_format", {F(1.0), T("N")}, "ValueError: Unknown display format: 'N'"},
        {"to_format", {F(1.0), T("N-1")}, "ValueError: Unknown display format: 'N-1'"},
        {"to_format", {F(1.0), N()}, "ValueError: Unknown display format: None"},
        {"to_format", {F(1.0), T("N999999999999")}, "MemoryError"},
        // The first failing element ends the call.
        {"to_format",
         {Objects({F(1.0), T("abc")}), T("N0")},
         "ValueError: could not convert string to float: 'abc'"},
    });
}

// These rows pin behaviour where another formatting routine could easily differ: rounding ties,
// the place of the minus sign, scaling of very large numbers and the handling of values that are
// not floats.
TEST(MiscToFormat, ChoicesOutsideTheTable) {
    // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0.12
    // and 0.38. 2.675 is stored slightly below its written value, so it is no tie and gives 2.67.
    // -1e307 is finite, but "%" multiplies it by 100 and overflows the double range, so the row
    // expects a bare '-inf' without either sign. 3e15 divided by 1e12 is 3000, hence '3,000T' with
    // the grouping still applied.
    check_calls({
        // Halves: the decimal value of the double, exact halves to even (Python's format).
        {"to_format", {F(0.125), T("N2")}, "str '0.12'"},
        {"to_format", {F(0.375), T("N2")}, "str '0.38'"},
        {"to_format", {F(2.675), T("N2")}, "str '2.67'"},
        {"to_format", {F(2.5), T("N0")}, "str '2'"},
        // Negatives carry their sign before the currency sign.
        {"to_format", {F(-1234.5), T("$N2")}, "str '-$1,234.50'"},
        {"to_format", {F(-123456.789), T("$LN1")}, "str '-$123.5K'"},
        {"to_format", {F(-0.5), T("%0")}, "str '-50%'"},
        {"to_format", {F(-1234567.0), T("S0")}, "str '-1 234 567'"},
        // Large numbers by magnitude.
        {"to_format", {F(999.0), T("LN0")}, "str '999'"},
        {"to_format", {F(2500000.0), T("LN1")}, "str '2.5M'"},
        {"to_format", {F(7.25e9), T("LN2")}, "str '7.25B'"},
        {"to_format", {F(3e15), T("LN0")}, "str '3,000T'"},
        // Not-a-number and infinities undecorated.
        {"to_format", {F(kNan), T("$N2")}, "str 'nan'"},
        {"to_format", {F(kInf), T("%2")}, "str 'inf'"},
        {"to_format", {F(-kInf), T("LN2")}, "str '-inf'"},
        {"to_format", {F(-1e307), T("$%0")}, "str '-inf'"},
        // Integers, booleans and number texts as their numbers; other values refused.
        {"to_format", {I(1234567), T("N0")}, "str '1,234,567'"},
        {"to_format", {B(true), T("N1")}, "str '1.0'"},
        {"to_format", {T(" 12.5 "), T("$N2")}, "str '$12.50'"},
        {"to_format", {T("abc"), T("N2")}, "ValueError: could not convert string to float: 'abc'"},
        {"to_format", {D(19000), T("N2")}, "TypeError"},
        {"to_format", {Ints({1, 22}), T("N0")}, "<U2['1', '22']"},
    });
}

// ---- drop_none, conditional, identities --------------------------------------------------

TEST(MiscDropNone, KeepsElementTypeAndOrder) {
    // Only None is dropped; NaN, False and zero-like values are data and stay. The element type
    // comes from the input and not from what is left, so an object array with only nulls gives
    // "object[]" and [5, 5.5] stays object. A two-dimensional array is flattened row by row: [[1,
    // None], [None, 4]] gives [1, 4].
    check_calls({
        {"drop_none", {Empty()}, "float64[]"},
        {"drop_none", {Objects({N(), N()})}, "object[]"},
        {"drop_none",
         {Objects({I(1), T("abc"), N(), T("123"), B(false), B(true)})},
         "object[1, 'abc', '123', False, True]"},
        {"drop_none", {Texts({"abc", "123"})}, "<U3['abc', '123']"},
        {"drop_none", {Ints({1, 2, 3})}, "int64[1, 2, 3]"},
        {"drop_none", {Objects({N(), I(5), N(), F(5.5), N()})}, "object[5, 5.5]"},
        {"drop_none", {Floats({1.0, kNan})}, "float64[1.0, nan]"},
        {"drop_none",
         {Value::array(Array::from_values({Objects({I(1), N()}), Objects({N(), I(4)})}))},
         "object[1, 4]"},
        {"drop_none",
         {Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})}))},
         "int64[1, 2, 3, 4]"},
        // Non-arrays are refused rather than indexed by a truth value.
        {"drop_none", {N()}, "TypeError: drop_none takes an array, not <class 'NoneType'>"},
        {"drop_none", {I(3)}, "TypeError: drop_none takes an array, not <class 'int'>"},
        {"drop_none", {L({I(1), N()})}, "TypeError: drop_none takes an array, not <class 'list'>"},
        {"drop_none", {T("abc")}, "TypeError: drop_none takes an array, not <class 'str'>"},
        {"drop_none",
         {},
         "TypeError: func_drop_none() missing 1 required positional argument: 'arr'"},
    });
    // The argument itself is not changed.
    const Value a = Objects({N(), I(1)});
    // The result is dropped on purpose, since this call matters only for what it might do to its
    // argument.
    call_named("drop_none", {a});
    EXPECT_EQ(describe(a), "object[None, 1]");
}

// The arguments are read as condition and value pairs with the last argument as the fallback. That
// holds for an even count too: (false, 'a') gives 'a' although its condition fails, and (false,
// 'x', true, 'y') gives 'y'. With no arguments there is no fallback to take, hence the "pop from
// empty list" error.
TEST(MiscConditional, FirstTrueConditionWins) {
    // Conditions follow Python's truth rules. NaN and the text "False" count as true, while None,
    // the empty text, 0, 0.0 and an empty array count as false. An array with one element takes
    // the truth of that element, and one with two elements has no single truth value, so it raises
    // a ValueError.
    check_calls({
        {"conditional", {B(false), T("a"), B(false), T("b"), T("c")}, "str 'c'"},
        {"conditional", {B(true), T("a"), B(false), T("b"), T("c")}, "str 'a'"},
        {"conditional", {B(false), T("a"), B(true), T("b"), T("c")}, "str 'b'"},
        {"conditional", {B(true), T("a"), B(true), T("b"), T("c")}, "str 'a'"},
        {"conditional", {T("c")}, "str 'c'"},
        {"conditional", {B(true), T("a")}, "str 'a'"},
        {"conditional", {B(false), T("a")}, "str 'a'"},
        {"conditional", {B(true), T("x"), B(true), T("y")}, "str 'x'"},
        {"conditional", {B(false), T("x"), B(true), T("y")}, "str 'y'"},
        {"conditional", {N(), T("a"), T("b")}, "str 'b'"},
        {"conditional", {F(kNan), T("a"), T("b")}, "str 'a'"},
        {"conditional", {T("False"), T("a"), T("b")}, "str 'a'"},
        {"conditional", {T(""), T("a"), T("b")}, "str 'b'"},
        {"conditional", {I(0), T("a"), F(0.0), T("b"), T("c")}, "str 'c'"},
        {"conditional", {Ints({1}), T("a"), T("b")}, "str 'a'"},
        {"conditional", {Empty(), T("a"), T("b")}, "str 'b'"},
        {"conditional", {Ints({1, 2}), T("a"), T("b")}, "ValueError"},
        {"conditional", {}, "IndexError: pop from empty list"},
    });
}

// Both functions must hand back the very object they were given. Equal descriptions would also
// hold for a copy, so the identity is compared as well. The date and the text "20230606" show that
// first_day does no date arithmetic.
TEST(MiscIdentities, GiveTheSameValue) {
    const Value arr = Ints({1, 2, 3});
    for (const char* name : {"global", "first_day"}) {
        for (const Value& v : {N(), B(true), I(12345), T("20230606"), arr, D(19000)}) {
            const Value got = call_named(name, {v});
            EXPECT_EQ(describe(got), describe(v)) << name;
            EXPECT_EQ(got.identity(), v.identity()) << name;
        }
        // The arity error names the function with a "func_" prefix, so the expected text is built
        // from the loop's name. The std::string is needed because two character pointers cannot be
        // joined with +.
        EXPECT_EQ(call_outcome(name, {I(1), I(2)}),
                  std::string("TypeError: func_") + name +
                      "() takes 1 positional argument but 2 were given");
    }
}

// ---- registration numbers and ISIN --------------------------------------------------------

TEST(MiscCnpj, ValidationAndCheckDigits) {
    // The check-digit switch is the second positional argument and can also be passed by the name
    // check_dv. The optional fourth column of a row carries such keywords, and both ways must give
    // the same answer.
    const functions::Keywords dv = {{"check_dv", B(true)}};
    // By default only the layout counts: exactly 14 characters, twelve capitals or digits followed
    // by two digits. So 98765432000100 passes until check digits are asked for. For 11222333000181
    // the first weighted sum is 102, which leaves 3 modulo 11 and gives 11 - 3 = 8; the second is
    // 120, which leaves 10 and gives 1, hence 81. Only texts can be valid: the integer
    // 98765432000100 gives False, and so does a null, both alone and inside an array.
    check_calls({
        {"is_valid_cnpj", {T("98765432000100")}, "bool True"},
        {"is_valid_cnpj", {T("AAAAAAAAAAAA00")}, "bool True"},
        {"is_valid_cnpj", {T("AABBCCDDEEFF95")}, "bool True"},
        {"is_valid_cnpj", {T("98765432000100"), B(true)}, "bool False"},
        {"is_valid_cnpj", {T("AAAAAAAAAAAA00"), B(true)}, "bool False"},
        {"is_valid_cnpj", {T("AAAABBBBCCCC99"), B(true)}, "bool False"},
        {"is_valid_cnpj", {T("QX7R2M5T000179"), B(true)}, "bool True"},
        {"is_valid_cnpj", {T("11222333000181"), B(true)}, "bool True"},
        {"is_valid_cnpj", {T("11222333000181")}, "bool True", dv},
        {"is_valid_cnpj", {T("98.765.432/0001-00")}, "bool False"},
        {"is_valid_cnpj", {N()}, "bool False"},
        {"is_valid_cnpj", {T("9876543200010A")}, "bool False"},
        {"is_valid_cnpj", {T("qx7r2m5t000179")}, "bool False"},
        {"is_valid_cnpj", {T(" QX7R2M5T000179")}, "bool False"},
        {"is_valid_cnpj", {I(98765432000100)}, "bool False"},
        {"is_valid_cnpj", {T("9876543200010")}, "bool False"},
        {"is_valid_cnpj",
         {Objects({T("98765432000100"), T("QX7R2M5T000179"), T("AAAAAAAAAAAA00"),
                   T("98.765.432/0001-00"), N()})},
         "bool[True, True, True, False, False]"},
        {"is_valid_cnpj", {Empty()}, "float64[]"},
        {"is_valid_cnpj", {L({})}, "ValueError: Input value must be a a NumPy array."},
        {"is_valid_cnpj",
         {T("x"), B(true), B(true)},
         "TypeError: func_is_valid_cnpj takes 2 arguments but 3 was given."},
    });
}

// The three functions differ in strictness. sanitize_cnpj only cleans and pads, and never judges
// the result. normalize_cnpj cleans and then requires the 14-character layout, but not correct
// check digits, since 98765432000100 is accepted. format_cnpj makes the same demand and adds the
// punctuation, and it also takes numbers that are already punctuated.
TEST(MiscCnpj, CleaningAndFormatting) {
    // For normalize_cnpj, errors is the third positional argument, after the padding switch. For
    // format_cnpj it is the second, so the position cannot be carried over from one function to
    // the other.
    const functions::Keywords coerce = {{"errors", T("coerce")}};
    // Padding is on by default in sanitize_cnpj and off in normalize_cnpj. The integer
    // 1222333000181 has lost its leading zero and is filled from 13 to 14 digits, and 'invalid'
    // becomes seven zeros and seven capitals. Without padding, '1.222.333/0001-81' is one
    // character short and raises an error that quotes the text as it was given, not as cleaned.
    // With "coerce" a bad element becomes None, which turns the array result into object.
    check_calls({
        {"sanitize_cnpj", {T("98.765.432/0001-00")}, "str '98765432000100'"},
        {"sanitize_cnpj", {I(98765432000100)}, "str '98765432000100'"},
        {"sanitize_cnpj", {I(1222333000181)}, "str '01222333000181'"},
        {"sanitize_cnpj", {I(1222333000181), B(false)}, "str '1222333000181'"},
        {"sanitize_cnpj",
         {Texts({"98.765.432/0001-00", "98765432000100"})},
         "<U14['98765432000100', '98765432000100']"},
        {"sanitize_cnpj", {N()}, "None"},
        {"sanitize_cnpj", {T(" qx.7r2.m5t/0001-79 ")}, "str 'QX7R2M5T000179'"},
        {"sanitize_cnpj", {T("invalid")}, "str '0000000INVALID'"},
        {"normalize_cnpj", {T("98.765.432/0001-00")}, "str '98765432000100'"},
        {"normalize_cnpj", {T("98765432000100")}, "str '98765432000100'"},
        {"normalize_cnpj", {T("1.222.333/0001-81"), B(true)}, "str '01222333000181'"},
        {"normalize_cnpj",
         {T("1.222.333/0001-81")},
         "ValueError: Invalid CNPJ: '1.222.333/0001-81'"},
        {"normalize_cnpj", {T("invalid")}, "ValueError: Invalid CNPJ: 'invalid'"},
        {"normalize_cnpj", {T("invalid"), B(false), T("coerce")}, "None"},
        {"normalize_cnpj", {T("invalid")}, "None", coerce},
        {"normalize_cnpj",
         {Texts({"98.765.432/0001-00", "invalid"}), B(false), T("coerce")},
         "object['98765432000100', None]"},
        {"normalize_cnpj",
         {Texts({"98.765.432/0001-00", "invalid"})},
         "ValueError: Invalid CNPJ: 'invalid'"},
        {"normalize_cnpj", {N()}, "None"},
        {"normalize_cnpj",
         {T("invalid"), B(false), T("ignore")},
         "ValueError: errors must be 'raise' or 'coerce', not 'ignore'"},
        {"format_cnpj",
         {Texts({"98765432000100", "AAAABBBBCCCC99", "invalid"}), T("coerce")},
         "object['98.765.432/0001-00', 'AA.AAB.BBB/CCCC-99', None]"},
        {"format_cnpj", {T("9876543200AF00")}, "str '98.765.432/00AF-00'"},
        {"format_cnpj", {T("QX7R2M5T000179")}, "str 'QX.7R2.M5T/0001-79'"},
        {"format_cnpj", {T("QX.7R2.M5T/0001-79")}, "str 'QX.7R2.M5T/0001-79'"},
        {"format_cnpj", {T("invalid")}, "ValueError: Invalid CNPJ: 'invalid'"},
        {"format_cnpj", {N()}, "None"},
        {"format_cnpj", {Empty()}, "float64[]"},
    });
}

// The numbers are random, so the test checks properties and not values. Even rounds ask for
// correct check digits and odd rounds do not; for the odd ones only the type, the length and the
// layout are asserted.
TEST(MiscCnpj, GeneratedNumbers) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const bool valid = i % 2 == 0;
        const Value v = call_named("generate_cnpj", {B(valid)});
        // This must stop the test on failure, because as_text below relies on the value being a
        // text.
        ASSERT_TRUE(v.is_text());
        const std::string& s = v.as_text();
        EXPECT_EQ(s.size(), 14u);
        EXPECT_TRUE(cnpj::is_valid(v)) << s;
        if (valid) {
            EXPECT_TRUE(cnpj::is_valid(v, true)) << s;
            // The last two characters are recomputed from the number, which ties the generator to
            // the same digit routine that the validator is tested with.
            EXPECT_EQ(s.substr(12), cnpj::check_digits(s)) << s;
        }
        // The set keeps a repeated number once, so a single repeat in 200 draws would leave it
        // smaller than 200.
        seen.insert(s);
    }
    // Drawn anew on every call.
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(call_outcome("generate_cnpj", {B(true), B(true)}),
              "TypeError: func_generate_cnpj() takes from 0 to 1 positional arguments but 2 were "
              "given");
    // The value cannot be predicted, so only the length of its description is compared: 6
    // characters for str, the space and the quotes, plus 14 for the number, makes 20.
    const std::string through_engine = expression_outcome("generate_cnpj()");
    EXPECT_EQ(through_engine.size(), std::string("str ''").size() + 14) << through_engine;
}

// Here the check digit is tested by default and must be switched off, the reverse of
// is_valid_cnpj.
TEST(MiscIsin, LayoutAndCheckDigit) {
    // Letters count as 10 to 35, and then every second digit from the right is doubled, with the
    // digits of a two-digit product added together. US0378331005 expands to 30280378331005 and
    // sums to 50, a multiple of 10, so it is valid; ending in 6 it sums to 51 and fails. The
    // layout needs capitals at the front and a digit at the end, so '1234567890AB' fails before
    // any sum matters.
    check_calls({
        {"is_valid_isin", {T("BRQXZWACNOR4")}, "bool True"},
        {"is_valid_isin", {T("US0378331005")}, "bool True"},
        {"is_valid_isin", {T("BRQXZWACNOR5")}, "bool False"},
        {"is_valid_isin", {T("BRQXZWACNOR5"), B(false)}, "bool True"},
        {"is_valid_isin", {T("BRQXZWACNOR5")}, "bool True", {{"check_digit", B(false)}}},
        {"is_valid_isin", {T("")}, "bool False"},
        {"is_valid_isin", {T("INVALID")}, "bool False"},
        {"is_valid_isin", {T("1234567890AB")}, "bool False"},
        {"is_valid_isin", {T("BRQXZWACNOR")}, "bool False"},
        {"is_valid_isin", {T("BRQXZWACNOR41")}, "bool False"},
        {"is_valid_isin", {T("brqxzwacnor4")}, "bool False"},
        {"is_valid_isin", {N()}, "bool False"},
        {"is_valid_isin", {I(12345)}, "bool False"},
        {"is_valid_isin",
         {Objects({T("BRQXZWACNOR4"), T("US0378331005"), T("INVALID"), T("US0378331006"), N()})},
         "bool[True, True, False, False, False]"},
        {"is_valid_isin", {Empty()}, "float64[]"},
    });
}

// ---- value pickers ----------------------------------------------------------------------

TEST(MiscPickers, PortAttribute) {
    // An attribute is expected to hold one value, repeated or not, and differing values raise an
    // error instead of choosing one. The default serves empty input only, and an explicit None or
    // False is honoured as a default. Values that come out of a typed array keep their numpy type
    // ("np.int64 1"), while a default comes back as passed. True is missing from the [1 'a' None]
    // message because it equals the 1 already listed.
    check_calls({
        {"port_attribute", {Empty()}, "float 0.0"},
        {"port_attribute", {Empty(), T("-")}, "str '-'"},
        {"port_attribute", {Empty(), N()}, "None"},
        {"port_attribute", {Empty(), B(false)}, "bool False"},
        {"port_attribute", {Ints({1})}, "np.int64 1"},
        {"port_attribute", {Ints({1, 1, 1, 1, 1})}, "np.int64 1"},
        {"port_attribute", {Floats({1.1, 1.1})}, "np.float64 1.1"},
        {"port_attribute", {Texts({"abc", "abc"})}, "np.str 'abc'"},
        {"port_attribute", {Bools({1, 1, 1})}, "np.bool True"},
        {"port_attribute", {Objects({N(), N(), N(), N(), N()})}, "None"},
        {"port_attribute",
         {Ints({1, 2, 3, 4, 5})},
         "ValueError: Multiple values in a port attribute: [1 2 3 4 5]."},
        {"port_attribute",
         {Objects({I(1), T("a"), B(true), N()})},
         "ValueError: Multiple values in a port attribute: [1 'a' None]."},
        {"port_attribute", {Objects({D(19000), D(19000)})}, "20220108"},
        // Values that are no arrays are read as np.array of them.
        {"port_attribute", {N()}, "None"},
        {"port_attribute", {I(7)}, "np.int64 7"},
        {"port_attribute", {L({T("a"), T("a")})}, "np.str 'a'"},
        {"port_attribute",
         {Value::tuple({I(1), I(2)})},
         "ValueError: Multiple values in a port attribute: [1 2]."},
        {"single_value", {I(7), I(0)}, "np.int64 7"},
        {"single_value", {N(), I(0)}, "None"},
    });
}

// Unlike port_attribute, these functions return their default when values differ. The default is
// None for single_value unless given, 0.0 for single_number and '-' for single_text. An array of
// nothing but nulls holds one value, null, so it gives None and not the default.
TEST(MiscPickers, SingleValues) {
    // single_number and single_text convert before they compare. So 1 and '1' are one text, and
    // two '2.5' give the number 2.5. Texts that are no numbers give None, while real numbers that
    // differ give 0.0. A null beside a number counts as a second value, so [2, None] falls back to
    // 0.0.
    check_calls({
        {"single_value", {Empty()}, "None"},
        {"single_value", {Ints({1, 1, 1, 1, 1})}, "np.int64 1"},
        {"single_value", {Texts({"a", "a"})}, "np.str 'a'"},
        {"single_value", {Ints({1, 2, 3, 4, 5})}, "None"},
        {"single_value", {Ints({1, 2, 3, 4, 5}), I(10)}, "int 10"},
        {"single_value", {Texts({"a", "b", "c", "d", "e"}), T("default")}, "str 'default'"},
        {"single_value", {Objects({N(), N(), N()})}, "None"},
        {"single_value", {Objects({I(1), T("a"), B(true), N()})}, "None"},
        // The array's own first entry: 1 and True are one value.
        {"single_value", {Objects({B(true), I(1), F(1.0)})}, "bool True"},
        {"single_number", {Empty()}, "float 0.0"},
        {"single_number", {Ints({1, 1, 1, 1, 1})}, "np.int64 1"},
        {"single_number", {Ints({1, 2, 3, 4, 5})}, "float 0.0"},
        {"single_number", {Objects({N(), N(), N()})}, "None"},
        {"single_number", {Texts({"abc", "xyz"})}, "None"},
        {"single_number", {Objects({I(2), N()})}, "float 0.0"},
        {"single_number", {Texts({"2.5", "2.5"})}, "np.float64 2.5"},
        {"single_text", {Empty()}, "str '-'"},
        {"single_text", {Texts({"a", "a", "a"})}, "np.str 'a'"},
        {"single_text", {Texts({"a", "b", "c", "d", "e"})}, "str '-'"},
        {"single_text", {Objects({N(), N()})}, "None"},
        {"single_text", {Objects({I(1), T("a"), B(true), N()})}, "str '-'"},
        {"single_text", {Objects({I(1), T("1")})}, "np.str '1'"},
        {"single_text", {Objects({D(19000), D(19000)})}, "np.str '20220108'"},
        {"single_value",
         {},
         "TypeError: func_single_value() missing 1 required positional "
         "argument: 'arr'"},
        {"single_text",
         {Empty(), I(1)},
         "TypeError: func_single_text() takes 1 positional argument but 2 were given"},
    });
}

// Distinct values are joined in the order they first appear, not sorted, and nulls are skipped.
// When nothing is left the result is '-'.
TEST(MiscPickers, MultipleText) {
    const Value five = Texts({"a", "b", "c", "d", "e"});
    // The separator is always followed by a space, so " &" gives 'a & b' and an empty one still
    // gives 'a b'; None stands for the comma. Duplicates are found on the values before they
    // become text: 1, 1.0 and True merge into '1', but 1 and '1' stay apart and give '1, 1'. NaN
    // does not equal itself, so both are kept. A plain text is walked character by character.
    // Values must be hashable, which is why nested lists and two-dimensional arrays are refused.
    check_calls({
        {"multiple_text", {Texts({"a", "a", "a"})}, "str 'a'"},
        {"multiple_text", {five}, "str 'a, b, c, d, e'"},
        {"multiple_text", {five, T(" &")}, "str 'a & b & c & d & e'"},
        {"multiple_text", {five, T(" |")}, "str 'a | b | c | d | e'"},
        {"multiple_text", {five, T("")}, "str 'a b c d e'"},
        {"multiple_text", {five, N()}, "str 'a, b, c, d, e'"},
        {"multiple_text", {five, I(1)}, "str 'a1 b1 c1 d1 e'"},
        {"multiple_text", {Objects({T("a"), T("b"), N(), T("d"), T("e")})}, "str 'a, b, d, e'"},
        {"multiple_text", {Objects({N(), N()})}, "str '-'"},
        {"multiple_text", {Empty()}, "str '-'"},
        {"multiple_text", {Texts({"b", "a", "b"})}, "str 'b, a'"},
        {"multiple_text", {T("abc")}, "str 'a, b, c'"},
        {"multiple_text", {Objects({I(1), T("1"), N()})}, "str '1, 1'"},
        {"multiple_text", {Objects({I(1), F(1.0), B(true), I(2)})}, "str '1, 2'"},
        {"multiple_text", {Floats({kNan, kNan, 1.0})}, "str 'nan, nan, 1.0'"},
        {"multiple_text", {Objects({D(19000), T("x"), D(19000)})}, "str '20220108, x'"},
        {"multiple_text", {L({T("b"), T("a")})}, "str 'b, a'"},
        {"multiple_text", {N()}, "TypeError: 'NoneType' object is not iterable"},
        {"multiple_text", {I(5)}, "TypeError: 'int' object is not iterable"},
        {"multiple_text",
         {Value::array(Array::from_values({Ints({1, 2}), Ints({3, 4})}))},
         "TypeError: unhashable type: 'numpy.ndarray'"},
        {"multiple_text", {Objects({L({I(1)})})}, "TypeError: unhashable type: 'list'"},
    });
}

// ---- operator table and deprecated filters --------------------------------------------------

// Captures the deprecation notices (and keeps them off stderr).
class MiscFilters : public ::testing::Test {
protected:
    // The sink must be in place before the test body runs, as the notices are logged during the
    // calls themselves.
    void SetUp() override { log::set_sink(sink); }
    // The sink is taken out again so that messages from later tests do not land in this one.
    void TearDown() override { log::set_sink(nullptr); }
    // Google Test builds a new fixture object for each test, so every test starts with an empty
    // list of records.
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
};

// The order is proved by calls that fail: if the arguments were read first, the error would leave
// no record behind.
TEST_F(MiscFilters, NoticeOnEveryCallBeforeAnyArgumentIsRead) {
    // An empty failing_args means that the function has no failing case to try, as with display.
    // The others fail for different reasons: "==" and " >" are not in the operator table, None
    // cannot be compared, and texts cannot be summed. The notices are compared exactly, and some
    // of them end in a full stop while others do not.
    const struct {
        const char* name;
        const char* notice;
        ValueList failing_args;
    } notices[] = {
        {"display", "Expression Engine 'display' is deprecated, just remove the function.", {}},
        {"conditional_display",
         "Expression Engine 'conditional_display' is deprecated, use 'conditional' or 'map'",
         {I(1), T("=="), I(1)}},
        {"where", "Expression Engine 'where' is deprecated, use 'filter'.", {N(), T(">"), I(1)}},
        {"sum_where",
         "Expression Engine 'sum_where' is deprecated, use 'filter' and 'sum'.",
         {Texts({"a"}), T("="), T("a")}},
        {"count_where",
         "Expression Engine 'count_where' is deprecated, use 'filter' and 'len'",
         {Ints({1}), T(" >"), I(1)}},
    };
    for (const auto& n : notices) {
        // One sink serves the whole loop, so the records of the previous function have to go
        // before this one is counted.
        sink->records.clear();
        // display takes a single argument, while the other four need at least a source, an
        // operator and a comparison value.
        const ValueList ok = std::string(n.name) == "display"
                                 ? ValueList{I(1)}
                                 : ValueList{Floats({1, 2}), T(">"), I(1)};
        // Two identical calls must leave two records, which rules out a notice given only once per
        // process.
        call_named(n.name, ok);
        call_named(n.name, ok);
        // The test stops here on a wrong count, since the lines below index the first record.
        ASSERT_EQ(sink->records.size(), 2u) << n.name;
        EXPECT_EQ(sink->records[0].logger,
                  "orvanta.sdk.engines.expression.functions.miscellaneous");
        EXPECT_EQ(sink->records[0].level, log::Level::Warning);
        EXPECT_EQ(sink->records[0].message, n.notice);
        if (!n.failing_args.empty()) {
            sink->records.clear();
            // Any exception that is an Error will do, because this step is about the notice and
            // not about the kind of failure.
            EXPECT_THROW(call_named(n.name, n.failing_args), Error) << n.name;
            EXPECT_EQ(sink->records.size(), 1u) << n.name;
        }
    }
}

TEST_F(MiscFilters, Display) {
    const Value arr = Ints({1, 2, 3});
    // Identity is compared, so display must return its argument itself and not an equal copy.
    for (const Value& v : {N(), B(true), I(12345), T("20230606"), arr})
        EXPECT_EQ(call_named("display", {v}).identity(), v.identity());
}

// Where the comparison holds the value is replaced by the fourth argument; elsewhere it is kept.
// So 10 > 5 gives 'greater' and 10 < 5 gives 10. For a scalar, a missing or None replacement means
// the empty cell, while False is a real replacement.
TEST_F(MiscFilters, ConditionalDisplay) {
    // In an array a missing replacement is a null, so the element type decides: float64 takes nan,
    // object takes None and int64 has no null and raises. Text is widened to fit, from <U1 to <U11
    // for 'longer text'. An array replacement supplies one entry per marked position, not per
    // element: [1, 2, 3] > 1 marks two, so [7, 8] fits and three entries raise a ValueError.
    check_calls({
        {"conditional_display", {I(10), T(">"), I(5), T("greater")}, "str 'greater'"},
        {"conditional_display", {I(10), T("<"), I(5), T("less")}, "int 10"},
        {"conditional_display", {I(10), T(">"), I(5)}, "{'value': '-', 'format': 'S'}"},
        {"conditional_display", {I(10), T(">"), I(5), N()}, "{'value': '-', 'format': 'S'}"},
        {"conditional_display", {I(10), T(">"), I(5), B(false)}, "bool False"},
        {"conditional_display", {I(10), T("<"), I(5)}, "int 10"},
        {"conditional_display", {L({I(1), I(2)}), T(">"), I(0), T("x")}, "ValueError"},
        {"conditional_display", {L({I(1)}), T(">"), I(0), T("x")}, "str 'x'"},
        {"conditional_display", {I(1), T("in"), T("1")}, "TypeError: iteration over a 0-d array"},
        {"conditional_display", {Ints({1, 2}), T("=="), I(1)}, "KeyError: =="},
        {"conditional_display",
         {Ints({1, 2, 3}), T(">"), I(2)},
         "TypeError: int() argument must be a string, a bytes-like object or a real number, not "
         "'NoneType'"},
        {"conditional_display", {Floats({1.0, 3.0}), T(">"), I(2)}, "float64[1.0, nan]"},
        {"conditional_display", {Objects({I(1), I(3)}), T(">"), I(2)}, "object[1, None]"},
        {"conditional_display",
         {Texts({"a", "b"}), T("in"), T("b"), T("longer text")},
         "<U11['a', 'longer text']"},
        {"conditional_display", {Ints({1, 2, 3}), T(">"), I(1), Ints({7, 8})}, "int64[1, 7, 8]"},
        {"conditional_display", {Ints({1, 2, 3}), T(">"), I(1), Ints({7, 8, 9})}, "ValueError"},
        // Nothing is marked in empty data, whatever the operator.
        {"conditional_display", {Empty(), T("in"), T("a"), I(1)}, "float64[]"},
        {"conditional_display",
         {Value::array(Array(DType::Int64, Shape{0})), T(">"), I(1)},
         "int64[]"},
    });
    // Every row compares [1, 2, 3] with 2. ">" marks only the 3, "!=" marks the 1 and the 3, and
    // "<=" marks the 1 and the 2, which gives the three expected arrays.
    const struct {
        const char* op;
        std::int64_t w;
        const char* expected;
    } writes[] = {
        {">", 10, "int64[1, 2, 10]"}, {"!=", 5, "int64[5, 2, 5]"}, {"<=", 2, "int64[2, 2, 3]"}};
    for (const auto& c : writes) {
        // The array is built anew for each row because the call writes into it, and a shared one
        // would carry the changes into the next row.
        const Value x = Ints({1, 2, 3});
        const Value got = call_named("conditional_display", {x, T(c.op), I(2), I(c.w)});
        EXPECT_EQ(got.identity(), x.identity()) << c.op;
        // The argument x is described here and not the result, to show that the caller's own array
        // was changed in place.
        EXPECT_EQ(describe(x), c.expected) << c.op;
    }
    // The empty cell is one shared value.
    EXPECT_EQ(call_named("conditional_display", {I(10), T(">"), I(5)}).identity(),
              functions::engines_empty_cell().identity());
}

// The comparison on the first argument makes a mask, and the mask picks from the optional fourth
// argument, or from the first one if that is absent or None. Lists are converted to arrays in both
// places.
TEST_F(MiscFilters, Where) {
    const Value abc = Texts({"a", "b", "c"});
    // Operators must match the table exactly, so "==", "= " and "not in" are KeyErrors. "in"
    // splits its text at commas and trims the parts, and integers never equal those text parts, so
    // [1, 2] in "1,2" keeps nothing. A source shorter than the mask is an IndexError, but an empty
    // one skips the mask and comes back as it is.
    check_calls({
        {"where", {Empty(), T(">"), I(1)}, "float64[]"},
        {"where", {Objects({I(1), N(), I(3)}), T("!="), N()}, "object[1, 3]"},
        {"where", {L({I(1), N(), I(3)}), T("!="), N()}, "object[1, 3]"},
        {"where", {Ints({1, 2, 3}), T(">"), I(1)}, "int64[2, 3]"},
        {"where", {Ints({1, 2, 3}), T(">"), I(1), abc}, "<U1['b', 'c']"},
        {"where", {Ints({1, 2, 3}), T(">"), I(1), L({T("a"), T("b"), T("c")})}, "<U1['b', 'c']"},
        {"where", {Ints({1, 2, 3}), T("<="), I(2), N()}, "int64[1, 2]"},
        {"where",
         {Ints({1, 2, 3}), T(">"), I(1), Value::array(Array(DType::Text, Shape{0}))},
         "<U1[]"},
        {"where", {Ints({1, 2, 3}), T("="), Ints({1, 0, 3})}, "int64[1, 3]"},
        {"where", {Ints({1, 2, 3}), T("="), L({I(1), I(0), I(3)})}, "int64[1, 3]"},
        {"where", {Texts({"a", "c", "b"}), T("in"), T(" a ,b")}, "<U1['a', 'b']"},
        {"where", {Ints({1, 2}), T("in"), T("1,2")}, "int64[]"},
        {"where",
         {Ints({1, 2, 3}), T(">"), I(1), Ints({1, 2})},
         "IndexError: boolean index did not match indexed array along dimension 0; dimension is 2 "
         "but corresponding boolean dimension is 3"},
        {"where",
         {Ints({1, 2, 3}), T(">"), I(1), I(5)},
         "TypeError: 'int' object is not subscriptable"},
        {"where",
         {N(), T(">"), I(1)},
         "TypeError: descriptor '__gt__' for 'numpy.ndarray' objects doesn't apply to a "
         "'NoneType' object"},
        {"where", {N(), T("in"), T("a")}, "TypeError: 'NoneType' object is not iterable"},
        {"where",
         {Ints({1}), T("in"), N()},
         "AttributeError: 'NoneType' object has no attribute 'split'"},
        {"where", {Objects({L({I(1)})}), T("in"), T("a")}, "TypeError: unhashable type: 'list'"},
        {"where", {Ints({1}), T("=="), I(1)}, "KeyError: =="},
        {"where", {Ints({1}), T("= "), I(1)}, "KeyError: = "},
        {"where", {Ints({1}), T("not in"), I(1)}, "KeyError: not in"},
        {"where", {Ints({1}), I(5), I(1)}, "KeyError: 5"},
        {"where", {Ints({1}), Ints({1}), I(1)}, "TypeError: unhashable type: 'numpy.ndarray'"},
        {"where", {Objects({I(1), N()}), T(">"), I(0)}, "TypeError"},
        // The list conversion comes before the operator look-up.
        {"where", {L({I(1), L({I(1), I(2)})}), T("=="), I(1)}, "ValueError"},
    });
    // An empty source is handed back itself, x or w alike.
    for (const Value& empty : {Empty(), Value::array(Array(DType::Int64, Shape{2, 0}))}) {
        // Shape{2, 0} counts as empty because it has no elements, although its first dimension is
        // 2.
        EXPECT_EQ(call_named("where", {empty, T(">"), I(1)}).identity(), empty.identity());
        // Both arrays are empty here, and it is the source to pick from that must come back, not
        // the array that was compared.
        EXPECT_EQ(call_named("where", {Ints({}), T(">"), I(1), empty}).identity(),
                  empty.identity());
    }
}

// Both functions build the same kind of mask as where. sum_where adds the picked entries and gives
// a float even for integers or an empty selection, while count_where counts the marks and takes no
// separate source.
TEST_F(MiscFilters, SumWhereAndCountWhere) {
    const Value five = Ints({1, 2, 3, 4, 5});
    // [1, 2, 3, 4, 5] > 3 marks the last two, so the sum is 4 + 5 = 9, or 9 + 10 = 19 when picking
    // from [6, 7, 8, 9, 10]. NaN != 0 is true, so the NaN is picked and makes the sum NaN. An
    // integer sum past the int64 maximum raises an error instead of wrapping round. A scalar
    // counts as one element, so count_where(5, ">", 2) is 1.
    check_calls({
        {"sum_where", {Empty(), T(">"), I(3), N()}, "float 0.0"},
        {"sum_where", {five, T(">"), I(3)}, "float 9.0"},
        {"sum_where", {L({I(1), I(2), I(3), I(4), I(5)}), T(">"), I(3)}, "float 9.0"},
        {"sum_where", {five, T(">"), I(3), Ints({6, 7, 8, 9, 10})}, "float 19.0"},
        {"sum_where", {five, T(">"), I(3), L({I(6), I(7), I(8), I(9), I(10)})}, "float 19.0"},
        {"sum_where", {five, T(">"), I(10)}, "float 0.0"},
        {"sum_where", {five, T("<="), I(10)}, "float 15.0"},
        {"sum_where", {Floats({0.1, 0.2, 0.3}), T(">"), I(0)}, "float 0.6000000000000001"},
        {"sum_where", {Floats({1.0, kNan}), T("!="), I(0)}, "float nan"},
        {"sum_where", {Bools({1, 1, 0}), T("="), B(true)}, "float 2.0"},
        {"sum_where", {Objects({I(1), F(2.5), N()}), T("!="), N()}, "float 3.5"},
        {"sum_where", {Objects({I(1), N()}), T("="), I(1), Objects({N(), T("a")})}, "TypeError"},
        // Texts are refused rather than concatenated and read as a number.
        {"sum_where",
         {Texts({"1", "2"}), T("!="), T("x")},
         "TypeError: ufunc 'add' did not contain a loop with signature matching types "
         "(dtype('<U1'), dtype('<U1')) -> None"},
        {"sum_where",
         {Objects({T("1"), T("2")}), T("!="), T("x")},
         "TypeError: unsupported operand type(s) for +: 'int' and 'str'"},
        {"sum_where",
         {Ints({std::numeric_limits<std::int64_t>::max(), 1}), T(">"), I(0)},
         "OverflowError"},
        // An empty boolean mask for "in" on empty data.
        {"sum_where", {Empty(), T("in"), T("a")}, "float 0.0"},
        {"count_where", {Empty(), T("in"), T("a")}, "int 0"},
        {"count_where", {Empty(), T("<="), I(3)}, "int 0"},
        {"count_where", {five, T(">"), I(2)}, "int 3"},
        {"count_where", {five, T("!="), I(2)}, "int 4"},
        {"count_where", {five, T("<="), I(3)}, "int 3"},
        {"count_where", {L({I(1), I(2), I(3), I(4), I(5)}), T("<="), I(3)}, "int 3"},
        {"count_where", {Texts({"a", "c", "b"}), T("in"), T("a, b")}, "int 2"},
        {"count_where", {I(5), T(">"), I(2)}, "int 1"},
        {"count_where", {I(5), T("<"), I(2)}, "int 0"},
        {"count_where",
         {five, T(">")},
         "TypeError: func_count_where() missing 1 required positional argument: "
         "'condition_value'"},
    });
}

TEST_F(MiscFilters, InOperator) {
    using functions::in_operator;
    // The text "a, b,," splits into 'a', 'b' and two empty parts, so the empty text in the array
    // matches as well.
    EXPECT_EQ(describe(in_operator(Texts({"a", "c", "b", ""}), T("a, b,,"))),
              "bool[True, False, True, True]");
    // Values are compared as they are, without conversion: the integer 1 is not the text '1'.
    EXPECT_EQ(describe(in_operator(Ints({1, 2}), T("1,2"))), "bool[False, False]");
    // The em space after the x is trimmed like any other white space, and a null does not match
    // the word None.
    EXPECT_EQ(describe(in_operator(Objects({N(), T("x"), B(true)}), T("x\u2003, None"))),
              "bool[False, True, False]");
    // The mask for empty data must be boolean and not the float64 of its input, so that it can
    // still be used to pick or count.
    EXPECT_EQ(describe(in_operator(Empty(), T("a"))), "bool[]");
    // A plain text is walked by character, so 'ab' yields one mark for 'a' and one for 'b'.
    EXPECT_EQ(describe(in_operator(T("ab"), T("a"))), "bool[True, False]");
    // The comparison covers the order as well as the members, so adding or moving an operator has
    // to be repeated here.
    EXPECT_EQ(functions::engines_operator_symbols(),
              (std::vector<std::string>{"=", "!=", ">", "<", ">=", "<=", "in"}));
    // This goes through the table with a symbol, as the filters' callers do, and gets the bare
    // mask back.
    EXPECT_EQ(describe(functions::engines_operator(T(">="), Ints({1, 2, 3}), I(2))),
              "bool[False, True, True]");
}

// The empty cell is a dictionary, which the engine refuses as the final result of an expression
// but lets one function hand to another.
TEST_F(MiscFilters, EmptyCellThroughTheEngine) {
    ExpressionEngine engine;
    try {
        engine.solve("conditional_display(10, \">\", 5)", {});
        // Reached only if solve returned normally, and without it a missing error would pass
        // unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        // The whole message is compared, including the printed form of the cell, so a change to
        // the cell's keys or values shows up here too.
        EXPECT_STREQ(e.what(),
                     "Invalid type for scalar argument None, {'value': '-', 'format': 'S'}, "
                     "<class 'dict'>");
    }
    // Inside an expression the cell is passed on.
    check_expressions({
        {"exists(conditional_display(10, \">\", 5))", "bool True"},
        {"is_empty(conditional_display(10, \">\", 5))", "bool False"},
    });
}

}  // namespace
