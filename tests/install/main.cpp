// Solves a formula through the installed library; prints the result and a caught error.
#include <cstdio>

#include "expression/engine.hpp"
#include "expression/errors.hpp"

int main() {
    expression::ExpressionEngine engine;
    expression::Value column = expression::Value::array(
        expression::Array::from_vector(std::vector<std::int64_t>{1, 2, 3}));
    expression::Value out =
        engine.solve("X * 2 + Y", {{"X", column}, {"Y", expression::Value::integer(1)}});
    for (const expression::Value& v : out.as_list())
        std::printf("%lld ", static_cast<long long>(v.as_int()));
    try {
        engine.solve("d", {});
    } catch (const expression::KeyError& e) {
        std::printf("| %s: %s\n", e.kind(), e.what());
    }
    return 0;
}
