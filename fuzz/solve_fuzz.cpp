// libFuzzer target for ExpressionEngine::solve: any text, evaluated with a fixed set of
// arguments (scalars of each kind, text, null, and arrays of each element type), either gives
// a result or raises one of the engine's own errors (expression::Error). A crash, a sanitizer
// report, any other exception or a run past libFuzzer's -timeout is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "expression/settings.hpp"

namespace {

using namespace expression;

Value list(ValueList items) { return Value::list(std::move(items)); }

const Arguments& arguments() {
    static const Arguments args = {
        {"i", Value::integer(3)},
        {"big", Value::integer(INT64_MAX)},
        {"f", Value::floating(2.5)},
        {"nan", Value::floating(NAN)},
        {"b", Value::boolean(true)},
        {"s", Value::text("héllo wörld")},
        {"d", Value::text("2024-02-29")},
        {"n", Value::null()},
        {"I", list({Value::integer(1), Value::integer(-2), Value::integer(3), Value::integer(0)})},
        {"F", list({Value::floating(0.5), Value::floating(-1.25), Value::floating(NAN),
                    Value::floating(INFINITY)})},
        {"B", list({Value::boolean(true), Value::boolean(false), Value::boolean(true),
                    Value::boolean(false)})},
        {"T",
         list({Value::text("a"), Value::text(""), Value::text("ção"), Value::text("20240101")})},
        {"O", list({Value::integer(1), Value::null(), Value::text("x"), Value::floating(2.0)})},
        {"E", list({})},
    };
    return args;
}

// Formats every message (that code runs too) and drops it, so notices do not flood the output.
struct QuietSink : log::Sink {
    bool enabled(const std::string&, log::Level) override { return true; }
    void write(const std::string&, log::Level, const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::set_sink(std::make_shared<QuietSink>());
    // A smaller size limit keeps fuzzed `repeat`/`tile` calls far below the RSS limit.
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(100000));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        ExpressionEngine{}.solve(text, arguments());
    } catch (const Error&) {
    } catch (const std::exception&) {
        __builtin_trap();  // a failure that is not one of the engine's own
    }
    return 0;
}
