// ExpressionEngine: the facade over the interpreter and the boundary validator. It decides
// which arguments reach an evaluation and in which order the steps run.
#include <algorithm>
#include <new>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/settings.hpp"
#include "interpreter.hpp"
#include "validator.hpp"
#include "value/checked.hpp"
#include "value/memory.hpp"
#include "value/text_form.hpp"

namespace expression {
namespace {

constexpr std::string_view data_types_key = "ENGINES_EXPRESSION_DEFAULT_DATA_TYPES";

// The setting's value as the rule test `node.data in data_types`: membership for a tuple or
// list, substring for a text.
class RuleTest {
public:
    explicit RuleTest(Value v) : value_(std::move(v)) {
        if (!value_.is_sequence() && !value_.is_text())
            throw TypeError("argument of type '" + short_type_name(value_) + "' is not iterable");
    }
    bool operator()(std::string_view rule) const {
        if (value_.is_text()) return value_.as_text().find(rule) != std::string::npos;
        return std::any_of(value_.as_list().begin(), value_.as_list().end(),
                           [&](const Value& e) { return e.is_text() && e.as_text() == rule; });
    }

private:
    Value value_;
};

RuleTest data_types_setting() {
    auto v = settings::get(data_types_key);
    if (!v)
        throw AttributeError("module 'orvanta.config.settings' has no attribute '" +
                             std::string(data_types_key) + "'");
    return RuleTest(std::move(*v));
}

// The node's first child's text, without its quotes for the quoted rules.
std::string node_data(const Tree& node) {
    if (node.size() == 0) raise_list_index();
    if (!node[0].is_token()) throw AttributeError("'Tree' object has no attribute 'value'");
    const std::string& text = node.token(0).value;
    return is_remove_quote_type(node.data()) ? Eval::unquote(text) : text;
}

template <class Test>
std::vector<std::string> tokens_of(const std::vector<TreePtr>& nodes, const Test& test) {
    std::vector<std::string> names;
    for (const TreePtr& node : nodes) {
        if (!test(node->data())) continue;
        std::string name = node_data(*node);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::vector<TreePtr> ExpressionEngine::tokenize(std::string_view expression) const {
    return tokenize_expression(expression);
}

std::vector<std::string> ExpressionEngine::get_tokens(
    std::string_view expression, std::span<const std::string> data_types) const {
    return tokens_of(tokenize_expression(expression), [&](std::string_view rule) {
        return std::find(data_types.begin(), data_types.end(), rule) != data_types.end();
    });
}

std::vector<std::string> ExpressionEngine::get_tokens(std::string_view expression) const {
    // The default is the setting as it stood at the first call, like a default argument.
    static const RuleTest defaults = data_types_setting();
    return tokens_of(tokenize_expression(expression), defaults);
}

bool ExpressionEngine::is_valid_expression(std::string_view expression) const noexcept {
    try {
        tokenize_expression(expression);
        return true;
    } catch (...) {
        return false;
    }
}

ExpressionEngine::Prepared ExpressionEngine::prepare(std::string_view expression) const {
    // Parse first: a syntax error comes before anything else is read.
    TreePtr tree = parse_expression(expression);
    std::vector<std::string> names = tokens_of(preorder_nodes(tree), data_types_setting());
    return {std::move(tree), std::move(names)};
}

Value ExpressionEngine::evaluate(const Prepared& prepared, const Variables& variables) const {
    // The tree the parse step took from the cache, as evaluate_expression would fetch it.
    try {
        return Eval(variables).visit(*prepared.tree);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory();
    }
}

Value ExpressionEngine::solve(std::string_view expression, const Arguments& args) const {
    Prepared prepared = prepare(expression);
    const std::vector<std::string>& names = prepared.names;
    Arguments kept;
    for (const auto& [key, value] : args) {
        if (std::find(names.begin(), names.end(), key) == names.end()) continue;
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&key = key](const auto& e) { return e.first == key; });
        if (same != kept.end())
            same->second = value;
        else
            kept.emplace_back(key, value);
    }
    validator::validate_external_values(kept);
    VariableMap variables;
    for (const auto& [key, value] : kept)
        variables.set(key, validator::convert_to_internal_value(value));
    Value out = evaluate(prepared, variables);
    validator::validate_internal_values(out);
    try {
        return validator::convert_to_external_value(out);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory();
    }
}

}  // namespace expression
