// Hostile inputs through solve: deep nesting, huge texts, sizes and precisions, integer
// overflow on every arithmetic path, NaN and infinity in numeric arguments. Each ends in a
// clear engine error of the stated kind (or a plain result), never a crash, a hang or an
// allocation that the size limit should have refused. The time and memory bounds are hang
// guards, loose enough for the sanitizer builds, not speed measurements.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "expression/engine.hpp"
#include "expression/log.hpp"
#include "functions/base.hpp"
#include "value/text_form.hpp"

namespace expression {
namespace {

constexpr int kDeep = 100000;
// A guard against a hang, not a measure of speed: the 10 MB rows take a few seconds alone and
// several times that on a loaded machine running the suite in parallel.
constexpr double kHangSeconds = 60.0;
constexpr long kGrowthMegabytes = 1024;

std::string times(std::string_view piece, std::size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::string wrap(std::string_view open, std::string_view inner, std::string_view close) {
    return times(open, kDeep) + std::string(inner) + times(close, kDeep);
}

long peak_rss_megabytes() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

const Arguments& arguments() {
    static const Arguments args = {
        {"X", Value::list({Value::integer(1), Value::integer(2), Value::integer(3)})},
        {"F", Value::list({Value::floating(1.5), Value::floating(-2.0)})},
        {"x", Value::floating(1.5)},
        {"nan", Value::floating(NAN)},
        {"inf", Value::floating(INFINITY)},
        {"ninf", Value::floating(-INFINITY)},
        {"big", Value::integer(INT64_MAX)},
        {"small", Value::integer(INT64_MIN)},
    };
    return args;
}

// The outcome of one solve: "ok" and the result's repr, or the error's kind and message.
struct Outcome {
    std::string kind;
    std::string text;
};

Outcome run(const std::string& expression) {
    try {
        return {"ok", py_repr(ExpressionEngine{}.solve(expression, arguments()))};
    } catch (const Error& e) {
        return {e.kind(), e.what()};
    }
}

// Runs one expression under the hang and memory guards.
Outcome guarded(const std::string& expression, const std::string& label) {
    const long rss_before = peak_rss_megabytes();
    const auto start = std::chrono::steady_clock::now();
    Outcome out = run(expression);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), kHangSeconds) << label;
    EXPECT_LT(peak_rss_megabytes() - rss_before, kGrowthMegabytes) << label;
    return out;
}

struct Row {
    std::string label;
    std::string expression;
    std::string kind;     // the error kind, or "ok"
    std::string message;  // a part of the message (or of the result's repr); empty: any
    std::vector<std::string> needs = {};  // functions the row calls
};

// Deprecation notices of the sweeps below are formatted and dropped.
struct QuietSink : log::Sink {
    bool enabled(const std::string&, log::Level) override { return true; }
    void write(const std::string&, log::Level, const std::string&) override {}
};

class Adversarial : public ::testing::Test {
protected:
    void SetUp() override { log::set_sink(std::make_shared<QuietSink>()); }
    void TearDown() override { log::set_sink(nullptr); }
};

void run_table(const std::vector<Row>& rows) {
    const auto& table = functions::get_functions();
    for (const Row& row : rows) {
        bool missing = false;
        for (const auto& name : row.needs) missing |= table.find(name) == nullptr;
        if (missing) continue;  // joins once the function is registered
        Outcome out = guarded(row.expression, row.label);
        EXPECT_EQ(out.kind, row.kind) << row.label << ": " << out.text.substr(0, 200);
        EXPECT_NE(out.text.find(row.message), std::string::npos)
            << row.label << ": " << out.text.substr(0, 200);
    }
}

const std::string kDepth = "maximum recursion depth exceeded";
const std::string kLimit = "ENGINES_EXPRESSION_MAX_ELEMENTS";
const std::string kIntOverflow = "Python int too large to convert to C long";

TEST_F(Adversarial, DeepNestingOfEveryKind) {
    run_table({
        {"parentheses", wrap("(", "1", ")"), "RecursionError", kDepth},
        {"brackets", wrap("[", "1", "]"), "RecursionError", kDepth},
        {"calls", wrap("abs(", "1", ")"), "RecursionError", kDepth},
        {"unknown calls", wrap("f(", "1", ")"), "RecursionError", kDepth},
        {"call arguments", wrap("sum([1, ", "1", "])"), "RecursionError", kDepth},
        {"unary minus", times("-", kDeep) + "1", "RecursionError", kDepth},
        {"unary plus", times("+", kDeep) + "1", "RecursionError", kDepth},
        {"mixed unary", times("-+", kDeep / 2) + "x", "RecursionError", kDepth},
        {"not not", times("not ", kDeep) + "True", "RecursionError", kDepth},
        {"conditionals", times("1 if True else ", kDeep) + "0", "RecursionError", kDepth},
        {"conditional tests", wrap("1 if ", "True", " else 0"), "RecursionError", kDepth},
        {"or chain", times("x or ", kDeep) + "x", "RecursionError", kDepth},
        {"and chain", times("x and ", kDeep) + "x", "RecursionError", kDepth},
        {"comparisons", times("1 < ", kDeep) + "2", "RecursionError", kDepth},
        {"equalities", times("1 == ", kDeep) + "1", "RecursionError", kDepth},
        {"membership", times("1 in ", kDeep) + "X", "RecursionError", kDepth},
        {"sum of ones", times("1+", kDeep) + "1", "RecursionError", kDepth},
        {"products", times("x*", kDeep) + "x", "RecursionError", kDepth},
        {"mixed arithmetic", times("1-2*3//", kDeep / 3) + "4", "RecursionError", kDepth},
        {"unclosed parentheses", times("(", kDeep), "RecursionError", kDepth},
    });
}

TEST_F(Adversarial, HugeTexts) {
    const std::size_t ten_mb = 10 * 1024 * 1024;
    run_table({
        {"10 MB literal", "\"" + std::string(ten_mb, 'a') + "\"", "ok", "'aaaa"},
        {"10 MB of spaces", std::string(ten_mb, ' ') + "1", "ok", "1"},
        {"10 MB variable name", std::string(ten_mb, 'v'), "KeyError", "Variable not found"},
        {"10 MB of sums", times("1 + ", ten_mb / 4) + "1", "RecursionError", kDepth},
        {"10 MB bad character", std::string(ten_mb, ' ') + "$", "UnexpectedCharacters", ""},
        {"10 MB unterminated", "\"" + std::string(ten_mb, 'a'), "UnexpectedCharacters", ""},
        {"1 MB array literal", "[" + times("1, ", ten_mb / 30) + "1]", "ok", "[1, 1"},
    });
}

TEST_F(Adversarial, HugeSizesAreRefusedBeforeTheWork) {
    run_table({
        {"text repeat", "\"a\" * 1000000000000", "MemoryError", kLimit},
        {"text repeat reversed", "1000000000000 * \"ab\"", "MemoryError", kLimit},
        {"text repeat of max", "\"ab\" * big", "MemoryError", kLimit},
        {"text array repeat", "[\"a\", \"b\"] * 1000000000000", "TypeError", "ufunc 'multiply'"},
        {"repeat", "repeat([1], 1000000000000)", "MemoryError", kLimit, {"repeat"}},
        {"repeat of max", "repeat(X, big)", "MemoryError", kLimit, {"repeat"}},
        {"tile", "tile(X, 1000000000000)", "MemoryError", kLimit, {"tile"}},
        {"tile of max", "tile(X, big)", "MemoryError", kLimit, {"tile"}},
        {"resize", "resize(X, 1000000000000)", "MemoryError", kLimit, {"resize"}},
        {"moving average", "ma(X, 1000000000000)", "MemoryError", kLimit, {"ma"}},
        {"moving average of max", "ma(X, big)", "MemoryError", kLimit, {"ma"}},
        {"negative window", "ma(X, small)", "ValueError", "", {"ma"}},
        {"shift far", "shift(X, 1000000000000)", "ok", "[None, None, None]", {"shift"}},
        {"shift by min", "shift(X, small)", "ok", "[None, None, None]", {"shift"}},
        {"roll far", "roll(X, 1000000000001)", "ok", "[2, 3, 1]", {"roll"}},
        {"roll by min", "roll(X, small)", "ok", "", {"roll"}},
        {"round precision", "round(x, 1000000000)", "ok", "", {"round"}},
        {"round negative precision", "round(x, -1000000000)", "ok", "", {"round"}},
        {"round array precision", "round(F, 1000000000)", "ok", "", {"round"}},
        {"round min precision", "round(x, small)", "OverflowError", "", {"round"}},
    });
}

TEST_F(Adversarial, IntegerOverflowOnEveryArithmeticPath) {
    run_table({
        {"add", "big + 1", "OverflowError", kIntOverflow},
        {"add arrays", "[big] + [1]", "OverflowError", kIntOverflow},
        {"add array scalar", "[big] + 1", "OverflowError", kIntOverflow},
        {"subtract", "small - 1", "OverflowError", kIntOverflow},
        {"subtract arrays", "[small] - [1]", "OverflowError", kIntOverflow},
        {"multiply", "big * 2", "OverflowError", kIntOverflow},
        {"multiply by -1", "small * -1", "OverflowError", kIntOverflow},
        {"multiply arrays", "[small] * [-1]", "OverflowError", kIntOverflow},
        {"unary minus", "-small", "OverflowError", kIntOverflow},
        {"unary minus array", "-[small]", "OverflowError", kIntOverflow},
        {"floor division array", "[small] // -1", "OverflowError", kIntOverflow},
        {"floor division arrays", "[small] // [-1]", "OverflowError", kIntOverflow},
        {"modulo array", "[small] % -1", "ok", "[0]"},
        {"modulo arrays", "[small, 7] % [-1, -1]", "ok", "[0, 0]"},
        {"literal beyond int64", "9223372036854775808", "OverflowError", ""},
        {"literal sum", "9223372036854775807 + 1", "OverflowError", kIntOverflow},
        {"sum", "sum([big, 1])", "OverflowError", kIntOverflow, {"sum"}},
        {"sum of negatives", "sum([small, -1])", "OverflowError", kIntOverflow, {"sum"}},
        {"product", "prod([big, 2])", "OverflowError", kIntOverflow, {"prod"}},
        {"cumulative sum", "cumsum([big, 1])", "OverflowError", kIntOverflow, {"cumsum"}},
        {"cumulative product", "cumprod([big, 2])", "OverflowError", kIntOverflow, {"cumprod"}},
        {"difference", "diff([small, big])", "OverflowError", kIntOverflow, {"diff"}},
        {"power", "power(big, 2)", "OverflowError", kIntOverflow, {"power"}},
        {"power of two", "power(2, 63)", "OverflowError", kIntOverflow, {"power"}},
        {"power of array", "power([3], 40)", "OverflowError", kIntOverflow, {"power"}},
        {"square", "square(big)", "OverflowError", kIntOverflow, {"square"}},
        {"square array", "square([3037000500])", "OverflowError", kIntOverflow, {"square"}},
    });
}

// Every registered function, with NaN, infinity or minus infinity (as a scalar and inside an
// array) in each positional argument and ordinary values in the others: an engine error or a
// result, never a crash, an undefined float-to-integer cast (the sanitizer build catches
// those) or another kind of exception.
TEST_F(Adversarial, NonFiniteValuesInEveryNumericArgument) {
    const auto& table = functions::get_functions();
    const std::vector<std::string> specials = {"nan", "inf", "ninf", "[nan, 1]", "[inf, ninf]"};
    const std::vector<std::string> fillers = {"X", "2", "F"};
    for (const std::string& name : table.names()) {
        std::size_t positional = 0;
        for (const auto& p : table.find(name)->params)
            positional += p.kind == functions::ParamKind::Positional;
        positional = std::min<std::size_t>(std::max<std::size_t>(positional, 1), 3);
        for (std::size_t at = 0; at < positional; ++at)
            for (const auto& special : specials)
                for (const auto& filler : fillers) {
                    std::string text = name + "(";
                    for (std::size_t i = 0; i < positional; ++i)
                        text += (i ? ", " : "") + (i == at ? special : filler);
                    text += ")";
                    try {
                        guarded(text, text);
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << text << ": " << e.what();
                    }
                }
    }
}

// A caller's value nested far deeper than the stack is refused and freed without recursion.
TEST_F(Adversarial, DeeplyNestedCallerValues) {
    Value list = Value::list({}), tuple = Value::tuple({}), mapping = Value::mapping({});
    for (int i = 0; i < 1000000; ++i) {
        list = Value::list({list});
        tuple = Value::tuple({Value::integer(i), tuple});
        mapping = Value::mapping({{Value::text("k"), mapping}});
    }
    for (const Value& v : {list, tuple, mapping}) {
        try {
            ExpressionEngine{}.solve("x", {{"x", v}});
            ADD_FAILURE() << "accepted a nested value";
        } catch (const Error& e) {
            EXPECT_TRUE(std::string(e.kind()) == "ValueError" ||
                        std::string(e.kind()) == "RecursionError")
                << e.kind();
        }
    }
}

}  // namespace
}  // namespace expression
