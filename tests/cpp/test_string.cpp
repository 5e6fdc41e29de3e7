// The string functions of the conversion and layout families: results with their kinds (an
// array-library scalar, a text array with its nominal width, an object array once a null is
// present), the argument conversions and their errors, the size limit, the deprecation
// notices, and date inputs (which `solve` refuses). Python's `str` is the oracle for whole
// code-point sweeps in tests/python/test_string_oracle.py.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expression/log.hpp"
#include "expression/settings.hpp"
#include "test_support.hpp"

namespace {

using namespace expression;
using namespace expression::testing;

// Its text form in these functions is 20231203, eight digits and nothing else. That is why the
// character-class tests below find it decimal, digit and numeric, and why the case changes leave
// it as it is.
const Value kDate = Value::date(Date::from_ymd(2023, 12, 3));
// Written as 20231203 15:30:00, which is 8 + 1 + 8 = 17 characters. It is the longest text in the
// mixed array of the cast test and so sets the width there, and its space and colons make each
// character-class test false.
const Value kDateTime = Value::date_time(DateTime::from_fields(2023, 12, 3, 15, 30));
// A float that is not a null: the functions write it as the three letters nan, so a default does
// not replace it and its length is 3.
const Value kNan = F(std::nan(""));

// Deprecation notices are captured, not printed.
class StringFunctions : public ::testing::Test {
protected:
    // The framework builds a new fixture object for each test, so each test starts with an empty
    // sink and can check the exact number of records it caused.
    void SetUp() override { log::set_sink(sink); }
    // Detaches this test's sink, so that later log calls from tests outside the fixture do not go
    // on being recorded in it.
    void TearDown() override { log::set_sink(nullptr); }
    // Shared ownership lets the logger hold the sink while the test keeps its own handle to read
    // the records. The member is initialised with the object, so it exists before SetUp hands it
    // over.
    std::shared_ptr<log::CapturingSink> sink = std::make_shared<log::CapturingSink>();
};

// ---- the text-operation frame and cast_string ------------------------------------------

TEST_F(StringFunctions, CastStringWritesEveryValueAsText) {
    // The null at index 2 decides the kind of the result: with a text default it is filled and a
    // text array comes back, without one it stays and the result is an object array.
    const Value mixed = Objects({I(1), I(2), N(), T("abc"), B(false), B(true), kDate, kDateTime});
    // Each row holds a function name, its arguments and the expected description of the result.
    // The width follows the longest text written: 'default' has 7 characters and gives <U7, while
    // an array of empty texts still has width 1. A default is used only where there is a null, so
    // the integers 1, 2, 3 ignore the 0, and a default of 0 that does replace a null stays an
    // integer and forces an object array.
    check_calls({
        {"cast_string", {N()}, "None"},
        {"cast_string", {N(), T("default")}, "np.str 'default'"},
        {"cast_string", {I(123)}, "np.str '123'"},
        {"cast_string", {F(123.45), T("default")}, "np.str '123.45'"},
        {"cast_string", {kNan, T("default")}, "np.str 'nan'"},
        {"cast_string", {B(false)}, "np.str 'False'"},
        {"cast_string", {T("None"), T("default")}, "np.str 'None'"},
        {"cast_string", {kDate}, "np.str '20231203'"},
        {"cast_string", {kDateTime}, "np.str '20231203 15:30:00'"},
        {"cast_string", {Objects({N(), N(), N()})}, "object[None, None, None]"},
        {"cast_string",
         {Objects({N(), N(), N()}), T("default")},
         "<U7['default', 'default', 'default']"},
        {"cast_string", {Objects({N(), N(), N()}), T("")}, "<U1['', '', '']"},
        {"cast_string",
         {mixed, T("default")},
         "<U17['1', '2', 'default', 'abc', 'False', 'True', '20231203', '20231203 15:30:00']"},
        {"cast_string",
         {mixed},
         "object['1', '2', None, 'abc', 'False', 'True', '20231203', '20231203 15:30:00']"},
        {"cast_string", {Texts({})}, "<U1[]"},
        {"cast_string", {Texts({}), T("default")}, "<U1[]"},
        {"cast_string", {Ints({1, 2, 3}), I(0)}, "<U1['1', '2', '3']"},
        {"cast_string", {Objects({N(), T("abc")}), I(0)}, "object[0, 'abc']"},
        {"cast_string", {L({I(1), N()}), T("-")}, "<U1['1', '-']"},
        // The width of a text source does not carry over.
        {"cast_string", {call_named("strip", {Texts({"  a  "})})}, "<U1['a']"},
    });
    // A default that is no text comes back as itself, not as its text.
    EXPECT_EQ(describe(call_named("cast_string", {N(), kDate})), describe(kDate));
}

// ---- case changes ----------------------------------------------------------------------------

TEST_F(StringFunctions, CaseChangesOfSingleValues) {
    // The expected texts carry their quotes but not the np.str prefix, which the loop below adds.
    // The bare word None stands for a null result.
    struct Row {
        Value arg;
        std::string capitalize, lower, upper, swapcase, title;
    };
    // Growth by example: ß is one character and its upper case SS is two, and the ligature in the
    // last row becomes FI or Fi. A capital sigma at the end of a word is lowered to ς even when a
    // full stop follows, and elsewhere to σ. In title case any letter after a non-letter starts a
    // word, hence They'Re. A text holding an apostrophe is described in double quotes.
    const std::vector<Row> rows = {
        {N(), "None", "None", "None", "None", "None"},
        {I(12345), "'12345'", "'12345'", "'12345'", "'12345'", "'12345'"},
        {B(false), "'False'", "'false'", "'FALSE'", "'fALSE'", "'False'"},
        {B(true), "'True'", "'true'", "'TRUE'", "'tRUE'", "'True'"},
        {kNan, "'Nan'", "'nan'", "'NAN'", "'NAN'", "'Nan'"},
        {kDate, "'20231203'", "'20231203'", "'20231203'", "'20231203'", "'20231203'"},
        {kDateTime, "'20231203 15:30:00'", "'20231203 15:30:00'", "'20231203 15:30:00'",
         "'20231203 15:30:00'", "'20231203 15:30:00'"},
        {T(" hello "), "' hello '", "' hello '", "' HELLO '", "' HELLO '", "' Hello '"},
        {T("123hello 123world"), "'123hello 123world'", "'123hello 123world'",
         "'123HELLO 123WORLD'", "'123HELLO 123WORLD'", "'123Hello 123World'"},
        // Full mappings grow the text; titlecase letters and the final sigma as Python has them.
        {T("straße"), "'Straße'", "'straße'", "'STRASSE'", "'STRASSE'", "'Straße'"},
        {T("they're"), "\"They're\"", "\"they're\"", "\"THEY'RE\"", "\"THEY'RE\"", "\"They'Re\""},
        {T("ǆa"), "'ǅa'", "'ǆa'", "'ǄA'", "'ǄA'", "'ǅa'"},
        {T("ΌΣΟΣ ΑΣ."), "'Όσος ας.'", "'όσος ας.'", "'ΌΣΟΣ ΑΣ.'", "'όσος ας.'", "'Όσος Ας.'"},
        {T("ﬁx"), "'Fix'", "'ﬁx'", "'FIX'", "'FIX'", "'Fix'"},
    };
    for (const Row& r : rows) {
        // Pairs each function name with its own column of the row, so one loop can run all five
        // and name the failing one in the message.
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"capitalize", r.capitalize},
            {"lower", r.lower},
            {"upper", r.upper},
            {"swapcase", r.swapcase},
            {"title", r.title}};
        for (const auto& [name, want] : expected) {
            std::string got = describe(call_named(name, {r.arg}));
            // A null result has no kind prefix. It cannot be confused with the text None, since
            // that would be written in the row with its quotes, as 'None'.
            EXPECT_EQ(got, want == "None" ? want : "np.str " + want)
                << name << " " << describe(r.arg);
        }
    }
}

TEST_F(StringFunctions, CaseChangesOfArrays) {
    // The leading null makes each result an object array. The last two texts begin with a space
    // and a digit, which shows that capitalize looks at the first character only and does not
    // search for the first letter.
    const Value words =
        Objects({N(), T("hello"), T("HELLO"), T("hELLO"), T(" hello "), T("123hello")});
    const Value mixed = Texts({"", "12345", "False", "True"});
    // A text array without nulls stays a text array, and its width of 5 comes from 12345 and
    // False. Items of an object array that are not texts are written as text before the case
    // change, so true becomes 'tRUE' under swapcase.
    check_calls({
        {"capitalize", {words}, "object[None, 'Hello', 'Hello', 'Hello', ' hello ', '123hello']"},
        {"upper", {words}, "object[None, 'HELLO', 'HELLO', 'HELLO', ' HELLO ', '123HELLO']"},
        {"lower", {words}, "object[None, 'hello', 'hello', 'hello', ' hello ', '123hello']"},
        {"swapcase",
         {Objects({N(), T("Hello, World!"), T("TesTe"), I(12345), B(false), B(true)})},
         "object[None, 'hELLO, wORLD!', 'tEStE', '12345', 'fALSE', 'tRUE']"},
        {"title",
         {Objects({N(), T("hello world"), T("HELLO WORLD"), T(" hello world "),
                   T("123hello 123world")})},
         "object[None, 'Hello World', 'Hello World', ' Hello World ', '123Hello 123World']"},
        {"capitalize", {mixed}, "<U5['', '12345', 'False', 'True']"},
        {"upper", {mixed}, "<U5['', '12345', 'FALSE', 'TRUE']"},
        {"lower", {mixed}, "<U5['', '12345', 'false', 'true']"},
        {"upper", {Texts({})}, "<U1[]"},
        {"upper", {Objects({N(), N()})}, "object[None, None]"},
        // A mapping that grows widens the array rather than cutting the text.
        {"upper", {Texts({"ß", "a"})}, "<U2['SS', 'A']"},
        // Dates are written by their default forms along the first axis only; every
        // dimension keeps its shape.
        {"upper",
         {Value::array(Texts({"ab", "cd"}).as_array().reshaped({2, 1}))},
         "<U2['AB', 'CD'](2, 1)"},
    });
}

// ---- padding ---------------------------------------------------------------------------------

TEST_F(StringFunctions, PaddingToAWidth) {
    // One null, one text that is itself white space and one word. With a visible fill the second
    // item shows that the original space is kept: rjust to 7 gives six stars and then the space.
    const Value words = Objects({N(), T(" "), T("hello")});
    const Value mixed = Texts({"", "12345", "False", "True"});
    // When the padding for center is odd, the extra character goes right for an even width and
    // left for an odd one: hello to 10 needs 5 and gets 2 left, 3 right; True to 7 needs 3 and
    // gets 2 left, 1 right. zfill puts the zeros after one leading sign, so +-3 to 5 becomes
    // +00-3. A null fill for rjust is written as None, four characters, so its error is about
    // length and not type. An array result is as wide as the larger of the requested width and its
    // longest text.
    check_calls({
        {"center", {T("hello"), I(10), T("*")}, "np.str '**hello***'"},
        {"center", {T("hello"), F(10.1)}, "np.str '  hello   '"},
        {"center", {T("hello"), I(11), T("-")}, "np.str '---hello---'"},
        {"center", {B(true), I(7), T("*")}, "np.str '**True*'"},
        {"ljust", {T("hello"), I(10), T("*")}, "np.str 'hello*****'"},
        {"ljust", {T(" "), I(5)}, "np.str '     '"},
        {"rjust", {T("coding"), I(10), T("-")}, "np.str '----coding'"},
        {"rjust", {I(12345), I(7), T("*")}, "np.str '**12345'"},
        // Only ljust and rjust write their fill as text.
        {"ljust", {T("ab"), I(4), I(0)}, "np.str 'ab00'"},
        {"center",
         {T("ab"), I(4), I(0)},
         "TypeError: The fill character must be a unicode character, not int"},
        {"rjust",
         {T("ab"), I(4), N()},
         "TypeError: The fill character must be exactly one character long"},
        {"center",
         {T("ab"), I(4), T("")},
         "TypeError: The fill character must be exactly one character long"},
        {"center",
         {T("ab"), I(4), T("**")},
         "TypeError: The fill character must be exactly one character long"},
        {"center", {T("ab"), I(5), T("é")}, "np.str 'ééabé'"},
        // Longer texts and widths of zero or less keep the whole text.
        {"center", {T("hello"), I(3)}, "np.str 'hello'"},
        {"ljust", {T("hello"), I(3)}, "np.str 'hello'"},
        {"rjust", {T("hello"), I(-3)}, "np.str 'hello'"},
        {"zfill", {T("123456"), I(5)}, "np.str '123456'"},
        {"zfill", {T("12"), F(5.1)}, "np.str '00012'"},
        {"zfill", {B(false), I(7)}, "np.str '00False'"},
        {"zfill", {T("-12"), I(5)}, "np.str '-0012'"},
        {"zfill", {T("+-3"), I(5)}, "np.str '+00-3'"},
        {"zfill", {T("a-1"), I(5)}, "np.str '00a-1'"},
        {"center", {N(), I(7)}, "None"},
        {"center", {words, I(7)}, "object[None, '       ', ' hello ']"},
        {"ljust", {words, I(7), T("*")}, "object[None, ' ******', 'hello**']"},
        {"rjust", {words, I(7), T("*")}, "object[None, '****** ', '**hello']"},
        {"zfill",
         {Objects({N(), T("1"), T("12"), T("12345"), T("123456")}), I(5)},
         "object[None, '00001', '00012', '12345', '123456']"},
        {"center", {mixed, I(7), T("*")}, "<U7['*******', '*12345*', '*False*', '**True*']"},
        {"zfill", {mixed, I(7)}, "<U7['0000000', '0012345', '00False', '000True']"},
        {"center", {Texts({}), I(7)}, "<U7[]"},
        {"zfill", {Texts({}), I(5)}, "<U5[]"},
        {"center", {Texts({"hello", "a"}), I(3)}, "<U5['hello', ' a ']"},
    });
}

TEST_F(StringFunctions, WidthsGoThroughPlainIntFirst) {
    // The same message is expected from all four padding functions and from expand_tabs, so it is
    // built once.
    const std::string none =
        "int() argument must be a string, a bytes-like object or a real "
        "number, not 'NoneType'";
    // The source is null in the first two rows, yet the error is still raised: the width is
    // converted before the null is looked at. A text must be an integer literal, with white space
    // around it allowed, so ' 3 ' works and '10.5' fails, although the float 10.1 is accepted in
    // the test above and cut to 10.
    for (const char* name : {"center", "ljust", "rjust", "zfill"}) {
        check_calls({
            {name, {N(), N()}, "TypeError: " + none},
            {name, {N(), T("10.5")}, "ValueError: invalid literal for int() with base 10: '10.5'"},
            {name,
             {T("a"), F(INFINITY)},
             "OverflowError: cannot convert float infinity to integer"},
            {name,
             {T("a"), T(" 3 ")},
             std::string("np.str '") +
                 (std::string(name) == "zfill"   ? "00a"
                  : std::string(name) == "ljust" ? "a  "
                  : std::string(name) == "rjust" ? "  a"
                                                 : " a ") +
                 "'"},
        });
    }
    // Checked apart from the loop because its second argument is a tab size and not a width: the
    // loop's last row would leave the text a unpadded here.
    check_calls({{"expand_tabs", {N(), N()}, "TypeError: " + none}});
}

// ---- stripping -------------------------------------------------------------------------------

TEST_F(StringFunctions, StrippingWhiteSpace) {
    // Unlike the rows of the case-change test, these hold the complete description with its kind,
    // because the arguments include nulls and arrays as well as single values.
    struct Row {
        Value arg;
        std::string strip, lstrip, rstrip;
    };
    // Texts with a NUL are built with an explicit length of 3, since a plain literal would end at
    // the NUL. For a, NUL, space: rstrip removes the space, which leaves the NUL at the end, where
    // it is dropped too, giving 'a'; lstrip changes nothing, so the NUL is still inside and stays.
    // In the array rows '  hello  ' has 9 characters, and the stripped results keep <U9 although
    // the longest one has 5.
    const std::vector<Row> rows = {
        {T(" "), "np.str ''", "np.str ''", "np.str ''"},
        {T("\n"), "np.str ''", "np.str ''", "np.str ''"},
        {T("  hello  "), "np.str 'hello'", "np.str 'hello  '", "np.str '  hello'"},
        {T("\nhello\n"), "np.str 'hello'", "np.str 'hello\\n'", "np.str '\\nhello'"},
        {T(" hello world "), "np.str 'hello world'", "np.str 'hello world '",
         "np.str ' hello world'"},
        {N(), "None", "None", "None"},
        {I(12345), "np.str '12345'", "np.str '12345'", "np.str '12345'"},
        {kDateTime, "np.str '20231203 15:30:00'", "np.str '20231203 15:30:00'",
         "np.str '20231203 15:30:00'"},
        // Python's white space beyond ASCII; NUL is not white space: kept inside a text, gone
        // where it ends one, as from NumPy's text array (np.char.strip("a\0 ") is "a").
        {T("\u3000\u2028a\u0085\u00a0"), "np.str 'a'", "np.str 'a\\x85\\xa0'",
         "np.str '\\u3000\\u2028a'"},
        {T(std::string("a\0 ", 3)), "np.str 'a'", "np.str 'a\\x00 '", "np.str 'a'"},
        {T(std::string("\0 a", 3)), "np.str '\\x00 a'", "np.str '\\x00 a'", "np.str '\\x00 a'"},
        // The width of the source stays.
        {Texts({"  hello  ", "  world  "}), "<U9['hello', 'world']", "<U9['hello  ', 'world  ']",
         "<U9['  hello', '  world']"},
        {Texts({" ", " "}), "<U1['', '']", "<U1['', '']", "<U1['', '']"},
        {Objects({N(), T(" hello "), T(" 12345 "), I(12345), B(false)}),
         "object[None, 'hello', '12345', '12345', 'False']",
         "object[None, 'hello ', '12345 ', '12345', 'False']",
         "object[None, ' hello', ' 12345', '12345', 'False']"},
        {Texts({}), "<U1[]", "<U1[]", "<U1[]"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(describe(call_named("strip", {r.arg})), r.strip) << describe(r.arg);
        EXPECT_EQ(describe(call_named("lstrip", {r.arg})), r.lstrip) << describe(r.arg);
        EXPECT_EQ(describe(call_named("rstrip", {r.arg})), r.rstrip) << describe(r.arg);
    }
}

// ---- character classes -----------------------------------------------------------------------

TEST_F(StringFunctions, CharacterClassesOfSingleValues) {
    // One letter per test, in the order below: T true, F false, - null.
    const std::vector<std::string> names = {"is_alpha", "is_alnum",   "is_lower",
                                            "is_upper", "is_title",   "is_decimal",
                                            "is_digit", "is_numeric", "is_space"};
    // Each string needs exactly one letter per name, as the loop below reads letters[k] for all
    // nine names. Two examples: 12345 is FTFFFTTTF, true for alnum, decimal, digit and numeric;
    // 5.0 is false throughout because of its point. The lower, upper and title tests ignore
    // characters without case but need at least one with it, so ' hello ' is lower case and 12345
    // is not. The empty text fails each test.
    const std::vector<std::pair<Value, std::string>> rows = {
        {N(), "---------"},
        {I(12345), "FTFFFTTTF"},
        {T("12345"), "FTFFFTTTF"},
        {B(false), "TTFFTFFFF"},
        {F(5.0), "FFFFFFFFF"},
        {T("hello"), "TTTFFFFFF"},
        {T("HELLO"), "TTFTFFFFF"},
        {T("HeLLo"), "TTFFFFFFF"},
        {T(" hello "), "FFTFFFFFF"},
        {T("123hello"), "FTTFFFFFF"},
        {T("Hello"), "TTFFTFFFF"},
        {T("Hello World!"), "FFFFTFFFF"},
        {T("Hello world"), "FFFFFFFFF"},
        {T("HELLO WORLD!"), "FFFTFFFFF"},
        {T("123.45"), "FFFFFFFFF"},
        {T(""), "FFFFFFFFF"},
        {T(" \n\t"), "FFFFFFFFT"},
        {T("  2"), "FFFFFFFFF"},
        {kDate, "FTFFFTTTF"},
        {kDateTime, "FFFFFFFFF"},
        // Beyond ASCII: a superscript digit, a vulgar fraction, a titlecase letter, modifier
        // letters that Python's Unicode 14 does not count as lower case.
        {T("²"), "FTFFFFTTF"},
        {T("½"), "FTFFFFFTF"},
        {T("ǅ"), "TTFFTFFFF"},
        {T("ꟲ"), "TTFFFFFFF"},
        {T("\u3000"), "FFFFFFFFT"},
    };
    for (const auto& [arg, letters] : rows) {
        for (std::size_t k = 0; k < names.size(); ++k) {
            // A null source gives a null and not false, so the dash has its own expected text
            // without the np.bool prefix.
            const std::string want = letters[k] == '-'   ? "None"
                                     : letters[k] == 'T' ? "np.bool True"
                                                         : "np.bool False";
            EXPECT_EQ(describe(call_named(names[k], {arg})), want)
                << names[k] << " " << describe(arg);
        }
    }
}

TEST_F(StringFunctions, CharacterClassesOfArrays) {
    // The null at the front makes the results object arrays of booleans and None; the array of
    // plain texts below gives a true boolean array instead.
    const Value words =
        Objects({N(), T("hello"), T("HELLO"), T("HeLLo"), T(" hello "), T("123hello"), T("12345")});
    const Value mixed = Texts({"", "12345", "False", "True"});
    check_calls({
        {"is_alpha", {words}, "object[None, True, True, True, False, False, False]"},
        {"is_alnum", {words}, "object[None, True, True, True, False, True, True]"},
        {"is_lower", {words}, "object[None, True, False, False, True, True, False]"},
        {"is_digit", {words}, "object[None, False, False, False, False, False, True]"},
        {"is_alpha", {mixed}, "bool[False, False, True, True]"},
        {"is_title", {mixed}, "bool[False, False, True, True]"},
        {"is_decimal", {mixed}, "bool[False, True, False, False]"},
        {"is_space", {mixed}, "bool[False, False, False, False]"},
        {"is_alnum", {Texts({"abc123", "abc", "123", "?\?=="})}, "bool[True, True, True, False]"},
        {"is_upper", {Texts({})}, "bool[]"},
        {"is_space", {Objects({N(), N()})}, "object[None, None]"},
    });
}

// ---- tabs and length -------------------------------------------------------------------------

TEST_F(StringFunctions, TabExpansion) {
    // The last text has pieces of 2, 3, 4 and 5 characters, so with a tab size of 4 its tabs meet
    // three cases: two columns short of a stop, one short, and exactly on one.
    const Value tabs =
        Objects({N(), T(" "), T("hello\tworld"), T("hello\t\tworld"), T("01\t012\t0123\t01234")});
    // A tab fills up to the next multiple of the size, which is 4 by default: after 01 it becomes
    // two spaces, after 012 one, and after 0123, already on a stop, a full four. The size goes
    // through the integer conversion, so 4.9 counts as 4 and true as 1. That conversion comes
    // before the null check, which is why the last row fails although its source is null. Columns
    // count characters and not bytes: é followed by a tab gets three spaces.
    check_calls({
        {"expand_tabs", {T("01\t012\t0123\t01234")}, "np.str '01  012 0123    01234'"},
        {"expand_tabs",
         {T("01\t012\t0123\t01234"), I(8)},
         "np.str '01      012     0123    01234'"},
        {"expand_tabs", {T("a\tb"), F(4.9)}, "np.str 'a   b'"},
        {"expand_tabs", {T("a\tb"), T("2")}, "np.str 'a b'"},
        {"expand_tabs", {T("a\tb"), B(true)}, "np.str 'a b'"},
        // Line breaks start the column again; a size of 0 or less drops the tabs.
        {"expand_tabs", {T("ab\ncd\te\r\tf")}, "np.str 'ab\\ncd  e\\r    f'"},
        {"expand_tabs", {T("a\tb"), I(0)}, "np.str 'ab'"},
        {"expand_tabs", {T("a\tb"), I(-4)}, "np.str 'ab'"},
        {"expand_tabs", {T("é\tb")}, "np.str 'é   b'"},
        {"expand_tabs", {I(12345)}, "np.str '12345'"},
        {"expand_tabs", {N(), I(4)}, "None"},
        {"expand_tabs",
         {tabs},
         "object[None, ' ', 'hello   world', 'hello       world', '01  012 0123    01234']"},
        {"expand_tabs",
         {tabs, I(8)},
         "object[None, ' ', 'hello   world', 'hello           world', "
         "'01      012     0123    01234']"},
        {"expand_tabs",
         {Texts({"", "12345", "False", "True"})},
         "<U5['', '12345', 'False', 'True']"},
        {"expand_tabs", {Texts({"\t"}), I(9)}, "<U9['         ']"},
        {"expand_tabs", {Texts({}), I(7)}, "<U8[]"},
        {"expand_tabs", {N(), T("x")}, "ValueError: invalid literal for int() with base 10: 'x'"},
    });
}

TEST_F(StringFunctions, TextLength) {
    // The length is that of the text form, counted in code points: añ😀 takes 7 bytes in UTF-8 and
    // has length 3. The text None has length 4, while a null gives None. One null in an array
    // turns the int64 result into an object array.
    check_calls({
        {"str_len", {N()}, "None"},
        {"str_len", {T("None")}, "np.int64 4"},
        {"str_len", {I(12345)}, "np.int64 5"},
        {"str_len", {B(true)}, "np.int64 4"},
        {"str_len", {kNan}, "np.int64 3"},
        {"str_len", {kDate}, "np.int64 8"},
        {"str_len", {kDateTime}, "np.int64 17"},
        {"str_len", {T("añ😀")}, "np.int64 3"},
        {"str_len",
         {Objects({N(), T("hello"), T(" hello "), T("123hello")})},
         "object[None, 5, 7, 8]"},
        {"str_len", {Texts({"", "12345", "False", "True"})}, "int64[0, 5, 5, 4]"},
        {"str_len", {Texts({})}, "int64[]"},
    });
}

// A host's object column of texts, None, floats and booleans (each item a value; a text is
// read as its UTF-8), made into the engine's object array only when asked. An item of
// another kind (a list) is one its host put there since the column was read, which `read`
// does not read; a column `resized` no longer holds its items as read.
struct HostObjectColumn final : DeferredArray {
    // Owns the items. The pointers in `items` point into this vector, so it must not grow, shrink
    // or be reassigned once the constructor has run.
    ValueList values;
    // One pointer per value, in flat order. The column description refers to this vector's storage
    // directly, so it too must stay unchanged after construction.
    std::vector<const Value*> items;
    HostTexts texts;
    // Set by a test after construction to stand for a host that has changed the column's size. The
    // items themselves are left alone; only the answer of `current` changes.
    bool resized = false;
    // Filled on the first call of `array` and mutable because that call is const. Whether it holds
    // a value is also how the tests learn which path a function took.
    mutable std::optional<Array> made_array;
    // The values are moved into the member first and the addresses taken from there; pointers into
    // the parameter would dangle once the constructor returns. The description also stores `this`
    // as its owner, so a copied or moved column would still refer to the old object. The tests
    // create columns with make_shared and pass only the pointer around.
    HostObjectColumn(ValueList vs, Shape shape) : values(std::move(vs)) {
        for (const Value& v : values) items.push_back(&v);
        texts = {reinterpret_cast<const void* const*>(items.data()),
                 items.size(),
                 std::move(shape),
                 &read,
                 &value_of,
                 nullptr,
                 this,
                 &current};
    }
    // Gives the item pointers while the column is still as it was read, and null once it is
    // resized, so a reader has to ask here before it relies on the items.
    static const void* const* current(const HostTexts& t) noexcept {
        return static_cast<const HostObjectColumn*>(t.owner)->resized ? nullptr : t.items;
    }
    // Writes one view per item. An item that is not a text gets a default view, whose data pointer
    // is null; its actual value is to be had through `value_of`.
    static bool read(const void* const* xs, std::size_t n, std::string_view* out) noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            const auto* v = static_cast<const Value*>(xs[k]);
            // Gives up on the whole column at the first list. Views for the items before it have
            // already been written by then, so the output is meaningful only when the result is
            // true.
            if (v->kind() == Kind::List) return false;
            out[k] = v->is_text() ? std::string_view(v->as_text()) : std::string_view();
        }
        return true;
    }
    // Turns an opaque item pointer back into the value it was made from in the constructor. This
    // is how floats, booleans and nulls, for which `read` writes only a default view, can be told
    // apart.
    static Value value_of(const void* x) noexcept { return *static_cast<const Value*>(x); }
    // Builds the object array once from the flat values and gives it the column's shape, for
    // example four values as 2 by 2. Later calls return the same array, so the reference holds for
    // the life of the column.
    const Array& array() const override {
        if (!made_array) made_array = Objects(values).as_array().reshaped(texts.shape);
        return *made_array;
    }
    // Becomes true with the first call of `array` and stays so. The two tests below use it to
    // check that the column was, or was not, turned into an array.
    bool made() const noexcept override { return made_array.has_value(); }
    // Points into this object, so it is valid only while the column is alive.
    const HostTexts* host_texts() const noexcept override { return &texts; }
};

TEST_F(StringFunctions, TextLengthOfAHostColumnReadInPlace) {
    // Each column's length as the general path gives it for the same elements, the column
    // never made.
    const std::string nuls("a\0\0", 3);
    // Covers texts of one to four bytes per character, nulls, floats and booleans, and the shapes
    // of one, two and no dimensions. An empty shape is a single element without axes, so it goes
    // with exactly one value.
    const std::vector<std::pair<ValueList, Shape>> columns = {
        {{T("CP0007"), T("Ita\xC3\xBA"), T("\xE2\x82\xAC"), T("\xF0\x9D\x84\x9E"), T("")}, {5}},
        {{T("\xC3\xA9"), N(), F(1.5), kNan, F(1e16), B(true), B(false), T(nuls)}, {8}},
        {{N(), N()}, {2}},
        {{T("ab"), N(), F(-0.0), T("\xC3\xB1")}, {2, 2}},
        {{T("\xC3\xB1")}, {}},
        {{N()}, {}},
    };
    // The same values go in twice, once as a ready object array and once as a deferred column, and
    // both outcomes must agree. A new column is made for each case, so `made` speaks for this one
    // call.
    for (const auto& [values, shape] : columns) {
        const Value general = Value::array(Objects(values).as_array().reshaped(shape));
        const std::string want = call_outcome("str_len", {general});
        auto column = std::make_shared<HostObjectColumn>(values, shape);
        EXPECT_EQ(call_outcome("str_len", {Value::deferred_array(column)}), want) << want;
        // Equal lengths alone would not show that the texts were read in place, as building the
        // array gives the same answer.
        EXPECT_FALSE(column->made()) << want;
    }
    // Pins the numbers themselves, since the comparison above would also pass if both paths were
    // wrong in the same way. In order: é is 1, null stays, 1.5 and nan are 3 each, 1e+16 is 5,
    // True 4, False 5, and a followed by two NULs is 1 because NULs at the end do not count.
    EXPECT_EQ(call_outcome("str_len", {Objects(columns[1].first)}),
              "object[1, None, 3, 3, 5, 4, 5, 1]");
}

TEST_F(StringFunctions, AHostColumnNoLongerAsReadTakesTheGeneralPath) {
    // An item its host put there since (a list), or a column resized: the rules and the
    // functions that copy its texts make the column and answer as the general path does.
    const ValueList changed = {T("ab"), L({I(1)}), N(), T("\xC3\xB1")};
    const ValueList texts = {T("ab"), N(), T("\xC3\xB1 ")};
    // The two cases fail at different points: with the list, `current` still gives the items but
    // `read` refuses them; with the resized column, `read` would succeed but `current` gives null.
    for (const auto& [values, resized] : {std::pair{changed, false}, std::pair{texts, true}}) {
        for (const char* function : {"str_len", "upper", "is_alpha", "strip"}) {
            const Shape shape{std::int64_t(values.size())};
            const std::string want = call_outcome(function, {Objects(values)});
            auto column = std::make_shared<HostObjectColumn>(values, shape);
            // Set after construction, so the description was taken from the full column and only
            // then stopped being current.
            column->resized = resized;
            EXPECT_EQ(call_outcome(function, {Value::deferred_array(column)}), want) << function;
            // The reverse of the check in the test above: here the array has to be built, as the
            // items cannot be used as they were read.
            EXPECT_TRUE(column->made()) << function;
        }
    }
}

// ---- dropping non-text and joining ---------------------------------------------------------

TEST_F(StringFunctions, DropNasKeepsTexts) {
    // Drops more than nulls: numbers, booleans and dates go too, and only texts stay. When nothing
    // is left the result is an empty float64 array, even if the input was an empty text array. A
    // single text is taken apart into its characters, while a null or an integer cannot be
    // iterated and raises a TypeError.
    check_calls({
        {"drop_nas", {Texts({})}, "float64[]"},
        {"drop_nas", {Objects({N(), N()})}, "float64[]"},
        {"drop_nas",
         {Objects({I(1), T("abc"), N(), T("123"), B(false), B(true)})},
         "<U3['abc', '123']"},
        {"drop_nas", {Texts({"abc", "123"})}, "<U3['abc', '123']"},
        {"drop_nas", {Objects({I(1), I(2), I(3), kDate, kDateTime})}, "float64[]"},
        {"drop_nas", {L({T("a"), I(1), T("b"), I(2)})}, "<U1['a', 'b']"},
        {"drop_nas", {T("abc")}, "<U1['a', 'b', 'c']"},
        {"drop_nas", {N()}, "TypeError: 'NoneType' object is not iterable"},
        {"drop_nas", {I(3)}, "TypeError: 'int' object is not iterable"},
    });
}

TEST_F(StringFunctions, JoinMakesOnePlainText) {
    // A null item counts as an empty text but keeps its delimiters, so a, null, b with '-' gives
    // 'a--b' and two nulls give '-'. A null delimiter is empty as well, and the delimiter 0 is
    // written as text. A single value is first written as text and then joined character by
    // character, so 123 with '+' gives '1+2+3'. In an array of two dimensions the items are rows
    // and not texts, hence the error at item 0.
    check_calls({
        {"join", {Texts({"hello", "world"})}, "str 'hello world'"},
        {"join", {Texts({"hello", "world"}), T("-")}, "str 'hello-world'"},
        {"join", {Texts({"hello", "world"}), T("")}, "str 'helloworld'"},
        {"join", {Texts({"hello"})}, "str 'hello'"},
        {"join", {Texts({})}, "str ''"},
        {"join", {Objects({T("a"), N(), T("b")}), T("-")}, "str 'a--b'"},
        {"join", {Objects({N(), N()}), T("-")}, "str '-'"},
        {"join", {Ints({1, 2, 3})}, "str '1 2 3'"},
        {"join",
         {Objects({B(true), kDate, kDateTime}), T(",")},
         "str 'True,20231203,20231203 15:30:00'"},
        {"join", {N()}, "str ''"},
        {"join", {Texts({"a", "b"}), N()}, "str 'ab'"},
        {"join", {Texts({"a", "b"}), I(0)}, "str 'a0b'"},
        {"join", {T("abc")}, "str 'a b c'"},
        {"join", {I(123), T("+")}, "str '1+2+3'"},
        {"join", {L({T("x"), I(1)})}, "str 'x 1'"},
        {"join",
         {Texts({"a", "b"}), Texts({"-"})},
         "AttributeError: 'numpy.ndarray' object has no attribute 'join'"},
        {"join",
         {Value::array(Texts({"a", "b"}).as_array().reshaped({1, 2}))},
         "TypeError: sequence item 0: expected str instance, numpy.ndarray found"},
    });
}

// ---- the size limit ------------------------------------------------------------------------

TEST_F(StringFunctions, GrowingTextsStopAtTheSizeLimit) {
    // A small limit lets short inputs reach it. It applies to the calls that follow until the
    // reset at the end of the test.
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(1000));
    // Ten texts of one character each, so the total for a padded array is ten times the width.
    const Value ten = Texts(std::vector<std::string>(10, "a"));
    // The totals lie just around 1000: ten texts padded to 101 make 1010, and two tabs of 501 make
    // 1002. Joining three letters with two delimiters of 499 characters makes 3 + 998 = 1001 and
    // fails, while delimiters of 498 make 999 and pass.
    check_calls({
        // A width beyond the limit fails before any text is looked at, a null one included.
        {"center",
         {N(), I(1001)},
         "MemoryError: Unable to allocate 1001 elements for a padded text: over the limit of "
         "1000 (ENGINES_EXPRESSION_MAX_ELEMENTS)"},
        {"zfill", {T("1"), I(1000)}, "np.str '" + std::string(999, '0') + "1'"},
        // Over an array, the total is what counts.
        {"ljust", {ten, I(101)}, "MemoryError"},
        {"expand_tabs", {T("\t\t"), I(501)}, "MemoryError"},
        {"expand_tabs", {Texts(std::vector<std::string>(10, "\t")), I(101)}, "MemoryError"},
        {"join", {Texts({"a", "b", "c"}), T(std::string(499, '-'))}, "MemoryError"},
        {"join",
         {Texts({"a", "b", "c"}), T(std::string(498, '-'))},
         "str 'a" + std::string(498, '-') + "b" + std::string(498, '-') + "c'"},
    });
    // Ten texts of width 100 are exactly 1000 characters: the limit itself is still allowed.
    EXPECT_NO_THROW(call_named("rjust", {ten, I(100)}));
    // The setting outlives the calls above, so without the reset later tests in the same process
    // would run under the limit of 1000.
    settings::reset();
}

// ---- deprecated conversions ------------------------------------------------------------------

TEST_F(StringFunctions, DeprecatedConversionsLogAndGivePlainText) {
    // These two differ from lower and upper: the result is a plain str, a null is written as text
    // and gives 'none' or 'NONE', and an array is written as one text, brackets and quotes
    // included, in place of being changed item by item.
    check_calls({
        {"to_lower", {T("HeLLo")}, "str 'hello'"},
        {"to_lower", {T(" hello ")}, "str ' hello '"},
        {"to_upper", {T("123hello")}, "str '123HELLO'"},
        {"to_upper", {T("straße")}, "str 'STRASSE'"},
        {"to_lower", {N()}, "str 'none'"},
        {"to_upper", {N()}, "str 'NONE'"},
        {"to_lower", {B(true)}, "str 'true'"},
        {"to_upper", {I(12345)}, "str '12345'"},
        {"to_upper", {Texts({"a", "b"})}, "str \"['A' 'B']\""},
    });
    // One record for each of the nine calls above. It is an ASSERT because the lines below index
    // into the records and must not run if there are fewer.
    ASSERT_EQ(sink->records.size(), 9u);
    EXPECT_EQ(sink->records[0].logger, "orvanta.sdk.engines.expression.functions.string");
    EXPECT_EQ(sink->records[0].message,
              "Expression Engine 'to_lower' is deprecated use 'lower' instead.");
    // Record 2 belongs to the third row, the first call of to_upper, so the records are in call
    // order.
    EXPECT_EQ(sink->records[2].message,
              "Expression Engine 'to_upper' is deprecated use 'upper' instead.");
    // A date is written by its plain text form, then case-changed as a whole.
    EXPECT_EQ(describe(call_named("to_upper", {kDate})), "str '" + py_str(kDate) + "'");
    // A call with the wrong number of arguments fails before the notice.
    sink->records.clear();
    // The records were cleared just before, so whatever the sink held afterwards would have come
    // from this failing call.
    EXPECT_THROW(call_named("to_upper", {}), TypeError);
    EXPECT_TRUE(sink->records.empty());
    // The element-wise functions log nothing.
    call_named("upper", {T("a")});
    // Needs no second clear, because the check above has already shown the sink to be empty.
    EXPECT_TRUE(sink->records.empty());
}

// ---- through the engine ----------------------------------------------------------------------

TEST_F(StringFunctions, ThroughTheEngine) {
    // Each row holds an expression, its variables and two expected results: the first with
    // array-library kinds, the second in plain ones, where np.str becomes str and an object array
    // becomes a list. The sum of two true booleans stays a boolean and does not become 2, whereas
    // str_len of abc plus 1 is ordinary integer addition.
    check_through_engine({
        {"to_upper(\"hello\")", {}, "str 'HELLO'", "str 'HELLO'"},
        {"upper(\"hello\")", {}, "np.str 'HELLO'", "str 'HELLO'"},
        // Array-library booleans add as logical or.
        {"is_alpha(\"a\") + is_alpha(\"b\")", {}, "np.bool True", "bool True"},
        {"str_len(X) + 1", {{"X", T("abc")}}, "np.int64 4", "int 4"},
        {"upper(X)", {{"X", L({T("a"), N()})}}, "object['A', None]", "['A', None]"},
        {"join(X, \"-\")", {{"X", L({T("a"), I(1)})}}, "str 'a-1'", "str 'a-1'"},
        {"center(\"hello\", 3)", {}, "np.str 'hello'", "str 'hello'"},
    });
}

// ---- the module ------------------------------------------------------------------------------

TEST_F(StringFunctions, RegistrationRows) {
    // Pairs a name with its parameters as `signature` writes them. A text or integer default is
    // preceded by its kind, as in int 4. Renaming a parameter or changing a default makes the row
    // fail.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"capitalize", "value"},
        {"cast_string", "value, default=None"},
        {"center", "source_string, width, fillchar=str ' '"},
        {"drop_nas", "arr"},
        {"expand_tabs", "source_string, tab_size=int 4"},
        {"is_alnum", "source_string"},
        {"is_title", "source_string"},
        {"join", "arr, delimiter=str ' '"},
        {"ljust", "source_string, width, fillchar=str ' '"},
        {"lower", "source_string"},
        {"rjust", "source_string, width, fillchar=str ' '"},
        {"str_len", "source_string"},
        {"strip", "source_string"},
        {"to_lower", "value"},
        {"to_upper", "value"},
        {"zfill", "source_string, width"},
    };
    for (const auto& [name, params] : rows) {
        const functions::Function* f = functions::get_functions().find(name);
        // Stops the test here if the name is not registered, since the following lines dereference
        // the pointer.
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(signature(*f), params) << name;
        // Holds for each row, including functions that accept whole arrays in the tests above.
        EXPECT_FALSE(f->vectorized) << name;
        // rfind with position 0 gives 0 only when the name begins with to_. So to_lower and
        // to_upper must carry a deprecation text, and the other rows must have none.
        EXPECT_EQ(f->deprecated.empty(), name.rfind("to_", 0) != 0) << name;
        // The opposite pairing to the line above: the deprecated functions have no documentation
        // text, and the others must have one.
        EXPECT_EQ(f->doc.empty(), name.rfind("to_", 0) == 0) << name;
    }
}

}  // namespace
