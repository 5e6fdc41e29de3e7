// Evaluation speed: a cached ten-node scalar expression (where the walk itself dominates, and
// must not allocate per node) and the same expression over 1,000,000-element columns (where
// the element-wise loops dominate). The "allocs" counter is heap allocations per evaluation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "grammar.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting every allocation of the benchmark binary is the simplest honest measure of what
// one evaluation allocates.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
    for (auto _ : state) benchmark::DoNotOptimize(evaluate_expression(kExpression, vars));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EvaluateMillion)->Unit(benchmark::kMillisecond);

}  // namespace
