// Thread safety: many threads solving, tokenizing and changing settings at once give the
// results one thread gives. Run under ThreadSanitizer by scripts/tsan, which turns any data
// race into a failure; in the plain build they still check the results.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "evaluator.hpp"
#include "expression/datetime.hpp"
#include "expression/engine.hpp"
#include "expression/log.hpp"
#include "expression/settings.hpp"
#include "functions/base.hpp"
#include "host/calendar.hpp"
#include "host/regex.hpp"
#include "test_support.hpp"
#include "value/text_form.hpp"

namespace expression {
namespace {

constexpr int kThreads = 8;

Value ints(std::vector<std::int64_t> v) {
    return Value::list([&] {
        ValueList out;
        for (auto i : v) out.push_back(Value::integer(i));
        return out;
    }());
}

const Arguments& arguments() {
    static const Arguments args = {
        {"X", ints({1, 2, 3, 4})},
        {"Y", Value::list({Value::floating(0.5), Value::floating(-1.5), Value::floating(2.0),
                           Value::floating(4.25)})},
        {"S", Value::text("héllo")},
        {"N", Value::integer(7)},
        {"B", Value::list({Value::boolean(true), Value::boolean(false), Value::boolean(true),
                           Value::boolean(false)})},
    };
    return args;
}

// More distinct texts than the parse cache holds, so hits, misses and evictions all race.
std::vector<std::string> formulas() {
    std::vector<std::string> out = {
        "X * 2 + Y",
        "N // 2 - N % 3",
        "S + S",
        "X > 2 and B",
        "sum(X) + mean(Y)",
        "shift(X, 1)",
        "round(Y, 1)",
        "N if B[0] else -N",
        "cumsum(X)",
        "X in [1, 3]",
        "unknown_function(X)",
        "X +",
        "missing + 1",
        "repeat(X, 2)",
        "sort(Y)",
        "round_up(N, 1)",
        // Arithmetic taken whole: over a float column in one pass, over integers node by node.
        "Y * 2 + Y * Y - Y / 3",
        "-Y * N > Y - 1",
        "X * N + X - 1",
    };
    for (int i = 0; i < 40; ++i) out.push_back("X * " + std::to_string(i) + " + N");
    return out;
}

// The outcome of one solve as text: the result's repr or the error's kind and message.
std::string outcome(const std::string& text) {
    try {
        return py_repr(ExpressionEngine{}.solve(text, arguments()));
    } catch (const Error& e) {
        return std::string(e.kind()) + ": " + e.what();
    }
}

std::vector<std::string> serial_outcomes(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(outcome(t));
    return out;
}

// Runs `body(thread_index)` on kThreads threads released together.
template <class Body>
void run_together(Body body) {
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t);
        });
    for (auto& th : threads) th.join();
}

// Each test runs in a process of its own under ctest, so here the function table is built by
// whichever thread gets there first while the others wait for it.
TEST(Threads, FirstTableBuildRacesAndSolvesAgree) {
    const auto texts = formulas();
    std::vector<const functions::FunctionTable*> tables(kThreads);
    std::vector<std::vector<std::string>> results(kThreads);
    run_together([&](int t) {
        tables[t] = &functions::get_functions();
        for (std::size_t i = 0; i < texts.size(); ++i)
            results[t].push_back(outcome(texts[(i + t) % texts.size()]));
    });
    const auto expected = serial_outcomes(texts);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(tables[t], tables[0]);
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(results[t][i], expected[(i + t) % texts.size()])
                << texts[(i + t) % texts.size()];
    }
    EXPECT_EQ(functions::get_names().size(), tables[0]->names().size());
}

// Counts the records it is given (deprecation notices written from many threads at once).
struct CountingSink : log::Sink {
    std::atomic<int> records{0};
    bool enabled(const std::string&, log::Level) override { return true; }
    void write(const std::string&, log::Level, const std::string&) override { ++records; }
};

TEST(Threads, SolveTokenizeAndSettingsAtOnce) {
    auto sink = std::make_shared<CountingSink>();
    log::set_sink(sink);
    const auto texts = formulas();
    const auto expected = serial_outcomes(texts);
    std::vector<std::vector<std::string>> tokens_expected;
    for (const auto& t : texts)
        tokens_expected.push_back(ExpressionEngine{}.is_valid_expression(t)
                                      ? ExpressionEngine{}.get_tokens(t)
                                      : std::vector<std::string>{});
    const Value data_types = Value::tuple({Value::text("cpp_var"), Value::text("str_var")});
    std::atomic<int> mismatches{0};
    run_together([&](int t) {
        ExpressionEngine engine;
        for (int round = 0; round < 4; ++round)
            for (std::size_t i = 0; i < texts.size(); ++i) {
                const std::string& text = texts[(i * 7 + t) % texts.size()];
                const std::size_t k = (i * 7 + t) % texts.size();
                switch (t % 4) {
                    case 0:  // settings writers: values that leave every result unchanged
                        settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS",
                                      Value::integer(100000000 + std::int64_t(i)));
                        settings::set("ENGINES_EXPRESSION_DEFAULT_DATA_TYPES", data_types);
                        settings::get("SIMPLE_UNIQUE_ID_LENGTH");
                        [[fallthrough]];
                    case 1:
                        if (outcome(text) != expected[k]) ++mismatches;
                        break;
                    case 2:
                        if (engine.is_valid_expression(text)) {
                            if (engine.get_tokens(text) != tokens_expected[k]) ++mismatches;
                            engine.tokenize(text);
                        }
                        break;
                    default:
                        settings::max_elements();
                        if (outcome(text) != expected[k]) ++mismatches;
                        break;
                }
            }
    });
    settings::reset();
    log::set_sink(nullptr);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(sink->records.load(), 0);
}

// A stand-in for a host object (a Python one in the binding): counts the live handles and
// records whether the last one was released on an engine thread.
struct CountedHandle : expression::testing::TextHost {
    static inline std::atomic<int> live{0};
    static inline std::atomic<bool> released_off_main{false};
    static inline std::thread::id main_thread;
    CountedHandle() : TextHost("20230704", "Decimal('20230704')", "decimal.Decimal") { ++live; }
    ~CountedHandle() override {
        --live;
        if (std::this_thread::get_id() != main_thread) released_off_main = true;
    }
};

TEST(Threads, HostValuesAreCarriedAndReleasedOnEngineThreads) {
    CountedHandle::main_thread = std::this_thread::get_id();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"global(H)", "Decimal('20230704')"},
        {"conditional(False, 1, H)", "Decimal('20230704')"},
        {"get_year(H)", "None"},
        {"H * 2 > 1", "TypeError: unsupported operand type(s) for *: 'decimal.Decimal' and 'int'"},
        {"H + 1", "TypeError: unsupported operand type(s) for +: 'decimal.Decimal' and 'int'"},
    };
    auto sink = std::make_shared<CountingSink>();  // get_year's warning, which names the value
    log::set_sink(sink);
    {
        std::vector<Value> per_thread;
        {
            const Value h = Value::host(std::make_shared<CountedHandle>());
            per_thread.assign(kThreads, h);
        }
        std::atomic<int> mismatches{0};
        run_together([&](int t) {
            // Each thread's copy, and every value made from it, is dropped on this thread.
            VariableMap vars(Arguments{{"H", std::move(per_thread[std::size_t(t)])}});
            for (int round = 0; round < 20; ++round)
                for (const auto& [text, expected] : cases) {
                    std::string got;
                    try {
                        got = py_repr(evaluate_expression(text, vars));
                    } catch (const Error& e) {
                        got = std::string(e.kind()) + ": " + e.what();
                    }
                    if (got.compare(0, expected.size(), expected) != 0) ++mismatches;
                }
        });
        EXPECT_EQ(mismatches.load(), 0);
    }
    log::set_sink(nullptr);
    EXPECT_EQ(sink->records.load(), kThreads * 20);
    EXPECT_EQ(CountedHandle::live.load(), 0);
    EXPECT_TRUE(CountedHandle::released_off_main.load());
}

// Each thread keeps the format it parsed by last: threads parsing columns by different
// formats at once each read their own.
TEST(Threads, DateColumnsParseByTheirOwnFormatsAtOnce) {
    const std::vector<std::pair<std::string, std::string>> forms = {{"%d/%m/%Y", "30/06/2023"},
                                                                    {"%Y-%m-%d", "2023-06-30"},
                                                                    {"%d %b %Y", "30 Jun 2023"},
                                                                    {"%Y%m%d", "20230630"}};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const auto& [format, text] = forms[std::size_t(t) % forms.size()];
            const auto& [other, _] = forms[std::size_t(t + 1) % forms.size()];
            bool ok = true;
            for (int i = 0; i < 2000; ++i) {
                const std::optional<DateTime> d = DateTime::try_strptime(text, format);
                ok = ok && d && d->date().isoformat() == "2023-06-30" &&
                     !DateTime::try_strptime(text, other);
            }
            right += ok;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(right.load(), kThreads);
}

// Two threads each inside a holiday look-up, each evaluating an expression that needs the pair
// the other one is looking up: neither may wait for the other (each would wait forever).
// Each thread that outgrows its own JIT stack matches on a large one of its own.
TEST(Threads, LongRepetitionsMatchOnEveryThreadAtOnce) {
    std::string subject;
    for (int i = 0; i < 350000; ++i) subject += "ab ";
    auto p = regex::compile("(?:ab |ba )*$");
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            if (regex::matches_at_start(*p, subject) && !regex::matches_at_start(*p, subject + "x"))
                ++matched;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(matched.load(), 4);
}

TEST(Threads, NestedHolidayLookUpsNeverWaitOnEachOther) {
    std::atomic<int> inside{0};
    std::atomic<bool> gave_up{false};
    thread_local int depth = 0;
    calendar::set_holiday_provider([&](std::string_view code, int year) {
        if (code == "X" && depth == 0) {
            ++depth;
            ++inside;
            // Both threads inside before either asks for the other's pair (bounded, so a fault
            // shows as a failure rather than a hang).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (inside.load() < 2 && !gave_up)
                if (std::chrono::steady_clock::now() > deadline) gave_up = true;
            const std::string other = year == 2023 ? "20240102" : "20230102";
            ExpressionEngine{}.solve("is_bday(D, \"X\")", {{"D", Value::text(other)}});
            --depth;
        }
        return calendar::builtin_holidays("BR", year);
    });
    std::vector<std::string> results(2);
    auto run = [&](int t, const char* text) {
        try {
            results[t] = py_repr(ExpressionEngine{}.solve(text, {}));
        } catch (const std::exception& e) {
            results[t] = e.what();
        }
    };
    std::thread first(run, 0, "is_bday(\"20230101\", \"X\")");
    std::thread second(run, 1, "is_bday(\"20240101\", \"X\")");
    first.join();
    second.join();
    calendar::set_holiday_provider(nullptr);
    EXPECT_FALSE(gave_up.load());
    EXPECT_EQ(results[0], "False");
    EXPECT_EQ(results[1], "False");
}

}  // namespace
}  // namespace expression
