// The expression language's parser, its parse cache and tokenisation
// and the parse-tree types. The tree shapes and error kinds are those of Lark's LALR
// parser for EXPRESSION_GRAMMAR (tests/python/test_grammar_lark.py checks the same against Lark).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "expression/tree.hpp"
#include "grammar.hpp"
#include "interpreter.hpp"

namespace expression {
namespace {

// The tree as an S-expression, or the error: "UnexpectedToken <type> <text>",
// "UnexpectedCharacters <char>", "RecursionError".
std::string outcome(std::string_view text) {
    // Tree shapes and failures are reduced to one text, so a single table row can state either.
    // Other exception types are not caught and fail the test that called.
    try {
        return to_sexpr(*grammar::parse(text));
    } catch (const grammar::UnexpectedTokenError& e) {
        std::string s = "UnexpectedToken " + e.token().type.str();
        // The end of the input is a token with empty text, so its outcome is "UnexpectedToken
        // $END" without a trailing space.
        if (!e.token().value.empty()) s += " " + e.token().value;
        return s;
    } catch (const grammar::UnexpectedCharactersError& e) {
        return "UnexpectedCharacters " + e.character();
    } catch (const RecursionError& e) {
        return std::string("RecursionError ") + e.what();
    }
}

// Both views point at string literals, which live as long as the program, so the tables can be
// constants without owning any text.
struct Case {
    std::string_view text;
    std::string_view expected;
};

// ---- every node kind and shape; literals and arrays ----------
const Case kShapes[] = {
    {"None", "null()"},
    {"True", "true()"},
    {"False", "false()"},
    {"1", "number(NUMBER 1)"},
    {"1.2", "number(NUMBER 1.2)"},
    {"0.0", "number(NUMBER 0.0)"},
    {"0", "number(NUMBER 0)"},
    {"my_var", "cpp_var(NAME my_var)"},
    {"'my_var'", "str_var(ESCAPED_STRING_SINGLE 'my_var')"},
    {"'my var'", "str_var(ESCAPED_STRING_SINGLE 'my var')"},
    {"`my var`", "str_var(ESCAPED_STRING_BACKTICKS `my var`)"},
    {"\"my var\"", "string(ESCAPED_STRING_DOUBLE \"my var\")"},
    {"\"Hello\"", "string(ESCAPED_STRING_DOUBLE \"Hello\")"},
    {"\"\"", "string(ESCAPED_STRING_DOUBLE \"\")"},
    {"''", "str_var(ESCAPED_STRING_SINGLE '')"},
    {"\"it's\"", "string(ESCAPED_STRING_DOUBLE \"it's\")"},
    {"[]", "array(arguments())"},
    {"[1]", "array(arguments_list(number(NUMBER 1)))"},
    {"[[]]", "array(arguments_list(array(arguments())))"},
    {"[1, -2, -3]",
     "array(arguments_list(number(NUMBER 1), atom_neg(number(NUMBER 2)), "
     "atom_neg(number(NUMBER 3))))"},
    {"[1.1, -2.2, -3.3]",
     "array(arguments_list(number(NUMBER 1.1), atom_neg(number(NUMBER 2.2)), "
     "atom_neg(number(NUMBER 3.3))))"},
    {"[\"a\", \"b\", \"c\"]",
     "array(arguments_list(string(ESCAPED_STRING_DOUBLE \"a\"), string(ESCAPED_STRING_DOUBLE "
     "\"b\"), string(ESCAPED_STRING_DOUBLE \"c\")))"},
    {"['a', 'b', 'c']",
     "array(arguments_list(str_var(ESCAPED_STRING_SINGLE 'a'), str_var(ESCAPED_STRING_SINGLE "
     "'b'), str_var(ESCAPED_STRING_SINGLE 'c')))"},
    {"[a, b, c]", "array(arguments_list(cpp_var(NAME a), cpp_var(NAME b), cpp_var(NAME c)))"},
    {"[None]", "array(arguments_list(null()))"},
    {"[True]", "array(arguments_list(true()))"},
    {"[False]", "array(arguments_list(false()))"},
    {"[True, not False, True]", "array(arguments_list(true(), atom_not(false()), true()))"},
    {"[None, True, False, 0, 0.0, 1, -1, 1.1, -1.1, \"Hello\", a, 'b']",
     "array(arguments_list(null(), true(), false(), number(NUMBER 0), number(NUMBER 0.0), "
     "number(NUMBER 1), atom_neg(number(NUMBER 1)), number(NUMBER 1.1), "
     "atom_neg(number(NUMBER 1.1)), string(ESCAPED_STRING_DOUBLE \"Hello\"), cpp_var(NAME a), "
     "str_var(ESCAPED_STRING_SINGLE 'b')))"},
    {"[not 3]", "array(arguments_list(atom_not(number(NUMBER 3))))"},
    {"[-(not 3)]", "array(arguments_list(atom_neg(atom_not(number(NUMBER 3)))))"},
    {"[(4<1)]", "array(arguments_list(comparison_less_than(number(NUMBER 4), number(NUMBER 1))))"},
    {"[1+2,3]", "array(arguments_list(add(number(NUMBER 1), number(NUMBER 2)), number(NUMBER 3)))"},
    {"not False", "atom_not(false())"},
    {"1 in [1, 2, 3]",
     "within_in(number(NUMBER 1), array(arguments_list(number(NUMBER 1), number(NUMBER 2), "
     "number(NUMBER 3))))"},
    {"1 not in [1, 2, 3]",
     "within_not_in(number(NUMBER 1), array(arguments_list(number(NUMBER 1), number(NUMBER "
     "2), number(NUMBER 3))))"},
    {"1 < 2", "comparison_less_than(number(NUMBER 1), number(NUMBER 2))"},
    {"1 <= 2", "comparison_less_equal(number(NUMBER 1), number(NUMBER 2))"},
    {"1 != 2", "comparison_not_equal(number(NUMBER 1), number(NUMBER 2))"},
    {"1 > 2", "comparison_greater_than(number(NUMBER 1), number(NUMBER 2))"},
    {"1 >= 2", "comparison_greater_equal(number(NUMBER 1), number(NUMBER 2))"},
    {"1 == 2", "comparison_equal(number(NUMBER 1), number(NUMBER 2))"},
    {"True or False", "logical_or(true(), false())"},
    {"True and False", "logical_and(true(), false())"},
    {"1 - 1", "sub(number(NUMBER 1), number(NUMBER 1))"},
    {"1 * 1", "mul(number(NUMBER 1), number(NUMBER 1))"},
    {"1 / 1", "div(number(NUMBER 1), number(NUMBER 1))"},
    {"7 // 2", "floor_div(number(NUMBER 7), number(NUMBER 2))"},
    {"7 % 2", "mod(number(NUMBER 7), number(NUMBER 2))"},
    {"+1", "atom_pos(number(NUMBER 1))"},
    {"-1", "atom_neg(number(NUMBER 1))"},
    {"1 + a", "add(number(NUMBER 1), cpp_var(NAME a))"},
    {"\"Hello\" + a", "add(string(ESCAPED_STRING_DOUBLE \"Hello\"), cpp_var(NAME a))"},
    {"a + [1.1, -2.2, -3.3]",
     "add(cpp_var(NAME a), array(arguments_list(number(NUMBER 1.1), atom_neg(number(NUMBER "
     "2.2)), atom_neg(number(NUMBER 3.3)))))"},
    {"[-1.1, 0] + a",
     "add(array(arguments_list(atom_neg(number(NUMBER 1.1)), number(NUMBER 0))), cpp_var(NAME "
     "a))"},
    {"to_upper(\"hello\")",
     "function(NAME to_upper, arguments_list(string(ESCAPED_STRING_DOUBLE \"hello\")))"},
    {"concatenate(1)", "function(NAME concatenate, arguments_list(number(NUMBER 1)))"},
    {"concatenate(1, 2, 3)",
     "function(NAME concatenate, arguments_list(number(NUMBER 1), number(NUMBER 2), "
     "number(NUMBER 3)))"},
    {"round(a, 'b')",
     "function(NAME round, arguments_list(cpp_var(NAME a), str_var(ESCAPED_STRING_SINGLE "
     "'b')))"},
    {"1 + round(a, 1)",
     "add(number(NUMBER 1), function(NAME round, arguments_list(cpp_var(NAME a), number(NUMBER "
     "1))))"},
    {"round((1 + 1.5) / 2, 1)",
     "function(NAME round, arguments_list(div(add(number(NUMBER 1), number(NUMBER 1.5)), "
     "number(NUMBER 2)), number(NUMBER 1)))"},
    {"sum(cumsum([1, 2, 3]))",
     "function(NAME sum, arguments_list(function(NAME cumsum, arguments_list(array("
     "arguments_list(number(NUMBER 1), number(NUMBER 2), number(NUMBER 3)))))))"},
    {"exp(1.0)", "function(NAME exp, arguments_list(number(NUMBER 1.0)))"},
    {"f()", "function(NAME f, arguments())"},
    {"no_such_function(1, 2, 3)",
     "function(NAME no_such_function, arguments_list(number(NUMBER 1), number(NUMBER 2), "
     "number(NUMBER 3)))"},
    {"a (1)", "function(NAME a, arguments_list(number(NUMBER 1)))"},
    {"1 if True else 2", "conditional(number(NUMBER 1), true(), number(NUMBER 2))"},
    {"1 if True else 2 if False else 3",
     "conditional(number(NUMBER 1), true(), conditional(number(NUMBER 2), false(), "
     "number(NUMBER 3)))"},
    {"(1 if True else 2) if False else 3",
     "conditional(conditional(number(NUMBER 1), true(), number(NUMBER 2)), false(), "
     "number(NUMBER 3))"},
    {"1 if False else 2 if True else 3 if True else 4",
     "conditional(number(NUMBER 1), false(), conditional(number(NUMBER 2), true(), "
     "conditional(number(NUMBER 3), true(), number(NUMBER 4))))"},
    {"[a, b, 5 if c > 0 else -1]",
     "array(arguments_list(cpp_var(NAME a), cpp_var(NAME b), conditional(number(NUMBER 5), "
     "comparison_greater_than(cpp_var(NAME c), number(NUMBER 0)), atom_neg(number(NUMBER "
     "1)))))"},
    {"X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]",
     "add(add(add(add(add(cpp_var(NAME X), cpp_var(NAME Y)), number(NUMBER 1)), "
     "atom_neg(cpp_var(NAME X))), function(NAME cast_float, arguments_list(cpp_var(NAME X), "
     "number(NUMBER 0)))), array(arguments_list(number(NUMBER 1), number(NUMBER 2))))"},
};

// ---- precedence, grouping, lexing in context, numbers, quoted forms -------------
const Case kGrouping[] = {
    {"1 + 1 * 2", "add(number(NUMBER 1), mul(number(NUMBER 1), number(NUMBER 2)))"},
    {"1 > 2 or True",
     "logical_or(comparison_greater_than(number(NUMBER 1), number(NUMBER 2)), true())"},
    {"-2 * 3", "mul(atom_neg(number(NUMBER 2)), number(NUMBER 3))"},
    {"not a == b", "atom_not(comparison_equal(cpp_var(NAME a), cpp_var(NAME b)))"},
    {"-x in y", "within_in(atom_neg(cpp_var(NAME x)), cpp_var(NAME y))"},
    {"a or b or c", "logical_or(cpp_var(NAME a), logical_or(cpp_var(NAME b), cpp_var(NAME c)))"},
    {"a and b and c",
     "logical_and(cpp_var(NAME a), logical_and(cpp_var(NAME b), cpp_var(NAME c)))"},
    {"a or b and c", "logical_or(cpp_var(NAME a), logical_and(cpp_var(NAME b), cpp_var(NAME c)))"},
    {"a and b or c", "logical_or(logical_and(cpp_var(NAME a), cpp_var(NAME b)), cpp_var(NAME c))"},
    {"not a and b", "logical_and(atom_not(cpp_var(NAME a)), cpp_var(NAME b))"},
    {"not not x", "atom_not(atom_not(cpp_var(NAME x)))"},
    {"1 == 1 == 2",
     "comparison_equal(number(NUMBER 1), comparison_equal(number(NUMBER 1), number(NUMBER 2)))"},
    {"a < b < c",
     "comparison_less_than(cpp_var(NAME a), comparison_less_than(cpp_var(NAME b), cpp_var(NAME "
     "c)))"},
    {"x in y == z",
     "within_in(cpp_var(NAME x), comparison_equal(cpp_var(NAME y), cpp_var(NAME z)))"},
    {"a < b in c",
     "comparison_less_than(cpp_var(NAME a), within_in(cpp_var(NAME b), cpp_var(NAME c)))"},
    {"a == b not in c",
     "comparison_equal(cpp_var(NAME a), within_not_in(cpp_var(NAME b), cpp_var(NAME c)))"},
    {"a + b < c * d",
     "comparison_less_than(add(cpp_var(NAME a), cpp_var(NAME b)), mul(cpp_var(NAME c), "
     "cpp_var(NAME d)))"},
    {"1 - 2 - 3", "sub(sub(number(NUMBER 1), number(NUMBER 2)), number(NUMBER 3))"},
    {"a * b / c // d % e",
     "mod(floor_div(div(mul(cpp_var(NAME a), cpp_var(NAME b)), cpp_var(NAME c)), cpp_var(NAME "
     "d)), cpp_var(NAME e))"},
    {"a - b * c + d",
     "add(sub(cpp_var(NAME a), mul(cpp_var(NAME b), cpp_var(NAME c))), cpp_var(NAME d))"},
    {"a or b if c else d",
     "conditional(logical_or(cpp_var(NAME a), cpp_var(NAME b)), cpp_var(NAME c), cpp_var(NAME "
     "d))"},
    {"a if b else c or d",
     "conditional(cpp_var(NAME a), cpp_var(NAME b), logical_or(cpp_var(NAME c), cpp_var(NAME "
     "d)))"},
    {"x if a if b else c else d",
     "conditional(cpp_var(NAME x), conditional(cpp_var(NAME a), cpp_var(NAME b), cpp_var(NAME "
     "c)), cpp_var(NAME d))"},
    {"not a if b else c",
     "conditional(atom_not(cpp_var(NAME a)), cpp_var(NAME b), cpp_var(NAME c))"},
    {"1 - - 1", "sub(number(NUMBER 1), atom_neg(number(NUMBER 1)))"},
    {"1--1", "sub(number(NUMBER 1), atom_neg(number(NUMBER 1)))"},
    {"- - 1", "atom_neg(atom_neg(number(NUMBER 1)))"},
    {"--1", "atom_neg(atom_neg(number(NUMBER 1)))"},
    {"+-+1", "atom_pos(atom_neg(atom_pos(number(NUMBER 1))))"},
    {"-(not 3)", "atom_neg(atom_not(number(NUMBER 3)))"},
    {"((1))", "number(NUMBER 1)"},
    {"(1)", "number(NUMBER 1)"},
    {"(1 + 1) / 2", "div(add(number(NUMBER 1), number(NUMBER 1)), number(NUMBER 2))"},
    {"(2 * (2 + 2)) / 2",
     "div(mul(number(NUMBER 2), add(number(NUMBER 2), number(NUMBER 2))), number(NUMBER 2))"},
    // Keywords: literals always; `not` where an inversion may begin; the others after operands.
    {"true", "cpp_var(NAME true)"},
    {"NONE", "cpp_var(NAME NONE)"},
    {"Trueish", "cpp_var(NAME Trueish)"},
    {"None_x", "cpp_var(NAME None_x)"},
    {"for", "cpp_var(NAME for)"},
    {"'True'", "str_var(ESCAPED_STRING_SINGLE 'True')"},
    {"'not'", "str_var(ESCAPED_STRING_SINGLE 'not')"},
    {"'in'", "str_var(ESCAPED_STRING_SINGLE 'in')"},
    {"1 == not", "comparison_equal(number(NUMBER 1), cpp_var(NAME not))"},
    {"x not in not", "within_not_in(cpp_var(NAME x), cpp_var(NAME not))"},
    {"not in", "atom_not(cpp_var(NAME in))"},
    {"in + 1", "add(cpp_var(NAME in), number(NUMBER 1))"},
    {"f(and)", "function(NAME f, arguments_list(cpp_var(NAME and)))"},
    {"in(1)", "function(NAME in, arguments_list(number(NUMBER 1)))"},
    {"x if if else y", "conditional(cpp_var(NAME x), cpp_var(NAME if), cpp_var(NAME y))"},
    {"a notin b", "within_not_in(cpp_var(NAME a), cpp_var(NAME b))"},
    {"x oranges", "logical_or(cpp_var(NAME x), cpp_var(NAME anges))"},
    {"a orb", "logical_or(cpp_var(NAME a), cpp_var(NAME b))"},
    {"a andy", "logical_and(cpp_var(NAME a), cpp_var(NAME y))"},
    {"x inx", "within_in(cpp_var(NAME x), cpp_var(NAME x))"},
    {"x not inx", "within_not_in(cpp_var(NAME x), cpp_var(NAME x))"},
    {"aorb", "cpp_var(NAME aorb)"},
    // Numbers: both forms, as written.
    {"1.", "number(NUMBER 1.)"},
    {".5", "number(NUMBER .5)"},
    {"1e5", "number(NUMBER 1e5)"},
    {"1E-5", "number(NUMBER 1E-5)"},
    {"1.5e+3", "number(NUMBER 1.5e+3)"},
    {".5e2", "number(NUMBER .5e2)"},
    {"1.e3", "number(NUMBER 1.e3)"},
    {"007", "number(NUMBER 007)"},
    {"123.456e-2", "number(NUMBER 123.456e-2)"},
    {"99999999999999999999999", "number(NUMBER 99999999999999999999999)"},
    {"x - -1", "sub(cpp_var(NAME x), atom_neg(number(NUMBER 1)))"},
    // Quoted forms: the even-backslash rule; any character but a line break inside.
    {"\"a\\\"b\"", "string(ESCAPED_STRING_DOUBLE \"a\\\"b\")"},
    {"\"a\\\\\"", "string(ESCAPED_STRING_DOUBLE \"a\\\\\")"},
    {"'a\\'b'", "str_var(ESCAPED_STRING_SINGLE 'a\\'b')"},
    {"`a\\`b`", "str_var(ESCAPED_STRING_BACKTICKS `a\\`b`)"},
    {"\"é → \t\r\"", "string(ESCAPED_STRING_DOUBLE \"é → \t\r\")"},
    {"\"a\" + \"b\"",
     "add(string(ESCAPED_STRING_DOUBLE \"a\"), string(ESCAPED_STRING_DOUBLE \"b\"))"},
    // Only spaces and tabs are white space, anywhere between tokens.
    {" \t1\t+\t2 \t", "add(number(NUMBER 1), number(NUMBER 2))"},
    {"f ( x , y )", "function(NAME f, arguments_list(cpp_var(NAME x), cpp_var(NAME y)))"},
    {"[ ]", "array(arguments())"},
    {"f( )", "function(NAME f, arguments())"},
};

// ---- failures ------------------------------------------------------------------
const Case kErrors[] = {
    {"x + y +", "UnexpectedToken $END"},
    {"", "UnexpectedToken $END"},
    {"   ", "UnexpectedToken $END"},
    {"[-not 3]", "UnexpectedToken NUMBER 3"},
    {"-not 3", "UnexpectedToken NUMBER 3"},
    {"[1,2[]]", "UnexpectedToken LSQB ["},
    {"2 ** 3", "UnexpectedToken STAR *"},
    {"f(a)(b)", "UnexpectedToken LPAR ("},
    {"1 (2)", "UnexpectedToken LPAR ("},
    {"1.5.3", "UnexpectedToken NUMBER .3"},
    {"1e5.5", "UnexpectedToken NUMBER .5"},
    {"a in not b", "UnexpectedToken NAME b"},
    {"a == not b", "UnexpectedToken NAME b"},
    {"1e", "UnexpectedToken NAME e"},
    {"1_000", "UnexpectedToken NAME _000"},
    {"[1,]", "UnexpectedToken RSQB ]"},
    {"f(1,2,)", "UnexpectedToken RPAR )"},
    {"[,]", "UnexpectedToken COMMA ,"},
    {"f(,)", "UnexpectedToken COMMA ,"},
    {"a[0]", "UnexpectedToken LSQB ["},
    {"1 2", "UnexpectedToken NUMBER 2"},
    {"x True", "UnexpectedToken TRUE True"},
    {"x elsewhere", "UnexpectedToken ELSE else"},
    {"a else b", "UnexpectedToken ELSE else"},
    {"a if b", "UnexpectedToken $END"},
    {"x iffy", "UnexpectedToken $END"},
    {"(x else", "UnexpectedToken ELSE else"},
    {"(x", "UnexpectedToken $END"},
    {"(x]", "UnexpectedToken RSQB ]"},
    {"[x)", "UnexpectedToken RPAR )"},
    {"f(x]", "UnexpectedToken RSQB ]"},
    {"f(x", "UnexpectedToken $END"},
    {"[", "UnexpectedToken $END"},
    {"x )", "UnexpectedToken RPAR )"},
    {"a not x", "UnexpectedToken NAME x"},
    {"a not", "UnexpectedToken $END"},
    {"not not", "UnexpectedToken $END"},
    {"*", "UnexpectedToken STAR *"},
    {"x == == y", "UnexpectedToken __ANON_0 =="},
    {"a.b", "UnexpectedCharacters ."},
    {"x = 1", "UnexpectedCharacters ="},
    {"a ! b", "UnexpectedCharacters !"},
    {"a\nb", "UnexpectedCharacters \n"},
    {"1\n", "UnexpectedCharacters \n"},
    {"\r", "UnexpectedCharacters \r"},
    {"\f", "UnexpectedCharacters \f"},
    {"#", "UnexpectedCharacters #"},
    {"é", "UnexpectedCharacters é"},
    {"caf\xc3\xa9", "UnexpectedCharacters é"},
    {"a\xc2\xa0"
     "b",
     "UnexpectedCharacters \xc2\xa0"},
    {"\"abc", "UnexpectedCharacters \""},
    {"'a\nb'", "UnexpectedCharacters '"},
    {"`abc", "UnexpectedCharacters `"},
    {"\"a\\\"", "UnexpectedCharacters \""},
    {"a; b", "UnexpectedCharacters ;"},
    {"{1}", "UnexpectedCharacters {"},
    {"x : y", "UnexpectedCharacters :"},
};

// Parentheses leave no node behind, while brackets and calls always have an argument node:
// arguments() when empty, arguments_list(...) otherwise. None, True and False become nodes without
// a token. Names, numbers and quoted texts keep theirs exactly as written, quotes included.
TEST(Grammar, TreeShapes) {
    for (const Case& c : kShapes) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Arithmetic groups to the left, so 1 - 2 - 3 is sub(sub(1, 2), 3). Comparisons, in, and, or and
// the conditional group to the right, so a < b < c compares a with the result of b < c. An
// operator word is recognised only where an operator may stand: "x oranges" is x or anges, while
// "for" alone is a plain name.
TEST(Grammar, PrecedenceGroupingAndLexingInContext) {
    for (const Case& c : kGrouping) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(Grammar, SyntaxErrors) {
    for (const Case& c : kErrors) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Equality compares structure and token text, so spacing and extra parentheses make no difference.
// Numbers are compared as written, not by value, which is why 0 and 0.0 differ.
TEST(Grammar, EqualTextsGiveEqualTrees) {
    EXPECT_EQ(*grammar::parse("((1))"), *grammar::parse("1"));
    EXPECT_EQ(*grammar::parse("x+y"), *grammar::parse(" x\t+  y "));
    EXPECT_FALSE(*grammar::parse("0") == *grammar::parse("0.0"));
    EXPECT_FALSE(*grammar::parse("'a'") == *grammar::parse("`a`"));  // token types differ
}

TEST(Grammar, TokensKeepTextAndPosition) {
    TreePtr t = grammar::parse("  f(x, 'é',\t1.5e3)");
    // A function node holds its name as a token at index 0 and its arguments as a tree at index 1.
    const Token& name = t->token(0);
    EXPECT_EQ(name.type, "NAME");
    EXPECT_EQ(name.value, "f");
    // Columns start at 1 and positions at 0: two spaces come before f, so its position is 2 and
    // its column 3.
    EXPECT_EQ(name.column, 3u);
    const Tree& args = t->child(1);
    ASSERT_EQ(args.size(), 3u);
    const Token& quoted = args.child(1).token(0);
    EXPECT_EQ(quoted.value, "'é'");
    EXPECT_EQ(quoted.pos, 7u);  // code points, not bytes
    // The quoted name covers three code points, 7 to 9, and the end is one past the last. Counted
    // in bytes it would end at 11, because é takes two.
    EXPECT_EQ(quoted.end_pos, 10u);
    // The tab before the number counts as one column, unlike in the caret line of the character
    // error. The number starts at position 12, so its column is 13.
    EXPECT_EQ(args.child(2).token(0).column, 13u);
}

TEST(Grammar, UnexpectedTokenMessage) {
    // FAIL is reached only if parse returns, so a text that is wrongly accepted cannot pass
    // unnoticed.
    try {
        grammar::parse("x + y +");
        FAIL();
    } catch (const UnexpectedToken& e) {
        // Column 7 is where the last + stands, not one past it: the end token takes the place of
        // the token before it. The list of expected names is compared in its exact order.
        EXPECT_STREQ(e.what(),
                     "Unexpected token Token('$END', '') at line 1, column 7.\n"
                     "Expected one of: \n\t* NUMBER\n\t* ESCAPED_STRING_DOUBLE\n\t* NAME\n"
                     "\t* ESCAPED_STRING_SINGLE\n\t* ESCAPED_STRING_BACKTICKS\n\t* PLUS\n"
                     "\t* MINUS\n\t* LPAR\n\t* TRUE\n\t* FALSE\n\t* NONE\n\t* LSQB\n");
        EXPECT_EQ(e.line(), 1u);
        EXPECT_EQ(e.column(), 7u);
        EXPECT_STREQ(e.kind(), "UnexpectedToken");
    }
    try {
        // After an operand, not can only go on to in, so IN is the one name expected. The message
        // then also gives the token before the failure, which the first message does not have.
        grammar::parse("a not x");
        FAIL();
    } catch (const grammar::UnexpectedTokenError& e) {
        EXPECT_STREQ(e.what(),
                     "Unexpected token Token('NAME', 'x') at line 1, column 7.\n"
                     "Expected one of: \n\t* IN\nPrevious tokens: [Token('NOT', 'not')]\n");
        EXPECT_EQ(e.expected(), std::vector<std::string>{"IN"});
        // The previous token may be absent, so its presence is asserted before the next line reads
        // through it.
        ASSERT_TRUE(e.previous());
        EXPECT_EQ(e.previous()->type, "NOT");
    }
    try {
        // The token text holds both kinds of quote. Python then writes it in single quotes and
        // puts a backslash before the inner single quote, and the message must do the same.
        grammar::parse("1 \"it's\"");
        FAIL();
    } catch (const UnexpectedToken& e) {
        // Only the first line is compared; what follows it is the list of expected tokens, which
        // the cases above already check.
        std::string m = e.what();
        EXPECT_EQ(m.substr(0, m.find('\n')),
                  "Unexpected token Token('ESCAPED_STRING_DOUBLE', '\"it\\'s\"') at line 1, "
                  "column 3.");
    }
}

TEST(Grammar, UnexpectedCharactersMessage) {
    try {
        grammar::parse("a.b");
        FAIL();
    } catch (const grammar::UnexpectedCharactersError& e) {
        // RPAR, RSQB and COMMA are listed although no bracket is open, so the list is not limited
        // to what could complete this particular text. Operators without a name of their own
        // appear as quoted text.
        EXPECT_STREQ(e.what(),
                     "No terminal matches '.' in the current parser context, at line 1 col 2\n\n"
                     "a.b\n ^\n"
                     "Expected one of: \n\t* IF\n\t* ELSE\n\t* OR\n\t* AND\n\t* NOT\n\t* \"==\"\n"
                     "\t* \"!=\"\n\t* \"<=\"\n\t* LESSTHAN\n\t* \">=\"\n\t* MORETHAN\n\t* IN\n"
                     "\t* PLUS\n\t* MINUS\n\t* STAR\n\t* SLASH\n\t* \"//\"\n\t* PERCENT\n"
                     "\t* LPAR\n\t* RPAR\n\t* RSQB\n\t* COMMA\n"
                     "\nPrevious tokens: Token('NAME', 'a')\n");
        EXPECT_EQ(e.column(), 2u);
        // The stream position starts at 0 while the column starts at 1, so the same dot is at 1
        // and at 2.
        EXPECT_EQ(e.pos_in_stream(), 1u);
        EXPECT_STREQ(e.kind(), "UnexpectedCharacters");
    }
    try {  // the caret counts code points, and tabs as Python's expandtabs does
        grammar::parse("\t'é' #");
        FAIL();
    } catch (const UnexpectedCharacters& e) {
        std::string m = e.what();
        // The # is the sixth code point, hence column 6. In the caret line the tab grows to 8
        // spaces, and the three code points of 'é' and the space add 4, so the caret follows 12
        // spaces. The quoted source line keeps its tab.
        EXPECT_NE(m.find("at line 1 col 6\n\n\t'é' #\n            ^\n"), std::string::npos) << m;
    }
}

// ---- Nesting past 1000 levels raises RecursionError, never overflows -------------

std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    // The full size is known in advance, so the longest texts are built without growing the string
    // again and again.
    s.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

TEST(Grammar, DeepNestingRaisesRecursionError) {
    // This is a hundred times the limit, so the parser has to stop early and cannot rely on the
    // input being only slightly too deep.
    constexpr std::size_t N = 100000;
    const std::string expected = "RecursionError maximum recursion depth exceeded";
    // Each text nests by a different route: brackets, calls, prefix operators, operators that
    // group to the right, operators that group to the left, and mixtures. A new construct that can
    // nest needs a line here too.
    const std::vector<std::string> texts = {
        repeat("(", N) + "1" + repeat(")", N),
        repeat("(", N),  // unclosed: the depth fails first
        repeat("[", N) + repeat("]", N),
        repeat("f(", N) + repeat(")", N),
        repeat("-", N) + "1",
        repeat("+-", N / 2) + "1",
        repeat("not ", N) + "x",
        repeat("a or ", N) + "a",
        repeat("a and ", N) + "a",
        repeat("a < ", N) + "a",
        repeat("a in ", N) + "a",
        repeat("a not in ", N) + "a",
        repeat("x if y else ", N) + "z",
        repeat("1+", N - 1) + "1",
        repeat("1*", N - 1) + "1",
        repeat("[1, ", N) + repeat("]", N),
        repeat("(-", N) + "1" + repeat(")", N),
    };
    // The texts run to hundreds of thousands of characters, so a failure prints only the first 40.
    for (const std::string& t : texts) EXPECT_EQ(outcome(t), expected) << t.substr(0, 40);
}

TEST(Grammar, NestingLimitIsAThousandLevels) {
    const std::string rec = "RecursionError maximum recursion depth exceeded";
    // Parentheses: 1000 levels in the text (the tree is one node).
    EXPECT_EQ(outcome(repeat("(", 1000) + "1" + repeat(")", 1000)), "number(NUMBER 1)");
    // Parentheses add no node, so the height of the tree could not reveal this depth. The levels
    // open in the text have to be counted as well.
    EXPECT_EQ(outcome(repeat("(", 1001) + "1" + repeat(")", 1001)), rec);
    // Trees: at most 1000 nodes from the root to a leaf.
    EXPECT_EQ(grammar::parse(repeat("-", 999) + "1")->height(), 1000u);
    // 999 signs over one number make 1000 nodes in a line and pass. The thousandth sign makes 1001
    // and fails.
    EXPECT_EQ(outcome(repeat("-", 1000) + "1"), rec);
    // Sums nest on the left, and each + adds one level: 999 of them above the innermost number
    // reach exactly 1000.
    EXPECT_EQ(grammar::parse(repeat("1+", 999) + "1")->height(), 1000u);
    EXPECT_EQ(outcome(repeat("1+", 1000) + "1"), rec);
    // The same limit holds for an operator that nests on the right, where the depth builds up
    // towards the end of the text.
    EXPECT_EQ(grammar::parse(repeat("a or ", 999) + "a")->height(), 1000u);
    EXPECT_EQ(outcome(repeat("a or ", 1000) + "a"), rec);
    // A long flat list is shallow.
    EXPECT_EQ(grammar::parse("[" + repeat("1, ", 100000) + "1]")->height(), 3u);
}

// ---- the parse cache and tokenisation ----------------------------------

std::string unique_text(const char* tag, int i) {
    // The tag keeps the texts of one test apart from those of another, since the tests may share
    // one cache. With the tag cache_lru_a and 3 the text is "cache_lru_a_3 + 1".
    return std::string(tag) + "_" + std::to_string(i) + " + 1";
}

TEST(ParseCache, HitReturnsTheSameTree) {
    TreePtr a = parse_expression("cache_same + 1");
    TreePtr b = parse_expression("cache_same + 1");
    // Equal trees would not prove a hit, as a second parse gives an equal tree too. Only the same
    // address does.
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(parser_parse("cache_same + 1").get(), a.get());  // the parser itself never caches
    EXPECT_EQ(*parser_parse("cache_same + 1"), *a);
}

TEST(ParseCache, KeepsThe32MostRecentlyUsedTexts) {
    TreePtr first = parse_expression("cache_lru + 1");
    // With the first text these 31 make 32, which fills the cache without pushing anything out.
    for (int i = 0; i < 31; ++i) parse_expression(unique_text("cache_lru_a", i));
    // This hit also makes the text the most recently used one, so all 32 texts of the next loop
    // are needed to push it out.
    EXPECT_EQ(parse_expression("cache_lru + 1").get(), first.get());  // 31 others: still there
    for (int i = 0; i < 32; ++i) parse_expression(unique_text("cache_lru_b", i));
    TreePtr again = parse_expression("cache_lru + 1");  // 32 others: parsed anew
    // The variable first still owns the old tree, so its memory cannot have been given to the new
    // one, and different addresses really mean a new parse.
    EXPECT_NE(again.get(), first.get());
    EXPECT_EQ(*again, *first);
}

TEST(ParseCache, ExactTextIsTheKey) {
    TreePtr a = parse_expression("x+y");
    TreePtr b = parse_expression("x + y");
    // The two spellings take separate entries even though their trees are equal: the text is not
    // normalised before the lookup.
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(*a, *b);
}

TEST(ParseCache, FailuresAreNotCached) {
    TreePtr kept = parse_expression("cache_fail + 1");
    // The kept text is now the least recently used of 32, so a single further entry would push it
    // out.
    for (int i = 0; i < 31; ++i) parse_expression(unique_text("cache_fail_a", i));
    // If a failed parse took a place, the first of these five would already displace the kept
    // tree.
    for (int k = 0; k < 5; ++k) EXPECT_THROW(parse_expression("cache_fail +"), UnexpectedToken);
    EXPECT_EQ(parse_expression("cache_fail + 1").get(), kept.get());  // nothing was displaced
}

TEST(ParseCache, EvictionOnAnotherThreadIsSeen) {
    // This thread's recent texts answer only for what the shared cache still holds.
    TreePtr first = parse_expression("cache_evict + 1");
    // The second call makes the text a recent one for this thread, so the test covers the quick
    // answer as well as the shared cache.
    EXPECT_EQ(parse_expression("cache_evict + 1").get(), first.get());
    // The 32 other texts fill the shared cache from a second thread. Joining it first makes sure
    // that they are all in before this thread asks again.
    std::thread([] {
        for (int i = 0; i < 32; ++i) parse_expression(unique_text("cache_evict_other", i));
    }).join();
    TreePtr again = parse_expression("cache_evict + 1");
    EXPECT_NE(again.get(), first.get());
    // After the new parse the next hit must give the new tree, not the one this thread remembered
    // before.
    EXPECT_EQ(parse_expression("cache_evict + 1").get(), again.get());
    // The question is asked about one tree, by address: an equal tree made by another parse does
    // not count.
    EXPECT_TRUE(parse_cache_holds(again.get()));
}

TEST(ParseCache, HeldTreeOutlivesNestedUse) {
    // A tree held for an evaluation stays whole while that evaluation parses many other
    // texts (which push it out of the cache), and later hits still follow the cache.
    CachedTree held = cached_tree("cache_held + 1");
    // This plain pointer owns nothing. It can be used below because held keeps the tree alive to
    // the end of the test.
    const Tree* tree = &*held;
    EXPECT_EQ(held.ptr().get(), parse_expression("cache_held + 1").get());
    // 40 texts are more than the 32 places, so the held tree is certain to leave the cache during
    // the loop. Each nested handle is released at the end of its round, while the outer one is
    // still in use.
    for (int i = 0; i < 40; ++i) {
        CachedTree nested = cached_tree(unique_text("cache_held_nested", i));
        EXPECT_EQ(nested->kind(), NodeKind::Add);
    }
    // The cache no longer has the tree, and the next check still reads all of it, so the handle
    // keeps it whole without the cache's help.
    EXPECT_FALSE(parse_cache_holds(tree));
    EXPECT_EQ(to_sexpr(*held), "add(cpp_var(NAME cache_held), number(NUMBER 1))");
    TreePtr again = parse_expression("cache_held + 1");
    EXPECT_NE(again.get(), tree);
    // Both ways of asking, by handle and by shared pointer, must lead to the same cached tree
    // after the new parse.
    EXPECT_EQ(cached_tree("cache_held + 1").ptr().get(), again.get());
}

TEST(ParseCache, ConcurrentCallersGetEqualTrees) {
    std::vector<std::string> texts;
    // The 64 entries hold 40 different texts, since entries 40 to 63 repeat 0 to 23. That is more
    // than the cache keeps, so the threads meet hits, misses and evictions together.
    for (int i = 0; i < 64; ++i) texts.push_back(unique_text("cache_threads", i % 40));
    // Eight threads may raise this count at the same time, so it has to be atomic. It is compared
    // once, after they have finished.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // The step of 7 shares no factor with 64, so every thread goes through all the
                // entries in 64 rounds, and 200 rounds make more than three passes. Adding t
                // starts each thread at a different entry.
                const std::string& text = texts[(round * 7 + t) % texts.size()];
                TreePtr tree = parse_expression(text);
                // Reading the kind and the first name touches the tree's contents, so a wrong or
                // damaged tree is counted, not just a missing one.
                if (tree->kind() != NodeKind::Add || tree->child(0).token(0).value.empty()) ++bad;
            }
        });
    // The threads use texts and bad by reference, so they must end before those variables do and
    // before the count is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// The names are copied into strings, so the list can be compared and printed without depending on
// the nodes.
std::vector<std::string> kinds_of(const std::vector<TreePtr>& nodes) {
    std::vector<std::string> out;
    for (const TreePtr& n : nodes) out.emplace_back(n->data());
    return out;
}

TEST(Tokenize, ListsEveryNodeInPreOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(kinds_of(tokenize_expression("x + y")), (V{"add", "cpp_var", "cpp_var"}));
    // Only tree nodes are listed, never tokens. For f() that gives the function and its empty
    // arguments, and the name f stays inside the function node.
    EXPECT_EQ(kinds_of(tokenize_expression("[]")), (V{"array", "arguments"}));
    EXPECT_EQ(kinds_of(tokenize_expression("f()")), (V{"function", "arguments"}));
    EXPECT_EQ(kinds_of(tokenize_expression("1")), (V{"number"}));
    // Five plus signs give five add nodes, and as sums nest on the left they come out first, from
    // the outermost inwards. Then the operands follow from left to right, each one before its own
    // children, 18 nodes in all.
    const char* ref = "X + Y + 1 + (-X) + cast_float(X, 0) + [1,2]";
    auto nodes = tokenize_expression(ref);
    EXPECT_EQ(kinds_of(nodes), (V{"add", "add", "add", "add", "add", "cpp_var", "cpp_var", "number",
                                  "atom_neg", "cpp_var", "function", "arguments_list", "cpp_var",
                                  "number", "array", "arguments_list", "number", "number"}));
    EXPECT_EQ(nodes[0].get(), parse_expression(ref).get());  // the cached tree's own nodes
    // Index 10 follows from the order above: five adds, X, Y, 1, the negation and its X take 0 to
    // 9.
    EXPECT_EQ(nodes[10]->token(0).value, "cast_float");
    auto again = tokenize_expression(ref);
    ASSERT_EQ(again.size(), nodes.size());
    // The second call gives the very same nodes, so the list points into the cached tree and does
    // not copy it.
    for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(again[i].get(), nodes[i].get());
    EXPECT_THROW(tokenize_expression("x + y +"), UnexpectedToken);
}

TEST(Interpreter, NodeKindConstants) {
    // These are the two kinds whose token text still carries its quotes; a cpp_var token is a bare
    // name.
    EXPECT_TRUE(is_remove_quote_type("str_var"));
    EXPECT_TRUE(is_remove_quote_type("string"));
    EXPECT_FALSE(is_remove_quote_type("cpp_var"));
    EXPECT_EQ(DEFAULT_DATA_TYPES[0], "cpp_var");
    EXPECT_EQ(DEFAULT_DATA_TYPES[1], "str_var");
}

// ---- The tree types ------------------------------------------------------------------------

TEST(Tree, KindsAndRuleNames) {
    // The loop relies on the kinds that have a grammar rule being numbered from 0 without a gap,
    // below kGrammarNodeKinds. Each must give a name that leads back to the same kind, so two
    // kinds cannot share one name.
    for (std::size_t k = 0; k < kGrammarNodeKinds; ++k) {
        NodeKind kind = static_cast<NodeKind>(k);
        EXPECT_EQ(node_kind(rule_name(kind)), kind);
    }
    EXPECT_EQ(rule_name(NodeKind::FloorDiv), "floor_div");
    // A name without a kind of its own gives Other instead of an error, and that includes "start".
    EXPECT_EQ(node_kind("paramlist"), NodeKind::Other);
    EXPECT_EQ(node_kind("start"), NodeKind::Other);
}

TEST(Tree, HandBuiltTrees) {
    // The name paramlist has no kind of its own, so the node becomes Other, but it keeps the name
    // as its data and prints it.
    TreePtr params =
        Tree::make("paramlist", {Tree::leaf(NodeKind::Number, Token("NUMBER", "1.234567")),
                                 Tree::leaf(NodeKind::Number, Token("NUMBER", "2"))});
    EXPECT_EQ(params->kind(), NodeKind::Other);
    EXPECT_EQ(params->data(), "paramlist");
    // Children may be tokens and trees side by side, in the order given.
    TreePtr call = Tree::make(NodeKind::Function, {Token("NAME", "round"), params});
    EXPECT_EQ(to_sexpr(*call),
              "function(NAME round, paramlist(number(NUMBER 1.234567), number(NUMBER 2)))");
    // Height counts tree nodes only: function, paramlist and number make 3, and the tokens below
    // them add nothing.
    EXPECT_EQ(call->height(), 3u);
    EXPECT_EQ(Tree::make("add", {})->kind(), NodeKind::Add);  // a grammar name gives its kind
    // Tokens compare by type and text, never by position.
    EXPECT_EQ(Token("NAME", "x"), Token("NAME", "x", 5, 6, 1, 6));
    EXPECT_FALSE(Token("NAME", "x") == Token("NUMBER", "x"));
    // The names are part of the comparison, so two trees without children are still unequal when
    // their names differ.
    EXPECT_FALSE(*Tree::make("a", {}) == *Tree::make("b", {}));
}

TEST(Tree, DeepHandBuiltTreesAreDestroyedAndComparedWithoutRecursion) {
    // The chain grows from the leaf upwards, each step wrapping the tree so far, so chain(n) has n
    // + 1 nodes on a single path.
    auto chain = [](std::size_t n) {
        TreePtr t = Tree::leaf(NodeKind::Number, Token("NUMBER", "1"));
        for (std::size_t i = 0; i < n; ++i) t = Tree::make(NodeKind::AtomNeg, {t});
        return t;
    };
    // Trees built by hand do not go through the parser and its limit of 1000 levels, so their
    // depth is bounded only by what the caller builds.
    TreePtr a = chain(300000), b = chain(300000);
    EXPECT_EQ(a->height(), 300001u);
    // The two chains share no node, so equality cannot be settled by comparing addresses and has
    // to go down all 300001 levels.
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(to_sexpr(*chain(3)), "atom_neg(atom_neg(atom_neg(number(NUMBER 1))))");
    // A shared deep subtree outlives one of its parents.
    TreePtr shared = chain(200000);
    // Both p1 and shared own the chain now. Releasing p1 may destroy its own node only, as the
    // height check after it confirms.
    TreePtr p1 = Tree::make(NodeKind::AtomPos, {shared});
    p1.reset();
    EXPECT_EQ(shared->height(), 200001u);
    // Each reset drops the last owner of a chain, so the whole of it is destroyed here, in the
    // body of the test. One nested destructor call per level could exhaust the stack at this
    // depth.
    a.reset();
    b.reset();
    shared.reset();
}

}  // namespace
}  // namespace expression

TEST(ParseCacheLimits, VeryLongTextsAreNotCached) {
    // The text grows as one flat list of ones, [1,1,1 and so on. Its tree stays shallow however
    // long the text is, so length is the only limit it meets.
    std::string text = "[1";
    while (text.size() <= expression::kMaxCachedTextSize) text += ",1";
    // The loop ends only when the text is longer than the limit, and the bracket adds one more
    // character.
    text += "]";
    expression::TreePtr first = expression::parse_expression(text);
    expression::TreePtr second = expression::parse_expression(text);
    // Both trees are still owned here, so different addresses mean that the text was parsed twice.
    EXPECT_NE(first.get(), second.get());
    EXPECT_FALSE(expression::parse_cache_holds(first.get()));
    // Leaving the cache out changes only the cost: the two parses still give equal trees.
    EXPECT_TRUE(*first == *second);
}
