// The string functions of the search and pattern half: tables of calls with result kinds, the
// expressions that reach them through the evaluator, and the list-function cases over split.
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "expression/engine.hpp"
#include "expression/log.hpp"
#include "expression/settings.hpp"
#include "test_support.hpp"

namespace expression::testing {
namespace {

// Drives the matching, replacing, splitting, joining, searching, slicing, normalising and
// random-text functions by name and compares a description of each result with an expected text.
// Most rows go through call_named, which finds the function in the process-wide table, and an
// engine error becomes "Kind: message", so failures sit in the same tables as values. The
// description carries the result's kind, so a plain int, an np.int64 and an object array are told
// apart even when their contents agree. Other cases run whole expressions, to check that one
// function's result suits the next. Settings, log sink and registrars are shared by the process,
// so a test that changes one puts it back before it ends.
Value D(int y, int m, int d) { return Value::date(Date::from_ymd(y, m, d)); }
// Builds an object array of n nulls, a column with rows but no values. The count is cast to an
// unsigned size, so n must not be negative.
Value Nulls(int n) { return Objects(ValueList(std::size_t(n), N())); }

// The two functions treat a miss differently: match answers a plain bool and gives False for a
// null, while regex answers None for a null or for a pattern that finds nothing. An empty match is
// still a match, so x* on "ab" gives '' and not None.
TEST(StringSearch, MatchAndRegex) {
    // Only the second element begins with a lower-case h. The others cover a null, the wrong case,
    // a leading space and leading digits, so a search that was not tied to the start of the text
    // would wrongly accept the last two.
    const Value mixed = Objects({N(), T("hello"), T("HELLO"), T(" hello "), T("123hello")});
    // A null input answers before the pattern can fail, which is why match on null with the
    // unclosed "(" gives False and no error. In regex the operation name is case-sensitive:
    // "Replace" is not "replace", so it falls back to extraction and "a1" yields '1', with the
    // fourth argument ignored. A group number of 1.5 is cut to 1. Group 2 of (a)|(x) on "ab"
    // exists but took no part, giving None, whereas group 2 of (a) does not exist and raises
    // IndexError.
    check_calls({
        {"match", {T("hello"), T("h")}, "bool True"},
        {"match", {T("hello"), T("H")}, "bool False"},
        {"match", {T(" hello"), T("\\s")}, "bool True"},
        {"match", {T(" hello "), T("h")}, "bool False"},
        {"match", {N(), T("F")}, "bool False"},
        {"match", {I(12345), T("12")}, "bool True"},
        {"match", {B(false), T("Fa")}, "bool True"},
        {"match", {D(2023, 12, 3), T("20231203$")}, "bool True"},
        {"match", {T("abc"), T("")}, "bool True"},
        {"match", {N(), T("(")}, "bool False"},
        {"match", {mixed, T("h")}, "bool[False, True, False, False, False]"},
        {"match",
         {Texts({"", "12345", "False", "True"}), T("Fa")},
         "bool[False, False, True, False]"},
        {"match", {Texts({}), T("hello")}, "float64[]"},
        {"match", {L({T("a")}), T("a")}, "ValueError: Input value must be a a NumPy array."},
        {"match",
         {T("a"), T("a"), T("b")},
         "TypeError: func_match takes 2 arguments but 3 was given."},
        {"match", {T("a"), T("\\p")}, "error: bad escape \\p at position 0"},
        {"regex", {T("[ABCATE]"), T("\\[(.*?)\\]"), T("extract"), I(1)}, "str 'ABCATE'"},
        {"regex", {T("[ABCATE]"), T("(?<=\\[).*?(?=\\])")}, "str 'ABCATE'"},
        {"regex", {T("price: 42 usd"), T("\\d+")}, "str '42'"},
        {"regex", {I(12345), T("\\d{2}")}, "str '12'"},
        {"regex", {T("no digits here"), T("\\d+")}, "None"},
        {"regex", {N(), T("\\d+")}, "None"},
        {"regex", {T("a1b2c3"), T("\\d"), T("clean")}, "str 'abc'"},
        {"regex", {T("a1b2c3"), T("\\d"), T("sub"), T("-")}, "str 'a-b-c-'"},
        {"regex", {T("hello   world"), T("\\s+"), T("replace"), T("_")}, "str 'hello_world'"},
        {"regex", {T("no match"), T("\\d+"), T("clean")}, "str 'no match'"},
        {"regex", {T("a1"), T("\\d"), T("Replace"), T("x")}, "str '1'"},
        {"regex", {T("a1"), T("\\d"), N(), T("x")}, "str '1'"},
        {"regex", {T("a1"), T("\\d"), T(""), T("x")}, "str '1'"},
        {"regex", {T("ab12"), T("(\\w)(\\d)"), T("sub"), T("\\2\\1")}, "str 'a1b2'"},
        {"regex", {T("ab"), T("(a)|(x)"), T("extract"), I(2)}, "None"},
        {"regex", {T("ab"), T("x*")}, "str ''"},
        {"regex", {T("ab"), T("(a)"), T("extract"), I(2)}, "IndexError: no such group"},
        {"regex", {T("ab"), T("(a)"), T("extract"), I(-1)}, "IndexError: no such group"},
        {"regex", {T("ab"), T("(a)"), T("extract"), F(1.5)}, "str 'a'"},
        {"regex", {T("ab"), T("a"), T("sub"), T("\\q")}, "error: bad escape \\q at position 0"},
        {"regex",
         {T("ab"), T("(a)"), T("sub"), T("\\2")},
         "error: invalid group reference 2 at position 1"},
        {"regex",
         {Objects({N(), T("[A]"), T("[BC]"), T("none")}), T("\\[(.*?)\\]"), T("extract"), I(1)},
         "object[None, 'A', 'BC', None]"},
        {"regex", {Texts({"a1", "b2c3", "dd"}), T("\\d"), T("clean")}, "<U2['a', 'bc', 'dd']"},
        {"regex", {Texts({}), T("\\d+")}, "float64[]"},
        {"regex",
         {T("a"), T("a"), T("x"), N(), N()},
         "TypeError: func_regex takes 4 arguments but 5 was given."},
    });
}

// Compares identities and not contents, because a copy with equal text would pass an ordinary
// comparison while still breaking callers that rely on getting the same object back.
TEST(StringSearch, ATextLeftAsItWasIsTheSourceItself) {
    // As Python's re.sub hands back an exact str it changed nothing in.
    const Value text = T("no digits here");
    // The text has no digit, so all three replacing operations have nothing to change and must
    // return the source object itself.
    for (const char* op : {"clean", "sub", "replace"})
        EXPECT_EQ(call_named("regex", {text, T("\\d"), T(op), T("")}).identity(), text.identity());
    // A text that did change is a new value, and it must still carry an identity of its own.
    EXPECT_NE(call_named("regex", {T("a1"), T("\\d"), T("clean")}).identity(), nullptr);
    // The second argument marks the text as an array-library scalar. It is not an exact str, so
    // even though "abc" has no digit to remove, the result must be a different object from the
    // input.
    const Value np_text = Value::text("abc", true);
    EXPECT_NE(call_named("regex", {np_text, T("\\d"), T("clean")}).identity(), np_text.identity());
}

// The nested repeat in (a+)+$ can divide a run of a's in exponentially many ways, and the final b
// makes every one of them fail at the end anchor. A backtracking matcher would try them all, so
// the functions must give up with an error that callers can catch.
TEST(StringSearch, RunawayPatternRaisesInsteadOfHanging) {
    const Value subject = T(std::string(10000, 'a') + "b");
    check_calls({
        {"match", {subject, T("(a+)+$")}, "RuntimeError: regular expression too complex"},
        {"regex", {subject, T("(a+)+$")}, "RuntimeError: regular expression too complex"},
    });
}

// A replaced scalar comes back as np.str whatever the input was, because numbers, bools and dates
// are first turned into their text form: the date 2023-12-03 becomes "20231203", and replacing
// "2023" by "Y" leaves 'Y1203'.
TEST(StringSearch, Replace) {
    // An empty search text matches before each code point and once at the end, so "ab" with "-"
    // gives '-a-b-', and the two-byte é is never cut in half. A null input gives None, but a null
    // search or replacement text raises, even when the input is null too: the arguments are
    // checked before the input is looked at. The array width follows the longest result, 14 for
    // 'Hello, batata!'.
    check_calls({
        {"replace", {T("Hello, World!"), T("World"), T("Universe")}, "np.str 'Hello, Universe!'"},
        {"replace", {T("TesTe"), T("AI"), T("AI")}, "np.str 'TesTe'"},
        {"replace", {N(), T("old"), T("new")}, "None"},
        {"replace", {I(12), T("12"), T("batata")}, "np.str 'batata'"},
        {"replace", {B(false), T("False"), T("batata")}, "np.str 'batata'"},
        {"replace", {T(""), T(""), T("batata")}, "np.str 'batata'"},
        {"replace", {T("ab"), T(""), T("-")}, "np.str '-a-b-'"},
        {"replace", {T("caf\xc3\xa9"), T(""), T(".")}, "np.str '.c.a.f.\xc3\xa9.'"},
        {"replace", {D(2023, 12, 3), T("2023"), T("Y")}, "np.str 'Y1203'"},
        {"replace",
         {Texts({"Hello, World!", "World", "World, Hello"}), T("World"), T("batata")},
         "<U14['Hello, batata!', 'batata', 'batata, Hello']"},
        {"replace", {Objects({T("ab"), N()}), T("a"), T("x")}, "object['xb', None]"},
        {"replace", {L({T("ab"), I(1)}), T("a"), T("x")}, "<U2['xb', '1']"},
        {"replace", {Texts({}), T("a"), T("b")}, "<U1[]"},
        {"replace", {T("a"), N(), T("b")}, "TypeError: replace() argument 1 must be str, not None"},
        {"replace", {N(), T("a"), N()}, "TypeError: replace() argument 2 must be str, not None"},
    });
}

// Functions whose output can outgrow their input must check the limit on the result's length, not
// on the length of what they were given.
TEST(StringSearch, SizeLimitOnGrowingTexts) {
    // Twenty is small enough that short literals can cross it: each input text below fits, and
    // only the result is too long.
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(20));
    // Replacing "" in "abcdefgh" by "xy" needs 8 characters plus 9 insertions of 2, which is 26.
    // Ten a's turned into "xyz" need 30, and four a's each repeated six times through \g<0> need
    // 24. The concatenation and the random text ask for 21, one over the limit. The last row needs
    // only 7 and passes, which shows that the limit does not reject every call.
    check_calls({
        {"replace", {T("abcdefgh"), T(""), T("xy")}, "MemoryError"},
        {"replace", {T("aaaaaaaaaa"), T("a"), T("xyz")}, "MemoryError"},
        {"regex", {T("abcdefgh"), T(""), T("sub"), T("xy")}, "MemoryError"},
        {"regex",
         {T("aaaa"), T("a"), T("sub"), T("\\g<0>\\g<0>\\g<0>\\g<0>\\g<0>\\g<0>")},
         "MemoryError"},
        {"str_concat", {T("0123456789"), T("0123456789"), T("x")}, "MemoryError"},
        {"str_random", {I(21)}, "MemoryError"},
        {"replace", {T("abc"), T(""), T("-")}, "np.str '-a-b-c-'"},
    });
    // Without this the limit of 20 would stay in force for the tests that run after this one.
    settings::reset();
}

// Without a separator, or with a null one, runs of whitespace act as one break and the outer ones
// are dropped. An explicit " " breaks at each single space and keeps the empty pieces, so " "
// gives ['', ''] while "   " with no separator gives an empty array. An array input gives an
// object array holding one array per row.
TEST(StringSearch, Split) {
    // With a limit of 1 the remainder keeps its inner and trailing spaces, '2   3   ', hence the
    // width of 8. A null counts as empty text: no pieces by whitespace, one empty piece by " ". An
    // empty separator raises only when there is a row to split, so an empty array passes. The
    // ideographic space and \x1c count as whitespace. That literal is written in pieces because b
    // and c are hex digits and would be read as part of the escape before them.
    check_calls({
        {"split", {T("1 2 3")}, "<U1['1', '2', '3']"},
        {"split", {T("   1   2   3   ")}, "<U1['1', '2', '3']"},
        {"split", {T("hello-world"), T("-")}, "<U5['hello', 'world']"},
        {"split", {T("1 2 3"), T(" "), I(1)}, "<U3['1', '2 3']"},
        {"split", {T("1 2 3")}, "<U3['1', '2 3']", {{"max_split", I(1)}}},
        {"split", {T("   1   2   3   "), N(), I(1)}, "<U8['1', '2   3   ']"},
        {"split", {T("   1   2   3   "), N(), I(0)}, "<U12['1   2   3   ']"},
        {"split",
         {T("a\xe3\x80\x80"
            "b\x1c"
            "c")},
         "<U1['a', 'b', 'c']"},
        {"split", {T(""), T(" ")}, "<U1['']"},
        {"split", {T(" "), T(" ")}, "<U1['', '']"},
        {"split", {T("   ")}, "float64[]"},
        {"split", {N()}, "float64[]"},
        {"split", {N(), T(" ")}, "<U1['']"},
        {"split", {F(12.5), T(".")}, "<U2['12', '5']"},
        {"split", {T("a3b"), I(3)}, "<U1['a', 'b']"},
        {"split", {T("a"), T("")}, "ValueError: empty separator"},
        {"split", {Texts({}), T("")}, "object[]"},
        {"split",
         {Objects({N(), T("x-y"), I(12)}), T("-")},
         "object[array([''], dtype='<U1'), array(['x', 'y'], dtype='<U1'), "
         "array(['12'], dtype='<U2')]"},
        {"split",
         {Texts({"a b", "c d e"})},
         "object[array(['a', 'b'], dtype='<U1'), array(['c', 'd', 'e'], dtype='<U1')]"},
        {"split",
         {Texts({"1 2 3", "4 5 6"}), T(" "), I(1)},
         "object[array(['1', '2 3'], dtype='<U3'), array(['4', '5 6'], dtype='<U3')]"},
        {"split",
         {Texts({"a", " "})},
         "object[array(['a'], dtype='<U1'), array([], dtype=float64)]"},
    });
}

// split over a column yields an array of arrays, and the list functions must reach into each inner
// array instead of picking a row from the outer one.
TEST(StringSearch, SplitFeedsTheListFunctions) {
    // The rows have two and three words, so index 1 and index -1 differ in the second row: 'bar'
    // against 'baz'. Rows of equal length could not tell the two apart.
    const Value two = Texts({"hello world", "foo bar baz"});
    check_expressions({{"at(split(s, \" \"), 1)", "<U5['world', 'bar']"},
                       {"apply(split(s, \" \"), \"at\", 0)", "<U5['hello', 'foo']"},
                       {"first(split(s, \" \"))", "<U5['hello', 'foo']"},
                       {"last(split(s, \" \"))", "<U5['world', 'baz']"},
                       {"apply(split(s, \" \"), \"at\", -1)", "<U5['world', 'baz']"},
                       {"apply(split(s, \" \"), \"len\")", "int64[2, 3]"}},
                      {{"s", two}});
    // A row too short for the index yields None and no error. The None forces an object array in
    // place of a fixed-width text one, and the np: mark shows that the text picked from the inner
    // array stays an array-library scalar.
    check_expressions({{"at(split(s, \" \"), 2)", "object[None, np:'e']"},
                       {"apply(split(s, \" \"), \"at\", 2)", "object[None, np:'e']"}},
                      {{"s", Texts({"a b", "c d e"})}});
    // The same gap with the short row last, so the fallback to an object array does not depend on
    // the first row being the short one.
    check_expressions({{"apply(split(s, \" \"), \"at\", 2)", "object[np:'c', None]"}},
                      {{"s", Texts({"a b c", "x y"})}});
    // Splitting "" by a single space gives one empty piece, so index 0 exists in each row and the
    // result stays a text array with no None in it.
    check_expressions({{"at(split(s, \" \"), 0)", "<U1['', '', '']"}},
                      {{"s", Texts({"", "", ""})}});

    ExpressionEngine engine;
    // A list that holds texts is refused, although an array of the same texts would be split row
    // by row.
    EXPECT_THROW(engine.solve("split(s, \" \")", {{"s", L({T("hello world"), T("foo bar")})}}),
                 ValueError);
    // solve hands the caller a converted value, so the pieces appear here as a Python-style list
    // of texts and not as an array.
    EXPECT_EQ(py_repr(engine.solve("split(s, \" \")", {{"s", T("hello world")}})),
              "['hello', 'world']");
    EXPECT_EQ(py_repr(engine.solve("at(split(s, \"-\"), 1)", {{"s", T("hello-world")}})),
              "'world'");
    // An empty list, unlike the filled one above, does not raise and comes back as an empty list.
    EXPECT_EQ(py_repr(engine.solve("split(s, \" \")", {{"s", L({})}})), "[]");
}

// Scalars and rows treat nulls differently. Among scalars a null still holds its place, so "a" and
// null with "-" give 'a-'. In a row of arrays it is skipped along with its delimiter, so null and
// "d" give just 'd'. Repeated delimiters shrink to one, including those already in the input:
// "a--b" joined with "c" becomes 'a-b-c'.
TEST(StringSearch, Concat) {
    // Three rows to match the three names it is joined with, since arrays of different lengths are
    // an error. It adds nothing to the text of any row.
    const Value n3 = Nulls(3);
    const functions::Keywords dash{{"delimiter", T("-")}};
    // Sanitising shortens each run of whitespace to one space and trims the ends, so the loose
    // spacing of "  a  ", "   b" and "c  " comes out as 'a b c'.
    const functions::Keywords space_clean{{"delimiter", T(" ")}, {"sanitize_whitespace", B(true)}};
    // A single array makes the whole result an array, with scalars repeated on each row whether
    // they come before or after it. Empty arrays give an empty float64 array even when a scalar
    // text stands between them. With no arguments at all the result is an empty text.
    check_calls({
        {"str_concat", {}, "str ''"},
        {"str_concat", {N()}, "str ''"},
        {"str_concat", {Ints({1, 2})}, "<U1['1', '2']"},
        {"str_concat", {Floats({1.5, 2})}, "<U3['1.5', '2.0']"},
        {"str_concat", {T("a"), T("b"), T("c")}, "str 'abc'"},
        {"str_concat", {T("a"), T("b"), T("c")}, "str 'a-b-c'", dash},
        {"str_concat", {T("a"), N(), T("c")}, "str 'a-c'", dash},
        {"str_concat", {T("a"), N()}, "str 'a-'", dash},
        {"str_concat", {N(), T("a")}, "str '-a'", dash},
        {"str_concat", {T("a--b"), T("c")}, "str 'a-b-c'", dash},
        {"str_concat", {T("  a  "), T("   b"), T("c  ")}, "str 'a b c'", space_clean},
        {"str_concat", {Texts({"a", "b"}), Texts({"c", "d"})}, "<U2['ac', 'bd']"},
        {"str_concat", {Texts({"a", "b"}), Texts({"c", "d"})}, "<U3['a-c', 'b-d']", dash},
        {"str_concat", {Objects({T("a"), N()}), Texts({"c", "d"})}, "<U3['a-c', 'd']", dash},
        {"str_concat", {Objects({T("a"), N()}), Objects({N(), T("b")})}, "<U1['a', 'b']", dash},
        {"str_concat", {Nulls(2), Nulls(2)}, "<U1['', '']", dash},
        {"str_concat", {Objects({T("a"), N()}), N()}, "<U1['a', '']", dash},
        {"str_concat",
         {Texts({"a ", "  b"}), Texts({" c", "d  "})},
         "<U3['a c', 'b d']",
         space_clean},
        {"str_concat", {Texts({"a", "b"}), T("x")}, "<U2['ax', 'bx']"},
        {"str_concat", {T("x"), Texts({"a", "b"})}, "<U2['xa', 'xb']"},
        {"str_concat",
         {Texts({"a", "b"}), Texts({"c", "d"}), Texts({"e", "f"})},
         "<U3['ace', 'bdf']"},
        {"str_concat",
         {Texts({"a", "b"}), Texts({"c"})},
         "ValueError: All array arguments must have the same length for concatenation."},
        {"str_concat", {Texts({}), T("x"), Texts({})}, "float64[]"},
        {"str_concat",
         {D(2023, 12, 3), T(" "), B(true), F(std::nan(""))},
         "str '20231203 Truenan'"},
        {"str_concat",
         {N(), n3, T("  to    my friend  "), Texts({" Ann ", "Bo  b", "C"})},
         "<U17['to my friend Ann', 'to my friend Bo b', 'to my friend C']",
         {{"sanitize_whitespace", B(true)}}},
    });
    // Four parts with a spaced delimiter, as sanitised text and as it stands.
    const ValueList four = {T("  say |-> hello   "), Texts({"  Ana  ", "   Bia ", "  Caio   "}),
                            T("  to    my friend  "), Texts({" Davi ", "  Eva Luz  ", " Fe "})};
    // The delimiter is sanitised together with the parts, so "  ,   " ends up as " , ". The width
    // of 44 is the second row: 13 + 3 + 3 + 3 + 12 + 3 + 7 characters.
    EXPECT_EQ(describe(call_named("str_concat", four,
                                  {{"delimiter", T("  ,   ")}, {"sanitize_whitespace", B(true)}})),
              "<U44['say |-> hello , Ana , to my friend , Davi', "
              "'say |-> hello , Bia , to my friend , Eva Luz', "
              "'say |-> hello , Caio , to my friend , Fe']");
    // No delimiter is given here. The single spaces between the parts are what is left of the
    // parts' own outer spaces, so parts without such spaces would run together.
    EXPECT_EQ(
        describe(call_named("str_concat", four, {{"sanitize_whitespace", B(true)}})),
        "<U38['say |-> hello Ana to my friend Davi', 'say |-> hello Bia to my friend Eva Luz', "
        "'say |-> hello Caio to my friend Fe']");
    // Unsanitised, the spaces add up: three after hello and two from the delimiter make the five
    // before the first bar.
    const Value rows = call_named("str_concat", four, {{"delimiter", T("  |   ")}});
    EXPECT_EQ(rows.as_array().get_flat(0).as_text(),
              "  say |-> hello     |     Ana    |     to    my friend    |    Davi ");
    // The spaces come from the first column, and the scalar "!" is added to each row.
    check_expressions(
        {{"str_concat(a, b, c)", "<U17['Hello World!', 'Goodbye Everyone!', 'Welcome Home!']"}},
        {{"a", Texts({"Hello ", "Goodbye ", "Welcome "})},
         {"b", Texts({"World", "Everyone", "Home"})},
         {"c", T("!")}});
}

// The find pair reports a miss as -1 and returns np.int64, while the index pair raises ValueError
// and returns a plain int. For the index pair one row without the target fails the whole array.
// The empty-array results differ too, int64 against float64.
TEST(StringSearch, PositionSearch) {
    // The text "12345" and the number 12345 stand side by side because both must be searched as
    // the same text. False and True have their e at 4 and 3.
    const Value mixed = Objects({N(), T("hello"), T("12345"), I(12345), B(false), B(true)});
    // Positions count code points, not bytes: in "été é" the search from 1 finds é at 2, though it
    // starts at byte 3. Negative bounds count from the end, so -2 in "hello" starts at 3 and finds
    // the second l there. An empty target matches at a bound itself, giving 3 for rfind within 1
    // to 3, but a start of 6 lies past the five characters and gives -1.
    check_calls({
        {"find", {T("hello world"), T("world")}, "np.int64 6"},
        {"find", {T("hello world"), T("earth")}, "np.int64 -1"},
        {"rfind", {T("hello world world"), T("world")}, "np.int64 12"},
        {"rfind", {T("12341234"), T("1234")}, "np.int64 4"},
        {"find", {T(""), T("")}, "np.int64 0"},
        {"rfind", {T("a"), T("")}, "np.int64 1"},
        {"find", {T("abc"), T("b"), I(1), I(2)}, "np.int64 1"},
        {"rfind", {T("abc"), T("b"), I(1), N()}, "np.int64 1"},
        {"find", {T("hello"), T(""), I(6)}, "np.int64 -1"},
        {"rfind", {T("hello"), T(""), I(1), I(3)}, "np.int64 3"},
        {"find", {T("hello"), T("l"), I(-2)}, "np.int64 3"},
        {"find", {T("\xc3\xa9t\xc3\xa9 \xc3\xa9"), T("\xc3\xa9"), I(1)}, "np.int64 2"},
        {"rfind", {T("\xc3\xa9t\xc3\xa9 \xc3\xa9"), T("\xc3\xa9"), I(0), I(-1)}, "np.int64 2"},
        {"find", {T("12345"), I(234)}, "np.int64 1"},
        {"find", {N(), T("test")}, "None"},
        {"find", {B(false), T("al")}, "np.int64 1"},
        {"find", {T("hello"), N()}, "np.int64 0"},
        {"find", {D(2023, 12, 3), T("12")}, "np.int64 4"},
        {"find", {mixed, T("e")}, "object[None, 1, -1, -1, 4, 3]"},
        {"rfind", {mixed, T("e")}, "object[None, 1, -1, -1, 4, 3]"},
        {"find", {Texts({}), T("test")}, "int64[]"},
        {"find", {L({T("ab")}), T("b")}, "int64[1]"},
        {"find",
         {T("abc"), T("b"), F(1.5)},
         "TypeError: slice indices must be integers or None or have an __index__ method"},
        {"find", {T("a")}, "TypeError"},
        {"index", {T("hello world"), T("world")}, "int 6"},
        {"rindex", {T("hello world world"), T("world")}, "int 12"},
        {"index", {T("hello world"), T("earth")}, "ValueError: substring not found"},
        {"rindex", {T(""), T("a")}, "ValueError: substring not found"},
        {"index", {T("a"), T("")}, "int 0"},
        {"rindex", {T("a"), T("")}, "int 1"},
        {"rindex", {T("12341234"), I(1234)}, "int 4"},
        {"index", {N(), T("test")}, "None"},
        {"index", {T("hello"), N()}, "None"},
        {"index", {Objects({N(), T("12345"), I(12345)}), T("23")}, "object[None, 1, 1]"},
        {"rindex",
         {Objects({N(), T("hello"), B(false), B(true)}), T("e")},
         "object[None, 1, 4, 3]"},
        {"index", {Texts({"ab", "cd"}), N()}, "object[None, None]"},
        {"index", {Texts({"ab", "cd"}), T("b")}, "ValueError: substring not found"},
        {"index", {Texts({}), T("test")}, "float64[]"},
        {"index", {L({T("ab")}), T("b")}, "ValueError: Input value must be a a NumPy array."},
        {"index",
         {T("abc"), T("b"), T("1")},
         "TypeError: slice indices must be integers or None or have an __index__ method"},
        {"index",
         {T("a"), T("b"), I(0), N(), N()},
         "TypeError: func_index takes 4 arguments but 5 was given."},
    });
}

// The subject is the text "None" on purpose. If a null target were turned into text, rfind would
// report 0 and startswith would report True. The expected answer is None for both, for a scalar
// and for each row. endswith and find answer differently, giving what an empty target would give.
TEST(StringSearch, NullTargetIsNeverTheTextNone) {
    check_calls({
        {"rfind", {T("None"), N()}, "None"},
        {"rfind", {Texts({"None", "x"}), N()}, "object[None, None]"},
        {"startswith", {T("None"), N()}, "None"},
        {"startswith", {Objects({T("None"), N()}), N()}, "object[None, None]"},
        {"endswith", {T("hello"), N()}, "np.bool True"},
        {"find", {T("hello"), N()}, "np.int64 0"},
    });
}

// A null input gives None here, where match gives False, so a column with nulls comes back as an
// object array and one without them as bool. Both sides are compared as text: 12345 starts with
// 12, and a NaN starts with "n". Lists are accepted as well as arrays.
TEST(StringSearch, PrefixAndSuffix) {
    check_calls({
        {"startswith", {N(), T("h")}, "None"},
        {"endswith", {N(), T("F")}, "None"},
        {"startswith", {T("hello"), T("h")}, "np.bool True"},
        {"startswith", {T("hello"), T("H")}, "np.bool False"},
        {"endswith", {T("hello "), T(" ")}, "np.bool True"},
        {"startswith", {I(12345), I(12)}, "np.bool True"},
        {"endswith", {B(true), T("e")}, "np.bool True"},
        {"startswith", {T("abc"), T("")}, "np.bool True"},
        {"endswith", {T(""), T("")}, "np.bool True"},
        {"startswith", {D(2023, 7, 4), T("2023")}, "np.bool True"},
        {"startswith", {F(std::nan("")), T("n")}, "np.bool True"},
        {"startswith",
         {Objects({N(), T("hello"), T("HELLO"), T(" hello "), T("123hello")}), T("h")},
         "object[None, True, False, False, False]"},
        {"endswith",
         {Texts({"", "12345", "False", "True"}), T("e")},
         "bool[False, False, True, True]"},
        {"startswith", {Texts({}), T("hello")}, "bool[]"},
        {"endswith", {L({T("ab"), T("b")}), T("b")}, "bool[True, True]"},
        {"startswith", {T("a")}, "TypeError"},
    });
}

TEST(StringSearch, Slicing) {
    auto sink = std::make_shared<log::CapturingSink>();
    // The sink has to be in place before the calls below, because the deprecation notices are
    // counted from what it captured.
    log::set_sink(sink);
    // Float bounds are cut to whole numbers, so 6.1 to 11.1 is 6 to 11, and a bound that is not a
    // number counts as not given. With a negative step the walk goes backwards: from -2 in
    // "abcdef" it visits positions 4, 2 and 0, giving 'eca', and the end of -10 is held at the
    // start of the text. Only a step of zero raises.
    check_calls({
        {"str_slice", {T(""), I(0), I(1)}, "str ''"},
        {"str_slice", {T("hello world"), I(6), I(11)}, "str 'world'"},
        {"str_slice", {T("hello world"), I(-1), I(11)}, "str 'd'"},
        {"str_slice", {T("hello world"), I(100), I(200)}, "str ''"},
        {"str_slice", {T("hello world"), F(6.1), F(11.1)}, "str 'world'"},
        {"str_slice", {T("abcdef"), I(1), I(6), I(2)}, "str 'bdf'"},
        {"str_slice", {T("abcdef"), I(0), N(), I(2)}, "str 'ace'"},
        {"str_slice", {T("abcdef"), N(), N(), I(3)}, "str 'ad'"},
        {"str_slice", {T("abcdef"), N(), N(), I(-1)}, "str 'fedcba'"},
        {"str_slice", {T("abcdef"), I(-2), I(-10), I(-2)}, "str 'eca'"},
        {"str_slice", {T("\xc3\xa9t\xc3\xa9"), I(1)}, "str 't\xc3\xa9'"},
        {"str_slice", {T("\xc3\xa9t\xc3\xa9"), N(), N(), I(-1)}, "str '\xc3\xa9t\xc3\xa9'"},
        {"str_slice", {N(), I(0), I(2)}, "None"},
        {"str_slice", {B(true), I(0), I(2)}, "str 'Tr'"},
        {"str_slice", {T("abc"), T("x"), I(2)}, "str 'ab'"},
        {"str_slice", {Texts({}), I(0), I(2)}, "float64[]"},
        {"str_slice",
         {Objects({N(), T("hello"), I(12345), B(false)}), I(0), I(2)},
         "object[None, 'he', '12', 'Fa']"},
        {"str_slice", {Texts({"hello", "world"}), I(1), I(4)}, "<U3['ell', 'orl']"},
        {"str_slice", {T("abc"), N(), N(), I(0)}, "ValueError: slice step cannot be zero"},
        {"str_slice",
         {T("a"), I(0), I(1), I(1), I(1)},
         "TypeError: func_str_slice takes 4 arguments but 5 was given."},
        {"substring", {T("hello world"), I(0), I(5)}, "str 'hello'"},
        {"substring", {Objects({N(), T("12345")}), I(1), I(4)}, "object[None, '234']"},
    });
    // Message and logger name must both match, so other records in the sink are not counted. The
    // two-row array adds two notices, its null row included.
    std::size_t notices = 0;
    for (const auto& r : sink->records)
        notices +=
            r.message ==
                "Expression Engine 'substring' is deprecated. Use 'str_slice' function instead." &&
            r.logger == "orvanta.sdk.engines.expression.functions.string";
    EXPECT_EQ(notices, 3u);  // once for the scalar, once per element
    // Emptied so that the check after the next calls sees only what those calls logged.
    sink->records.clear();
    check_calls({{"substring",
                  {T("a"), I(0)},
                  "TypeError: func_substring takes 3 arguments but 2 was given."},
                 {"substring",
                  {L({T("a")}), I(0), I(1)},
                  "ValueError: Input value must be a a NumPy array."}});
    // Calls refused for a wrong argument count or for a list input must fail before the notice is
    // logged.
    EXPECT_TRUE(sink->records.empty());
    // Takes the capturing sink out, so that later tests do not log into it.
    log::set_sink(nullptr);
}

// Expressions that combine the search functions with the text conversion cast_string.
TEST(StringSearch, WithTheTextConversion) {
    // "A-B" holds no space, so split gives one piece, index 0 returns it whole and replace then
    // removes the hyphen. The chain works on a column only if each step keeps one result per row.
    check_expressions({{"replace(at(split(cast_string(x, \"\"), \" \"), 0), \"-\", \"\")",
                        "<U2['AB', 'CD', 'EF']"}},
                      {{"x", Texts({"A-B", "C-D", "E-F"})}});
    // The same chain on a single text. "CDI 107.5" shows the split at work, since only the part
    // before the space survives.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"IPC-A", "np.str 'IPCA'"}, {"CDI 107.5", "np.str 'CDI'"}, {"PRE", "np.str 'PRE'"}})
        check_expressions(
            {{"replace(at(split(cast_string(I, \"\"), \" \"), 0), \"-\", \"\")", out}},
            {{"I", T(in)}});

    // The worked example: the notice is logged once per call of substring.
    auto sink = std::make_shared<log::CapturingSink>();
    log::set_sink(sink);
    // first takes one row out of the 27, so substring works on a single text. Characters 4 and 5
    // of "NTNB250515 IPCA" are "25", which makes '2025'.
    const Value column = Objects(ValueList(27, T("NTNB250515 IPCA")));
    check_expressions({{"(\"20\" + cast_string(substring(first('PSDSC1'),4,6), \"\")) if "
                        "substring(first('PSDSC1'),4,6) else None",
                        "str '2025'"}},
                      {{"PSDSC1", column}});
    // One notice comes from the condition and one from the chosen branch. Slicing the whole column
    // instead would log one per row.
    EXPECT_EQ(sink->records.size(), 2u);
    log::set_sink(nullptr);
}

// The two functions ask the same question in opposite directions: is_substring looks for its first
// argument in the second, has_substring for its second in the first. Swapping the arguments of one
// therefore gives the other's answers. A null on either side gives False, not None.
TEST(StringSearch, SubstringTests) {
    const Value five = Objects({N(), T("hello"), T("HELLO"), T(" hello "), T("123hello")});
    const Value four = Texts({"", "12345", "False", "True"});
    // A text much longer than its neighbour "b" in the same array, with a b of its own at position
    // 2. Looking for "b" in both rows succeeds, while looking for both rows in "b" succeeds only
    // for the short one.
    const std::string sixteen = "a1b2c3d4e5f6g7h8";
    // An empty text is contained in any text, so the first row of the mixed column is True when
    // looked for in "F". Only one side may be an array or a list; two raise TypeError even when
    // both are empty.
    check_calls({
        {"is_substring", {N(), N()}, "bool False"},
        {"is_substring", {T(""), T("")}, "bool True"},
        {"is_substring", {T(""), T("a")}, "bool True"},
        {"is_substring", {T("a"), T("")}, "bool False"},
        {"is_substring", {T("hello"), T("hello world")}, "bool True"},
        {"is_substring", {T("hello"), T("h")}, "bool False"},
        {"is_substring", {T("12"), I(12345)}, "bool True"},
        {"is_substring", {B(false), T("Fa")}, "bool False"},
        {"is_substring", {T("nan"), F(std::nan(""))}, "bool True"},
        {"is_substring", {T("1203"), D(2023, 12, 3)}, "bool True"},
        {"is_substring", {five, T("h")}, "bool[False, False, False, False, False]"},
        {"is_substring", {T("h"), five}, "bool[False, True, False, True, True]"},
        {"is_substring", {five, N()}, "bool[False, False, False, False, False]"},
        {"is_substring", {four, T("F")}, "bool[True, False, False, False]"},
        {"is_substring", {T("F"), four}, "bool[False, False, True, False]"},
        {"is_substring", {T("b"), Texts({sixteen, "b"})}, "bool[True, True]"},
        {"is_substring", {T("b"), L({T(sixteen), T("x")})}, "bool[True, False]"},
        {"is_substring", {Texts({}), T("a")}, "float64[]"},
        {"is_substring",
         {Texts({}), Texts({})},
         "TypeError: Both source and target cannot be arrays."},
        {"has_substring", {T("hello"), T("h")}, "bool True"},
        {"has_substring", {T("a"), T("")}, "bool True"},
        {"has_substring", {T(""), T("a")}, "bool False"},
        {"has_substring", {five, T("h")}, "bool[False, True, False, True, True]"},
        {"has_substring", {T("h"), five}, "bool[False, False, False, False, False]"},
        {"has_substring", {four, T("F")}, "bool[False, False, True, False]"},
        {"has_substring", {T("b"), Texts({sixteen, "b"})}, "bool[False, True]"},
        {"has_substring",
         {L({T("a")}), L({T("a")})},
         "TypeError: Both source and target cannot be arrays."},
        {"has_substring", {T("a")}, "TypeError"},
    });
}

// With no form given, accents are removed and not merely separated: both the single-character and
// the combining spelling of è lose their mark. NFC instead joins e and a combining accent into é.
// NFKD also unfolds compatibility characters, turning the fi ligature and the superscript two into
// 'fi2', which NFD leaves alone.
TEST(StringSearch, Normalize) {
    // The order of checks shows in the edge cases. A null input gives None before the form is
    // looked at, even when the form is a number. An empty text stays empty under an unknown form,
    // while other text gives None. Form names are case-sensitive, so "nfkd" is unknown. A form
    // that is not text raises TypeError.
    check_calls({
        {"str_normalize", {T("caf\xc3\xa9")}, "str 'cafe'"},
        {"str_normalize",
         {T("Cre\xcc\x80me Br\xc3\xbbl\xc3\xa9"
            "e")},
         "str 'Creme Brulee'"},
        {"str_normalize", {T("\xc3\x85ngstr\xc3\xb6m")}, "str 'Angstrom'"},
        {"str_normalize",
         {T("\xe2\x84\xab\xc3\x85"
            "A\xcc\x8a")},
         "str 'AAA'"},
        {"str_normalize",
         {T("\xe2\x84\xab\xc3\x85"
            "A\xcc\x8a"),
          T("NFKC")},
         "str 'AAA'"},
        {"str_normalize", {T("caf\xc3\xa9"), T("NFC")}, "str 'caf\xc3\xa9'"},
        {"str_normalize", {T("Cafe\xcc\x81"), T("NFC")}, "str 'Caf\xc3\xa9'"},
        {"str_normalize", {T("\xc3\xa5"), T("NFKC")}, "str '\xc3\xa5'"},
        {"str_normalize", {T("\xef\xac\x81\xc2\xb2"), T("NFKD")}, "str 'fi2'"},
        {"str_normalize", {T("\xef\xac\x81\xc2\xb2"), T("NFD")}, "str '\xef\xac\x81\xc2\xb2'"},
        {"str_normalize", {T("12345")}, "str '12345'"},
        {"str_normalize", {T("")}, "str ''"},
        {"str_normalize", {T(""), T("INVALID")}, "str ''"},
        {"str_normalize", {T("caf\xc3\xa9"), T("INVALID")}, "None"},
        {"str_normalize", {T("a"), T("nfkd")}, "None"},
        {"str_normalize", {N(), I(3)}, "None"},
        {"str_normalize", {T("a"), I(3)}, "TypeError: normalize() argument 1 must be str, not int"},
        {"str_normalize", {T("a"), N()}, "TypeError: normalize() argument 1 must be str, not None"},
        {"str_normalize", {F(std::nan(""))}, "str 'nan'"},
        {"str_normalize",
         {Objects({T("caf\xc3\xa9"), I(123), N()})},
         "object['cafe', '123', None]"},
        {"str_normalize", {Texts({"a", "b"}), T("X")}, "object[None, None]"},
        {"str_normalize", {L({T("a")})}, "ValueError: Input value must be a a NumPy array."},
        {"str_normalize",
         {T("a"), T("NFC"), T("x")},
         "TypeError: func_str_normalize takes 2 arguments but 3 was given."},
    });
}

TEST(StringSearch, RandomText) {
    // Compares bytes, so it suits only sets of ASCII characters, and it is also true for an empty
    // text. That is why the lengths are checked separately.
    auto only = [](const std::string& s, const std::string& set) {
        return s.find_first_not_of(set) == std::string::npos;
    };
    const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string first = call_named("str_random", {}).as_text();
    EXPECT_EQ(first.size(), 12u);
    EXPECT_TRUE(only(first, alnum));
    // Two draws of 12 from 62 characters could in principle be equal, but for even draws the
    // chance is far too small to matter.
    EXPECT_NE(first, call_named("str_random", {}).as_text());
    for (int n : {1, 8, 32, 64, 100}) {
        EXPECT_EQ(call_named("str_random", {I(n)}).as_text().size(), std::size_t(n));
        std::string digits = call_named("str_random", {I(n), T("0123456789")}).as_text();
        EXPECT_EQ(digits.size(), std::size_t(n));
        EXPECT_TRUE(only(digits, "0123456789"));
    }
    // Any set of code points, each drawn as a whole; every member of a small set turns up.
    std::string drawn = call_named("str_random", {I(400), T("\xc3\xa9z")}).as_text();
    // Counts code points. The byte length would be larger, because each é takes two bytes.
    EXPECT_EQ(utf8_length(drawn), 400u);
    EXPECT_NE(drawn.find("\xc3\xa9"), std::string::npos);
    EXPECT_NE(drawn.find('z'), std::string::npos);
    // A count of zero or less draws nothing, so -3 with an empty set gives '' and only a positive
    // count meets the empty set and raises. A float is refused as a length even when it is whole.
    check_calls({
        {"str_random", {I(0)}, "str ''"},
        {"str_random", {I(-3), T("")}, "str ''"},
        {"str_random", {I(3), T("")}, "IndexError: Cannot choose from an empty sequence"},
        {"str_random", {F(2.0)}, "TypeError: 'float' object cannot be interpreted as an integer"},
        {"str_random", {I(2), I(5)}, "TypeError: object of type 'int' has no len()"},
        {"str_random", {I(1), T("a"), T("b")}, "TypeError"},
    });
    ExpressionEngine engine;
    // Both arguments arrive as variables of an expression. The hyphen in the set is a character
    // like the others and does not stand for a range.
    std::string text = engine
                           .solve("str_random(length, characters)",
                                  {{"length", I(100)}, {"characters", T("012-abc")}})
                           .as_text();
    EXPECT_EQ(text.size(), 100u);
    EXPECT_TRUE(only(text, "012-abc"));
}

// The default length is read when the module registers: a missing setting fails the build,
// and the next build reads it again.
TEST(StringSearch, DefaultLengthIsReadAtTheTableBuild) {
    auto only_string = [](functions::FunctionTable& t) { functions::register_string(t); };
    settings::erase("SIMPLE_UNIQUE_ID_LENGTH");
    // Leaves the string functions as the only registrar, and makes the next lookup build the table
    // anew while the setting is missing.
    functions::set_registrars_for_testing({only_string});
    EXPECT_THROW(functions::get_functions(), AttributeError);
    settings::set("SIMPLE_UNIQUE_ID_LENGTH", I(5));
    // This call builds the table. The failed attempt before it must not have been kept, or the new
    // setting would never be read.
    EXPECT_EQ(call_named("str_random", {}).as_text().size(), 5u);
    settings::set("SIMPLE_UNIQUE_ID_LENGTH", I(7));
    // The table already exists, so the default stays at 5 although the setting now says 7.
    EXPECT_EQ(call_named("str_random", {}).as_text().size(), 5u);
    // The settings go back before the registrars, so that a table built afterwards does not pick
    // up the 7 set above.
    settings::reset();
    functions::set_registrars_for_testing({});
}

}  // namespace
}  // namespace expression::testing
