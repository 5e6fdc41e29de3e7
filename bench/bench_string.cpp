// Speed of the text-operation frame and its per-text rules on 1,000,000 short texts, called
// through the function table as an evaluation calls them: `upper`, `strip`, `center` and
// `is_digit`, as bench/compare.py times them through the Python boundary (whose conversions
// of text arrays in and out these figures leave out), `upper` on texts beyond ASCII, and
// `str_concat` of 300,000 accented names.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "functions/base.hpp"

namespace {

using namespace expression;
using namespace expression::functions;

constexpr std::int64_t kElements = 1'000'000;

// The code points of a UTF-8 text, one text each.
std::vector<std::string> characters(const std::string& s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 1;
        while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

// Texts of 3 to 13 characters: letters and digits, some with a space at either end.
Value texts(const std::vector<std::string>& alphabet) {
    std::vector<std::string> v(kElements);
    std::uint64_t x = 88172645463325252ull;
    for (auto& s : v) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::size_t n = 3 + x % 9;
        if (x % 5 == 0) s += ' ';
        for (std::size_t k = 0; k < n; ++k) s += alphabet[(x >> (k * 5)) % alphabet.size()];
        if (x % 7 == 0) s += ' ';
    }
    return Value::array(Array::from_vector(std::move(v)));
}

template <int Op>
void string_function(benchmark::State& state) {
    static const Value ascii = texts(characters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789"));
    const Function& f = *get_functions().find(Op == 0   ? "upper"
                                              : Op == 1 ? "strip"
                                              : Op == 2 ? "center"
                                                        : "is_digit");
    for (auto _ : state) {
        ValueList args{ascii};
        if (Op == 2) args.push_back(Value::integer(16));
        benchmark::DoNotOptimize(call(f, std::move(args)));
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}

void upper_beyond_ascii(benchmark::State& state) {
    static const Value greek = texts(characters("αβγδεζηθικλμνξοπρστυφχψωßé0123"));
    const Function& f = *get_functions().find("upper");
    for (auto _ : state) benchmark::DoNotOptimize(call(f, ValueList{greek}));
    state.SetItemsProcessed(state.iterations() * kElements);
}

// str_concat(X, "-", X) over the engine's own text array of 300,000 accented names (the
// Python boundary's conversions left out): bench/compare.py sets the same call over `<U`,
// object and list columns beside Python's [s + "-" + s for s in L].
void str_concat_accented_names(benchmark::State& state) {
    static const Value names = [] {
        const std::vector<std::string> first = {"José",    "Ana",   "João",   "Fátima",
                                                "Luíza",   "André", "Márcio", "Conceição",
                                                "Antônio", "Inês",  "Zoë",    "Raúl"};
        const std::vector<std::string> last = {"Gonçalves", "Araújo",    "Simões",  "Magalhães",
                                               "Brandão",   "Conceição", "Ribeiro", "Assunção",
                                               "Estêvão",   "Guimarães"};
        std::vector<std::string> v(300'000);
        std::uint64_t x = 88172645463325252ull;
        for (auto& s : v) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            s = first[x % 12] + " " + last[(x >> 8) % 10] + " " + last[(x >> 16) % 10];
        }
        return Value::array(Array::from_vector(std::move(v)));
    }();
    const Function& f = *get_functions().find("str_concat");
    for (auto _ : state)
        benchmark::DoNotOptimize(call(f, ValueList{names, Value::text("-"), names}));
    state.SetItemsProcessed(state.iterations() * 300'000);
}

BENCHMARK(string_function<0>)->Name("upper_1e6_texts")->Unit(benchmark::kMillisecond);
BENCHMARK(string_function<1>)->Name("strip_1e6_texts")->Unit(benchmark::kMillisecond);
BENCHMARK(string_function<2>)->Name("center_1e6_texts")->Unit(benchmark::kMillisecond);
BENCHMARK(string_function<3>)->Name("is_digit_1e6_texts")->Unit(benchmark::kMillisecond);
BENCHMARK(upper_beyond_ascii)->Name("upper_1e6_texts_beyond_ascii")->Unit(benchmark::kMillisecond);
BENCHMARK(str_concat_accented_names)
    ->Name("str_concat_3e5_accented_names")
    ->Unit(benchmark::kMillisecond);

}  // namespace
