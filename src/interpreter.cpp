// The interpreter module's parsing half: the parse cache and tokenisation. Evaluation lives in
// evaluator.cpp.
#include "interpreter.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "grammar.hpp"
#include "value/memory.hpp"

namespace expression {

namespace {

// The 32 most recently used texts and their trees, most recent first. A linear scan of 32
// hashes is as fast as any index at this size, and keeps the order trivially.
class ParseCache {
public:
    TreePtr find(std::size_t hash, std::string_view text) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].hash != hash || entries_[i].text != text) continue;
            std::rotate(entries_.begin(), entries_.begin() + i, entries_.begin() + i + 1);
            return entries_.front().tree;
        }
        return nullptr;
    }

    void store(std::size_t hash, std::string_view text, const TreePtr& tree) {
        Entry dropped;  // destroyed after the lock is released
        {
            std::lock_guard lock(mutex_);
            for (const Entry& e : entries_)  // stored meanwhile by another caller: keep that one
                if (e.hash == hash && e.text == text) return;
            if (entries_.size() == kParseCacheSize) {
                dropped = std::move(entries_.back());
                entries_.pop_back();
            }
            entries_.insert(entries_.begin(), Entry{hash, std::string(text), tree});
        }
    }

    bool holds(const Tree* tree) {
        std::lock_guard lock(mutex_);
        return std::any_of(entries_.begin(), entries_.end(),
                           [tree](const Entry& e) { return e.tree.get() == tree; });
    }

private:
    struct Entry {
        std::size_t hash = 0;
        std::string text;
        TreePtr tree;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

ParseCache& parse_cache() {
    static ParseCache* cache = new ParseCache();  // never destroyed: used until the very end
    return *cache;
}

}  // namespace

bool is_remove_quote_type(std::string_view kind) noexcept {
    return std::find(REMOVE_QUOTE_TYPES.begin(), REMOVE_QUOTE_TYPES.end(), kind) !=
           REMOVE_QUOTE_TYPES.end();
}

TreePtr parser_parse(std::string_view text) { return grammar::parse(text); }

TreePtr parse_expression(std::string_view expr_str) {
    prepare_thread();
    // A very long text is parsed afresh on each call instead of cached: 32 cached trees of
    // megabyte texts would pin gigabytes for the life of the process.
    if (expr_str.size() > kMaxCachedTextSize) return grammar::parse(expr_str);
    std::size_t hash = std::hash<std::string_view>{}(expr_str);
    if (TreePtr hit = parse_cache().find(hash, expr_str)) return hit;
    TreePtr tree = grammar::parse(expr_str);  // outside the lock; a failure stores nothing
    parse_cache().store(hash, expr_str, tree);
    return tree;
}

std::vector<TreePtr> preorder_nodes(const TreePtr& root) {
    // Each node is shared through the root, which owns the whole tree.
    std::vector<TreePtr> nodes;
    std::vector<const Tree*> stack{root.get()};
    while (!stack.empty()) {
        const Tree* node = stack.back();
        stack.pop_back();
        nodes.push_back(node == root.get() ? root : TreePtr(root, node));
        const ChildList& children = node->children();
        for (std::size_t i = children.size(); i-- > 0;)
            if (children[i].is_tree()) stack.push_back(&children[i].tree());
    }
    return nodes;
}

std::vector<TreePtr> tokenize_expression(std::string_view expr_str) {
    return preorder_nodes(parse_expression(expr_str));
}

bool parse_cache_holds(const Tree* tree) { return parse_cache().holds(tree); }

}  // namespace expression
