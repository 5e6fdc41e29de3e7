// ExpressionEngine: the facade over the interpreter and the boundary validator. It decides
// which arguments reach an evaluation and in which order the steps run.
#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/settings.hpp"
#include "grammar.hpp"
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
std::string_view node_data(const Tree& node) {
    if (node.size() == 0) raise_list_index();
    if (!node[0].is_token()) throw AttributeError("'Tree' object has no attribute 'value'");
    const std::string& text = node.token(0).value;
    return is_remove_quote_type(node.data()) ? grammar::strip_quotes(text) : std::string_view(text);
}

// The rule test asked once per node kind of the grammar rather than once per node: a test of
// many rule names then costs no more for a long formula than for a short one.
template <class Test>
class KindTest {
public:
    explicit KindTest(const Test& test) : test_(test) { known_.fill(-1); }
    bool operator()(const Tree& node) {
        const auto k = static_cast<std::size_t>(node.kind());
        if (k >= kGrammarNodeKinds) return test_(node.data());
        if (known_[k] < 0) known_[k] = test_(node.data()) ? 1 : 0;
        return known_[k] == 1;
    }

private:
    const Test& test_;
    std::array<std::int8_t, kGrammarNodeKinds> known_;
};

// Calls `visit(node)` for each node of `root` in pre-order. The walk holds one position per
// level, not the nodes still to visit, so a call of a hundred thousand arguments costs no
// memory of its own.
template <class Visit>
void preorder(const Tree& root, Visit&& visit) {
    struct Level {
        const Tree* node;
        std::size_t next;  // the child to look at next
    };
    std::vector<Level> path{{&root, 0}};
    visit(root);
    while (!path.empty()) {
        Level& level = path.back();
        const ChildList& children = level.node->children();
        while (level.next < children.size() && !children[level.next].is_tree()) ++level.next;
        if (level.next == children.size()) {
            path.pop_back();
            continue;
        }
        const Tree& child = children[level.next++].tree();
        visit(child);
        path.push_back({&child, 0});
    }
}

// The texts of the nodes of `root` that pass `test`, in pre-order, each once. The nodes that
// pass are counted first, so the list and its index are sized once.
template <class Test>
NameList tokens_of(const Tree& root, const Test& test) {
    KindTest<Test> passes(test);
    std::size_t count = 0;
    preorder(root, [&](const Tree& node) { count += passes(node) ? 1 : 0; });
    NameList names;
    names.reserve(count);
    preorder(root, [&](const Tree& node) {
        if (passes(node)) names.add(node_data(node));
    });
    return names;
}

}  // namespace

// ---- NameIndex, NameList and VariableMap ------------------------------------------------------

namespace {
// Up to this many names a scan of their hashes beats probing a table.
constexpr std::size_t kScannedNames = 8;

// The table size for `n` positions: a power of two at least twice as many.
std::size_t table_size(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    return size;
}
}  // namespace

void NameIndex::rebuild(std::size_t size) {
    slots_.assign(size, 0);
    for (std::size_t k = 0; k < hashes_.size(); ++k) {
        std::size_t i = hashes_[k] & (size - 1);
        while (slots_[i] != 0) i = (i + 1) & (size - 1);
        slots_[i] = std::uint32_t(k + 1);
    }
}

void NameIndex::reserve(std::size_t n) {
    hashes_.reserve(n);
    if (n > kScannedNames && table_size(n) > slots_.size()) rebuild(table_size(n));
}

void NameIndex::push_back(std::size_t hash) {
    if (hashes_.size() >= std::numeric_limits<std::uint32_t>::max() / 2) raise_out_of_memory();
    hashes_.push_back(hash);
    if (slots_.empty() && hashes_.size() <= kScannedNames) return;
    if (2 * hashes_.size() > slots_.size()) return rebuild(table_size(hashes_.size()));
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = std::uint32_t(hashes_.size());
}

void NameList::add(std::string_view name) {
    const std::size_t hash = name_hash(name);
    if (find(name, hash) != npos) return;
    names_.emplace_back(name);
    index_.push_back(hash);
}

void VariableMap::set(std::string name, Value v) {
    const std::size_t hash = name_hash(name);
    const std::size_t i = position(name, hash);
    if (i != NameIndex::npos) {
        entries_[i].second = std::move(v);
        return;
    }
    entries_.emplace_back(std::move(name), std::move(v));
    index_.push_back(hash);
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
    const CachedTree tree = cached_tree(checked_text(expression));
    auto listed = [&](std::string_view rule) {
        return std::find(data_types.begin(), data_types.end(), rule) != data_types.end();
    };
    return tokens_of(*tree, listed).take();
}

std::vector<std::string> ExpressionEngine::get_tokens(std::string_view expression) const {
    // The default is the setting as it stood at the first call, like a default argument.
    static const RuleTest defaults = data_types_setting();
    const CachedTree tree = cached_tree(checked_text(expression));
    return tokens_of(*tree, defaults).take();
}

bool ExpressionEngine::is_valid_expression(std::string_view expression) const noexcept {
    try {
        parse_expression(checked_text(expression));  // valid when it parses; no node list needed
        return true;
    } catch (...) {
        return false;
    }
}

VariableNames variable_names(const CachedTree& tree) {
    // Remembered by the tree's identity: its address, with the ownership that a weak
    // reference keeps from being reused, which keeps none of the tree's nodes alive.
    struct Memo {
        const Tree* tree = nullptr;
        std::weak_ptr<const Tree> owner;
        std::uint64_t generation = 0;
        VariableNames names;
    };
    constexpr std::size_t kMemos = 8;
    thread_local std::array<Memo, kMemos> memos;
    thread_local std::size_t next = 0;
    const std::uint64_t generation = settings::generation();
    const TreePtr& ptr = tree.ptr();
    for (const Memo& m : memos)
        if (m.tree == ptr.get() && m.generation == generation && !m.owner.owner_before(ptr) &&
            !ptr.owner_before(m.owner))
            return m.names;
    auto names = std::make_shared<const NameList>(tokens_of(*tree, data_types_setting()));
    if (!tree.in_cache()) return names;
    Memo& slot = memos[next++ % kMemos];
    slot.tree = ptr.get();
    slot.owner = ptr;
    slot.generation = generation;
    slot.names = names;
    return names;
}

Value evaluate_prepared(const Tree& tree, const Variables& variables) {
    try {
        return Eval(variables).visit(tree);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory();
    }
}

ExpressionEngine::Prepared ExpressionEngine::prepare(std::string_view expression) const {
    // Parse first: a syntax error comes before anything else is read.
    const CachedTree tree = cached_tree(checked_text(expression));
    return {tree.ptr(), variable_names(tree)->names()};
}

Value ExpressionEngine::evaluate(const Prepared& prepared, const Variables& variables) const {
    // The tree the parse step took from the cache, as evaluate_expression would fetch it.
    return evaluate_prepared(*prepared.tree, variables);
}

Value ExpressionEngine::solve(std::string_view expression, const Arguments& args) const {
    // Parse first: a syntax error comes before anything else is read.
    const CachedTree tree = cached_tree(checked_text(expression));
    const VariableNames names = variable_names(tree);
    SolveVariables variables(*names);
    // The arguments the tree names, in order of first appearance; the last value given for a
    // name wins.
    boost::container::small_vector<const std::pair<std::string, Value>*, 8> kept;
    for (const auto& arg : args) {
        const std::size_t p = variables.position(arg.first);
        if (p == NameList::npos) continue;
        const std::size_t k = variables.keep(p);
        if (k == kept.size())
            kept.push_back(&arg);
        else
            kept[k] = &arg;
    }
    // Every kept value is checked before any is converted.
    for (const auto* arg : kept) {
        validator::validate_value(arg->second, validator::Direction::External, arg->first);
        validator::check_encoding(arg->second);
    }
    for (std::size_t k = 0; k < kept.size(); ++k)
        variables.set(k, validator::convert_to_internal_value(kept[k]->second));
    Value out = Eval(variables).visit(*tree);
    validator::validate_internal_values(out);
    try {
        return validator::convert_to_external_value(out);
    } catch (const std::bad_alloc&) {
        raise_out_of_memory();
    }
}

}  // namespace expression
