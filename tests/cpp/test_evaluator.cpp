// The evaluator: literals, variables, array literals, calls through the table, the lazy
// conditional, dispatch of hand-built trees and the depth guard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "evaluator.hpp"
#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "functions/base.hpp"
#include "grammar.hpp"
#include "host/host_lock.hpp"
#include "value/text_form.hpp"

using namespace expression;
using namespace expression::functions;

namespace {

Value I(std::int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::floating(d); }
Value T(std::string s) { return Value::text(std::move(s)); }

// Variables that count every look-up, to show which nodes were evaluated.
class CountingVariables : public Variables {
public:
    CountingVariables(std::map<std::string, Value> values) : values_(std::move(values)) {}
    std::optional<Value> get(std::string_view name) const override {
        ++lookups[std::string(name)];
        auto it = values_.find(std::string(name));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    mutable std::map<std::string, int> lookups;

private:
    std::map<std::string, Value> values_;
};

Value eval(const std::string& text, std::map<std::string, Value> vars = {}) {
    CountingVariables v(std::move(vars));
    return evaluate_expression(text, v);
}

// Kind, array-library flag and contents, e.g. "int 3", "np.bool True", "int64[1, 2]".
std::string show(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return "None";
        case Kind::Bool:
            return std::string(v.is_np() ? "np." : "") + "bool " + py_str(v);
        case Kind::Int:
            return std::string(v.is_np() ? "np." : "") + "int " + py_str(v);
        case Kind::Float:
            return std::string(v.is_np() ? "np." : "") + "float " + py_repr(v);
        case Kind::Text:
            return "str " + py_repr(v);
        case Kind::Array:
            return dtype_name(v.as_array()) + shape_str(v.as_array().shape()) + " " + py_repr(v);
        default:
            return py_repr(v);
    }
}

template <class E>
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// ---- literals and variables --------------------------------------------------------------

TEST(EvaluatorLiterals, NumberTexts) {
    struct Case {
        const char* text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"123", "int 123"},
        {"007", "int 7"},
        {"0", "int 0"},
        {"9223372036854775807", "int 9223372036854775807"},
        {"123.0", "float 123.0"},
        {"123.", "float 123.0"},
        {".123", "float 0.123"},
        {"123.456", "float 123.456"},
        {"123.456e-2", "float 1.23456"},
        {"1e5", "float 100000.0"},
        {"-123.0", "float -123.0"},
        {"-123.", "float -123.0"},
        {"-.123", "float -0.123"},
        {"-123.456e-2", "float -1.23456"},
        {"-123", "float -123.0"},  // a sign is no digit
        {"1e400", "float inf"},
        {"1e-400", "float 0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(Eval::number(c.text)), c.expected) << c.text;
    EXPECT_EQ(error_of<ValueError>([] { Eval::number("-123.456X"); }),
              "could not convert string to float: '-123.456X'");
    EXPECT_THROW(Eval::number("9223372036854775808"), OverflowError);
    EXPECT_THROW(Eval::number(""), ValueError);
}

TEST(EvaluatorLiterals, Expressions) {
    const std::map<std::string, Value> vars = {
        {"my_var", T("Hello")}, {"my var", I(5)}, {"", I(0)}, {"a", I(1)}};
    struct Case {
        const char* text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"None", "None"},
        {"True", "bool True"},
        {"False", "bool False"},
        {"1", "int 1"},
        {"1.2", "float 1.2"},
        {"(1)", "int 1"},
        {"\"string\"", "str 'string'"},
        {"\"\"", "str ''"},
        {"\"my_var\"", "str 'my_var'"},   // a text literal is never a variable
        {R"("a\"b")", R"(str 'a\\"b')"},  // the backslash stays
        {"my_var", "str 'Hello'"},
        {"'my_var'", "str 'Hello'"},
        {"`my var`", "int 5"},
        {"''", "int 0"},
        {"'a'", "int 1"},
        {"1e400", "float inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(eval(c.text, vars)), c.expected) << c.text;
    EXPECT_EQ(eval("\"a\\\"b\"").as_text().size(), 4u);
    EXPECT_THROW(eval("99999999999999999999"), OverflowError);
}

TEST(EvaluatorLiterals, MissingVariables) {
    EXPECT_EQ(error_of<KeyError>([] { eval("d", {{"a", I(1)}}); }), "Variable not found: 'd'");
    EXPECT_EQ(error_of<KeyError>([] { eval("'d'"); }), "Variable not found: 'd'");
    EXPECT_EQ(error_of<KeyError>([] { eval("true"); }), "Variable not found: 'true'");
    EXPECT_EQ(error_of<KeyError>([] { eval("A", {{"a", I(1)}}); }), "Variable not found: 'A'");
}

TEST(EvaluatorLiterals, RulesAppliedToOtherNodes) {
    CountingVariables vars({{"a", I(1)}});
    Eval e(vars);
    // The constant rules never read their node.
    EXPECT_EQ(show(e.apply_rule(NodeKind::True, *grammar::parse("true"))), "bool True");
    EXPECT_EQ(show(e.apply_rule(NodeKind::False, *grammar::parse("false"))), "bool False");
    EXPECT_EQ(show(e.apply_rule(NodeKind::Null, *grammar::parse("a"))), "None");
    // "-123" is a negation over the number 123.
    TreePtr neg = grammar::parse("-123");
    EXPECT_EQ(show(e.apply_rule(NodeKind::Number, neg->child(0))), "int 123");
    TreePtr bad = Tree::leaf(NodeKind::Number, Token("NUMBER", "-123.456X"));
    EXPECT_EQ(error_of<ValueError>([&] { e.visit(*bad); }),
              "could not convert string to float: '-123.456X'");
    EXPECT_EQ(show(e.visit(*Tree::leaf(NodeKind::StrVar, Token("NAME", "'a'")))), "int 1");
}

// ---- array literals ------------------------------------------------------------------------

TEST(EvaluatorArrays, ElementTypesAndShapes) {
    const std::map<std::string, Value> vars = {
        {"a", T(" ")}, {"b", T("World")}, {"h", T("Hello")}, {"c", I(3)}, {"n", F(std::nan(""))}};
    struct Case {
        const char* text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"[]", "float64(0,) array([], dtype=float64)"},
        {"[1]", "int64(1,) array([1])"},
        {"[1, 2, 3]", "int64(3,) array([1, 2, 3])"},
        {"[1.1]", "float64(1,) array([1.1])"},
        {"[1.0, 2, 3]", "float64(3,) array([1., 2., 3.])"},
        {"[\"a\", \"b\"]", "<U1(2,) array(['a', 'b'], dtype='<U1')"},
        {"[\"1\", 2, 3]", "<U1(3,) array(['1', '2', '3'], dtype='<U1')"},
        {"[h, a, b]", "<U5(3,) array(['Hello', ' ', 'World'], dtype='<U5')"},
        {"['h', 'a', 'b']", "<U5(3,) array(['Hello', ' ', 'World'], dtype='<U5')"},
        {"[None]", "object(1,) array([None], dtype=object)"},
        {"[None, None, None]", "object(3,) array([None, None, None], dtype=object)"},
        {"[True, False]", "bool(2,) array([ True, False])"},
        {"[True, 1]", "int64(2,) array([1, 1])"},
        {"[n]", "float64(1,) array([nan])"},
        {"[[1, 2], [3, 4]]", "int64(2, 2) array([[1, 2],\n       [3, 4]])"},
        {"[[]]", "float64(1, 0) array([], shape=(1, 0), dtype=float64)"},
        {"[[1]]", "int64(1, 1) array([[1]])"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(eval(c.text, vars)), c.expected) << c.text;

    // With a null present every element keeps its own kind.
    Value mixed = eval("[None, True, False, 0, 0.0, 1, 1.1, \"Hello\", a, 'b']", vars);
    ASSERT_EQ(mixed.as_array().dtype(), DType::Object);
    std::string kinds;
    for (const Value& v : mixed.as_array().to_values()) kinds += short_type_name(v) + " ";
    EXPECT_EQ(kinds, "NoneType bool bool int float int float str str str ");
}

TEST(EvaluatorArrays, RaggedLiteralsAndFailingItems) {
    const std::map<std::string, Value> vars = {
        {"x", Value::array(Array::from_values({I(1), I(2), I(3)}))}};
    for (const char* text : {"[1, 2, []]", "[[], [1], [1, 2], [1, 2, 3]]", "[x, 1]", "[[x], 2]"}) {
        std::string message = error_of<ValueError>([&] { eval(text, vars); });
        EXPECT_EQ(message.rfind("setting an array element with a sequence.", 0), 0u) << text;
    }
    EXPECT_EQ(show(eval("[x]", vars)), "int64(1, 3) array([[1, 2, 3]])");
    // Items are evaluated left to right and a failure ends the literal.
    CountingVariables counting({{"a", I(1)}});
    EXPECT_THROW(evaluate_expression("[a, d, a]", counting), KeyError);
    EXPECT_EQ(counting.lookups["a"], 1);
}

TEST(EvaluatorArrays, WithOperators) {
    const std::map<std::string, Value> vars = {{"a", I(1)}, {"b", I(2)}, {"c", I(3)}, {"m", I(-1)}};
    struct Case {
        const char* text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"[1, -2, -3]", "int64(3,) array([ 1, -2, -3])"},
        {"[1.1, -2.2, -3.3]", "float64(3,) array([ 1.1, -2.2, -3.3])"},
        {"[True, not False, True]", "bool(3,) array([ True,  True,  True])"},
        {"[not 3]", "bool(1,) array([False])"},
        {"[(4<1)]", "bool(1,) array([False])"},
        {"[-(not 3)]", "int64(1,) array([0])"},
        {"[1+2,3]", "int64(2,) array([3, 3])"},
        {"[a, b, 5 if c > 0 else -1]", "int64(3,) array([1, 2, 5])"},
        {"[a, b, 5 if m > 0 else -1]", "int64(3,) array([ 1,  2, -1])"},
        {"[1 if True else 2, \"yes\" if 1 < 2 else \"no\", 10 if False else 20]",
         "<U3(3,) array(['1', 'yes', '20'], dtype='<U3')"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(eval(c.text, vars)), c.expected) << c.text;
}

// ---- calls -------------------------------------------------------------------------------

std::vector<std::string> g_called;

Value gather(const Args& a) {  // func_concat(*args): the arguments as an array
    g_called.push_back("concat");
    return Value::array(Array::from_values(a[0].as_list()));
}
Value note(const Args& a) {  // func_note(value): records and returns its argument
    g_called.push_back("note " + py_str(a[0]));
    return a[0];
}
Value count_args(const Args& a) { return I(std::int64_t(a[0].as_list().size())); }
Value host_list(const Args&) { return Value::list({I(1)}); }
Value first(const Args& a) { return a[0]; }
Value seen(const Args& a) {  // func_seen(value): records each element it works
    g_called.push_back("seen " + py_str(a[0]));
    if (a[0].kind() == Kind::Text && a[0].as_text() == "bad") throw ValueError("bad seen");
    return a[0];
}

void fixture_module(FunctionTable& t) {
    auto add = [&](const char* name, std::vector<Param> params, Body body, bool vec = false) {
        Function f;
        f.defining_name = name;
        f.params = std::move(params);
        f.body = body;
        f.vectorized = vec;
        t.add(std::move(f));
    };
    add("func_concat", {VarArgs()}, gather);
    add("func_note", {P("value")}, note);
    add("func_nargs", {VarArgs()}, count_args);
    add("func_host_list", {}, host_list);
    add("func_vec", {P("value")}, first, true);
    Function s;
    s.defining_name = "func_seen";
    s.params = {P("value")};
    s.body = seen;
    s.vectorized = true;
    t.add(repeating(s));
    s.defining_name = "func_scan";  // as cheap as telling values apart: only along a chain
    t.add(repeating(std::move(s), Repeats::InChain));
}

class EvaluatorCalls : public ::testing::Test {
protected:
    void SetUp() override {
        set_registrars_for_testing({fixture_module});
        g_called.clear();
    }
    void TearDown() override { set_registrars_for_testing({}); }
};

TEST_F(EvaluatorCalls, ArgumentsReachTheFunctionInOrder) {
    EXPECT_EQ(show(eval("concat(1)")), "int64(1,) array([1])");
    EXPECT_EQ(show(eval("concat(1, 2, 3)")), "int64(3,) array([1, 2, 3])");
    EXPECT_EQ(show(eval("nargs()")), "int 0");
    g_called.clear();
    eval("concat(note(1), note(2), note(3))");
    EXPECT_EQ(g_called, (std::vector<std::string>{"note 1", "note 2", "note 3", "concat"}));
    EXPECT_EQ(show(eval("note(note(1) + 1)")), "int 2");
    // A function's result, a host list here, comes back unchanged.
    EXPECT_EQ(eval("host_list()").kind(), Kind::List);
    // The table holds the wrapper, so the argument-count check applies.
    EXPECT_EQ(error_of<TypeError>([] { eval("vec(1, 2)"); }),
              "func_vec takes 1 arguments but 2 was given.");
}

// A column whose values repeat is worked once per distinct value, in order of first
// appearance, stage by stage along a chain; the rows come back as the rows worked one by one.
// The chain is timed first, over its first value three times and its first values, each call
// over what the one below gave.
TEST_F(EvaluatorCalls, RepeatedValuesWorkedOncePerDistinctValue) {
    ValueList items;
    for (int i = 0; i < 3000; ++i)
        items.push_back(i % 3 == 0 ? T("b") : i % 3 == 1 ? I(1) : F(1.0));
    const Value column = Value::array(Array::from_values(items, DType::Object));
    const std::vector<std::string> values{"seen b", "seen 1", "seen 1.0"};
    const auto joined = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<std::string> b{"seen b"};
    // Timed (one value three times, then the three, each through both calls), then worked.
    const std::vector<std::string> once =
        joined({b, b, b, b, b, b, values, values, values, values});
    const std::string worked = show(eval("seen(seen(X))", {{"X", column}}));
    EXPECT_EQ(g_called, once);

    settings::set("ENGINES_EXPRESSION_REPEATED_VALUES_ONCE", Value::boolean(false));
    g_called.clear();
    EXPECT_EQ(show(eval("seen(seen(X))", {{"X", column}})), worked);
    settings::set("ENGINES_EXPRESSION_REPEATED_VALUES_ONCE", Value::boolean(true));
    EXPECT_EQ(g_called.size(), 6000u);

    // Along a chain whose first call only scans each value, the distinct values are worked.
    g_called.clear();
    eval("seen(scan(X))", {{"X", column}});
    EXPECT_EQ(g_called, once);

    // The first value to fail is the first row's to fail; nothing after it is worked.
    items[2000] = T("bad");
    items[2500] = T("bad");
    g_called.clear();
    EXPECT_EQ(error_of<ValueError>([&] {
                  eval("seen(X)", {{"X", Value::array(Array::from_values(items, DType::Object))}});
              }),
              "bad seen");
    EXPECT_EQ(g_called, joined({b, b, b, values, values, {"seen bad"}}));

    // Distinct values, a few rows or a column of two dimensions: every row is worked.
    std::vector<std::int64_t> distinct(300);
    for (int i = 0; i < 300; ++i) distinct[std::size_t(i)] = i;
    const Value table = Value::array(
        Array::from_values(ValueList(4, Value::array(Array::from_values(ValueList(75, I(7)))))));
    for (const auto& [text, value] : std::vector<std::pair<std::string, Value>>{
             {"seen(X)", Value::array(Array::from_vector(distinct))},
             {"seen(X)", Value::array(Array::from_vector(std::vector<std::int64_t>(60, 7)))},
             {"seen(X)", table}}) {
        g_called.clear();
        eval(text, {{"X", value}});
        EXPECT_EQ(std::int64_t(g_called.size()), std::int64_t(value.as_array().shape()[0]));
    }
}

TEST_F(EvaluatorCalls, FunctionFoundBeforeArgumentsAreEvaluated) {
    CountingVariables vars({});
    EXPECT_EQ(error_of<KeyError>([&] { evaluate_expression("unknown(d)", vars); }),
              "Function not found: 'unknown'");
    EXPECT_TRUE(vars.lookups.empty());
    EXPECT_EQ(error_of<KeyError>([] { eval("Concat(1)"); }), "Function not found: 'Concat'");
    // A failing argument stops the ones after it.
    EXPECT_THROW(eval("concat(note(1), d, note(2))"), KeyError);
    EXPECT_EQ(g_called, (std::vector<std::string>{"note 1"}));
}

TEST_F(EvaluatorCalls, HandBuiltArgumentNodes) {
    CountingVariables vars({});
    Eval e(vars);
    auto num = [](const char* t) {
        return Child(Tree::leaf(NodeKind::Number, Token("NUMBER", t)));
    };
    TreePtr paramlist = Tree::make("paramlist", {num("1.5"), num("2")});
    TreePtr call =
        Tree::make(NodeKind::Function, {Child(Token("NAME", "concat")), Child(paramlist)});
    EXPECT_EQ(show(e.visit(*call)), "float64(2,) array([1.5, 2. ])");
    // A rule without a method gives the list of its children's values, tokens unchanged.
    TreePtr other = Tree::make("anything", {num("1"), Child(Token("NAME", "x"))});
    EXPECT_EQ(show(e.visit(*other)), "[1, 'x']");
    EXPECT_EQ(show(e.visit(*Tree::make(NodeKind::Arguments, {}))), "[]");
    // Python's unpacking and indexing errors for nodes of the wrong shape.
    TreePtr one_child = Tree::make(NodeKind::Add, {num("1")});
    EXPECT_EQ(error_of<ValueError>([&] { e.visit(*one_child); }),
              "not enough values to unpack (expected 2, got 1)");
    TreePtr two_children = Tree::make(NodeKind::Conditional, {num("1"), num("2")});
    EXPECT_EQ(error_of<ValueError>([&] { e.visit(*two_children); }),
              "not enough values to unpack (expected 3, got 2)");
    EXPECT_THROW(e.visit(Child(Token("NAME", "x"))), AttributeError);
}

TEST_F(EvaluatorCalls, TableBuildFailurePropagatesButNotBeforeASyntaxError) {
    static int builds = 0;
    builds = 0;
    set_registrars_for_testing({[](FunctionTable&) {
        ++builds;
        throw ValueError("Duplicate function name: x.");
    }});
    EXPECT_THROW(eval("1 +"), UnexpectedInput);
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(error_of<ValueError>([] { eval("1"); }), "Duplicate function name: x.");
}

// ---- the conditional ---------------------------------------------------------------------

TEST(EvaluatorConditional, ChainsNestToTheRight) {
    struct Case {
        const char* text;
        std::int64_t expected;
    };
    const std::vector<Case> cases = {
        {"1 if True else 2", 1},
        {"1 if True else 2 if False else 3", 1},
        {"1 if False else 2 if True else 3", 2},
        {"1 if False else 2 if True else 3 if True else 4", 2},
        {"1 if False else 2 if False else 3 if False else 4", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(c.text).as_int(), c.expected) << c.text;
}

TEST(EvaluatorConditional, OnlyTheChosenBranchIsEvaluated) {
    CountingVariables vars({{"X", F(1.0)}, {"Y", F(2.0)}});
    EXPECT_EQ(evaluate_expression("X if True else Y", vars).as_float(), 1.0);
    EXPECT_EQ(vars.lookups, (std::map<std::string, int>{{"X", 1}}));
    EXPECT_EQ(show(eval("1 if True else missing_fn(missing_var)")), "int 1");
    EXPECT_EQ(show(eval("missing_var if False else 2")), "int 2");
}

TEST(EvaluatorConditional, TruthOfTheCondition) {
    const std::map<std::string, Value> vars = {
        {"nan", F(std::nan(""))},
        {"one", Value::array(Array::from_values({Value::boolean(true)}))},
        {"two", Value::array(Array::from_values({I(1), I(2)}))},
        {"empty", Value::array(Array())},
    };
    struct Case {
        const char* condition;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"0", false},  {"0.0", false},  {"\"\"", false}, {"None", false}, {"empty", false},
        {"nan", true}, {"\"x\"", true}, {"one", true},   {"3", true},
    };
    for (const auto& c : cases) {
        std::string text = std::string("1 if ") + c.condition + " else 2";
        EXPECT_EQ(eval(text, vars).as_int(), c.expected ? 1 : 2) << c.condition;
    }
    std::string message = error_of<ValueError>([&] { eval("1 if two else 2", vars); });
    EXPECT_NE(message.find("ambiguous"), std::string::npos);
}

// ---- look-ups and depth --------------------------------------------------------------------

TEST(EvaluatorLookups, OneItemAccessPerVariableNode) {
    CountingVariables vars({{"a", I(2)}, {"b", I(3)}});
    EXPECT_EQ(evaluate_expression("a * a + b", vars).as_int(), 7);
    EXPECT_EQ(vars.lookups, (std::map<std::string, int>{{"a", 2}, {"b", 1}}));
    // One evaluator, any number of trees.
    Eval e(vars);
    EXPECT_EQ(e.visit(*grammar::parse("a")).as_int(), 2);
    EXPECT_EQ(e.visit(*grammar::parse("b")).as_int(), 3);
}

TEST(EvaluatorLookups, TreesDeeperThanTheLimitRaiseRecursionError) {
    auto chain = [](std::size_t negations) {
        TreePtr t = Tree::leaf(NodeKind::Number, Token("NUMBER", "1"));
        for (std::size_t i = 0; i < negations; ++i) t = Tree::make(NodeKind::AtomNeg, {Child(t)});
        return t;
    };
    CountingVariables vars({});
    Eval e(vars);
    EXPECT_EQ(e.visit(*chain(grammar::kMaxDepth - 1)).as_int(), -1);
    EXPECT_EQ(error_of<RecursionError>([&] { e.visit(*chain(grammar::kMaxDepth)); }),
              "maximum recursion depth exceeded");
    EXPECT_EQ(error_of<RecursionError>([&] { e.visit(*chain(100000)); }),
              "maximum recursion depth exceeded");
}

// ---- the host's lock ---------------------------------------------------------------------

// A stand-in for the host's lock on the test thread, counting how often it is given up.
struct FakeLock {
    static inline bool held = true;
    static inline int releases = 0;
    static void* release() noexcept {
        if (!held) return nullptr;
        held = false;
        ++releases;
        return &held;
    }
    static void restore(void*) noexcept { held = true; }
    static int hold() noexcept { return std::exchange(held, true); }
    static void unhold(int was) noexcept { held = was; }
};

// Variables that note every read made without the lock.
class LockedReads : public CountingVariables {
public:
    using CountingVariables::CountingVariables;
    std::optional<Value> get(std::string_view name) const override {
        if (!FakeLock::held) ++unlocked_reads;
        return CountingVariables::get(name);
    }
    mutable int unlocked_reads = 0;
};

class EvaluatorHostLock : public ::testing::Test {
protected:
    void SetUp() override {
        set_host_lock({&FakeLock::release, &FakeLock::restore, &FakeLock::hold, &FakeLock::unhold});
        FakeLock::held = true;
        FakeLock::releases = 0;
    }
    void TearDown() override { set_host_lock({}); }
};

Value floats(std::int64_t n) {
    return Value::array(Array::from_vector(std::vector<double>(std::size_t(n), 0.5)));
}

// The walk and its reads keep the lock; each node's work over large columns of booleans,
// numbers or texts gives it up once; small work and object arrays keep it.
TEST_F(EvaluatorHostLock, GivenUpOnlyAroundLargeWork) {
    const Value large = floats(kLongWorkElements), small = floats(100);
    // Texts all distinct, so every row is worked; `repeated` holds one text over and over.
    std::vector<std::string> names{std::size_t(kLongWorkElements), std::string()};
    ValueList items{std::size_t(kLongWorkElements), Value()};
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = "Itaú Unibanco " + std::to_string(i);
        items[i] = T(names[i]);
    }
    const Value objects = Value::array(Array::from_values(items, DType::Object));
    const Value texts = Value::array(Array::from_vector(names));
    const Value repeated = Value::array(Array::from_vector(
        std::vector<std::string>(std::size_t(kLongWorkElements), "Itaú Unibanco")));
    struct Case {
        std::string text;
        std::map<std::string, Value> vars;
        int releases;
        // Calls of a repeated column's chain, each of which also gives it up when its one
        // distinct value is timed as long work (as in a sanitizer build, where every call is
        // slow): the decision is made from measured time.
        int timed_calls = 0;
    } cases[] = {
        {"X * 2 + Y", {{"X", large}, {"Y", F(1)}}, 1},       // one fused node
        {"sum(X * 2 + Y)", {{"X", large}, {"Y", F(1)}}, 1},  // reduced as it is made
        {"sum(X) + mean(X) - X * 2", {{"X", large}}, 4},
        {"X * 2 + Y if Y > 0 else X", {{"X", large}, {"Y", F(1)}}, 1},
        {"sum(X * 2 + Y)", {{"X", small}, {"Y", F(1)}}, 0},
        {"O == \"a\"", {{"O", objects}}, 0},
        // A text function's work runs without it once an object column's texts are copied;
        // over a text array the call gives it up, and the frame inside it has none to give.
        {"upper(O)", {{"O", objects}}, 1},
        {"upper(T)", {{"T", texts}}, 1},
        {"str_len(T) + 1", {{"T", texts}}, 2},
        // A column whose values repeat gives it up to be told apart and to be gathered: the
        // chain between works its one distinct value with it.
        {"upper(R)", {{"R", repeated}}, 2, 1},
        {"str_len(upper(strip(R))) + 1", {{"R", repeated}}, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FakeLock::releases = 0;
        LockedReads vars(c.vars);
        evaluate_expression(c.text, vars);
        if (FakeLock::releases != c.releases || c.timed_calls == 0)
            EXPECT_EQ(FakeLock::releases, c.releases + c.timed_calls);
        EXPECT_EQ(vars.unlocked_reads, 0);
        EXPECT_TRUE(FakeLock::held);
    }
    // Work nested in work already without the lock has nothing to give up.
    FakeLock::held = false;
    FakeLock::releases = 0;
    LockedReads vars({{"X", large}});
    evaluate_expression("sum(X * 2)", vars);
    EXPECT_EQ(FakeLock::releases, 0);
    EXPECT_FALSE(FakeLock::held);
}

}  // namespace
