// ExpressionEngine: the facade over the interpreter and the boundary validator. It decides
// which arguments reach an evaluation and in which order the steps run.
#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/settings.hpp"
#include "host/text_search.hpp"
#include "host/utf8_points.hpp"
#include "interpreter.hpp"
#include "solve_steps.hpp"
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
        if (value_.is_text()) return text_search::contains(value_.as_text(), rule);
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

// ---- VariableMap ----------------------------------------------------------------------------

namespace {
// Up to this many entries a scan of their hashes beats probing a table.
constexpr std::size_t kScannedEntries = 8;

// Text equality for names behind an equal hash: short names, the usual kind, are compared in
// line rather than through a call of memcmp.
inline bool same_name(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.size() > 16) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}
}  // namespace

const VariableMap::Entry* VariableMap::lookup(std::string_view name,
                                              std::size_t hash) const noexcept {
    if (index_.empty()) {
        for (const Entry& e : entries_)
            if (e.hash == hash && same_name(e.name, name)) return &e;
        return nullptr;
    }
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = index_[i];
        if (slot == 0) return nullptr;
        const Entry& e = entries_[slot - 1];
        if (e.hash == hash && e.name == name) return &e;
    }
}

void VariableMap::rebuild_index() {
    std::size_t size = 16;
    while (size < 2 * entries_.size()) size *= 2;
    index_.assign(size, 0);
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        std::size_t i = entries_[k].hash & (size - 1);
        while (index_[i] != 0) i = (i + 1) & (size - 1);
        index_[i] = std::uint32_t(k + 1);
    }
}

void VariableMap::set(std::string name, Value v) {
    const std::size_t hash = name_hash(name);
    if (const Entry* e = lookup(name, hash)) {
        const_cast<Entry*>(e)->value = std::move(v);
        return;
    }
    entries_.push_back(Entry{hash, std::move(name), std::move(v)});
    if (entries_.size() > kScannedEntries &&
        (index_.empty() || 2 * entries_.size() > index_.size())) {
        rebuild_index();
    } else if (!index_.empty()) {
        std::size_t i = hash & (index_.size() - 1);
        while (index_[i] != 0) i = (i + 1) & (index_.size() - 1);
        index_[i] = std::uint32_t(entries_.size());
    }
}

namespace {
// A C++ caller's expression text, refused once here when it is not UTF-8.
std::string_view checked_text(std::string_view expression) {
    if (!utf8::is_valid(expression)) throw ValueError("text is not valid UTF-8");
    return expression;
}
}  // namespace

std::vector<TreePtr> ExpressionEngine::tokenize(std::string_view expression) const {
    return tokenize_expression(checked_text(expression));
}

std::vector<std::string> ExpressionEngine::get_tokens(
    std::string_view expression, std::span<const std::string> data_types) const {
    return tokens_of(tokenize_expression(checked_text(expression)), [&](std::string_view rule) {
        return std::find(data_types.begin(), data_types.end(), rule) != data_types.end();
    });
}

std::vector<std::string> ExpressionEngine::get_tokens(std::string_view expression) const {
    // The default is the setting as it stood at the first call, like a default argument.
    static const RuleTest defaults = data_types_setting();
    return tokens_of(tokenize_expression(checked_text(expression)), defaults);
}

bool ExpressionEngine::is_valid_expression(std::string_view expression) const noexcept {
    try {
        parse_expression(checked_text(expression));  // valid when it parses; no node list needed
        return true;
    } catch (...) {
        return false;
    }
}

const VariableNames& variable_names(const TreePtr& tree) {
    struct Memo {
        TreePtr tree;
        std::uint64_t generation = 0;
        VariableNames names;
    };
    constexpr std::size_t kMemos = 8;
    thread_local std::array<Memo, kMemos> memos;
    thread_local std::size_t next = 0;
    const std::uint64_t generation = settings::generation();
    for (const Memo& m : memos)
        if (m.tree == tree && m.generation == generation) return m.names;
    auto names = std::make_shared<const std::vector<std::string>>(
        tokens_of(preorder_nodes(tree), data_types_setting()));
    Memo& slot = memos[next++ % kMemos];
    slot.tree = tree;
    slot.generation = generation;
    slot.names = std::move(names);
    return slot.names;
}

Value evaluate_prepared(const Tree& tree, const Variables& variables) {
    try {
        return Eval(variables).visit(tree);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory();
    }
}

namespace {

// The arguments `solve` keeps, converted, read by name: the last value given for a name
// wins, and the order of checks is the order of first appearance. Holds up to eight
// variables without a heap allocation.
class KeptArguments : public Variables {
public:
    void keep(std::string_view name, const Value& value) {
        for (std::size_t i = 0; i < size_; ++i) {
            if (slot(i).name == name) {
                slot(i).caller = &value;
                return;
            }
        }
        Slot s{name_hash(name), name, &value, Value()};
        if (size_ < kInline)
            inline_[size_] = std::move(s);
        else
            overflow_.push_back(std::move(s));
        ++size_;
    }

    // The boundary checks of every kept value, then their conversion.
    void validate_and_convert() {
        for (std::size_t i = 0; i < size_; ++i) {
            validator::validate_value(*slot(i).caller, validator::Direction::External,
                                      slot(i).name);
            validator::check_encoding(*slot(i).caller);
        }
        for (std::size_t i = 0; i < size_; ++i)
            slot(i).value = validator::convert_to_internal_value(*slot(i).caller);
    }

    std::optional<Value> get(std::string_view name) const override {
        return find(name, name_hash(name));
    }
    std::optional<Value> find(std::string_view name, std::size_t hash) const override {
        if (const Slot* s = lookup(name, hash)) return s->value;
        return std::nullopt;
    }
    bool read(std::string_view name, std::size_t hash, Value& out) const override {
        const Slot* s = lookup(name, hash);
        if (!s) return false;
        out = s->value;
        return true;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        std::string_view name;  // the caller's key
        const Value* caller = nullptr;
        Value value;  // converted
    };
    const Slot* lookup(std::string_view name, std::size_t hash) const noexcept {
        for (std::size_t i = 0; i < size_; ++i) {
            const Slot& s = slot(i);
            if (s.hash == hash && same_name(s.name, name)) return &s;
        }
        return nullptr;
    }
    static constexpr std::size_t kInline = 8;
    Slot& slot(std::size_t i) { return i < kInline ? inline_[i] : overflow_[i - kInline]; }
    const Slot& slot(std::size_t i) const {
        return i < kInline ? inline_[i] : overflow_[i - kInline];
    }

    std::array<Slot, kInline> inline_;
    std::vector<Slot> overflow_;
    std::size_t size_ = 0;
};

}  // namespace

ExpressionEngine::Prepared ExpressionEngine::prepare(std::string_view expression) const {
    // Parse first: a syntax error comes before anything else is read.
    TreePtr tree = parse_expression(checked_text(expression));
    std::vector<std::string> names = *variable_names(tree);
    return {std::move(tree), std::move(names)};
}

Value ExpressionEngine::evaluate(const Prepared& prepared, const Variables& variables) const {
    // The tree the parse step took from the cache, as evaluate_expression would fetch it.
    return evaluate_prepared(*prepared.tree, variables);
}

Value ExpressionEngine::solve(std::string_view expression, const Arguments& args) const {
    // Parse first: a syntax error comes before anything else is read.
    const CachedTree tree = cached_tree(checked_text(expression));
    KeptArguments kept;
    {
        // Only read before the evaluation, which may solve again on this thread.
        const std::vector<std::string>& names = *variable_names(tree.ptr());
        for (const auto& [key, value] : args)
            if (std::find(names.begin(), names.end(), key) != names.end()) kept.keep(key, value);
    }
    kept.validate_and_convert();
    Value out = Eval(kept).visit(*tree);
    validator::validate_internal_values(out);
    try {
        return validator::convert_to_external_value(out);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory();
    }
}

}  // namespace expression
