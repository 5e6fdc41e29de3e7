// Speed of the aggregation functions on 1,000,000 float64 values, about 2% of them NaN:
// `sum` (NaN skipped), `mean`, `std` and `percentile` (NaN counted as 0 through the cast,
// which copies the column), called through the function table as the evaluator calls them.
// The series is the one of tests/cpp/data/make_math_stats_oracle.py (seed 12345), so NumPy
// can be timed on the same numbers:
//   x = float_series(12345, 1_000_000); c = np.where(np.isnan(x), 0.0, x)
//   timeit np.nansum(x); np.mean(c); np.std(c); np.percentile(c, 37)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "functions/base.hpp"

namespace {

using namespace expression;
using namespace expression::functions;

constexpr std::int64_t kElements = 1'000'000;

std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double unit(std::uint64_t seed, std::uint64_t index) {
    return double(mix(seed + index * 0x9E3779B97F4A7C15ull) >> 11) * 0x1p-53;
}

const Value& series() {
    static const Value x = [] {
        static const double scales[] = {1e-3, 1e-2, 1e-1, 1.0, 1e1, 1e2, 1e3};
        const std::uint64_t seed = 12345;
        std::vector<double> v(kElements);
        for (std::int64_t i = 0; i < kElements; ++i) {
            const std::uint64_t k = 3 * std::uint64_t(i);
            const auto scale = mix(seed + (k + 2) * 0x9E3779B97F4A7C15ull) % 7;
            v[i] = (unit(seed, k + 1) - 0.5) * scales[scale];
            if (unit(seed, k + 3) < 0.02) v[i] = std::nan("");
        }
        return Value::array(Array::from_vector(std::move(v)));
    }();
    return x;
}

void run(benchmark::State& state, const char* name, ValueList extra = {}) {
    const Function& f = *get_functions().find(name);
    ValueList args{series()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto _ : state) benchmark::DoNotOptimize(call(f, std::span<const Value>(args)));
}

void BM_Sum(benchmark::State& state) { run(state, "sum"); }
BENCHMARK(BM_Sum)->Unit(benchmark::kMicrosecond);

void BM_Mean(benchmark::State& state) { run(state, "mean"); }
BENCHMARK(BM_Mean)->Unit(benchmark::kMicrosecond);

void BM_Std(benchmark::State& state) { run(state, "std"); }
BENCHMARK(BM_Std)->Unit(benchmark::kMicrosecond);

void BM_Percentile(benchmark::State& state) { run(state, "percentile", {Value::integer(37)}); }
BENCHMARK(BM_Percentile)->Unit(benchmark::kMicrosecond);

}  // namespace
