// Speed of the list functions on 1,000,000-element float64 columns: masked assignment with a
// boolean mask (`map`, periodic and mixed), masked selection (`filter`), `where_np`, `shift` with a
// numeric fill (the path of `return`) and a strided `flip` view copied by `roll`, beside a memcpy
// of one column in the same run (the memory-bandwidth floor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "functions/base.hpp"
#include "functions/list.hpp"

namespace {

using namespace expression;
using namespace expression::functions;

constexpr std::int64_t kElements = 1'000'000;

Value float_column() {
    std::vector<double> v(kElements);
    for (std::int64_t i = 0; i < kElements; ++i) v[i] = double(i % 1000) * 0.5;
    return Value::array(Array::from_vector(std::move(v)));
}

// Every other element true.
Value half_mask() {
    std::vector<std::uint8_t> m(kElements);
    for (std::int64_t i = 0; i < kElements; ++i) m[i] = i % 2;
    return Value::array(Array::from_vector(std::move(m)));
}

// About half true in no pattern a branch predictor could learn (a fixed pseudo-random
// sequence), as a comparison of measured data gives.
Value mixed_mask() {
    std::vector<std::uint8_t> m(kElements);
    std::uint64_t state = 88172645463325252u;
    for (std::int64_t i = 0; i < kElements; ++i) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        m[i] = state >> 63;
    }
    return Value::array(Array::from_vector(std::move(m)));
}

Value run(const char* name, ValueList args) {
    return call(*get_functions().find(name), std::move(args));
}

void BM_MemcpyColumn(benchmark::State& state) {
    Value x = float_column();
    std::vector<double> out(kElements);
    for (auto _ : state) {
        std::memcpy(out.data(), x.as_array().data<double>(), kElements * sizeof(double));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyColumn)->Unit(benchmark::kMicrosecond);

void BM_MapBooleanMask(benchmark::State& state) {
    Value x = float_column(), mask = half_mask();
    for (auto _ : state) benchmark::DoNotOptimize(run("map", {x, mask, Value::floating(0.0)}));
}
BENCHMARK(BM_MapBooleanMask)->Unit(benchmark::kMicrosecond);

void BM_MapMixedMask(benchmark::State& state) {
    Value x = float_column(), mask = mixed_mask();
    for (auto _ : state) benchmark::DoNotOptimize(run("map", {x, mask, Value::floating(0.0)}));
}
BENCHMARK(BM_MapMixedMask)->Unit(benchmark::kMicrosecond);

void BM_FilterMixedMaskOfGrid(benchmark::State& state) {
    Value grid = Value::array(float_column().as_array().reshaped(Shape{1000, 1000}));
    Value mask = Value::array(mixed_mask().as_array().reshaped(Shape{1000, 1000}));
    for (auto _ : state) benchmark::DoNotOptimize(run("filter", {grid, mask}));
}
BENCHMARK(BM_FilterMixedMaskOfGrid)->Unit(benchmark::kMicrosecond);

void BM_FilterBooleanMask(benchmark::State& state) {
    Value x = float_column(), mask = half_mask();
    for (auto _ : state) benchmark::DoNotOptimize(run("filter", {x, mask}));
}
BENCHMARK(BM_FilterBooleanMask)->Unit(benchmark::kMicrosecond);

void BM_WhereNp(benchmark::State& state) {
    Value x = float_column(), y = float_column(), mask = half_mask();
    for (auto _ : state) benchmark::DoNotOptimize(run("where_np", {mask, x, y}));
}
BENCHMARK(BM_WhereNp)->Unit(benchmark::kMicrosecond);

void BM_ShiftNumericFill(benchmark::State& state) {
    Value x = float_column();
    for (auto _ : state)
        benchmark::DoNotOptimize(shift(x, Value::integer(1), Value::floating(0.0)));
}
BENCHMARK(BM_ShiftNumericFill)->Unit(benchmark::kMicrosecond);

void BM_RollOfFlippedView(benchmark::State& state) {
    Value x = run("flip", {float_column()});
    for (auto _ : state) benchmark::DoNotOptimize(run("roll", {x, Value::integer(3)}));
}
BENCHMARK(BM_RollOfFlippedView)->Unit(benchmark::kMicrosecond);

}  // namespace
