// The interpreter module's parsing half: the parse cache and tokenisation. Evaluation lives in
// evaluator.cpp.
#include "interpreter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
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
            front_.store(entries_.front().tree.get(), std::memory_order_release);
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
            front_.store(tree.get(), std::memory_order_release);
        }
    }

    bool holds(const Tree* tree) {
        std::lock_guard lock(mutex_);
        return std::any_of(entries_.begin(), entries_.end(),
                           [tree](const Entry& e) { return e.tree.get() == tree; });
    }

    // Whether `tree` is the most recently used entry now: a hit on it would change nothing,
    // so a caller that holds the tree may take it without the lock.
    bool is_front(const Tree* tree) const noexcept {
        return front_.load(std::memory_order_acquire) == tree;
    }

private:
    struct Entry {
        std::size_t hash = 0;
        std::string text;
        TreePtr tree;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::atomic<const Tree*> front_{nullptr};
};

ParseCache& parse_cache() {
    static ParseCache* cache = new ParseCache();  // never destroyed: used until the very end
    return *cache;
}

// The shared cache's tree of a text: a hit, or a parse stored for the next caller.
TreePtr shared_lookup(std::string_view text) {
    std::size_t hash = std::hash<std::string_view>{}(text);
    if (TreePtr hit = parse_cache().find(hash, text)) return hit;
    TreePtr tree = grammar::parse(text);  // outside the lock; a failure stores nothing
    parse_cache().store(hash, text, tree);
    return tree;
}

// Each thread's last few texts and their trees, in front of the shared cache. An entry is
// served without the lock only while its tree is the shared cache's most recent one, so
// every answer is the shared cache's own and its order is kept exactly; otherwise the
// shared cache is asked, as without this front. While a tree handed out from here is in use
// (`pins`), the entries are not replaced, so that tree stays alive; a nested call meanwhile
// gets trees it holds itself. Texts longer than kFrontTextSize go to the shared cache alone,
// so a thread pins little memory.
struct FrontCache {
    static constexpr std::size_t kEntries = 4;
    static constexpr std::size_t kFrontTextSize = 1024;
    struct Entry {
        std::string text;
        TreePtr tree;
    };
    std::array<Entry, kEntries> entries;
    std::size_t next = 0;  // the entry replaced next
    std::size_t pins = 0;

    Entry* find(std::string_view text) noexcept {
        for (Entry& e : entries)
            if (e.tree && e.text.size() == text.size() &&
                std::memcmp(e.text.data(), text.data(), text.size()) == 0)
                return &e;
        return nullptr;
    }
};

thread_local FrontCache front_cache;

}  // namespace

CachedTree::~CachedTree() {
    if (pinned_) --front_cache.pins;
}

CachedTree cached_tree(std::string_view expr_str) {
    prepare_thread();
    // A very long text is parsed afresh on each call instead of cached: 32 cached trees of
    // megabyte texts would pin gigabytes for the life of the process.
    if (expr_str.size() > kMaxCachedTextSize) return CachedTree(grammar::parse(expr_str), false);
    if (expr_str.size() > FrontCache::kFrontTextSize) return CachedTree(shared_lookup(expr_str));
    FrontCache& front = front_cache;
    FrontCache::Entry* e = front.find(expr_str);
    if (e && parse_cache().is_front(e->tree.get())) {
        ++front.pins;
        return CachedTree(&e->tree);
    }
    TreePtr tree = shared_lookup(expr_str);
    if (front.pins > 0) return CachedTree(std::move(tree));
    if (!e) {
        e = &front.entries[front.next];
        front.next = (front.next + 1) % FrontCache::kEntries;
        try {
            e->text.assign(expr_str);
        } catch (const std::bad_alloc&) {
            *e = FrontCache::Entry();  // no room to remember the text: the caller holds the tree
            return CachedTree(std::move(tree));
        }
    }
    e->tree = std::move(tree);
    ++front.pins;
    return CachedTree(&e->tree);
}

bool is_remove_quote_type(std::string_view kind) noexcept {
    return std::find(REMOVE_QUOTE_TYPES.begin(), REMOVE_QUOTE_TYPES.end(), kind) !=
           REMOVE_QUOTE_TYPES.end();
}

TreePtr parser_parse(std::string_view text) { return grammar::parse(text); }

TreePtr parse_expression(std::string_view expr_str) { return cached_tree(expr_str).ptr(); }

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
