// The command-line tool: evaluates one expression with arguments given as JSON and prints the
// result as JSON.
//
//   expression 'X * 2 + Y' X='[1,2,3]' Y=1      ->  [3,5,7]
//   expression --tokens 'X + Y'                 ->  ["X","Y"]
//   expression --check 'X +'                    ->  false (exit status 1)
//
// Any failure prints one line "KindOfError: message" on stderr and exits with status 1.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "expression/engine.hpp"
#include "host/utf8_points.hpp"
#include "value/depth_guard.hpp"
#include "value/memory.hpp"

namespace {

using expression::Kind;
using expression::Value;
using nlohmann::json;

constexpr const char* usage = "usage: expression [--tokens | --check] EXPR [NAME=JSON ...]";

constexpr const char* help = R"(usage: expression [--tokens | --check] EXPR [NAME=JSON ...]

Evaluates the expression EXPR with the named arguments and prints the result as JSON.

  expression 'X * 2 + Y' X='[1,2,3]' Y=1     prints [3,5,7]
  expression 'upper(name)' name='"abc"'      prints "ABC"

Each argument is NAME=JSON: numbers, true, false, null, texts and lists of them. A text
needs its JSON quotes (name='"abc"'; name=abc is not JSON). Integers must fit 64 bits.
JSON has no NaN: write null for a gap (X='[1.5, null, 2]') and guard it where arithmetic
meets it (cast_float(X, 0.0) + 1 prints [2.5,1.0,3.0]); a NaN or infinite result prints null.
In EXPR, a name in single quotes ('unit rate') is a variable; "..." is a text.

options:
  --tokens   print the variable names EXPR reads, as a JSON list
  --check    print true or false: whether EXPR parses
  --         end of options (needed before an EXPR that starts with -- and a letter)
  -h, --help print this help

exit status: 0 on success; 1 on any error (one line "KindOfError: message" on stderr),
and for --check when EXPR does not parse.
)";

// A failure of the tool itself (bad command line or argument text).
struct UsageError : expression::ValueError {
    using ValueError::ValueError;
    const char* kind() const noexcept override { return "UsageError"; }
};

[[noreturn]] void raise_int_too_large() {
    throw expression::OverflowError("Python int too large to convert to C long");
}

// True for the text of a JSON integer (no fraction, no exponent).
bool is_integer_text(std::string_view s) {
    return !s.empty() && s.find_first_of(".eE") == std::string_view::npos;
}

// Builds a Value from JSON read event by event, so that every number is judged by its own
// text: an integer beyond 64 bits raises OverflowError (as the engine does for caller integers)
// rather than becoming a float, and a float out of range is named instead of "not valid JSON".
class ValueReader : public nlohmann::json_sax<json> {
public:
    explicit ValueReader(std::string name) : name_(std::move(name)) {}

    Value result() { return std::move(result_); }

    bool null() override { return add(Value()); }
    bool boolean(bool b) override { return add(Value::boolean(b)); }
    bool number_integer(number_integer_t i) override { return add(Value::integer(i)); }
    bool number_unsigned(number_unsigned_t u) override {
        if (u > std::uint64_t(INT64_MAX)) raise_int_too_large();
        return add(Value::integer(std::int64_t(u)));
    }
    bool number_float(number_float_t f, const string_t& text) override {
        if (is_integer_text(text)) raise_int_too_large();
        return add(Value::floating(f));
    }
    bool string(string_t& s) override { return add(Value::text(std::move(s))); }
    bool binary(binary_t&) override { throw UsageError("unsupported JSON value"); }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& k) override {
        frames_.back().key = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string& token,
                     const nlohmann::detail::exception& e) override {
        if (e.id == 406) {  // a number whose value does not fit a double
            if (is_integer_text(token)) raise_int_too_large();
            throw expression::OverflowError("argument " + name_ + ": the number " + token +
                                            " is out of the range of a float");
        }
        throw UsageError("argument " + name_ + " is not valid JSON");
    }

private:
    struct Frame {
        bool object;
        expression::ValueList items;       // an array's elements
        expression::MappingItems entries;  // an object's members, in text order
        std::string key;
    };

    bool add(Value v) {
        if (frames_.empty()) {
            result_ = std::move(v);
            return true;
        }
        Frame& f = frames_.back();
        if (!f.object) {
            f.items.push_back(std::move(v));
            return true;
        }
        // A repeated key keeps its first place and its last value, as Python's json does.
        for (auto& [k, e] : f.entries)
            if (k.as_text() == f.key) {
                e = std::move(v);
                return true;
            }
        f.entries.emplace_back(Value::text(f.key), std::move(v));
        return true;
    }
    bool open(bool object) {
        // Caller JSON may nest without bound; deeper than the engine's nesting limit is refused.
        if (frames_.size() >= std::size_t(expression::kMaxNestingDepth))
            throw expression::RecursionError("maximum recursion depth exceeded");
        frames_.push_back(Frame{object, {}, {}, {}});
        return true;
    }
    bool close() {
        Frame f = std::move(frames_.back());
        frames_.pop_back();
        return add(f.object ? Value::mapping(std::move(f.entries))
                            : Value::list(std::move(f.items)));
    }

    std::string name_;
    std::vector<Frame> frames_;
    Value result_;
};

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
    std::set<std::string, std::less<>> names;
    for (int i = first; i < argc; ++i) {
        std::string_view a = argv[i];
        // The same refusal as the engine's for a text argument (the JSON reader would only
        // call it invalid JSON).
        if (!expression::utf8::is_valid(a)) throw expression::ValueError("text is not valid UTF-8");
        auto eq = a.find('=');
        if (eq == std::string_view::npos || eq == 0)
            throw UsageError("expected NAME=JSON, got '" + std::string(a) + "'");
        std::string name(a.substr(0, eq));
        if (!names.insert(name).second) throw UsageError("argument " + name + " given twice");
        ValueReader reader(name);
        json::sax_parse(a.substr(eq + 1), &reader);
        args.emplace_back(std::move(name), reader.result());
    }
    return args;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The length of the line break at `at` (Python's str.splitlines breaks: \n \r \v \f \x1c-\x1e,
// U+0085, U+2028, U+2029), or 0.
std::size_t line_break_at(std::string_view s, std::size_t at) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
    std::string_view rest = s.substr(at);
    if (rest.starts_with("\xc2\x85")) return 2;
    if (rest.starts_with("\xe2\x80\xa8") || rest.starts_with("\xe2\x80\xa9")) return 3;
    return 0;
}

// The error line: every line break, also one inside a quoted character or token, becomes one
// space (with the white space around it), so a message always fits one line.
void report(const char* kind, std::string_view message) {
    std::string line;
    for (std::size_t i = 0; i < message.size();) {
        if (std::size_t n = line_break_at(message, i)) {
            i += n;
            while (i < message.size()) {
                if (std::size_t m = line_break_at(message, i))
                    i += m;
                else if (message[i] == ' ' || message[i] == '\t')
                    ++i;
                else
                    break;
            }
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
            if (i < message.size()) line += ' ';
        } else {
            line += message[i++];
        }
    }
    line = std::string(kind) + ": " + line + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);  // the whole text, a NUL in it included
}

// "--" followed by a letter is an option; "--x" is then no formula (write "- -x" or "-- --x").
bool is_option(std::string_view arg) {
    return arg == "--" || (arg.size() > 2 && arg.starts_with("--") &&
                           std::isalpha(static_cast<unsigned char>(arg[2])));
}

int run(int argc, char** argv) {
    int i = 1;
    std::string_view mode;
    for (; i < argc && is_option(argv[i]); ++i) {
        std::string_view option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option != "--tokens" && option != "--check")
            throw UsageError("unknown option " + std::string(option) + " (see --help)");
        if (!mode.empty()) throw UsageError(usage);
        mode = option;
    }
    if (i >= argc) throw UsageError(usage);
    std::string_view text = argv[i++];
    expression::ExpressionEngine engine;
    if (mode == "--check") {
        if (i < argc) throw UsageError(usage);
        const bool valid = engine.is_valid_expression(text);
        std::puts(valid ? "true" : "false");
        return valid ? 0 : 1;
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
        std::fputs(help, stdout);
        return 0;
    }
    try {
        return run(argc, argv);
    } catch (const expression::Error& e) {
        report(e.kind(), e.message());
    } catch (const std::bad_alloc&) {
        try {
            expression::raise_out_of_memory();
        } catch (const expression::MemoryError& e) {
            report("MemoryError", e.message());
        }
    } catch (const std::exception& e) {
        report("RuntimeError", e.what());
    }
    return 1;
}
