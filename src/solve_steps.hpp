// The steps of a solve that the facade and the Python module share: the names of the
// variables a cached tree uses, the variables of one solve read through those names, and the
// evaluation of the tree with them.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expression/engine.hpp"
#include "expression/tree.hpp"
#include "interpreter.hpp"

namespace expression {

/// Distinct names, each once in order of first use, with their index.
class NameList {
public:
    static constexpr std::size_t npos = NameIndex::npos;

    /// Appends `name` unless it is held already.
    void add(std::string_view name);
    /// Makes room for `n` names.
    void reserve(std::size_t n) {
        names_.reserve(n);
        index_.reserve(n);
    }
    /// The position of `name` (whose `name_hash` is `hash`), or npos.
    std::size_t find(std::string_view name, std::size_t hash) const noexcept {
        return index_.find(name, hash,
                           [this](std::size_t i) -> std::string_view { return names_[i]; });
    }
    std::size_t find(std::string_view name) const noexcept {
        return index_.find(name, [this](std::size_t i) -> std::string_view { return names_[i]; });
    }

    const std::vector<std::string>& names() const noexcept { return names_; }
    std::vector<std::string> take() && { return std::move(names_); }
    std::size_t size() const noexcept { return names_.size(); }
    const std::string& operator[](std::size_t i) const noexcept { return names_[i]; }

private:
    std::vector<std::string> names_;
    NameIndex index_;
};

/// The names of the variables a tree uses, shared: holding the pointer keeps them, whatever
/// runs meanwhile on this thread, and copying it copies no name.
using VariableNames = std::shared_ptr<const NameList>;

/// The names of the variables `tree` uses by the rules the setting
/// ENGINES_EXPRESSION_DEFAULT_DATA_TYPES names now (an absent setting raises AttributeError),
/// each once in order of first use. For a tree the parse cache keeps, derived once per
/// settings generation on each thread, so a repeated solve neither walks the tree nor reads
/// the setting under its lock; what is remembered does not keep the tree alive. A tree of a
/// text too long for the cache is parsed afresh on every call, so its names are not kept.
VariableNames variable_names(const CachedTree& tree);

/// The variables of one solve: values for some of the names a tree uses, kept in the order the
/// caller first gives each name and read by the evaluator through the names' index. Holds a
/// few without a heap allocation.
class SolveVariables final : public Variables {
public:
    explicit SolveVariables(const NameList& names) : names_(names), slot_of_(names.size(), 0) {}

    /// The position of `name` among the tree's names, or NameList::npos for a name the tree
    /// does not use.
    std::size_t position(std::string_view name) const noexcept { return names_.find(name); }
    /// Keeps the name at `position`: the index of its value, a new one (`kept()` before the
    /// call) the first time, the same one for a name given again.
    std::size_t keep(std::size_t position) {
        if (slot_of_[position] == 0) {
            values_.emplace_back();
            slot_of_[position] = std::uint32_t(values_.size());
        }
        return slot_of_[position] - 1;
    }
    std::size_t kept() const noexcept { return values_.size(); }
    /// Sets the value of the `k`-th kept name.
    void set(std::size_t k, Value v) { values_[k] = std::move(v); }

    std::optional<Value> get(std::string_view name) const override {
        return find(name, name_hash(name));
    }
    std::optional<Value> find(std::string_view name, std::size_t hash) const override {
        const Value* v = lookup(name, hash);
        if (!v) return std::nullopt;
        return *v;
    }
    bool read(std::string_view name, std::size_t hash, Value& out) const override {
        const Value* v = lookup(name, hash);
        if (!v) return false;
        out = *v;
        return true;
    }

private:
    const Value* lookup(std::string_view name, std::size_t hash) const noexcept {
        const std::size_t p = names_.find(name, hash);
        if (p == NameList::npos || slot_of_[p] == 0) return nullptr;
        return &values_[slot_of_[p] - 1];
    }

    const NameList& names_;
    boost::container::small_vector<std::uint32_t, 8> slot_of_;  // by position among the names
    boost::container::small_vector<Value, 8> values_;
};

/// Evaluates a parsed tree with checked and converted variables; a failed allocation is a
/// MemoryError. The result is not yet checked or converted.
Value evaluate_prepared(const Tree& tree, const Variables& variables);

}  // namespace expression
