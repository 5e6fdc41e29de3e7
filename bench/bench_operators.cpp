// Element-wise operator speed: `X * 2 + Y` on 1,000,000 float64 elements through binary_op,
// beside a memcpy of the two inputs in the same run (the memory-bandwidth floor; the goal is
// at most 3 times its time), and a column membership test against a short text list (one hash
// set per call, so linear in the column).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "expression/value.hpp"
#include "operators.hpp"

namespace {

using namespace expression;

constexpr std::int64_t kElements = 1'000'000;

Value float_column(double seed) {
    std::vector<double> v(kElements);
    for (std::int64_t i = 0; i < kElements; ++i) v[i] = seed + double(i % 1000) * 0.5;
    return Value::array(Array::from_vector(std::move(v)));
}

void BM_MemcpyTwoInputs(benchmark::State& state) {
    Value x = float_column(1.0), y = float_column(2.0);
    std::vector<double> dx(kElements), dy(kElements);
    for (auto _ : state) {
        std::memcpy(dx.data(), x.as_array().data<double>(), kElements * sizeof(double));
        std::memcpy(dy.data(), y.as_array().data<double>(), kElements * sizeof(double));
        benchmark::DoNotOptimize(dx.data());
        benchmark::DoNotOptimize(dy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * kElements * std::int64_t(sizeof(double)));
}
BENCHMARK(BM_MemcpyTwoInputs)->Unit(benchmark::kMicrosecond);

void BM_XTimes2PlusY(benchmark::State& state) {
    Value x = float_column(1.0), y = float_column(2.0), two = Value::integer(2);
    for (auto _ : state) {
        Value r = binary_op(BinaryOp::Add, binary_op(BinaryOp::Mul, x, two), y);
        benchmark::DoNotOptimize(r.as_array().data<double>());
    }
    state.SetBytesProcessed(state.iterations() * 2 * kElements * std::int64_t(sizeof(double)));
}
BENCHMARK(BM_XTimes2PlusY)->Unit(benchmark::kMicrosecond);

// `X * 2 + Y * X - X / 3`: every step after the first can write into a temporary it owns.
void BM_FiveStepFormula(benchmark::State& state) {
    Value x = float_column(1.0), y = float_column(2.0);
    Value two = Value::integer(2), three = Value::integer(3);
    for (auto _ : state) {
        Value r = binary_op(BinaryOp::Sub,
                            binary_op(BinaryOp::Add, binary_op(BinaryOp::Mul, x, two),
                                      binary_op(BinaryOp::Mul, y, x)),
                            binary_op(BinaryOp::Div, x, three));
        benchmark::DoNotOptimize(r.as_array().data<double>());
    }
    state.SetBytesProcessed(state.iterations() * 2 * kElements * std::int64_t(sizeof(double)));
}
BENCHMARK(BM_FiveStepFormula)->Unit(benchmark::kMicrosecond);

void BM_TextColumnInList(benchmark::State& state) {
    const char* kinds[] = {"Stock", "Fund", "Government Bond", "Provision", "Cash", "Future"};
    std::vector<std::string> column(kElements);
    for (std::int64_t i = 0; i < kElements; ++i) column[i] = kinds[i % 6];
    Value x = Value::array(Array::from_vector(std::move(column)));
    Value list = Value::array(Array::from_vector(
        std::vector<std::string>{"Government Bond", "Corporate Bond", "Bank Note", "Repurchase"}));
    for (auto _ : state) benchmark::DoNotOptimize(within_in(x, list));
}
BENCHMARK(BM_TextColumnInList)->Unit(benchmark::kMicrosecond);

}  // namespace
