// The command-line tool: evaluates one expression with arguments given as JSON and prints the
// result as JSON.
//
//   expression 'X * 2 + Y' X='[1,2,3]' Y=1      ->  [3,5,7]
//   expression --tokens 'X + Y'                 ->  ["X","Y"]
//   expression --check 'X +'                    ->  false
//
// Any failure prints one line "KindOfError: message" on stderr and exits with status 1.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "expression/engine.hpp"
#include "value/depth_guard.hpp"

namespace {

using expression::Kind;
using expression::Value;
using nlohmann::json;

constexpr const char* usage = "usage: expression [--tokens | --check] EXPR [NAME=JSON ...]";

// A failure of the tool itself (bad command line or argument text).
struct UsageError : expression::ValueError {
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "UsageError"; }
};

Value from_json(const json& j) {
    expression::DepthGuard guard;  // caller JSON may nest without bound
    switch (j.type()) {
        case json::value_t::null:
            return Value();
        case json::value_t::boolean:
            return Value::boolean(j.get<bool>());
        case json::value_t::number_integer:
            return Value::integer(j.get<std::int64_t>());
        case json::value_t::number_unsigned: {
            auto u = j.get<std::uint64_t>();
            if (u > std::uint64_t(INT64_MAX))
                throw expression::OverflowError("Python int too large to convert to C long");
            return Value::integer(std::int64_t(u));
        }
        case json::value_t::number_float:
            return Value::floating(j.get<double>());
        case json::value_t::string:
            return Value::text(j.get<std::string>());
        case json::value_t::array: {
            expression::ValueList items;
            for (const json& e : j) items.push_back(from_json(e));
            return Value::list(std::move(items));
        }
        case json::value_t::object: {
            expression::MappingItems items;
            for (const auto& [k, e] : j.items()) items.emplace_back(Value::text(k), from_json(e));
            return Value::mapping(std::move(items));
        }
        default:
            throw UsageError("unsupported JSON value");
    }
}

// What `solve` returns: null, bool, int, finite float, text, or a flat list of these.
json to_json(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
            return v.as_bool();
        case Kind::Int:
            return v.as_int();
        case Kind::Float:
            return v.as_float();
        case Kind::Text:
            return v.as_text();
        case Kind::List:
        case Kind::Tuple: {
            json out = json::array();
            for (const Value& e : v.as_list()) out.push_back(to_json(e));
            return out;
        }
        default:
            return nullptr;
    }
}

expression::Arguments parse_arguments(int argc, char** argv, int first) {
    expression::Arguments args;
    for (int i = first; i < argc; ++i) {
        std::string_view a = argv[i];
        auto eq = a.find('=');
        if (eq == std::string_view::npos || eq == 0)
            throw UsageError("expected NAME=JSON, got '" + std::string(a) + "'");
        std::string name(a.substr(0, eq));
        json j = json::parse(a.substr(eq + 1), nullptr, false);
        if (j.is_discarded()) throw UsageError("argument " + name + " is not valid JSON");
        args.emplace_back(std::move(name), from_json(j));
    }
    return args;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The error line: messages that span lines (syntax errors) are joined into one.
void report(const char* kind, std::string_view message) {
    std::string line;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (c == '\n' || c == '\r') {
            while (i + 1 < message.size() && std::strchr("\n\r\t ", message[i + 1])) ++i;
            while (!line.empty() && line.back() == ' ') line.pop_back();
            if (i + 1 < message.size()) line += ' ';
        } else {
            line += c;
        }
    }
    std::fprintf(stderr, "%s: %s\n", kind, line.c_str());
}

int run(int argc, char** argv) {
    int i = 1;
    std::string_view mode;
    if (i < argc && (std::strcmp(argv[i], "--tokens") == 0 || std::strcmp(argv[i], "--check") == 0))
        mode = argv[i++];
    if (i < argc && std::strcmp(argv[i], "--") == 0) ++i;
    if (i >= argc) throw UsageError(usage);
    std::string_view text = argv[i++];
    expression::ExpressionEngine engine;
    if (mode == "--check") {
        if (i < argc) throw UsageError(usage);
        std::puts(engine.is_valid_expression(text) ? "true" : "false");
        return 0;
    }
    if (mode == "--tokens") {
        if (i < argc) throw UsageError(usage);
        std::puts(dump(json(engine.get_tokens(text))).c_str());
        return 0;
    }
    Value result = engine.solve(text, parse_arguments(argc, argv, i));
    std::puts(dump(to_json(result)).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts(usage);
        return 0;
    }
    try {
        return run(argc, argv);
    } catch (const expression::Error& e) {
        report(e.kind(), e.what());
    } catch (const std::bad_alloc&) {
        report("MemoryError", "out of memory");
    } catch (const std::exception& e) {
        report("RuntimeError", e.what());
    }
    return 1;
}
