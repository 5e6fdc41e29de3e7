// Parsing speed: realistic formulas of 30 to 300 characters (bench/parse_formulas.txt), parsed
// without the cache, one benchmark per formula and one over the whole set; plus a cache hit.
// bench/compare.py sets the same texts against Lark's LALR parser.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../src/grammar.hpp"
#include "../src/interpreter.hpp"

namespace {

const std::vector<std::string>& formulas() {
    static const std::vector<std::string> texts = [] {
        std::filesystem::path path =
            std::filesystem::path(__FILE__).parent_path() / "parse_formulas.txt";
        std::ifstream in(path);
        if (!in) {
            std::cerr << "bench_parse: cannot read " << path << "\n";
            std::exit(1);
        }
        std::vector<std::string> v;
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) v.push_back(line);
        return v;
    }();
    return texts;
}

void BM_ParseFormula(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(expression::grammar::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// One benchmark per formula, named by its number and length: BM_ParseFormula/03_68chars.
const bool registered = [] {
    for (std::size_t i = 0; i < formulas().size(); ++i) {
        const std::string& text = formulas()[i];
        std::string name = "BM_ParseFormula/" + std::string(i < 10 ? "0" : "") + std::to_string(i) +
                           "_" + std::to_string(text.size()) + "chars";
        benchmark::RegisterBenchmark(name.c_str(), BM_ParseFormula, text);
    }
    return true;
}();

void BM_ParseAllFormulas(benchmark::State& state) {
    std::size_t bytes = 0;
    for (const std::string& t : formulas()) bytes += t.size();
    for (auto _ : state)
        for (const std::string& t : formulas())
            benchmark::DoNotOptimize(expression::grammar::parse(t));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // Seconds per formula, averaged over the set.
    state.counters["per_formula"] =
        benchmark::Counter(static_cast<double>(state.iterations() * formulas().size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseAllFormulas);

void BM_ParseCacheHit(benchmark::State& state) {
    const std::string& text = formulas().front();
    expression::parse_expression(text);
    for (auto _ : state) benchmark::DoNotOptimize(expression::parse_expression(text));
}
BENCHMARK(BM_ParseCacheHit);

}  // namespace
