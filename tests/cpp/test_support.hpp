// Helpers shared by the function-family tests: value makers, one description of a result that
// carries its kind ("np.float64 4.0", "int64[1, 3]"), and the case tables of calls and of
// expressions, whose expected text is a description, "Kind: message", or a bare "Kind" that
// matches any message of that kind.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "expression/value.hpp"
#include "functions/base.hpp"
#include "host/utf8_points.hpp"
#include "value/text_form.hpp"

namespace expression::testing {

/// One element as the case tables write it: None, True/False, digits, Python's float repr,
/// dates in their default text forms ("20250704"), otherwise Python's repr.
inline std::string element_text(const Value& e) {
    switch (e.kind()) {
        case Kind::Date:
        case Kind::DateTime:
            return py_str(e);
        case Kind::Null:
            return "None";
        case Kind::Bool:
            return e.as_bool() ? "True" : "False";
        case Kind::Int:
            return std::to_string(e.as_int());
        case Kind::Float:
            return float_repr(e.as_float());
        default:
            return py_repr(e);
    }
}

// ---- value makers ---------------------------------------------------------------------------

inline Value N() { return Value(); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value I(std::int64_t i) { return Value::integer(i); }
inline Value F(double d) { return Value::floating(d); }
inline Value T(std::string s) { return Value::text(std::move(s)); }
inline Value L(ValueList items) { return Value::list(std::move(items)); }
inline Value Floats(std::vector<double> v) {
    return Value::array(Array::from_vector(std::move(v)));
}
inline Value Ints(std::vector<std::int64_t> v) {
    return Value::array(Array::from_vector(std::move(v)));
}
inline Value Bools(std::vector<std::uint8_t> v) {
    return Value::array(Array::from_vector(std::move(v)));
}
inline Value Texts(std::vector<std::string> v) {
    return Value::array(Array::from_vector(std::move(v)));
}
inline Value Objects(ValueList v) {
    return Value::array(Array::from_values(std::span<const Value>(v), DType::Object));
}

// ---- descriptions ---------------------------------------------------------------------------

/// A result with its kind: "None", "float 0.0", "np.float64 4.0", "int 3", "np.int64 6",
/// "bool True", "np.bool True", "str 'a'", "np.str 'a'", "int64[1, 3]" (a shape suffix such
/// as "(2, 2)" for other ranks); dates and other values as their element text.
inline std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
            return std::string(v.is_np() ? "np." : "") + "bool " + element_text(v);
        case Kind::Int:
            return std::string(v.is_np() ? "np.int64 " : "int ") + element_text(v);
        case Kind::Float:
            return std::string(v.is_np() ? "np.float64 " : "float ") + element_text(v);
        case Kind::Text:
            return std::string(v.is_np() ? "np.str " : "str ") + element_text(v);
        case Kind::Array: {
            const Array& a = v.as_array();
            std::string s = dtype_name(a) + "[";
            for (std::int64_t i = 0; i < a.size(); ++i) {
                const Value e = a.get_flat(i);
                // Object arrays hold plain values; an array-library scalar there is marked.
                const bool marked = a.dtype() == DType::Object && e.is_np();
                s += std::string(i ? ", " : "") + (marked ? "np:" : "") + element_text(e);
            }
            return s + "]" + (a.ndim() == 1 ? "" : shape_str(a.shape()));
        }
        default:
            return element_text(v);
    }
}

/// "Kind: message" of an engine failure.
inline std::string failure_text(const Error& e) { return std::string(e.kind()) + ": " + e.what(); }

/// Whether `expected` is a bare kind ("TypeError") that matches any message of that kind.
inline bool is_bare_kind(const std::string& expected) {
    return expected.find(' ') == std::string::npos && expected.find("Error") != std::string::npos;
}

/// Compares an outcome with an expected text, a bare kind matching on the kind alone.
inline void expect_outcome(std::string got, const std::string& expected, const std::string& what) {
    if (is_bare_kind(expected)) got = got.substr(0, got.find(':'));
    EXPECT_EQ(got, expected) << what;
}

// ---- calls ----------------------------------------------------------------------------------

/// Calls a function by name, from `table` (by default the process-wide table).
inline Value call_named(const std::string& name, const ValueList& args,
                        const functions::Keywords& keywords = {},
                        const functions::FunctionTable* table = nullptr) {
    const functions::Function* f = (table ? *table : functions::get_functions()).find(name);
    if (!f) throw std::runtime_error("no function " + name);
    return functions::call(*f, std::span<const Value>(args), keywords);
}

/// The description of a call's result, or "Kind: message" of its failure.
inline std::string call_outcome(const std::string& name, const ValueList& args,
                                const functions::Keywords& keywords = {},
                                const functions::FunctionTable* table = nullptr) {
    try {
        return describe(call_named(name, args, keywords, table));
    } catch (const Error& e) {
        return failure_text(e);
    }
}

/// One call and its expected outcome.
struct CallCase {
    std::string name;
    ValueList args;
    std::string expected;
    functions::Keywords keywords = {};
};

inline void check_calls(const std::vector<CallCase>& cases,
                        const functions::FunctionTable* table = nullptr) {
    for (const CallCase& c : cases) {
        std::string args;
        for (const Value& a : c.args) args += (args.empty() ? "" : ", ") + describe(a);
        for (const auto& [k, v] : c.keywords)
            args += (args.empty() ? "" : ", ") + k + "=" + describe(v);
        expect_outcome(call_outcome(c.name, c.args, c.keywords, table), c.expected,
                       c.name + "(" + args + ")");
    }
}

// ---- expressions ----------------------------------------------------------------------------

/// The description of an expression's value under `variables`, or "Kind: message".
inline std::string expression_outcome(const std::string& text, const Arguments& variables = {}) {
    try {
        return describe(evaluate_expression(text, VariableMap(variables)));
    } catch (const Error& e) {
        return failure_text(e);
    }
}

/// One expression and its expected outcome.
struct ExpressionCase {
    std::string expression;
    std::string expected;
};

inline void check_expressions(const std::vector<ExpressionCase>& cases,
                              const Arguments& variables = {}) {
    for (const ExpressionCase& c : cases)
        expect_outcome(expression_outcome(c.expression, variables), c.expected, c.expression);
}

/// One expression through both doors: evaluate_expression's unconverted value and what
/// ExpressionEngine::solve hands the caller, each as a description.
struct EngineCase {
    std::string text;
    Arguments args;
    std::string evaluated;
    std::string solved;
};

inline void check_through_engine(const std::vector<EngineCase>& cases) {
    const ExpressionEngine engine;
    for (const EngineCase& c : cases) {
        EXPECT_EQ(describe(evaluate_expression(c.text, VariableMap(c.args))), c.evaluated)
            << c.text;
        EXPECT_EQ(describe(engine.solve(c.text, c.args)), c.solved) << c.text;
    }
}

// ---- registration rows ----------------------------------------------------------------------

/// A function's parameters as "name, name=default", the defaults as descriptions.
inline std::string signature(const functions::Function& f) {
    std::string s;
    for (const functions::Param& p : f.params) {
        s += (s.empty() ? "" : ", ") + p.name;
        if (p.default_value) s += "=" + describe(*p.default_value);
    }
    return s;
}

/// A host object of a C++ host that answers only its text forms (equal only to itself, no
/// length, no members), standing in for a caller's object: `type` is its class's name.
struct TextHost : HostObject {
    TextHost(std::string str, std::string repr, std::string type)
        : str_(std::move(str)), repr_(std::move(repr)), type_(std::move(type)) {}
    std::string str() const override { return str_; }
    std::string repr() const override { return repr_; }
    std::string type_name() const override { return type_; }
    std::string type_text() const override { return "<class '" + type_ + "'>"; }
    bool truth() const override { return true; }

private:
    std::string str_, repr_, type_;
};

/// A host's `<U` column of `texts` held as code points in rows of `width` (NUL-padded), made
/// into the engine's text array only when asked; `makes` counts the makings.
struct HostFixedColumn final : DeferredArray {
    std::vector<std::uint32_t> units;
    std::vector<std::string> utf8;
    FixedTexts texts;
    mutable int makes = 0;
    mutable std::optional<Array> made_array;

    HostFixedColumn(const std::vector<std::u32string>& xs, std::size_t width)
        : units(xs.size() * width, 0) {
        for (std::size_t i = 0; i < xs.size(); ++i) {
            std::copy(xs[i].begin(), xs[i].end(), units.begin() + std::ptrdiff_t(i * width));
            utf8.push_back(utf8::encode(xs[i]));
        }
        texts = {reinterpret_cast<const char*>(units.data()),
                 width,
                 {std::int64_t(xs.size())},
                 {std::int64_t(width * 4)}};
    }
    const Array& array() const override {
        if (!made_array) {
            ++makes;
            made_array = Array::from_vector(utf8);
        }
        return *made_array;
    }
    bool made() const noexcept override { return made_array.has_value(); }
    const FixedTexts* fixed_texts() const noexcept override { return &texts; }
};

}  // namespace expression::testing
