// The function registry, call binding, argument-count check, element-wise wrapper, coercing
// helpers and lenient casts (functions/base).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "functions/base.hpp"
#include "functions/repeats.hpp"

using namespace expression;
using namespace expression::functions;

namespace {

Value I(std::int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::floating(d); }
Value T(std::string s) { return Value::text(std::move(s)); }
Value B(bool b) { return Value::boolean(b); }
Value N() { return Value(); }
Value L(ValueList items) { return Value::list(std::move(items)); }
// The element type is left to from_values, so the literals choose it: A({I(1), I(2)}) is an int64
// array, A({T("a")}) a text array, and A({N(), I(1), F(1.5)}) an object array that keeps the null
// and the kinds of its values.
Value A(std::initializer_list<Value> items) { return Value::array(Array::from_values(items)); }
const double kNan = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// Writes a double as Python's repr would for the values used here. NaN and the infinities leave
// first, since their names hold neither a point nor an exponent and would otherwise pick up the
// ".0" added at the end.
std::string show_float(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[40];
    // Tries 15, 16 and then 17 significant digits and stops at the first text that reads back as
    // the same double. 0.1 is done at 15 digits, while 17 are enough to tell any two doubles
    // apart, so the last round needs no check of its own.
    for (int p = 15; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    // A whole number such as 3 prints as "3" under %g, so ".0" is added to keep a float apart from
    // an int in the expected texts. 1e+16 already carries an exponent and is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// A compact, unambiguous description: kinds, array-library flags, element types.
std::string show(const Value& v, bool in_typed_array = false);

// Prefixes the element type once and then nests the brackets by dimension, as in int64[[1, 2], [3,
// 4]]. The inner lambda is held in a std::function because it has to call itself for the rows of a
// row.
std::string show_array(const Array& a) {
    // Indexed by the numeric value of DType, so the order of these names must follow the order of
    // the enumerators. A type inserted in the middle of the enumeration would shift every name
    // after it.
    static const char* names[] = {"bool", "int64", "float64", "str", "object"};
    std::function<std::string(const Array&)> rows = [&](const Array& x) {
        std::string s = "[";
        for (std::int64_t i = 0; i < x.length(); ++i) {
            if (i) s += ", ";
            Value item = x.item(i);
            // With more than one dimension an item is itself an array and is walked again.
            // Elements of a typed array drop their "np." mark, because the type prefix already
            // tells it; an object array shows each value's own mark.
            s += x.ndim() > 1 ? rows(item.as_array()) : show(item, x.dtype() != DType::Object);
        }
        return s + "]";
    };
    // An array without dimensions has no length to walk, so its single value is read by flat index
    // and put in parentheses: str('x') is such an array, str['x'] a column of one.
    if (a.ndim() == 0)
        return std::string(names[int(a.dtype())]) + "(" +
               show(a.get_flat(0), a.dtype() != DType::Object) + ")";
    return names[int(a.dtype())] + rows(a);
}

// The default for in_typed_array stands on the earlier declaration, which show_array and the
// recursion need, and C++ does not allow it to be repeated here. The "np." mark makes an
// array-library number differ from a plain one, so a test expecting np.4 fails on 4.
std::string show(const Value& v, bool in_typed_array) {
    std::string np = v.is_np() && !in_typed_array ? "np." : "";
    switch (v.kind()) {
        case Kind::Null:
            return "None";
        case Kind::Bool:
            return np + (v.as_bool() ? "True" : "False");
        case Kind::Int:
            return np + std::to_string(v.as_int());
        case Kind::Float:
            return np + show_float(v.as_float());
        case Kind::Text:
            return np + "'" + v.as_text() + "'";
        case Kind::Date:
            return "Date(" + v.as_date().strftime() + ")";
        case Kind::DateTime:
            return "DateTime(" + v.as_date_time().strftime() + ")";
        case Kind::Array:
            return show_array(v.as_array());
        case Kind::List:
        case Kind::Tuple: {
            bool tuple = v.kind() == Kind::Tuple;
            std::string s = tuple ? "(" : "[";
            const ValueList& items = v.as_list();
            // Nested values are shown without the typed-array flag, so a list reveals which of its
            // items are array-library values.
            for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + show(items[i]);
            // Python's one-element tuple keeps its comma. This is how "(1,)" for a collected *args
            // differs from a bracketed expression.
            if (tuple && items.size() == 1) s += ",";
            return s + (tuple ? ")" : "]");
        }
        case Kind::Mapping: {
            std::string s = "{";
            bool first = true;
            for (const auto& [k, x] : v.as_mapping()) {
                s += (first ? "" : ", ") + show(k) + ": " + show(x);
                first = false;
            }
            return s + "}";
        }
        default:
            return "?";
    }
}

// Bodies of fixture functions (plain function pointers, so state lives in globals).
std::vector<std::string> g_calls;

// Joins the bound slots in parameter order, with extra positional values as a tuple and extra
// keywords as a mapping: "1 2 (3,) {'d': 4}". The text is both stored in g_calls and returned, so
// a test can check the binding through either, and a vectorized call leaves one entry per element.
Value record(const Args& args) {
    std::string s;
    for (std::size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + show(args[i]);
    g_calls.push_back(s);
    return T(s);
}

Function row(std::string name, std::vector<Param> params, Body body = record,
             bool vectorized = true) {
    Function f;
    f.defining_name = std::move(name);
    f.params = std::move(params);
    f.body = body;
    f.vectorized = vectorized;
    return f;
}

// Calls through the general entry (positional values and keywords), as Python and `apply` do.
Value run(const Function& f, ValueList positional, Keywords keywords = {}) {
    // The explicit span picks the overload that takes keywords; a bare ValueList goes to the
    // evaluator's entry instead. Both arguments are held by value in this function, so the span
    // stays valid until the call returns.
    return call(f, std::span<const Value>(positional), keywords);
}

// Returns the message of the expected exception type, or a marker text when nothing is thrown, so
// one string comparison covers both. An exception of an unrelated type is not caught here and
// fails the test with its own message.
template <class E>
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no error>";
}

// ---- the table ----------------------------------------------------------------------------

void module_alpha(FunctionTable& t) {
    // The rows are added out of alphabetical order on purpose of the ordering test: zeta, shift,
    // alpha and a_b go in, and the sorted order of the names has to come from the table.
    t.add(row("func_zeta", {P("value")}));
    t.add(row("func_shift", {P("value")}));
    t.add(row("func_alpha", {P("value")}));
    t.add(row("func_a_func_b", {P("value")}));  // every "func_" is removed
    // The new name loses its prefix like any other and becomes "shift_". The target has to be in
    // the table already, since an alias to an unknown row throws std::logic_error.
    t.alias("func_shift_", "func_shift");
}
void module_beta(FunctionTable& t) {
    t.add(row("func_beta", {P("value")}));
    t.add(row("func_aardvark", {P("value")}));
}
void module_empty(FunctionTable&) {}
// Harmless alone; after module_alpha it registers the stripped name "alpha" a second time, which
// makes the whole build fail.
void module_clash(FunctionTable& t) { t.add(row("func_alpha", {P("value")})); }
int g_flaky_calls = 0;
void module_flaky(FunctionTable& t) {
    // The counter goes up before the throw, so the first build fails and the second, seeing 1,
    // gets through. The count then tells how many builds were tried.
    if (g_flaky_calls++ == 0) throw RuntimeError("module failed to load");
    t.add(row("func_gamma", {P("value")}));
}

class RegistryTable : public ::testing::Test {
protected:
    // The registrars are global to the process. Resetting them to an empty list brings the
    // built-in table back, which later tests rely on when they look up rows such as "upper" or
    // "str_len".
    void TearDown() override { set_registrars_for_testing({}); }
};

TEST_F(RegistryTable, ModulesInOrderNamesAscendingWithinEach) {
    set_registrars_for_testing({module_alpha, module_empty, module_beta});
    const auto& names = get_names();
    // Sorting is within a module and not over the whole table: "aardvark" comes after "zeta"
    // because module_beta is registered later. The empty module in between leaves no trace.
    EXPECT_EQ(names, (std::vector<std::string>{"a_b", "alpha", "shift", "shift_", "zeta",
                                               "aardvark", "beta"}));
    const FunctionTable& t = get_functions();
    // Comparing addresses shows that repeated calls hand out the same table and the same list of
    // names, not a rebuilt or copied one.
    EXPECT_EQ(&t, &get_functions());
    EXPECT_EQ(&names, &get_names());
    EXPECT_EQ(t.size(), names.size());
    // The alias is the same row, so messages name its defining name.
    ASSERT_NE(t.find("shift_"), nullptr);
    EXPECT_EQ(t.find("shift_"), t.find("shift"));
    EXPECT_EQ(t.find("shift_")->defining_name, "func_shift");
    EXPECT_EQ(t.find("Shift"), nullptr);
    EXPECT_EQ(t.find("func_alpha"), nullptr);
}

TEST_F(RegistryTable, DuplicateFailsEveryTimeAndAFailedBuildIsRetried) {
    set_registrars_for_testing({module_alpha, module_clash});
    // The second round shows that a failed build is not remembered as a finished one: the lookup
    // builds again and meets the same duplicate.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_of<ValueError>([] { get_functions(); }), "Duplicate function name: alpha.");

    g_flaky_calls = 0;
    // module_beta stands first so that the failing build has already added "beta" when
    // module_flaky throws. Had the retry continued on that half-filled table, it would report a
    // duplicate instead of listing the three names.
    set_registrars_for_testing({module_beta, module_flaky});
    EXPECT_EQ(error_of<RuntimeError>([] { get_names(); }), "module failed to load");
    EXPECT_EQ(get_names(), (std::vector<std::string>{"aardvark", "beta", "gamma"}));
    EXPECT_EQ(g_flaky_calls, 2);
}

int g_builds = 0;
void module_counted(FunctionTable& t) {
    ++g_builds;
    t.add(row("func_counted", {P("value")}));
}

TEST_F(RegistryTable, ConcurrentFirstCallsBuildOnce) {
    g_builds = 0;
    set_registrars_for_testing({module_counted});
    // The vector has its full size before any thread starts and each thread writes only its own
    // slot, so the slots need no lock. They are read after the joins.
    std::vector<const FunctionTable*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &get_functions(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(g_builds, 1);
    for (const FunctionTable* t : seen) EXPECT_EQ(t, seen[0]);
}

TEST_F(RegistryTable, SixModulesBuildWithoutDuplicates) {
    const FunctionTable& t = get_functions();
    std::set<std::string> unique(t.names().begin(), t.names().end());
    EXPECT_EQ(unique.size(), t.size());
    // Each listed name must lead to a row with a body, so that the names and the lookup cannot
    // drift apart.
    for (const auto& name : t.names()) {
        ASSERT_NE(t.find(name), nullptr) << name;
        EXPECT_NE(t.find(name)->body, nullptr) << name;
    }
}

TEST_F(RegistryTable, CallingAVectorizedRowThroughTheTableChecksTheCount) {
    set_registrars_for_testing({module_alpha});
    const Function& alpha = *get_functions().find("alpha");
    // The row is found as "alpha" but the message says func_alpha, since messages use the defining
    // name. The wording is that of the wrapper's count check, not of Python's own binding.
    EXPECT_EQ(error_of<TypeError>([&] {
                  run(alpha, {I(1), I(2)});
              }),
              "func_alpha takes 1 arguments but 2 was given.");
}

// A host row that records its calls and answers the count of its positional values.
struct CountingHost : HostFunction {
    // Mutable because call is const in the HostFunction interface. It stores positional values and
    // keywords together, while the returned number covers the positional ones alone.
    mutable std::vector<std::size_t> calls;
    Value call(std::span<const Value> positional, const Keywords& keywords) const override {
        calls.push_back(positional.size() + keywords.size());
        return I(std::int64_t(positional.size()));
    }
};

std::shared_ptr<CountingHost> g_at_host;
// Installed as a plain function pointer, so the host it serves has to come from the global
// g_at_host. It answers for one attribute of one module, and only while that host is set.
std::shared_ptr<const Function> bound_at(std::string_view module, std::string_view attribute) {
    if (module != "list" || attribute != "func_at" || !g_at_host) return nullptr;
    Function f;
    f.defining_name = "func_at";
    f.host = g_at_host;
    return std::make_shared<Function>(std::move(f));
}

TEST_F(RegistryTable, AnInstalledTableServesEvaluationAndApply) {
    const FunctionTable& builtin = builtin_functions();
    auto host = std::make_shared<CountingHost>();
    auto table = std::make_unique<FunctionTable>();
    Function counted;
    counted.defining_name = "func_counted";
    counted.host = host;
    // keep takes the row over and enter puts it under a name. The rows borrowed from the built-in
    // table on the next line are entered directly, without a copy, as the pointer comparison for
    // "len" further down confirms.
    table->enter("counted", table->keep(std::move(counted)));
    for (const char* name : {"apply", "first", "len"}) table->enter(name, builtin.find(name));
    // enter refuses a taken name even when the row is the very same one. It is tried before the
    // install, because the table is moved away there and can no longer be changed through this
    // pointer.
    EXPECT_EQ(error_of<ValueError>([&] { table->enter("len", builtin.find("len")); }),
              "Duplicate function name: len.");
    install_functions(std::move(table));

    EXPECT_NE(&get_functions(), &builtin);
    EXPECT_EQ(get_functions().find("len"), builtin.find("len"));  // the engine's own row
    // "sum" was deliberately not entered. Its absence shows that an installed table replaces the
    // built-in one for lookups and is not merged with it.
    EXPECT_EQ(get_functions().find("sum"), nullptr);
    ExpressionEngine engine;
    EXPECT_EQ(engine.solve("counted(1, 2)", {}).as_int(), 2);
    Value applied = engine.solve("apply([1, 2, 3], \"counted\", 9)", {});
    EXPECT_EQ(applied.kind(), Kind::List);
    // One call comes from counted(1, 2) and three from apply, one for each element of the list.
    // Each of the latter receives the element and the extra 9, hence two values every time.
    EXPECT_EQ(host->calls, (std::vector<std::size_t>{2, 2, 2, 2}));

    // `first` calls what the host binds as the list module's `func_at`, at each call.
    EXPECT_EQ(engine.solve("first([5, 6])", {}).as_int(), 5);
    g_at_host = std::make_shared<CountingHost>();
    set_member_lookup(&bound_at);
    // The same expression gave 5, the real first element, before the lookup was set. Now the
    // result is 2, the number of positional values that reached the counting host, so the call was
    // diverted.
    EXPECT_EQ(engine.solve("first([5, 6])", {}).as_int(), 2);
    EXPECT_EQ(g_at_host->calls.size(), 1u);
    // The lookup and the host are globals that the fixture's TearDown does not touch, so the test
    // has to clear them itself.
    set_member_lookup(nullptr);
    g_at_host.reset();

    // Forgetting the tables brings the built-in one back.
    set_registrars_for_testing({});
    EXPECT_NE(get_functions().find("sum"), nullptr);
}

// ---- the argument-count check, through the element-wise wrapper ---------------------------

struct CountCase {
    const char* function;
    ValueList positional;
    Keywords keywords;
    std::string outcome;  // the recorded slots when accepted, else "TypeError: <message>"
};

TEST(RegistryArgumentCheck, EveryRowOfTheCheck) {
    std::map<std::string, Function> fns;
    // Rows made here are vectorized, so a call passes the wrapper and its count check first and
    // reaches the binding of the element function afterwards. The cases tell the two stages apart
    // by the wording of their messages.
    auto def = [&](std::string name, std::vector<Param> params) {
        fns.emplace(name, row(name, std::move(params)));
    };
    def("f1", {});
    def("f2", {P("a")});
    def("f3", {P("a"), P("b", N())});
    def("f4", {VarArgs()});
    def("f5", {VarKwargs()});
    def("f6", {P("a"), P("b", N()), VarArgs(), VarKwargs()});
    def("f7", {VarArgs(), VarKwargs()});
    def("multiply", {P("x"), P("factor", I(2))});
    def("g", {P("a"), P("b"), P("c"), VarArgs()});
    def("h", {P("a"), P("b"), P("c", I(0))});
    def("d", {P("a", I(0)), P("b", I(0))});
    // The wrapper's own first parameter is called value. A call without positional values
    // therefore fails here even if it names the element function's parameter, as with a=1 for f2,
    // while value=1 is accepted and becomes the first argument.
    const std::string missing =
        "TypeError: vectorize.<locals>.wrapper() missing 1 required positional argument: 'value'";

    const std::vector<CountCase> cases = {
        {"f1", {I(1)}, {}, "TypeError: f1 takes 0 arguments but 1 was given."},
        {"f1", {}, {}, missing},
        {"f2", {I(1)}, {}, "1"},
        {"f2", {I(1), I(1)}, {}, "TypeError: f2 takes 1 arguments but 2 was given."},
        {"f2", {I(1)}, {{"b", I(1)}}, "TypeError: f2 takes 1 arguments but 2 was given."},
        {"f2", {}, {{"a", I(1)}}, missing},
        {"f2", {}, {{"a", I(1)}, {"b", I(1)}}, missing},
        {"f2", {}, {{"value", I(1)}}, "1"},
        {"f3", {I(1)}, {}, "1 None"},
        {"f3", {I(1), I(2)}, {}, "1 2"},
        {"f3", {I(1)}, {{"b", I(2)}}, "1 2"},
        {"f3", {I(1), I(2), I(3)}, {}, "TypeError: f3 takes 2 arguments but 3 was given."},
        {"f3",
         {I(1)},
         {{"b", I(2)}, {"c", I(3)}},
         "TypeError: f3 takes 2 arguments but 3 was given."},
        {"f3", {}, {{"a", I(1)}, {"b", I(2)}}, missing},
        // Passes the count; the call of the element function refuses the name.
        {"f3", {I(1)}, {{"c", I(2)}}, "TypeError: f3() got an unexpected keyword argument 'c'"},
        {"f3", {I(1)}, {{"a", I(2)}}, "TypeError: f3() got multiple values for argument 'a'"},
        {"f4", {I(1)}, {}, "(1,)"},
        {"f4", {I(1), I(2)}, {}, "(1, 2)"},
        {"f4", {I(1)}, {{"b", I(2)}}, "TypeError: f4 got an unexpected keyword argument."},
        {"f5", {I(1)}, {}, "TypeError: f5 takes 0 arguments but 1 was given."},
        {"f5", {I(1)}, {{"b", I(2)}}, "TypeError: f5 takes 0 arguments but 1 was given."},
        {"f6", {I(1)}, {}, "1 None () {}"},
        {"f6", {I(1), I(2)}, {}, "1 2 () {}"},
        {"f6", {I(1), I(2), I(3)}, {}, "1 2 (3,) {}"},
        {"f6", {I(1), I(2), I(3)}, {{"d", I(4)}}, "1 2 (3,) {'d': 4}"},
        {"f6", {I(1), I(2)}, {{"c", I(3)}, {"d", I(4)}}, "1 2 () {'c': 3, 'd': 4}"},
        {"f6", {I(1)}, {{"b", I(2)}, {"c", I(3)}, {"d", I(4)}}, "1 2 () {'c': 3, 'd': 4}"},
        {"f7", {I(1)}, {}, "(1,) {}"},
        {"f7", {I(1), I(2)}, {}, "(1, 2) {}"},
        {"f7", {I(1)}, {{"b", I(2)}}, "(1,) {'b': 2}"},
        {"multiply", {I(3)}, {}, "3 2"},
        {"multiply", {A({I(1)})}, {{"factor", I(3)}}, "np.1 3"},
        // The keyword message wins over a count that falls short.
        {"g", {I(1)}, {{"x", I(2)}}, "TypeError: g got an unexpected keyword argument."},
        // The first number counts every named parameter.
        {"h", {I(1)}, {}, "TypeError: h takes 3 arguments but 1 was given."},
        {"d", {I(1)}, {}, "1 0"},
        {"d", {I(1), I(2)}, {}, "1 2"},
        {"d", {I(1), I(2), I(3)}, {}, "TypeError: d takes 2 arguments but 3 was given."},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that an empty list afterwards means the body did not run and a
        // text left by an earlier case cannot pass for this one's.
        g_calls.clear();
        std::string outcome;
        try {
            run(fns.at(c.function), c.positional, c.keywords);
            outcome = g_calls.empty() ? "<not called>" : g_calls.back();
        } catch (const TypeError& e) {
            outcome = std::string("TypeError: ") + e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.function << " with " << c.positional.size()
                                      << " positional, " << c.keywords.size() << " keywords";
    }
}

// ---- Python's binding, for functions that are not vectorised ------------------------------

TEST(RegistryBinding, PythonMessagesForPlainFunctions) {
    struct Case {
        Function f;
        ValueList positional;
        Keywords keywords;
        std::string message;
    };
    // Built with vectorized off, so no wrapper counts the arguments and the messages come from the
    // binding itself.
    auto plain = [](std::string name, std::vector<Param> params) {
        return row(std::move(name), std::move(params), record, false);
    };
    Function x = plain("func_x", {P("value"), P("default", N())});
    Function a = plain("func_a", {P("a")});
    Function none = plain("func_n", {});
    Function abc = plain("func_abc", {P("a"), P("b"), P("c")});
    Function ab = plain("func_ab", {P("a"), P("b")});
    Function k = plain("func_k", {P("a"), VarArgs(), KwOnly("k")});
    Function kd = plain("func_kd", {P("a"), KwOnly("k", I(1))});
    Function d2 = plain("func_d2", {P("a", I(1)), P("b", I(2))});
    // Messages as CPython 3.11 writes them.
    const std::vector<Case> cases = {
        {x,
         {I(1), I(2), I(3)},
         {},
         "func_x() takes from 1 to 2 positional arguments but 3 were given"},
        {x, {}, {}, "func_x() missing 1 required positional argument: 'value'"},
        {x, {I(1)}, {{"y", I(2)}}, "func_x() got an unexpected keyword argument 'y'"},
        {x, {I(1)}, {{"value", I(2)}}, "func_x() got multiple values for argument 'value'"},
        {x, {I(1), I(2), I(3)}, {{"y", I(1)}}, "func_x() got an unexpected keyword argument 'y'"},
        {a, {I(1), I(2)}, {}, "func_a() takes 1 positional argument but 2 were given"},
        {a, {I(1), I(2)}, {{"a", I(3)}}, "func_a() got multiple values for argument 'a'"},
        {none, {I(1)}, {}, "func_n() takes 0 positional arguments but 1 was given"},
        {none, {I(1), I(2)}, {}, "func_n() takes 0 positional arguments but 2 were given"},
        {abc, {}, {}, "func_abc() missing 3 required positional arguments: 'a', 'b', and 'c'"},
        {abc, {I(1)}, {}, "func_abc() missing 2 required positional arguments: 'b' and 'c'"},
        {ab, {I(1)}, {{"a", I(2)}}, "func_ab() got multiple values for argument 'a'"},
        {k, {I(1)}, {}, "func_k() missing 1 required keyword-only argument: 'k'"},
        {kd,
         {I(1), I(2)},
         {{"k", I(3)}},
         "func_kd() takes 1 positional argument but 2 positional arguments (and 1 keyword-only "
         "argument) were given"},
        {d2,
         {I(1), I(2), I(3)},
         {},
         "func_d2() takes from 0 to 2 positional arguments but 3 were given"},
    };
    // The table also fixes which error wins when several apply. An unknown keyword is reported
    // before a surplus of positional values (func_x with three values and y), and so is a doubly
    // given argument (func_a with two values and a=3).
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<TypeError>([&] { run(c.f, c.positional, c.keywords); }), c.message);
    }
}

TEST(RegistryBinding, DefaultsVariadicsAndKeywords) {
    Function v = row("func_v", {P("a"), P("b", I(7)), VarArgs(), KwOnly("k", I(1)), VarKwargs()},
                     record, false);
    g_calls.clear();
    run(v, {I(1)});
    // The first two values fill a and b, 3 and 4 are collected by the variadic slot, k takes its
    // keyword-only place and z, which no parameter names, ends in the mapping. The next call gives
    // its keywords in reverse order and they still land by name.
    run(v, {I(1), I(2), I(3), I(4)}, {{"k", I(5)}, {"z", T("q")}});
    run(v, {}, {{"b", I(2)}, {"a", I(1)}});
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"1 7 () 1 {}", "1 2 (3, 4) 5 {'z': 'q'}", "1 2 () 1 {}"}));
    // The evaluator's path: positional values only, defaults appended.
    Function x = row("func_x", {P("value"), P("default", N())}, record, false);
    // The quotes in the expected text come from show, because record returns its line as a text
    // value.
    EXPECT_EQ(show(call(x, ValueList{I(4)})), "'4 None'");
}

TEST(RegistryBinding, DeclarationsPythonCouldNotBindAreRefused) {
    FunctionTable t;
    // Bad declarations are caught when the row is added, not at its first call: a parameter
    // without default after one that has it, anything after the keyword collector, two variadic
    // collectors. They raise std::logic_error, which sets them apart from the errors an expression
    // can produce.
    EXPECT_THROW(t.add(row("func_bad", {P("a", I(1)), P("b")})), std::logic_error);
    EXPECT_THROW(t.add(row("func_bad", {VarKwargs(), P("b")})), std::logic_error);
    EXPECT_THROW(t.add(row("func_bad", {VarArgs(), VarArgs()})), std::logic_error);
    EXPECT_THROW(t.alias("func_x_", "func_x"), std::logic_error);
}

// ---- the element-wise walk ------------------------------------------------------------------

int g_body_runs = 0;
Value text_of_arg(const Args& a) {
    ++g_body_runs;
    // The flag hides the "np." mark, so a plain 1 and an array element 1 give the same text and
    // the tests can share their expectations.
    return T("f2: " + show(a[0], true));
}
Value product(const Args& a) { return I(a[0].as_int() * a[1].as_int()); }
Value length_of(const Args& a) {
    ++g_body_runs;
    // A row of a two-dimensional array counts its elements; a text counts its bytes.
    return a[0].is_array() ? I(a[0].as_array().size()) : I(std::int64_t(a[0].as_text().size()));
}
Value always_null(const Args&) { return N(); }
Value fail_on_two(const Args& a) {
    // Counted before the check, so the run that throws is included: for the elements 1, 2, 3 the
    // total is 2.
    ++g_body_runs;
    if (a[0].as_int() == 2) throw ValueError("two");
    return a[0];
}
Value itself(const Args& a) { return a[0]; }
// The first slot is the tuple collected by *args, and its head is the element being walked; any
// further arguments follow it.
Value first_of_args(const Args& a) { return a[0].as_list()[0]; }

TEST(RegistryVectorize, ScalarsWholeArraysElementByElement) {
    Function f2 = row("f2", {P("a")}, text_of_arg);
    Function multiply = row("multiply", {P("x"), P("factor", I(2))}, product);
    EXPECT_EQ(show(run(f2, {I(1)})), "'f2: 1'");
    EXPECT_EQ(show(run(multiply, {I(3)})), "6");
    // The array is walked while factor stays the same for each element: 1 * 3, 2 * 3, 3 * 3.
    EXPECT_EQ(show(run(multiply, {A({I(1), I(2), I(3)})}, {{"factor", I(3)}})), "int64[3, 6, 9]");
    // Anything but an array or a list is handed over whole.
    Function same = row("same", {P("a")}, itself);
    // A tuple is the interesting one here: unlike a list it is neither walked nor refused, and it
    // reaches the body as one value.
    for (const Value& v : {Value::tuple({I(1), I(2)}), N(), T("abc")})
        EXPECT_EQ(show(run(same, {v})), show(v));
    // A function whose first parameter is *args gets each element at the head of the tuple.
    Function f4 = row("f4", {VarArgs()}, first_of_args);
    EXPECT_EQ(show(run(f4, {A({I(5), I(6)}), I(9)})), "int64[5, 6]");
}

TEST(RegistryVectorize, ListsZeroDimensionalAndEmptyArrays) {
    Function f2 = row("f2", {P("a")}, text_of_arg);
    EXPECT_EQ(error_of<ValueError>([&] {
                  run(f2, {L({I(1), I(2)})});
              }),
              "Input value must be a a NumPy array.");
    // The same list as above, with one argument too many, now gives the count error. The count is
    // therefore checked before the kind of the first value.
    EXPECT_EQ(error_of<TypeError>([&] {
                  run(f2, {L({I(1), I(2)}), I(1)});
              }),
              "f2 takes 1 arguments but 2 was given.");
    Array zero_d(DType::Int64, Shape{});
    // Reset once for the rest of the test: neither the 0-d array nor the two empty ones may run
    // the body, which the final check on zero confirms.
    g_body_runs = 0;
    EXPECT_EQ(error_of<TypeError>([&] { run(f2, {Value::array(zero_d)}); }),
              "iteration over a 0-d array");
    EXPECT_EQ(show(run(f2, {Value::array(Array::from_vector(std::vector<std::string>{}))})),
              "float64[]");
    // An empty array never reaches the binding, as in Python where the function is not called.
    Function f3 = row("f3", {P("a"), P("b", N())}, text_of_arg);
    EXPECT_EQ(show(run(f3, {Value::array(Array())}, {{"c", I(1)}})), "float64[]");
    EXPECT_EQ(g_body_runs, 0);
}

TEST(RegistryVectorize, RowsResultTypesAndFailures) {
    Function len = row("len", {P("a")}, length_of);
    Array two_by_three = Array::from_values({A({I(1), I(2), I(3)}), A({I(4), I(5), I(6)})});
    g_body_runs = 0;
    EXPECT_EQ(show(run(len, {Value::array(two_by_three)})), "int64[3, 3]");
    // The walk goes along the first dimension only: a 2 by 3 array gives two calls, each with a
    // whole row of three, not six calls with single numbers.
    EXPECT_EQ(g_body_runs, 2);
    EXPECT_EQ(show(run(len, {A({T("a"), T("b")})})), "int64[1, 1]");
    Function null = row("null", {P("a")}, always_null);
    EXPECT_EQ(show(run(null, {A({T("a"), T("b")})})), "object[None, None]");
    Function same = row("same", {P("a")}, itself);
    // Rows of one shape gather into a further dimension; an object array hands out its values.
    EXPECT_EQ(show(run(same, {Value::array(two_by_three)})), "int64[[1, 2, 3], [4, 5, 6]]");
    EXPECT_EQ(show(run(same, {A({N(), I(1), F(1.5)})})), "object[None, 1, 1.5]");

    Function fail = row("fail", {P("a")}, fail_on_two);
    g_body_runs = 0;
    EXPECT_EQ(error_of<ValueError>([&] { run(fail, {A({I(1), I(2), I(3)})}); }), "two");
    // The error on the second element ends the walk at once and reaches the caller unchanged; the
    // third element is not computed.
    EXPECT_EQ(g_body_runs, 2);
}

TEST(RegistryVectorize, DeprecationNoticeOnEveryBodyRun) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::set_sink(sink);
    // Static because the row keeps a bare pointer to the logger, which therefore has to outlive
    // each call made with it.
    static const log::Logger string_log("orvanta.sdk.engines.expression.functions.string");
    Function old = row("func_old", {P("a")}, itself);
    old.deprecated = "Expression Engine 'old' is deprecated use 'new' instead.";
    old.logger = &string_log;
    run(old, {A({I(1), I(2)})});
    Function plain_old = old;
    plain_old.vectorized = false;
    // Without a logger of its own the row falls back to the one of the base module, which the
    // third record shows. The array call before it gives two records, one per element, and this
    // scalar call the third.
    plain_old.logger = nullptr;
    run(plain_old, {I(1)});
    // The sink is removed before the assertions: a failing ASSERT leaves the test at once and
    // would otherwise keep this sink installed for the tests that follow.
    log::set_sink(nullptr);
    ASSERT_EQ(sink->records.size(), 3u);
    EXPECT_EQ(sink->records[0].logger, "orvanta.sdk.engines.expression.functions.string");
    EXPECT_EQ(sink->records[0].message, old.deprecated);
    EXPECT_EQ(sink->records[0].level, log::Level::Warning);
    EXPECT_EQ(sink->records[2].logger, "orvanta.sdk.engines.expression.functions.base");
}

// ---- float_vectorize and the numeric coercion ---------------------------------------------

Value copy_op(const Value& v) { return v; }

// Integers stay integers, so 2 gives 4 and not 4.0; other kinds go through double. The result is
// marked as an array-library value, as the expected "np.4" requires.
Value square_one(const Value& v) {
    return v.is_int() ? Value::integer(v.as_int() * v.as_int(), true)
                      : Value::floating(v.to_double() * v.to_double(), true);
}
Value square_op(const Value& v) {
    if (!v.is_array()) return square_one(v);
    const Array& a = v.as_array();
    // The output takes the element type of the input, which is why the squares of an int64 column
    // are int64 again.
    Array out(a.dtype(), a.shape());
    for (std::int64_t i = 0; i < a.size(); ++i) out.set_flat(i, square_one(a.get_flat(i)));
    return Value::array(out);
}
// An integer power with the exponent as a further argument of the operation.
ArrayOperation power_op(int exponent) {
    // The exponent is captured by value because the returned operation outlives the call to
    // power_op. The inner lambda may capture by reference, since it is used only while this one
    // runs.
    return [exponent](const Value& v) {
        auto one = [&](const Value& x) {
            std::int64_t r = 1;
            // Starts from 1 and multiplies once per unit of the exponent: for 2 and exponent 3 it
            // goes 2, 4, 8. An exponent of 0 would leave 1.
            for (int i = 0; i < exponent; ++i) r *= x.as_int();
            return Value::integer(r, true);
        };
        if (!v.is_array()) return one(v);
        const Array& a = v.as_array();
        Array out(a.dtype(), a.shape());
        for (std::int64_t i = 0; i < a.size(); ++i) out.set_flat(i, one(a.get_flat(i)));
        return Value::array(out);
    };
}

TEST(RegistryFloatVectorize, SquareAndPower) {
    EXPECT_EQ(show(float_vectorize(square_op, false, N(), I(2))), "np.4");
    EXPECT_EQ(show(float_vectorize(square_op, false, N(), A({I(1), I(2), I(3)}))),
              "int64[1, 4, 9]");
    EXPECT_EQ(show(float_vectorize(square_op, false, N(), Value::array(Array()))), "float64[]");
    EXPECT_EQ(show(float_vectorize(power_op(3), false, N(), I(2))), "np.8");
    EXPECT_EQ(show(float_vectorize(power_op(2), false, N(), A({I(1), I(2), I(3)}))),
              "int64[1, 4, 9]");
    EXPECT_EQ(show(float_vectorize(power_op(2), false, N(), Value::array(Array()))), "float64[]");
    // Without coerce_inf an infinite result stays.
    EXPECT_EQ(show(float_vectorize(copy_op, false, F(0.0), A({F(1.0), F(kInf)}))),
              "float64[1.0, inf]");
}

TEST(RegistryFloatVectorize, CastFloatTable) {
    const ValueList mixed_items = {T("1.1"), T("2.0"), I(6), N(), B(false), F(kNan), F(kInf)};
    // Object is asked for explicitly so that the texts, the integer, the boolean and the null keep
    // their own kinds until the coercion sees them.
    const Value mixed = Value::array(Array::from_values(mixed_items, DType::Object));
    const Value nulls = Value::array(Array::from_values({N(), N(), N(), N(), N()}));
    const Value one_null = A({N()});
    const Value some = A({N(), I(5), B(false), F(kNan)});
    const Value kinds = A({N(), I(10), F(10.5), B(true), T("10.5"), T("abc")});
    struct Case {
        Value value, default_value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {N(), N(), "None"},
        {N(), F(0.0), "np.0.0"},
        {N(), I(2), "np.2.0"},
        {I(10), N(), "np.10"},
        {I(10), F(0.0), "np.10"},
        {F(10.5), N(), "np.10.5"},
        {B(true), F(0.0), "np.True"},
        {T("True"), N(), "None"},
        {T("None"), I(3), "np.3.0"},
        {T("10.5"), F(0.0), "np.10.5"},
        {T("abc"), N(), "None"},
        {T("abc"), F(0.0), "np.0.0"},
        {F(kNan), N(), "None"},
        {F(kInf), I(1), "np.1.0"},
        {F(-kInf), I(5), "np.5.0"},
        {F(kNan), F(kNan), "np.nan"},
        {nulls, F(0.0), "float64[0.0, 0.0, 0.0, 0.0, 0.0]"},
        {mixed, N(), "object[1.1, 2.0, 6.0, None, 0.0, None, None]"},
        {mixed, I(5), "float64[1.1, 2.0, 6.0, 5.0, 0.0, 5.0, 5.0]"},
        {Value::array(Array()), N(), "float64[]"},
        {one_null, N(), "object[None]"},
        {one_null, F(0.0), "float64[0.0]"},
        {some, N(), "object[None, 5.0, 0.0, None]"},
        {some, I(7), "float64[7.0, 5.0, 0.0, 7.0]"},
        {kinds, N(), "object[None, 10.0, 10.5, 1.0, 10.5, None]"},
        {kinds, I(8), "float64[8.0, 10.0, 10.5, 1.0, 10.5, 8.0]"},
        {L({N(), I(10), F(10.5), B(true), T("10.5"), T("abc")}), T("x"),
         "object['x', 10.0, 10.5, 1.0, 10.5, 'x']"},
    };
    // Nulls, unreadable texts, NaN and infinities all take the default. In an array, a null
    // default forces an object result with None in the gaps, and a numeric one gives float64:
    // [None, 5, False, nan] with 7 becomes 7.0, 5.0, 0.0, 7.0. A lone valid int or boolean keeps
    // its kind, while a numeric default arrives as a float.
    for (const auto& c : cases) {
        EXPECT_EQ(show(float_vectorize(copy_op, true, c.default_value, c.value)), c.expected)
            << show(c.value) << " default " << show(c.default_value);
    }
}

TEST(RegistryFloatVectorize, NumericCoercionLikePandas) {
    struct Case {
        Value value;
        std::string expected;
    };
    // Oracle: pandas 1.5 to_numeric(errors="coerce").
    const std::vector<Case> cases = {
        {N(), "np.nan"},
        {I(10), "10"},
        {B(true), "True"},
        {T("10"), "np.10"},
        {T(" 7 "), "np.7"},
        {T("+5"), "np.5"},
        {T("1e3"), "np.1000.0"},
        {T(".5"), "np.0.5"},
        {T("1."), "np.1.0"},
        {T("-Infinity"), "np.-inf"},
        {T("NaN"), "np.nan"},
        {T("0x10"), "np.nan"},
        {T("1_000"), "np.nan"},
        {T("1,000"), "np.nan"},
        {T("1e"), "np.nan"},
        {T(""), "np.nan"},
        {T("99999999999999999999"), "np.1e+20"},
        {L({B(true), B(false)}), "bool[True, False]"},
        {L({I(1), T("2")}), "int64[1, 2]"},
        {L({I(1), B(true)}), "int64[1, 1]"},
        {L({B(true), N()}), "float64[1.0, nan]"},
        {Value::tuple({I(1), I(2)}), "int64[1, 2]"},
        {A({T("1"), T("x")}), "float64[1.0, nan]"},
    };
    // A text counts only if all of it is a number, apart from spaces around it: " 7 " is 7, but
    // "1e", "0x10" and "1_000" become NaN. Digits too large for int64 turn into a float, so twenty
    // nines read as 1e+20.
    for (const auto& c : cases) EXPECT_EQ(show(to_numeric(c.value)), c.expected) << show(c.value);
    const Value ints = A({I(1), I(2)});
    // An array that is numeric already is handed back as the same object, so callers must not take
    // the result for a private copy.
    EXPECT_EQ(to_numeric(ints).identity(), ints.identity());
    EXPECT_THROW(to_numeric(L({L({I(1)})})), TypeError);
}

TEST(RegistryFloatVectorize, ResultsThatAreNotNumbersFail) {
    // The input is a valid number; it is the operation's result that is a text. The TypeError thus
    // shows that results are checked as well as arguments.
    auto text_op = [](const Value&) { return T("x"); };
    EXPECT_THROW(float_vectorize(text_op, true, N(), I(1)), TypeError);
}

// ---- string_vectorize and the text conversion ---------------------------------------------

Value echo_body(const Args& a) {
    std::string s;
    // The first slot holds the collected values and the second the keywords. Texts are written
    // bare and other kinds through show, each followed by a space, so the output reveals whether a
    // value had been turned into text before it arrived.
    for (const Value& v : a[0].as_list()) s += (v.is_text() ? v.as_text() : show(v)) + " ";
    for (const auto& [k, v] : a[1].as_mapping()) s += k.as_text() + "=" + show(v) + " ";
    return T(s);
}

// Reads its argument as an array without checking, which holds because string_vectorize passes
// even a single text as one. The lone "abc" in the tests takes this path and comes back as a
// scalar.
Value upper_op(const Value& v) {
    const Array& a = v.as_array();
    Array out(DType::Text, a.shape());
    for (std::int64_t i = 0; i < a.size(); ++i) {
        std::string s = a.get_flat(i).as_text();
        // The cast matters for bytes above 127: where char is signed they are negative, and
        // std::toupper is undefined for negative values other than EOF.
        for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
        out.set_flat(i, T(s));
    }
    return Value::array(out);
}

// Counts characters through utf8_length and not bytes, so "ção" gives 3 although it takes 5 bytes.
// The output is an integer array, which lets the tests see what a text default does to a non-text
// result.
Value length_op(const Value& v) {
    const Array& a = v.as_array();
    Array out(DType::Int64, a.shape());
    for (std::int64_t i = 0; i < a.size(); ++i)
        out.set_flat(i, I(std::int64_t(utf8_length(a.get_flat(i).as_text()))));
    return Value::array(out);
}

TEST(RegistryStringVectorize, WhatReachesTheOperation) {
    Function echo = row("echo", {VarArgs(), VarKwargs()}, echo_body);
    // The keywords are copied into the returned operation, which is used after this helper has
    // returned; echo is captured by reference and lives as long as the test.
    auto with = [&](Keywords kw) {
        return [&echo, kw](const Value& v) { return run(echo, {v}, kw); };
    };
    const Date date = Date::from_ymd(2023, 7, 4);
    const DateTime date_time = DateTime::strptime("20230704 01:02:03");
    struct Case {
        Value value;
        Keywords keywords;
        Value default_value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {L({I(1)}), {{"kw1", I(1)}, {"kw2", I(2)}}, N(), "str['1 kw1=1 kw2=2 ']"},
        {A({F(0.0)}), {{"k", I(3)}}, N(), "str['0.0 k=3 ']"},
        {L({T("2"), T("3")}), {{"k", I(4)}}, N(), "str['2 k=4 ', '3 k=4 ']"},
        {L({Value::date(date)}), {}, N(), "str['20230704 ']"},
        {L({Value::date_time(date_time)}), {}, N(), "str['20230704 01:02:03 ']"},
        {L({I(1), N()}), {}, T("default"), "str['1 ', 'default']"},
        // Two dimensions: the one row reaches the element function whole.
        {L({A({F(0.0)})}), {}, N(), "str['str['0.0'] ']"},
    };
    // In the case [1, None] the second result is "default" without the trailing space that echo
    // adds, so the default is put in place of the body's answer and is not passed through it.
    for (const auto& c : cases) {
        EXPECT_EQ(show(string_vectorize(with(c.keywords), c.default_value, c.value)), c.expected)
            << show(c.value);
    }
}

TEST(RegistryStringVectorize, DefaultsForNulls) {
    struct Case {
        ArrayOperation op;
        Value value, default_value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {upper_op, T("abc"), N(), "np.'ABC'"},
        {upper_op, L({T("a"), N()}), N(), "object['A', None]"},
        {upper_op, L({T("a"), N()}), T(""), "str['A', '']"},
        {copy_op, N(), N(), "None"},
        {copy_op, N(), T("d"), "np.'d'"},
        {copy_op, F(0.0), N(), "np.'0.0'"},
        {copy_op, B(true), N(), "np.'True'"},
        {copy_op, L({}), N(), "str[]"},
        {length_op, L({T("ab"), N()}), T(""), "str['2', '']"},
        {length_op, L({T("ab"), N()}), N(), "object[2, None]"},
        {length_op, L({T("ab"), T("ção")}), N(), "int64[2, 3]"},
    };
    // The default decides the type of the whole result. For the lengths of ["ab", None], an empty
    // text gives a text column '2', '', and a null default gives an object column 2, None. With no
    // null in the input the default plays no part and the column stays int64.
    for (const auto& c : cases)
        EXPECT_EQ(show(string_vectorize(c.op, c.default_value, c.value)), c.expected)
            << show(c.value);
}

TEST(RegistryStringVectorize, TextConversionKeepsShapeAndWidth) {
    const Value texts = to_text_array(A({F(0.0)}));
    EXPECT_EQ(show(texts), "str['0.0']");
    // The width is that of the longest text, here the three characters of "0.0".
    EXPECT_EQ(texts.as_array().text_width(), 3u);
    EXPECT_EQ(show(to_text_array(T("x"))), "str('x')");
    EXPECT_EQ(show(to_text_array(L({N(), B(false), F(1e16), I(-3)}))),
              "str['None', 'False', '1e+16', '-3']");
    // The date and the null make this an object array whose elements all have to be converted;
    // showing it again after the conversion proves that the texts went into a new array.
    const Value caller = A({Value::date(Date::from_ymd(2023, 7, 4)), N()});
    EXPECT_EQ(show(to_text_array(caller)), "str['20230704', 'None']");
    EXPECT_EQ(show(caller), "object[Date(20230704), None]");  // the caller's array is untouched
}

TEST(RegistryStringVectorize, OneTextIsReadInPlaceAndNeverWritten) {
    const Value source = T(std::string(5000, 'a') + "é");
    // Handed back unchanged, the result is the source's own text, as an array-library text.
    const Value same = string_vectorize([](const Value& v) { return v; }, N(), source);
    EXPECT_EQ(same.identity(), source.identity());
    EXPECT_TRUE(same.is_np());
    // The view carries the text's width, and a write through it copies the text first.
    const Value written = string_vectorize(
        [](const Value& v) {
            // 5000 letters and one accented character make 5001 characters. The same text takes
            // 5002 bytes in UTF-8, the number checked at the end, so width and byte size must not
            // be mixed up.
            EXPECT_EQ(v.as_array().text_width(), 5001u);
            v.as_array().set_flat(0, T("b"));
            return v;
        },
        N(), source);
    EXPECT_EQ(show(written), "np.'b'");
    EXPECT_EQ(source.as_text(), std::string(5000, 'a') + "é");
    const Value texts = to_text_array(source);
    // The same promise for a direct conversion: the result may be written to and the source text
    // keeps its full size.
    texts.as_array().set_flat(0, T("c"));
    EXPECT_EQ(source.as_text().size(), 5002u);
}

// ---- lenient casts ------------------------------------------------------------------------

TEST(RegistryCasts, CastNpArray) {
    struct Case {
        Value value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {N(), "float64[]"},
        {L({}), "float64[]"},
        {I(1), "int64[1]"},
        {T("batata"), "str['batata']"},
        {L({I(1), I(2), I(3)}), "int64[1, 2, 3]"},
        {L({L({I(1), I(2)}), Value::tuple({I(3), I(4)})}), "int64[[1, 2], [3, 4]]"},
        {Value::tuple({I(1), I(2)}), "int64[[1, 2]]"},
        {Value::date(Date::from_ymd(2023, 7, 4)), "object[Date(20230704)]"},
    };
    // Null gives an empty array and a scalar a column of one. A list is spread into elements, but
    // an outer tuple counts as one element, so (1, 2) becomes the single row [[1, 2]]; inside a
    // list, tuples and lists both serve as rows.
    for (const auto& c : cases) EXPECT_EQ(show(cast_np_array(c.value)), c.expected);
    const Value a = A({I(1)});
    // An existing array comes back as the same object, so a write to the result would reach the
    // caller's array.
    EXPECT_EQ(cast_np_array(a).identity(), a.identity());
    // Rows of different lengths cannot form a rectangle and raise ValueError; this cast is lenient
    // about kinds, not about shape.
    EXPECT_THROW(cast_np_array(L({L({I(1)}), L({I(1), I(2)})})), ValueError);
}

TEST(RegistryCasts, CastDateAndItsWarnings) {
    auto sink = std::make_shared<log::CapturingSink>();
    log::set_sink(sink);
    const Value date = Value::date(Date::from_ymd(2023, 7, 4));
    const Value date_time = Value::date_time(DateTime::strptime("20230704 01:02:03"));
    // Passed as only_date, this array of two elements has no single truth value, so testing it
    // fails. It serves to show at which inputs the flag is looked at.
    const Value two = A({I(1), I(2)});
    struct Case {
        Value value, default_value, only_date;
        std::string expected, warning;
    };
    const std::string none = "<class 'NoneType'>";
    const std::string prefix = "Datetime to_date forced to default: ";
    const std::vector<Case> cases = {
        {N(), N(), B(false), "None", prefix + "None, " + none + " -> None, " + none},
        {T("invalid"), N(), B(false), "None", prefix + "invalid, <class 'str'> -> None, " + none},
        {T("2023-07-04"), N(), B(false), "None",
         prefix + "2023-07-04, <class 'str'> -> None, " + none},
        {T("20231515"), N(), B(false), "None", prefix + "20231515, <class 'str'> -> None, " + none},
        {I(141212), N(), B(false), "None", prefix + "141212, <class 'int'> -> None, " + none},
        {I(141212), I(1), B(false), "1", prefix + "141212, <class 'int'> -> 1, <class 'int'>"},
        // A caller's text cannot forge log lines.
        {T("a\nb"), N(), B(false), "None", prefix + "a\\nb, <class 'str'> -> None, " + none},
        {T("20230704"), N(), B(false), "Date(20230704)", ""},
        {T("20230704"), N(), two, "Date(20230704)", ""},  // only_date is not looked at
        {date, N(), B(false), "Date(20230704)", ""},
        {date_time, N(), B(false), "DateTime(20230704 01:02:03)", ""},
        {date_time, N(), B(true), "Date(20230704)", ""},
        {T("20230704 01:02:03"), N(), B(false), "DateTime(20230704 01:02:03)", ""},
        {T("20230704 01:02:03"), N(), I(1), "Date(20230704)", ""},
        // A truth test that fails falls back, for a date as for a date-time.
        {T("20230704 01:02:03"), N(), two, "None",
         prefix + "20230704 01:02:03, <class 'str'> -> None, " + none},
        {date, N(), two, "None",
         prefix + "20230704, <class 'orvanta.core.datetime.Date'> -> None, " + none},
        {date_time, I(1), two, "1",
         prefix +
             "20230704 01:02:03, <class 'orvanta.core.datetime.DateTime'> -> 1, <class 'int'>"},
        {date, N(), B(true), "Date(20230704)", ""},
    };
    for (const auto& c : cases) {
        // The sink is shared by all cases, so it is emptied before each one. A successful cast
        // must leave it empty and a fallback must leave exactly one record, which names the value,
        // the default and the types of both.
        sink->records.clear();
        EXPECT_EQ(show(cast_date(c.value, c.default_value, c.only_date)), c.expected)
            << show(c.value);
        if (c.warning.empty()) {
            EXPECT_TRUE(sink->records.empty()) << show(c.value);
        } else {
            ASSERT_EQ(sink->records.size(), 1u) << show(c.value);
            EXPECT_EQ(sink->records[0].message, c.warning);
            EXPECT_EQ(sink->records[0].logger, "orvanta.sdk.engines.expression.functions.base");
            EXPECT_EQ(sink->records[0].level, log::Level::Warning);
        }
    }
    log::set_sink(nullptr);
    EXPECT_EQ(cast_date(date_time, N(), true).kind(), Kind::Date);
}

TEST(RegistryCasts, CastIntRaisesNothing) {
    // A default that no valid case yields, so that a fallback cannot be mistaken for a converted
    // number.
    const Value d = I(-1);
    struct Case {
        Value value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {T("3"), "3"},     {F(6.1), "6"},     {F(11.1), "11"},
        {F(3.0), "3"},     {F(-6.9), "-6"},   {Value::integer(4, true), "4"},
        {B(true), "1"},    {T(" 42 "), "42"}, {T("6.5"), "6"},
        {N(), "-1"},       {T("abc"), "-1"},  {F(kNan), "-1"},
        {F(kInf), "-1"},   {F(1e20), "-1"},   {T("99999999999999999999"), "-1"},
        {A({I(1)}), "-1"},
    };
    // Fractions are cut toward zero, so -6.9 gives -6, and a decimal text such as "6.5" goes the
    // same way to 6. Values beyond int64, like 1e20 or twenty nines as text, fall back to the
    // default, as do NaN, infinities and arrays.
    for (const auto& c : cases) EXPECT_EQ(show(cast_int(c.value, d)), c.expected) << show(c.value);
    EXPECT_TRUE(cast_int(N()).is_null());
}

TEST(RegistryCasts, CastString) {
    struct Case {
        Value value, default_value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {N(), N(), "None"},
        {N(), T("batata"), "'batata'"},
        {I(1), N(), "'1'"},
        {F(3.14), N(), "'3.14'"},
        {F(1.0), N(), "'1.0'"},
        {F(1e16), N(), "'1e+16'"},
        {F(1e-5), N(), "'1e-05'"},
        {B(true), N(), "'True'"},
        {T("batata"), N(), "'batata'"},
        {Value::text("np", true), N(), "'np'"},
    };
    // Floats take Python's spelling: 1.0 keeps its ".0", 1e16 becomes 1e+16 and 1e-5 becomes
    // 1e-05. An array-library text loses its mark, hence 'np' and not np.'np'. The default is used
    // for null alone.
    for (const auto& c : cases)
        EXPECT_EQ(show(cast_string(c.value, c.default_value)), c.expected) << show(c.value);
}

}  // namespace

// The rule docs/errors-and-limits.md states for working a column's repeated values once, at
// fixed costs (the path times them otherwise): an integer column whose rows cost 4 ns each to
// tell apart, each distinct value 10 ns besides the call and each row's result 5 ns, is looked
// at once setting out (2,000 ns) and its first 64 rows cost at most a tenth of working it; the
// path is taken while it costs at most 0.8 of working every row.
TEST(RepeatedValues, TheDocumentedRuleHolds) {
    const auto column = [](std::vector<std::int64_t> v) {
        return Value::array(Array::from_vector(std::move(v)));
    };
    // Fixes the price of a call and of telling a row apart; the remaining prices keep the defaults
    // of Pricing. With given prices the decision follows from arithmetic and does not depend on
    // the speed of the machine.
    const auto priced = [](double call) {
        Pricing p;
        p.call = call;
        p.tell = 4;
        return p;
    };
    const auto same = [](std::int64_t n) { return std::vector<std::int64_t>(std::size_t(n), 7); };
    EXPECT_EQ(call_cost(*get_functions().find("upper")), 3);
    EXPECT_EQ(call_cost(*get_functions().find("str_len")), 1);
    // 2,000 + 64 * 4 <= 0.1 * n * 30 from 752 rows on.
    EXPECT_TRUE(DistinctRows::of(column(same(752)), priced(30)));
    // At 752 rows both sides are exactly 2,256, so the limit itself is accepted. One row fewer
    // lowers the right side to 2,253 and the column is turned down.
    EXPECT_FALSE(DistinctRows::of(column(same(751)), priced(30)));
    // Pairs, 2,048 values of 4,096 rows, judged at row 1,024: the rest told apart (3,072 * 4),
    // each value worked (2,048 * (c + 10)) and every row gathered (4,096 * 5) cost at most
    // 0.8 * 4,096 * c from c = 44 on.
    std::vector<std::int64_t> pairs(4096);
    // Halving the index gives 0, 0, 1, 1, 2, 2 and so on: each value comes twice and the 4,096
    // rows hold 2,048 distinct values.
    for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = std::int64_t(i / 2);
    // At 44 the path costs 12,288 + 110,592 + 20,480 = 143,360 against a limit of 144,179.2. At 43
    // it costs 141,312 against 140,902.4 and is refused.
    EXPECT_TRUE(DistinctRows::of(column(pairs), priced(44)));
    EXPECT_FALSE(DistinctRows::of(column(pairs), priced(43)));
    // A call costing less than a row's result never pays.
    EXPECT_FALSE(DistinctRows::of(column(same(100000)), priced(6)));
    // A column that stops repeating: given up where working the rest as it comes costs more
    // than 0.8 of every row; kept, with the rows told apart, where it stops late.
    const auto stops_at = [](std::size_t from) {
        // Sevens up to the given row, then each row's own index. As from is well above 7, none of
        // the later values repeats another or the seven.
        std::vector<std::int64_t> v(100000, 7);
        for (std::size_t i = from; i < v.size(); ++i) v[i] = std::int64_t(i);
        return v;
    };
    // With a call at 100, the 98,500 rows after the repeats cost 9.85 million, above the 8 million
    // that 0.8 of the whole column allows. Stopping at row 60,000 leaves 40,000 rows, or 4
    // million, and the path is kept.
    EXPECT_FALSE(DistinctRows::of(column(stops_at(1500)), priced(100)));
    std::optional<DistinctRows> late = DistinctRows::of(column(stops_at(60000)), priced(100));
    // An ASSERT, because the next line dereferences the optional and an empty one must end the
    // test here.
    ASSERT_TRUE(late);
    // The kept rows must spell out the original column in its order, both the repeated part and
    // the distinct tail.
    EXPECT_EQ(show(late->rows()), show(column(stops_at(60000))));
}
