// The engine facade: evaluate an expression text with named arguments.
//
/// Example:
///   expression::ExpressionEngine engine;
///   expression::Arguments args{{"X", expression::Value::integer(2)}};
///   expression::Value v = engine.solve("X * 2 + 1", args);   // 5
///   engine.get_tokens("X + 'my var'");                       // {"X", "my var"}
///   engine.is_valid_expression("X +");                       // false
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "expression/tree.hpp"
#include "expression/value.hpp"

namespace expression {

/// Named arguments of a call (caller values, checked and converted by `solve`).
using Arguments = std::vector<std::pair<std::string, Value>>;

/// What an evaluation reads its variables from: one look-up per variable node evaluated.
class Variables {
public:
    virtual ~Variables() = default;
    /// The value of `name`, or nothing when there is no such variable.
    virtual std::optional<Value> get(std::string_view name) const = 0;
    /// The same, with `hash` the name's `name_hash` (the evaluator computes it once per
    /// variable node, not on every read). Override it to skip hashing the name again.
    virtual std::optional<Value> find(std::string_view name, std::size_t hash) const {
        (void)hash;
        return get(name);
    }
    /// The same into `out` (true when found), which the evaluator reads through: a table that
    /// holds its values overrides it to copy a value once, with no optional in between.
    virtual bool read(std::string_view name, std::size_t hash, Value& out) const {
        std::optional<Value> v = find(name, hash);
        if (!v) return false;
        out = std::move(*v);
        return true;
    }
};

/// Positions of distinct names that their owner keeps in a list, found by `name_hash`: a scan
/// of the hashes while there are few (cheaper than probing), open addressing past that. The
/// hash is keyed per process, so a look-up stays constant time whatever the names.
class NameIndex {
public:
    static constexpr std::size_t npos = std::size_t(-1);

    /// The position of `name`, whose `name_hash` is `hash`, or npos; `name_of(i)` is the name at
    /// position i.
    template <class NameOf>
    std::size_t find(std::string_view name, std::size_t hash,
                     const NameOf& name_of) const noexcept {
        if (slots_.empty()) {
            for (std::size_t i = 0; i < hashes_.size(); ++i)
                if (hashes_[i] == hash && same_name(name_of(i), name)) return i;
            return npos;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == 0) return npos;
            if (hashes_[slot - 1] == hash && same_name(name_of(slot - 1), name)) return slot - 1;
        }
    }
    /// The same for a name whose hash is not known yet: a few names are compared without it.
    template <class NameOf>
    std::size_t find(std::string_view name, const NameOf& name_of) const noexcept {
        if (!slots_.empty()) return find(name, name_hash(name), name_of);
        for (std::size_t i = 0; i < hashes_.size(); ++i)
            if (same_name(name_of(i), name)) return i;
        return npos;
    }
    /// Records the next position, `size()`, under `hash`; its name is one `find` did not find.
    void push_back(std::size_t hash);
    std::size_t size() const noexcept { return hashes_.size(); }
    /// Makes room for `n` positions, so that recording them allocates nothing more.
    void reserve(std::size_t n);

private:
    // Short names, the usual kind, compare in line rather than through a call of memcmp.
    static bool same_name(std::string_view a, std::string_view b) noexcept {
        if (a.size() != b.size()) return false;
        if (a.size() > 16) return a == b;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    void rebuild(std::size_t size);

    std::vector<std::size_t> hashes_;  // by position
    // Open addressing over positions + 1 (0: empty), a power of two at least twice the
    // positions; empty while there are few enough to scan.
    std::vector<std::uint32_t> slots_;
};

/// Variables held in a hash table keyed by `name_hash`; a later `set` of a name replaces
/// its value.
class VariableMap : public Variables {
public:
    VariableMap() = default;
    explicit VariableMap(const Arguments& args) {
        entries_.reserve(args.size());
        index_.reserve(args.size());
        for (const auto& [k, v] : args) set(k, v);
    }
    void set(std::string name, Value v);
    std::optional<Value> get(std::string_view name) const override {
        return find(name, name_hash(name));
    }
    std::optional<Value> find(std::string_view name, std::size_t hash) const override {
        const std::size_t i = position(name, hash);
        if (i == NameIndex::npos) return std::nullopt;
        return entries_[i].second;
    }
    bool read(std::string_view name, std::size_t hash, Value& out) const override {
        const std::size_t i = position(name, hash);
        if (i == NameIndex::npos) return false;
        out = entries_[i].second;
        return true;
    }

private:
    std::size_t position(std::string_view name, std::size_t hash) const noexcept {
        return index_.find(name, hash,
                           [this](std::size_t i) -> std::string_view { return entries_[i].first; });
    }

    std::vector<std::pair<std::string, Value>> entries_;
    NameIndex index_;
};

/// The engine. It holds nothing: every instance shares the parser, the parse cache of the 32
/// most recently used texts and the function table, and may be used from many threads.
class ExpressionEngine {
public:
    /// Evaluates `expression` with the arguments it names (the others are dropped unchecked):
    /// parses (cached), checks and converts the kept arguments (lists and tuples become
    /// arrays; dates, mappings and nested sequences raise ValueError), evaluates, then checks
    /// and converts the result: arrays leave as host lists, array-library scalars as plain
    /// values, dates as their default text, NaN and infinity as null. An expression text or a
    /// kept argument's text that is not valid UTF-8 raises ValueError "text is not valid UTF-8"
    /// (so do `tokenize`, `get_tokens` and `prepare` for the text).
    /// Example: `solve("x + y", {{"x", Value::integer(1)}, {"y", Value::integer(2)}})` is 3.
    Value solve(std::string_view expression, const Arguments& args) const;

    /// Every node of the text's (cached) parse tree in pre-order, root first; no tokens.
    /// Example: `tokenize("x + y")` is the add node, then the cpp_var nodes of x and y.
    std::vector<TreePtr> tokenize(std::string_view expression) const;

    /// The texts of the nodes whose rule is one of `data_types` (quotes removed for `str_var`
    /// and `string`), each once, in order of first use. Without `data_types`: the variable
    /// rules the setting ENGINES_EXPRESSION_DEFAULT_DATA_TYPES held at the first such call.
    /// Example: `get_tokens("x + \"hello\"", {"string"})` is {"hello"}.
    std::vector<std::string> get_tokens(std::string_view expression) const;
    std::vector<std::string> get_tokens(std::string_view expression,
                                        std::span<const std::string> data_types) const;

    /// Whether the text parses (syntax only: unknown functions still answer true).
    bool is_valid_expression(std::string_view expression) const noexcept;

    /// The first steps of `solve`, for hosts that convert their own values: the (cached) parse
    /// tree, and the names of the variables the expression uses by the rules the setting
    /// ENGINES_EXPRESSION_DEFAULT_DATA_TYPES names now (an absent setting raises AttributeError),
    /// which decide the arguments that are kept.
    struct Prepared {
        TreePtr tree;
        std::vector<std::string> names;
    };
    Prepared prepare(std::string_view expression) const;
    /// The last steps of `solve`: evaluates a prepared tree with checked and converted
    /// variables (their texts valid UTF-8, which the host has checked, as `solve` does); the
    /// result is not yet checked or converted.
    Value evaluate(const Prepared& prepared, const Variables& variables) const;
};

}  // namespace expression
