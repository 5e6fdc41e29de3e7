// Speed of `unique`, `sort` and `group_by` on 1,000,000 elements, called through the function
// table as an evaluation calls them. The columns follow one formula, h(i) = i * 2654435761
// mod 2^32, so NumPy can be timed on the very same data:
//   ints_many  h(i) % 1000003       (about 630,000 distinct values)
//   ints_few   h(i) % 1000
//   floats     h(i) / 2^32 * 1000 - 500
//   texts      "k" + str(h(i) % 1000)
// NumPy's counterparts are np.unique and np.sort of the same arrays; for `group_by`, the
// NumPy way to a per-label sum: np.unique(labels, return_inverse=True) then np.bincount.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "functions/base.hpp"

namespace {

using namespace expression;
using namespace expression::functions;

constexpr std::int64_t kElements = 1'000'000;

std::uint64_t h(std::int64_t i) { return (std::uint64_t(i) * 2654435761u) % (1ull << 32); }

Value ints(std::uint64_t modulus) {
    std::vector<std::int64_t> v(kElements);
    for (std::int64_t i = 0; i < kElements; ++i) v[i] = std::int64_t(h(i) % modulus);
    return Value::array(Array::from_vector(std::move(v)));
}

Value floats() {
    std::vector<double> v(kElements);
    for (std::int64_t i = 0; i < kElements; ++i) v[i] = double(h(i)) / 4294967296.0 * 1000 - 500;
    return Value::array(Array::from_vector(std::move(v)));
}

Value texts() {
    std::vector<std::string> v(kElements);
    for (std::int64_t i = 0; i < kElements; ++i) v[i] = "k" + std::to_string(h(i) % 1000);
    return Value::array(Array::from_vector(std::move(v)));
}

Value run(const char* name, ValueList args) {
    return call(*get_functions().find(name), std::move(args));
}

template <Value (*Column)()>
void unique_of(benchmark::State& state) {
    const Value x = Column();
    for (auto _ : state) benchmark::DoNotOptimize(run("unique", {x}));
}

template <Value (*Column)()>
void sort_of(benchmark::State& state) {
    const Value x = Column();
    for (auto _ : state) benchmark::DoNotOptimize(run("sort", {x}));
}

Value ints_many() { return ints(1000003); }
Value ints_few() { return ints(1000); }

BENCHMARK(unique_of<ints_many>)->Name("BM_UniqueIntsMany")->Unit(benchmark::kMillisecond);
BENCHMARK(unique_of<ints_few>)->Name("BM_UniqueIntsFew")->Unit(benchmark::kMillisecond);
BENCHMARK(unique_of<floats>)->Name("BM_UniqueFloats")->Unit(benchmark::kMillisecond);
BENCHMARK(unique_of<texts>)->Name("BM_UniqueTexts")->Unit(benchmark::kMillisecond);
BENCHMARK(sort_of<ints_many>)->Name("BM_SortInts")->Unit(benchmark::kMillisecond);
BENCHMARK(sort_of<floats>)->Name("BM_SortFloats")->Unit(benchmark::kMillisecond);
BENCHMARK(sort_of<texts>)->Name("BM_SortTexts")->Unit(benchmark::kMillisecond);

void BM_GroupBySumTextLabels(benchmark::State& state) {
    const Value labels = texts(), values = floats();
    for (auto _ : state)
        benchmark::DoNotOptimize(run("group_by", {labels, values, Value::text("sum")}));
}
BENCHMARK(BM_GroupBySumTextLabels)->Unit(benchmark::kMillisecond);

void BM_GroupByMeanIntLabels(benchmark::State& state) {
    const Value labels = ints(1000), values = floats();
    for (auto _ : state)
        benchmark::DoNotOptimize(run("group_by", {labels, values, Value::text("mean")}));
}
BENCHMARK(BM_GroupByMeanIntLabels)->Unit(benchmark::kMillisecond);

}  // namespace
