// The interpreter module: the parse cache in front of the shared parser,
// tokenisation into parse-tree nodes, and the node-kind constants.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "expression/tree.hpp"

namespace expression {

// =============================================================================================
// Parsing, the parse cache and tokenisation
// =============================================================================================

/// The node kinds whose token text is wrapped in quotes that a reader drops (first and last
/// character): Python `interpreter.REMOVE_QUOTE_TYPES`.
inline constexpr std::array<std::string_view, 2> REMOVE_QUOTE_TYPES = {"str_var", "string"};
/// The node kinds that name variables: Python `interpreter.DEFAULT_DATA_TYPES`.
inline constexpr std::array<std::string_view, 2> DEFAULT_DATA_TYPES = {"cpp_var", "str_var"};

/// Whether `kind` (a rule name) is one of REMOVE_QUOTE_TYPES.
bool is_remove_quote_type(std::string_view kind) noexcept;

/// The shared parser's parse operation, bypassing the cache: a new tree on every call
/// (Python `interpreter.parser.parse`). Raises the syntax errors of grammar.hpp and
/// RecursionError.
TreePtr parser_parse(std::string_view text);

/// Capacity of the parse cache.
inline constexpr std::size_t kParseCacheSize = 32;
/// Texts longer than this (in bytes) are parsed on every call and never cached.
inline constexpr std::size_t kMaxCachedTextSize = 64 * 1024;

/// The tree of `expr_str` through the cache of the 32 most recently used texts (exact text as
/// the key). A hit returns the very tree stored before and makes it the most recently used; a
/// miss parses outside the lock and stores the tree (dropping the least recently used). A text
/// that fails to parse raises every time and is never stored. Thread-safe.
/// Example: `parse_expression("x + y") == parse_expression("x + y")` (the same pointer).
TreePtr parse_expression(std::string_view expr_str);

/// A tree of the parse cache held for one use on this thread: the tree `parse_expression`
/// gives, without a reference count taken when the thread has just used the same text. Keeps
/// the tree alive while it lives; not to be handed to another thread.
class CachedTree {
public:
    explicit CachedTree(TreePtr owned, bool in_cache = true) noexcept
        : owned_(std::move(owned)), ptr_(&owned_), in_cache_(in_cache) {}
    CachedTree(const CachedTree&) = delete;
    CachedTree& operator=(const CachedTree&) = delete;
    ~CachedTree();

    const Tree& operator*() const noexcept { return **ptr_; }
    const Tree* operator->() const noexcept { return ptr_->get(); }
    /// The tree as a shared pointer (valid while this lives; copy it to keep the tree longer).
    const TreePtr& ptr() const noexcept { return *ptr_; }
    /// Whether the parse cache keeps the tree (false for a text too long to be cached, which
    /// is parsed afresh on every call).
    bool in_cache() const noexcept { return in_cache_; }

private:
    friend CachedTree cached_tree(std::string_view expr_str);
    // A tree held by this thread's recent texts, which keep it while this is pinned.
    explicit CachedTree(const TreePtr* pinned) noexcept : ptr_(pinned), pinned_(true) {}

    TreePtr owned_;
    const TreePtr* ptr_;
    bool pinned_ = false;
    bool in_cache_ = true;
};

/// What `parse_expression` gives, held as a CachedTree (the same tree, the same errors, the
/// same effect on the cache).
CachedTree cached_tree(std::string_view expr_str);

/// Every node of the (cached) tree of `expr_str` in pre-order: a node before its children,
/// children left to right; tokens are not listed. The nodes are the cached tree's own.
/// Example: `tokenize_expression("x + y")` is {add, cpp_var x, cpp_var y}.
std::vector<TreePtr> tokenize_expression(std::string_view expr_str);

/// Every node of `root` in pre-order (what tokenize_expression lists for a tree).
std::vector<TreePtr> preorder_nodes(const TreePtr& root);

/// Whether the cache holds `tree` now (for the Python binding's memo of its own tree objects).
bool parse_cache_holds(const Tree* tree);

}  // namespace expression
