// Evaluation speed: a cached ten-node scalar expression (where the walk itself dominates, and
// must not allocate per node), the facade's solve of a cached formula, the same expression
// over 1,000,000-element columns (where the element-wise loops dominate; to be compared with
// BM_MemcpyTwoInputs), and many threads solving at once. The "allocs" counter is heap
// allocations per evaluation, "faults" minor page faults per evaluation (the whole process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "grammar.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting every allocation of the benchmark binary is the simplest honest measure of what
// one evaluation allocates. Kept out of line: inlined, GCC would pair the `free` with a `new`
// expression and report a mismatched deallocation.
[[gnu::noinline]] void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace expression;

// neg, mul, a, 2, add, mul, b, 3, gt, c: ten nodes.
constexpr const char* kExpression = "-a * 2 + b * 3 > c";

std::size_t count_nodes(const Tree& t) {
    std::size_t n = 1;
    for (const Child& c : t.children())
        if (c.is_tree()) n += count_nodes(c.tree());
    return n;
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
    state.counters["allocs"] =
        benchmark::Counter(double(g_allocations.load() - before) / double(state.iterations()));
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

void report_faults(benchmark::State& state, long before) {
    state.counters["faults"] =
        benchmark::Counter(double(minor_faults() - before) / double(state.iterations()));
}

// The formula of the scalar goals, with its two variables.
constexpr const char* kFormula = "X + Y * 2 - 1";

Arguments formula_arguments() { return {{"X", Value::floating(3.5)}, {"Y", Value::floating(2.0)}}; }

// The walk of a held tree of the formula: literals, look-ups and the operators alone.
void BM_EvalVisitFormula(benchmark::State& state) {
    VariableMap vars(formula_arguments());
    TreePtr tree = grammar::parse(kFormula);
    Eval eval(vars);
    std::uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(eval.visit(*tree));
    report_allocations(state, before);
}
BENCHMARK(BM_EvalVisitFormula);

// The cached evaluation: the parse cache's hit, then the walk.
void BM_EvaluateFormulaCached(benchmark::State& state) {
    VariableMap vars(formula_arguments());
    evaluate_expression(kFormula, vars);
    std::uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(evaluate_expression(kFormula, vars));
    report_allocations(state, before);
}
BENCHMARK(BM_EvaluateFormulaCached);

// The facade with a parse-cache hit: argument selection, boundary checks and conversions.
void BM_SolveFormulaCached(benchmark::State& state) {
    const ExpressionEngine engine;
    const Arguments args = formula_arguments();
    engine.solve(kFormula, args);
    std::uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(engine.solve(kFormula, args));
    report_allocations(state, before);
}
BENCHMARK(BM_SolveFormulaCached);

void BM_EvaluateScalar(benchmark::State& state) {
    VariableMap vars(Arguments{
        {"a", Value::integer(3)}, {"b", Value::floating(1.5)}, {"c", Value::integer(-4)}});
    if (count_nodes(*grammar::parse(kExpression)) != 10) state.SkipWithError("not ten nodes");
    evaluate_expression(kExpression, vars);  // fills the parse cache and the function table
    std::uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(evaluate_expression(kExpression, vars));
    report_allocations(state, before);
}
BENCHMARK(BM_EvaluateScalar);

// The walk alone, over a tree the caller holds.
void BM_EvalVisitScalar(benchmark::State& state) {
    VariableMap vars(Arguments{
        {"a", Value::integer(3)}, {"b", Value::floating(1.5)}, {"c", Value::integer(-4)}});
    TreePtr tree = grammar::parse(kExpression);
    Eval eval(vars);
    std::uint64_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(eval.visit(*tree));
    report_allocations(state, before);
}
BENCHMARK(BM_EvalVisitScalar);

Value column(std::int64_t n, double scale) {
    std::vector<double> data(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) data[std::size_t(i)] = double(i % 1000) * scale;
    return Value::array(Array::from_vector(std::move(data)));
}

void BM_EvaluateMillion(benchmark::State& state) {
    const std::int64_t n = 1'000'000;
    VariableMap vars(
        Arguments{{"a", column(n, 0.5)}, {"b", column(n, 0.25)}, {"c", Value::floating(100.0)}});
    evaluate_expression(kExpression, vars);
    long faults = minor_faults();
    for (auto _ : state) benchmark::DoNotOptimize(evaluate_expression(kExpression, vars));
    report_faults(state, faults);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EvaluateMillion)->Unit(benchmark::kMillisecond);

// The same with new input columns for every evaluation (the old ones freed first), as a host
// hands in fresh data on each call; making the inputs is not timed.
void BM_EvaluateMillionFreshInputs(benchmark::State& state) {
    const std::int64_t n = 1'000'000;
    evaluate_expression(kExpression, VariableMap(Arguments{{"a", column(n, 0.5)},
                                                           {"b", column(n, 0.25)},
                                                           {"c", Value::floating(100.0)}}));
    long faults = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto vars = std::make_unique<VariableMap>(Arguments{
            {"a", column(n, 0.5)}, {"b", column(n, 0.25)}, {"c", Value::floating(100.0)}});
        long start = minor_faults();
        state.ResumeTiming();
        benchmark::DoNotOptimize(evaluate_expression(kExpression, *vars));
        state.PauseTiming();
        faults += minor_faults() - start;
        vars.reset();
        state.ResumeTiming();
    }
    state.counters["faults"] = benchmark::Counter(double(faults) / double(state.iterations()));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EvaluateMillionFreshInputs)->Unit(benchmark::kMillisecond);

// Threads solving at once, each with its own 200,000-element column: compare items per second
// of threads:8 with threads:1 (the goal is 0.6 x min(8, cores) times).
void BM_SolveThreads(benchmark::State& state) {
    static const ExpressionEngine engine;
    const std::int64_t n = 200'000;
    const Arguments args{{"X", column(n, 0.001)}};
    const char* text = "sum(X * 2 + X * X - X / 3 + 1)";
    engine.solve(text, args);
    long faults = minor_faults();
    for (auto _ : state) benchmark::DoNotOptimize(engine.solve(text, args));
    if (state.thread_index() == 0) report_faults(state, faults);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SolveThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8)
    ->MinTime(1.0);

}  // namespace
