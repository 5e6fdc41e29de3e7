// The expression language: the grammar text, the parse-tree types, and a
// hand-written single-pass lexer and parser in the style of Lua's llex.c/lparser.c.
//
// The parser accepts exactly the texts that Lark's LALR parser built from EXPRESSION_GRAMMAR
// accepts, builds the same trees, and fails at the same token with the same kind of error:
//   - Lexing is in context, as Lark's contextual lexer does it: each token is read with only the
//     terminals that the parser can take at that point (a `Mode`). Where a name may stand, a word
//     is a keyword only when it is exactly one (`True`, `False`, `None`, and `not` where an
//     inversion may begin); after an operand no name can follow, so keywords are matched by
//     their letters alone (`x oranges` is `x or anges`).
//   - Precedence is one table (kBinary) read by one loop (subexpr), Lua's way: an operator
//     binds when its left priority exceeds the limit; its right operand is read with its right
//     priority, one lower for the levels that nest to the right (the conditional, `or`, `and`,
//     the comparisons: Lark resolves their shift/reduce conflicts by shifting).
//   - Errors carry what Lark's carry (the expected terminals, the token before); the sets were
//     read off Lark's LALR table for this grammar (see the notes at `fail_*`).
#include "grammar.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <ostream>
#include <set>

#include "value/text_form.hpp"

namespace expression {

// ---------------------------------------------------------------------------------------------
// Parse-tree types
// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, kGrammarNodeKinds + 1> kRuleNames = {
    "conditional",
    "logical_or",
    "logical_and",
    "atom_not",
    "comparison_equal",
    "comparison_not_equal",
    "comparison_less_equal",
    "comparison_less_than",
    "comparison_greater_equal",
    "comparison_greater_than",
    "within_not_in",
    "within_in",
    "add",
    "sub",
    "mul",
    "div",
    "floor_div",
    "mod",
    "atom_pos",
    "atom_neg",
    "function",
    "array",
    "arguments_list",
    "arguments",
    "cpp_var",
    "str_var",
    "string",
    "number",
    "true",
    "false",
    "null",
    "other",
};

// Trees no taller than this are destroyed and compared by plain recursion (bounded by it).
constexpr std::uint32_t kShallowHeight = 64;

}  // namespace

std::string_view rule_name(NodeKind kind) noexcept {
    return kRuleNames[static_cast<std::size_t>(kind)];
}

NodeKind node_kind(std::string_view name) noexcept {
    for (std::size_t k = 0; k < kGrammarNodeKinds; ++k)
        if (kRuleNames[k] == name) return static_cast<NodeKind>(k);
    return NodeKind::Other;
}

// ---- token types -------------------------------------------------------------------------------

namespace {

constexpr std::string_view kGrammarTokenTypes[] = {
    "NAME", "NUMBER", "ESCAPED_STRING_DOUBLE", "ESCAPED_STRING_SINGLE", "ESCAPED_STRING_BACKTICKS",
};

}  // namespace

TokenType::TokenType(std::string_view name) {
    for (std::string_view t : kGrammarTokenTypes)
        if (t == name) {
            name_ = t;
            return;
        }
    if (name.empty()) return;
    // Any other name (hand-built tokens, error tokens) is kept for the life of the process.
    static std::mutex mutex;
    static auto* names = new std::set<std::string, std::less<>>();
    std::lock_guard lock(mutex);
    auto it = names->find(name);
    if (it == names->end()) it = names->emplace(name).first;
    name_ = *it;
}

std::ostream& operator<<(std::ostream& out, const TokenType& type) { return out << type.view(); }

// ---- children --------------------------------------------------------------------------------

ChildList::~ChildList() {
    for (std::uint32_t i = 0; i < size_; ++i) data_[i].~Child();
    if (owned_ && data_) std::allocator<Child>().deallocate(data_, size_);
}

// ---- the arena of one parse ---------------------------------------------------------------------

// All the nodes of one parse and their children, bump-allocated in a few blocks and freed
// together: one allocation for a typical formula, and no recursion to destroy any tree. The
// root's TreePtr shares the arena; children inside it are plain pointers.
class TreeArena : public std::enable_shared_from_this<TreeArena> {
public:
    TreeArena() = default;
    TreeArena(const TreeArena&) = delete;
    TreeArena& operator=(const TreeArena&) = delete;

    ~TreeArena() {
        for (Tree* n = nodes_; n;) {
            Tree* next = n->next_in_arena_;
            n->~Tree();
            n = next;
        }
        for (Block* b = blocks_; b;) {
            Block* next = b->next;
            ::operator delete(b);
            b = next;
        }
    }

    // A node of `n` children, each made in place by `fill(Child* slot, index)`.
    template <class Fill>
    const Tree* node(NodeKind kind, std::size_t n, Fill&& fill) {
        void* mem = allocate(sizeof(Tree) + n * sizeof(Child));
        Child* children = reinterpret_cast<Child*>(static_cast<std::byte*>(mem) + sizeof(Tree));
        std::uint32_t made = 0;
        try {
            for (; made < n; ++made) fill(children + made, made);
        } catch (...) {
            while (made > 0) children[--made].~Child();
            throw;
        }
        Tree* t = new (mem) Tree(kind, children, made, this);
        t->next_in_arena_ = nodes_;
        nodes_ = t;
        return t;
    }

    static Child same_arena(const Tree* t) noexcept { return Child(t); }

private:
    static_assert(sizeof(Tree) % alignof(Child) == 0 &&
                  alignof(Child) <= alignof(std::max_align_t));
    struct Block {
        Block* next;
        std::size_t size;
    };
    static constexpr std::size_t kHeader = (sizeof(Block) + alignof(std::max_align_t) - 1) /
                                           alignof(std::max_align_t) * alignof(std::max_align_t);

    void* allocate(std::size_t bytes) {
        bytes = (bytes + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
        if (static_cast<std::size_t>(end_ - cur_) < bytes) grow(bytes);
        void* p = cur_;
        cur_ += bytes;
        return p;
    }

    void grow(std::size_t bytes) {
        std::size_t size = std::max({bytes, next_size_, std::size_t(1024)});
        next_size_ = size * 2;
        auto* b = static_cast<Block*>(::operator new(kHeader + size));
        b->next = blocks_;
        b->size = size;
        blocks_ = b;
        cur_ = reinterpret_cast<std::byte*>(b) + kHeader;
        end_ = cur_ + size;
    }

    std::byte* cur_ = nullptr;
    std::byte* end_ = nullptr;
    Block* blocks_ = nullptr;
    std::size_t next_size_ = 2048;
    Tree* nodes_ = nullptr;

public:
    void reserve(std::size_t bytes) { next_size_ = std::max<std::size_t>(bytes, 1024); }
};

TreePtr Child::tree_ptr() const {
    if (v_.index() == 0) return std::get<0>(v_);
    const Tree* t = std::get<1>(v_);
    // A node of a parse: shared through its arena, which some caller keeps alive.
    return TreePtr(t->arena_->shared_from_this(), t);
}

// ---- nodes --------------------------------------------------------------------------------------

Tree::Tree(NodeKind kind, Child* children, std::uint32_t size, const TreeArena* arena) noexcept
    : kind_(kind), arena_(arena) {
    children_.data_ = children;
    children_.size_ = size;
    compute_height();
    read_leaf();
}

Tree::Tree(NodeKind kind, std::string_view rule, std::vector<Child> children)
    : kind_(kind),
      rule_(kind == NodeKind::Other ? std::make_unique<const std::string>(rule) : nullptr) {
    children_.owned_ = true;
    if (!children.empty()) children_.data_ = std::allocator<Child>().allocate(children.size());
    for (Child& c : children) new (children_.data_ + children_.size_++) Child(std::move(c));
    compute_height();
    read_leaf();
}

// What evaluation would read from a leaf's text on every visit, read once.
void Tree::read_leaf() noexcept {
    if (children_.size_ == 0 || !children_[0].is_token()) return;
    const std::string& text = children_[0].token().value;
    switch (kind_) {
        case NodeKind::Number:
            literal_ = grammar::read_number_literal(text);
            break;
        case NodeKind::CppVar:
            variable_hash_ = name_hash(text);
            break;
        case NodeKind::StrVar:
            variable_hash_ = name_hash(grammar::strip_quotes(text));
            break;
        default:
            break;
    }
}

std::string_view grammar::strip_quotes(std::string_view text) noexcept {
    if (text.size() < 2) return {};
    std::size_t first = 1;
    while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) ++first;
    std::size_t last = text.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    return first <= last ? text.substr(first, last - first) : std::string_view();
}

namespace {

bool is_arithmetic(NodeKind kind) {
    return kind == NodeKind::Add || kind == NodeKind::Sub || kind == NodeKind::Mul ||
           kind == NodeKind::Div;
}

bool is_comparison(NodeKind kind) {
    return kind >= NodeKind::ComparisonEqual && kind <= NodeKind::ComparisonGreaterThan;
}

struct ArithmeticCount {
    unsigned leaves = 0, steps = 0;
};

// What an operand brings to the arithmetic above it: a number or variable leaf of the usual
// shape counts as one leaf, an arithmetic or negation node as its own counts, anything else
// (a comparison included) as nothing.
ArithmeticCount arithmetic_operand(const Tree& t, unsigned leaves, unsigned steps) {
    if (is_arithmetic(t.kind()) || t.kind() == NodeKind::AtomNeg) return {leaves, steps};
    const bool leaf = t.kind() == NodeKind::Number || t.kind() == NodeKind::CppVar ||
                      t.kind() == NodeKind::StrVar;
    return leaf && t.size() == 1 && t[0].is_token() ? ArithmeticCount{1, 1} : ArithmeticCount{};
}

}  // namespace

void Tree::compute_height() noexcept {
    height_ = 1;
    for (const Child& c : children_)
        if (const Tree* t = c.is_tree() ? c.tree_or_null() : nullptr)
            height_ = std::max(height_, t->height_ + 1);
    auto operand = [this](std::size_t i) {
        if (!children_[i].is_tree()) return ArithmeticCount{};
        const Tree& t = *children_[i].tree_or_null();
        return arithmetic_operand(t, t.arithmetic_leaves_, t.arithmetic_steps_);
    };
    ArithmeticCount count;
    if ((is_arithmetic(kind_) || is_comparison(kind_)) && children_.size_ == 2) {
        const ArithmeticCount left = operand(0), right = operand(1);
        if (left.leaves && right.leaves)
            count = {left.leaves + right.leaves, left.steps + right.steps + 1};
    } else if (kind_ == NodeKind::AtomNeg && children_.size_ == 1) {
        const ArithmeticCount inner = operand(0);
        if (inner.leaves) count = {inner.leaves, inner.steps + 1};
    }
    arithmetic_leaves_ = std::uint8_t(std::min(count.leaves, 255u));
    arithmetic_steps_ = std::uint8_t(std::min(count.steps, 255u));
}

const ArithmeticOrder* Tree::make_arithmetic_order() const {
    auto order = std::make_unique<ArithmeticOrder>();
    // Postfix order without recursion: each node on the path down waits with at most its
    // right operand.
    struct Visit {
        const Tree* node;
        bool expanded;
    };
    Visit stack[2 * ArithmeticOrder::kMaxSteps + 1];
    std::size_t top = 0;
    stack[top++] = {this, false};
    while (top > 0) {
        Visit v = stack[--top];
        const NodeKind kind = v.node->kind_;
        const bool unary = kind == NodeKind::AtomNeg;
        if (!unary && !is_arithmetic(kind) && !is_comparison(kind)) {
            order->steps[order->size++] = {v.node, kind};
            ++order->leaves;
        } else if (v.expanded) {
            order->steps[order->size++] = {nullptr, kind};
        } else {
            stack[top++] = {v.node, true};
            if (!unary) stack[top++] = {v.node->children_[1].tree_or_null(), false};
            stack[top++] = {v.node->children_[0].tree_or_null(), false};
        }
    }
    const ArithmeticOrder* expected = nullptr;
    // The first order published stays; one made at the same time by another thread is dropped.
    if (arithmetic_order_.compare_exchange_strong(expected, order.get(), std::memory_order_acq_rel))
        return order.release();
    return expected;
}

TreePtr Tree::make(NodeKind kind, std::vector<Child> children) {
    return std::make_shared<const Tree>(kind, rule_name(kind), std::move(children));
}

TreePtr Tree::make(std::string_view rule, std::vector<Child> children) {
    return std::make_shared<const Tree>(node_kind(rule), rule, std::move(children));
}

TreePtr Tree::leaf(NodeKind kind, Token token) {
    std::vector<Child> c;
    c.emplace_back(std::move(token));
    return make(kind, std::move(c));
}
TreePtr Tree::node(NodeKind kind) { return make(kind, {}); }
TreePtr Tree::node(NodeKind kind, Child a) {
    std::vector<Child> c;
    c.push_back(std::move(a));
    return make(kind, std::move(c));
}
TreePtr Tree::node(NodeKind kind, Child a, Child b) {
    std::vector<Child> c;
    c.reserve(2);
    c.push_back(std::move(a));
    c.push_back(std::move(b));
    return make(kind, std::move(c));
}
TreePtr Tree::node(NodeKind kind, Child a, Child b, Child c) {
    std::vector<Child> v;
    v.reserve(3);
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    v.push_back(std::move(c));
    return make(kind, std::move(v));
}

// A tall tree built by hand is taken apart from the top with an explicit stack, so destroying a
// long chain never nests destructor calls deeper than kShallowHeight. (A parsed tree's nodes are
// freed flat by their arena.)
Tree::~Tree() {
    delete arithmetic_order_.load(std::memory_order_acquire);
    if (arena_ || height_ <= kShallowHeight) return;
    std::vector<TreePtr> stack;
    auto take_tall_children = [&stack](Tree& node) {
        for (std::uint32_t i = 0; i < node.children_.size_; ++i) {
            auto* t = std::get_if<TreePtr>(&node.children_.data_[i].v_);
            // use_count 1: this node holds the only reference, so nobody else can reach it.
            if (t && *t && (*t)->height_ > kShallowHeight && (*t)->arena_ == nullptr &&
                t->use_count() == 1)
                stack.push_back(std::move(*t));
        }
        node.height_ = 1;  // what is left below it is shallow
    };
    take_tall_children(*this);
    while (!stack.empty()) {
        TreePtr node = std::move(stack.back());
        stack.pop_back();
        // Sole owner of a node made by make_shared (not a const object): safe to take apart.
        take_tall_children(const_cast<Tree&>(*node));
    }
}

std::string_view Tree::data() const noexcept {
    return rule_ ? std::string_view(*rule_) : rule_name(kind_);
}

bool operator==(const Child& a, const Child& b) {
    if (a.is_tree() != b.is_tree()) return false;
    if (a.is_token()) return a.token() == b.token();
    return a.tree() == b.tree();
}

bool operator==(const Tree& a, const Tree& b) {
    std::vector<std::pair<const Tree*, const Tree*>> stack{{&a, &b}};
    while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        if (x == y) continue;
        if (x->height_ != y->height_ || x->children_.size() != y->children_.size() ||
            x->data() != y->data())
            return false;
        for (std::size_t i = 0; i < x->children_.size(); ++i) {
            const Child& cx = x->children_[i];
            const Child& cy = y->children_[i];
            if (cx.is_tree() != cy.is_tree()) return false;
            if (cx.is_token()) {
                if (!(cx.token() == cy.token())) return false;
            } else {
                stack.emplace_back(&cx.tree(), &cy.tree());
            }
        }
    }
    return true;
}

std::string to_sexpr(const Tree& tree) {
    // Iterative: an entry is a node still to open, or the closing text of an opened one.
    struct Item {
        const Tree* node;
        std::size_t next;  // the next child to write
    };
    std::string out;
    std::vector<Item> stack{{&tree, 0}};
    out += tree.data();
    out += '(';
    while (!stack.empty()) {
        Item& top = stack.back();
        const auto& children = top.node->children();
        if (top.next == children.size()) {
            out += ')';
            stack.pop_back();
            continue;
        }
        if (top.next > 0) out += ", ";
        const Child& c = children[top.next++];
        if (c.is_token()) {
            out += c.token().type;
            out += ' ';
            out += c.token().value;
        } else {
            out += c.tree().data();
            out += '(';
            stack.push_back({&c.tree(), 0});
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Grammar text
// ---------------------------------------------------------------------------------------------

namespace grammar {

const std::string_view EXPRESSION_GRAMMAR = R"lark(?start: expression

?expression: expression "if" expression "else" expression -> conditional
           | disjunction

?disjunction: disjunction ("or" disjunction)+ -> logical_or
            | conjunction

?conjunction: conjunction ("and" conjunction)+ -> logical_and
            | inversion

?inversion: "not" inversion -> atom_not
          | comparison

?comparison: comparison "==" comparison -> comparison_equal
           | comparison "!=" comparison -> comparison_not_equal
           | comparison "<=" comparison -> comparison_less_equal
           | comparison "<" comparison -> comparison_less_than
           | comparison ">=" comparison -> comparison_greater_equal
           | comparison ">" comparison -> comparison_greater_than
           | comparison "not" "in" comparison -> within_not_in
           | comparison "in" comparison -> within_in
           | sum

?sum: sum "+" term -> add
    | sum "-" term -> sub
    | term

?term: term "*" factor -> mul
     | term "/" factor -> div
     | term "//" factor -> floor_div
     | term "%" factor -> mod
     | factor

?factor: "+" factor -> atom_pos
       | "-" factor -> atom_neg
       | func_call

// ?power: func_call "**" factor -> pow
//       | func_call

?func_call: NAME "(" arguments ")" -> function
          | atom

?atom: NAME -> cpp_var
     | ESCAPED_STRING_SINGLE -> str_var
     | ESCAPED_STRING_BACKTICKS -> str_var
     | "True" -> true
     | "False" -> false
     | "None" -> null
     | ESCAPED_STRING_DOUBLE -> string
     | NUMBER -> number
     | group
     | list

?group: "(" expression ")"

?list: "[" arguments "]" -> array

?arguments: argument_items?

?argument_items: expression ("," expression)* -> arguments_list

ESCAPED_STRING_SINGLE: "'" _STRING_ESC_INNER "'"
ESCAPED_STRING_BACKTICKS: "`" _STRING_ESC_INNER "`"

%import common.CNAME -> NAME
%import common.NUMBER
%import common.ESCAPED_STRING -> ESCAPED_STRING_DOUBLE
%import common._STRING_ESC_INNER
%import common.WS_INLINE
%ignore WS_INLINE
)lark";

// ---------------------------------------------------------------------------------------------
// Terminals
// ---------------------------------------------------------------------------------------------

namespace {

// The terminals, in the order Lark lists them for this grammar (also the order in which error
// messages list expected terminals).
enum Term : std::uint8_t {
    NUMBER,
    STR_DOUBLE,
    NAME,
    STR_SINGLE,
    STR_BACKTICKS,
    IF,
    ELSE,
    OR,
    AND,
    NOT,
    EQ,
    NE,
    LE,
    LT,
    GE,
    GT,
    IN,
    PLUS,
    MINUS,
    STAR,
    SLASH,
    DSLASH,
    PERCENT,
    LPAR,
    RPAR,
    TRUE,
    FALSE,
    NONE,
    LSQB,
    RSQB,
    COMMA,
    END,
    kTermCount
};

struct TermInfo {
    std::string_view name;     // Lark's terminal name (token type)
    std::string_view display;  // how Lark's messages show it (the raw pattern of anonymous ones)
};

constexpr std::array<TermInfo, kTermCount> kTerms = {{
    {"NUMBER", "NUMBER"},
    {"ESCAPED_STRING_DOUBLE", "ESCAPED_STRING_DOUBLE"},
    {"NAME", "NAME"},
    {"ESCAPED_STRING_SINGLE", "ESCAPED_STRING_SINGLE"},
    {"ESCAPED_STRING_BACKTICKS", "ESCAPED_STRING_BACKTICKS"},
    {"IF", "IF"},
    {"ELSE", "ELSE"},
    {"OR", "OR"},
    {"AND", "AND"},
    {"NOT", "NOT"},
    {"__ANON_0", "\"==\""},
    {"__ANON_1", "\"!=\""},
    {"__ANON_2", "\"<=\""},
    {"LESSTHAN", "LESSTHAN"},
    {"__ANON_3", "\">=\""},
    {"MORETHAN", "MORETHAN"},
    {"IN", "IN"},
    {"PLUS", "PLUS"},
    {"MINUS", "MINUS"},
    {"STAR", "STAR"},
    {"SLASH", "SLASH"},
    {"__ANON_4", "\"//\""},
    {"PERCENT", "PERCENT"},
    {"LPAR", "LPAR"},
    {"RPAR", "RPAR"},
    {"TRUE", "TRUE"},
    {"FALSE", "FALSE"},
    {"NONE", "NONE"},
    {"LSQB", "LSQB"},
    {"RSQB", "RSQB"},
    {"COMMA", "COMMA"},
    {"$END", "$END"},
}};

using TermSet = std::uint64_t;
constexpr TermSet bit(Term t) { return TermSet(1) << t; }

// Terminals that can begin an operand (a factor).
constexpr TermSet kOperand = bit(NAME) | bit(NUMBER) | bit(STR_DOUBLE) | bit(STR_SINGLE) |
                             bit(STR_BACKTICKS) | bit(TRUE) | bit(FALSE) | bit(NONE) | bit(LPAR) |
                             bit(LSQB) | bit(PLUS) | bit(MINUS);
// Terminals that can follow any complete operand, whatever encloses it.
constexpr TermSet kInfix = bit(EQ) | bit(NE) | bit(LE) | bit(LT) | bit(GE) | bit(GT) | bit(NOT) |
                           bit(IN) | bit(PLUS) | bit(MINUS) | bit(STAR) | bit(SLASH) | bit(DSLASH) |
                           bit(PERCENT) | bit(AND) | bit(OR) | bit(IF);
// The closing terminals that the lexer reads after any operand (the parser then decides).
constexpr TermSet kClosers = bit(ELSE) | bit(RPAR) | bit(RSQB) | bit(COMMA);

// What the lexer reads at a point, as the parser's state decides it (the LALR states of Lark's
// table group into exactly these lexer contexts).
enum class Mode : std::uint8_t {
    Operand,        // where an inversion may begin: `not` is a keyword
    OperandNoNot,   // an operand of a comparison, arithmetic or sign: `not` is a name
    OperandOrRSqb,  // after `[`: an operand, or `]` for the empty list
    OperandOrRPar,  // after a call's `(`: an operand, or `)` for no arguments
    AfterOperand,   // after a complete operand
    AfterName,      // after a bare name: also `(`, which makes it a call
    AfterNot,       // after `not` following an operand: only `in`
};

bool is_operand_mode(Mode m) { return m <= Mode::OperandOrRPar; }

// The enclosing construct whose closing terminal may follow a complete expression.
enum class Ctx : std::uint8_t { Top, Group, List, Call, Cond };

TermSet closers_of(Ctx c) {
    switch (c) {
        case Ctx::Top:
            return bit(END);
        case Ctx::Group:
            return bit(RPAR);
        case Ctx::List:
            return bit(COMMA) | bit(RSQB);
        case Ctx::Call:
            return bit(COMMA) | bit(RPAR);
        case Ctx::Cond:
            return bit(ELSE);
    }
    return 0;
}

// Lark's `accepts` where the lexer found nothing it could take: every terminal that can follow.
TermSet valid_in(Mode m, Ctx c) {
    switch (m) {
        case Mode::Operand:
            return kOperand | bit(NOT);
        case Mode::OperandNoNot:
            return kOperand;
        case Mode::OperandOrRSqb:
            return kOperand | bit(NOT) | bit(RSQB);
        case Mode::OperandOrRPar:
            return kOperand | bit(NOT) | bit(RPAR);
        case Mode::AfterOperand:
            return kInfix | closers_of(c);
        case Mode::AfterName:
            return kInfix | closers_of(c) | bit(LPAR);
        case Mode::AfterNot:
            return bit(IN);
    }
    return 0;
}

// Lark's `allowed` of an unexpected character: the terminals the contextual lexer tried. The
// keywords that a name includes are not listed where a name may stand.
TermSet allowed_in(Mode m) {
    constexpr TermSet scanned = bit(NAME) | bit(NUMBER) | bit(STR_DOUBLE) | bit(STR_SINGLE) |
                                bit(STR_BACKTICKS) | bit(LPAR) | bit(LSQB) | bit(PLUS) | bit(MINUS);
    switch (m) {
        case Mode::Operand:
        case Mode::OperandNoNot:
            return scanned;
        case Mode::OperandOrRSqb:
            return scanned | bit(RSQB);
        case Mode::OperandOrRPar:
            return scanned | bit(RPAR);
        case Mode::AfterOperand:
            return kInfix | kClosers;
        case Mode::AfterName:
            return kInfix | kClosers | bit(LPAR);
        case Mode::AfterNot:
            return bit(IN);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Operator precedence: one row per binary operator; `left` binds against the limit of the
// operand being read, the right operand is read with `right` as its limit.
//   1 conditional (handled in subexpr), 2 or, 3 and, (4 prefix not), 5 comparisons,
//   6 + -, 7 * / // %, (8 prefix + -). Right-nesting levels have right = left - 1.
// ---------------------------------------------------------------------------------------------

struct BinOp {
    std::uint8_t left = 0, right = 0;  // left 0: not a binary operator
    NodeKind kind = NodeKind::Other;
};

constexpr std::uint8_t kNotOperand = 3;      // `not a`: a comparison, no `and`/`or`
constexpr std::uint8_t kUnaryOperand = 8;    // `-a`: a factor
constexpr std::uint8_t kNotAllowedFrom = 4;  // a `not` prefix may begin an operand below this

constexpr std::array<BinOp, kTermCount> make_binary_table() {
    std::array<BinOp, kTermCount> t{};
    t[OR] = {2, 1, NodeKind::LogicalOr};        // a or (b or c)
    t[AND] = {3, 2, NodeKind::LogicalAnd};      // a and (b and c)
    t[EQ] = {5, 4, NodeKind::ComparisonEqual};  // a == (b < c): one level, to the right
    t[NE] = {5, 4, NodeKind::ComparisonNotEqual};
    t[LE] = {5, 4, NodeKind::ComparisonLessEqual};
    t[LT] = {5, 4, NodeKind::ComparisonLessThan};
    t[GE] = {5, 4, NodeKind::ComparisonGreaterEqual};
    t[GT] = {5, 4, NodeKind::ComparisonGreaterThan};
    t[NOT] = {5, 4, NodeKind::WithinNotIn};  // a not in b
    t[IN] = {5, 4, NodeKind::WithinIn};
    t[PLUS] = {6, 6, NodeKind::Add};  // (a + b) - c: to the left
    t[MINUS] = {6, 6, NodeKind::Sub};
    t[STAR] = {7, 7, NodeKind::Mul};  // (a * b) / c
    t[SLASH] = {7, 7, NodeKind::Div};
    t[DSLASH] = {7, 7, NodeKind::FloorDiv};
    t[PERCENT] = {7, 7, NodeKind::Mod};
    return t;
}
constexpr std::array<BinOp, kTermCount> kBinary = make_binary_table();

// ---------------------------------------------------------------------------------------------
// Text helpers for Lark's messages
// ---------------------------------------------------------------------------------------------

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point at byte i and its length; an invalid byte stands for itself (length 1).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {0xFFFFFFFF, 1};
    char32_t cp = c & (0x3F >> (len - 1));
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if (!is_continuation(d)) return {0xFFFFFFFF, 1};
        cp = (cp << 6) | (d & 0x3F);
    }
    return {cp, len};
}

std::string token_repr(const Token& t) {
    return "Token(" + text_repr(t.type) + ", " + text_repr(t.value) + ")";
}

std::vector<std::string> term_names(TermSet set) {
    std::vector<std::string> names;
    for (int t = 0; t < kTermCount; ++t)
        if (set & bit(Term(t))) names.emplace_back(kTerms[t].name);
    return names;
}

// Lark's UnexpectedInput._format_expected.
std::string format_expected(TermSet set) {
    std::string out = "Expected one of: \n";
    for (int t = 0; t < kTermCount; ++t) {
        if (!(set & bit(Term(t)))) continue;
        out += "\t* ";
        out += kTerms[t].display;
        out += '\n';
    }
    return out;
}

// Lark's UnexpectedInput.get_context(text): up to 40 code points either side, a caret below.
std::string error_context(std::string_view s, std::size_t byte_pos) {
    std::vector<std::size_t> starts;  // byte offset of each code point
    for (std::size_t i = 0; i < s.size();) {
        starts.push_back(i);
        i += decode_at(s, i).second;
    }
    std::size_t pos = std::lower_bound(starts.begin(), starts.end(), byte_pos) - starts.begin();
    std::size_t n = starts.size();
    auto byte_of = [&](std::size_t cp) { return cp < n ? starts[cp] : s.size(); };
    std::size_t first = pos > 40 ? pos - 40 : 0;
    std::string_view before = s.substr(byte_of(first), byte_of(pos) - byte_of(first));
    if (auto nl = before.rfind('\n'); nl != std::string_view::npos) before.remove_prefix(nl + 1);
    std::size_t last = std::min(n, pos + 40);
    std::string_view after = s.substr(byte_of(pos), byte_of(last) - byte_of(pos));
    if (auto nl = after.find('\n'); nl != std::string_view::npos) after = after.substr(0, nl);
    // len(before.expandtabs()): tabs to the next multiple of 8, columns restart after \r, \n.
    std::size_t width = 0, column = 0;
    for (std::size_t i = 0; i < before.size();) {
        auto [cp, len] = decode_at(before, i);
        i += len;
        if (cp == '\t') {
            std::size_t pad = 8 - column % 8;
            width += pad;
            column += pad;
        } else if (cp == '\n' || cp == '\r') {
            width += 1;
            column = 0;
        } else {
            width += 1;
            column += 1;
        }
    }
    std::string out(before);
    out += after;
    out += '\n';
    out.append(width, ' ');
    out += "^\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Lexer helpers: the terminals' patterns (Lark's common.lark), as Python's `re` matches them.
// ---------------------------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

std::size_t scan_digits(std::string_view s, std::size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
}

// _EXP: ("e"|"E") ["+"|"-"] DIGIT+ ; the end of it, or i when there is none.
std::size_t scan_exponent(std::string_view s, std::size_t i) {
    if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return i;
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    std::size_t k = scan_digits(s, j);
    return k > j ? k : i;
}

// NUMBER: FLOAT | INT, FLOAT: INT _EXP | DECIMAL _EXP?, DECIMAL: INT "." INT? | "." INT.
// Python's alternation takes the first alternative that matches. Returns the end, or i.
std::size_t scan_number(std::string_view s, std::size_t i) {
    std::size_t d = scan_digits(s, i);
    if (d > i) {
        std::size_t e = scan_exponent(s, d);
        if (e > d) return e;  // INT _EXP
        if (d < s.size() && s[d] == '.') {
            std::size_t f = scan_digits(s, d + 1);
            return scan_exponent(s, f);  // INT "." INT? _EXP?
        }
        return d;  // INT
    }
    if (i < s.size() && s[i] == '.') {
        std::size_t f = scan_digits(s, i + 1);
        if (f > i + 1) return scan_exponent(s, f);  // "." INT _EXP?
    }
    return i;
}

// q _STRING_ESC_INNER q: the shortest run without a line break that is followed by an even
// number of backslashes and the quote. Returns the end (after the closing quote), or npos.
std::size_t scan_quoted(std::string_view s, std::size_t i) {
    char q = s[i];
    std::size_t backslashes = 0;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        char c = s[j];
        if (c == '\n') return std::string_view::npos;
        if (c == q && backslashes % 2 == 0) return j + 1;
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    return std::string_view::npos;
}

// A name spelled like one of the words of the language, or NAME.
Term keyword_of(std::string_view w, bool not_is_keyword, bool all_keywords) {
    switch (w.size()) {
        case 2:
            if (all_keywords) {
                if (w == "if") return IF;
                if (w == "or") return OR;
                if (w == "in") return IN;
            }
            break;
        case 3:
            if (w == "not" && (not_is_keyword || all_keywords)) return NOT;
            if (all_keywords && w == "and") return AND;
            break;
        case 4:
            if (w == "True") return TRUE;
            if (w == "None") return NONE;
            if (all_keywords && w == "else") return ELSE;
            break;
        case 5:
            if (w == "False") return FALSE;
            break;
    }
    return NAME;
}

// ---------------------------------------------------------------------------------------------
// The parser
// ---------------------------------------------------------------------------------------------

struct Lexeme {
    Term term = END;
    std::uint32_t begin = 0, end = 0;        // bytes
    std::uint32_t cp_begin = 0, cp_end = 0;  // code points
};

[[noreturn]] void too_deep() { throw RecursionError("maximum recursion depth exceeded"); }

class Parser {
public:
    Parser(std::string_view text, TreeArena& arena) : s_(text), arena_(arena) {}

    // start: expression
    const Tree* parse_text() {
        next(Mode::Operand);
        const Tree* tree = subexpr(0);
        if (tok_.term != END) fail_token(bit(IF) | bit(END));
        return tree;
    }

private:
    std::string_view s_;
    TreeArena& arena_;
    std::size_t p_ = 0;          // byte position after the current token
    std::uint32_t cp_ = 0;       // the same in code points
    Lexeme tok_;                 // the current token
    bool have_tok_ = false;      // whether any token was read yet (for $END's position and history)
    Mode mode_ = Mode::Operand;  // the mode tok_ was read in
    Ctx ctx_ = Ctx::Top;
    int depth_ = -1;  // nesting of subexpr; the outermost is 0

    // ---- lexer ------------------------------------------------------------------------------

    // Reads the next token in mode m; a text that no terminal of m matches fails here.
    void next(Mode m) {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_, ++cp_;
        if (p_ >= s_.size()) {
            // Lark's $END borrows the position of the last token (or stands at the start).
            Lexeme end;
            if (have_tok_) end = tok_;
            end.term = END;
            tok_ = end;
            mode_ = m;
            return;
        }
        Lexeme lx;
        lx.begin = static_cast<std::uint32_t>(p_);
        lx.cp_begin = cp_;
        std::size_t e = is_operand_mode(m) ? lex_operand(m, lx.term) : lex_after(m, lx.term);
        if (e == p_) fail_lex(m);
        finish(lx, e);
        tok_ = lx;
        have_tok_ = true;
        mode_ = m;
    }

    void finish(Lexeme& lx, std::size_t e) {
        std::uint32_t cps = 0;
        for (std::size_t i = p_; i < e; ++i)
            cps += !is_continuation(static_cast<unsigned char>(s_[i]));
        lx.end = static_cast<std::uint32_t>(e);
        cp_ += cps;
        lx.cp_end = cp_;
        p_ = e;
    }

    // Where an operand begins: NAME (keywords only when spelled exactly), NUMBER, the quoted
    // forms, ( [ + -, and the closer of an empty argument list. Returns the end, or p_.
    std::size_t lex_operand(Mode m, Term& term) const {
        char c = s_[p_];
        if (is_name_start(c)) {
            std::size_t e = p_ + 1;
            while (e < s_.size() && is_name_char(s_[e])) ++e;
            term = keyword_of(s_.substr(p_, e - p_), m != Mode::OperandNoNot, false);
            return e;
        }
        if (is_digit(c) || c == '.') {
            term = NUMBER;
            return scan_number(s_, p_);
        }
        switch (c) {
            case '"':
            case '\'':
            case '`': {
                std::size_t e = scan_quoted(s_, p_);
                if (e == std::string_view::npos) return p_;
                term = c == '"' ? STR_DOUBLE : c == '\'' ? STR_SINGLE : STR_BACKTICKS;
                return e;
            }
            case '(':
                term = LPAR;
                return p_ + 1;
            case '[':
                term = LSQB;
                return p_ + 1;
            case '+':
                term = PLUS;
                return p_ + 1;
            case '-':
                term = MINUS;
                return p_ + 1;
            case ')':
                if (m != Mode::OperandOrRPar) return p_;
                term = RPAR;
                return p_ + 1;
            case ']':
                if (m != Mode::OperandOrRSqb) return p_;
                term = RSQB;
                return p_ + 1;
        }
        return p_;
    }

    bool at(std::string_view word) const { return s_.substr(p_, word.size()) == word; }

    // After an operand: the fixed words and signs only, longest first, keywords by their letters
    // alone (no name can stand here). After `not`: only `in`. Returns the end, or p_.
    std::size_t lex_after(Mode m, Term& term) const {
        auto fixed = [&](Term t, std::size_t len) {
            term = t;
            return p_ + len;
        };
        if (m == Mode::AfterNot) return at("in") ? fixed(IN, 2) : p_;
        switch (s_[p_]) {
            case 'e':
                return at("else") ? fixed(ELSE, 4) : p_;
            case 'n':
                return at("not") ? fixed(NOT, 3) : p_;
            case 'a':
                return at("and") ? fixed(AND, 3) : p_;
            case 'i':
                return at("if") ? fixed(IF, 2) : at("in") ? fixed(IN, 2) : p_;
            case 'o':
                return at("or") ? fixed(OR, 2) : p_;
            case '=':
                return at("==") ? fixed(EQ, 2) : p_;
            case '!':
                return at("!=") ? fixed(NE, 2) : p_;
            case '<':
                return at("<=") ? fixed(LE, 2) : fixed(LT, 1);
            case '>':
                return at(">=") ? fixed(GE, 2) : fixed(GT, 1);
            case '/':
                return at("//") ? fixed(DSLASH, 2) : fixed(SLASH, 1);
            case '+':
                return fixed(PLUS, 1);
            case '-':
                return fixed(MINUS, 1);
            case '*':
                return fixed(STAR, 1);
            case '%':
                return fixed(PERCENT, 1);
            case ')':
                return fixed(RPAR, 1);
            case ']':
                return fixed(RSQB, 1);
            case ',':
                return fixed(COMMA, 1);
            case '(':
                return m == Mode::AfterName ? fixed(LPAR, 1) : p_;
        }
        return p_;
    }

    // Any terminal of the language at p_ (Lark's root lexer), for the error of a token that
    // stands where it cannot. Returns the end, or p_ when none matches.
    std::size_t lex_any(Term& term) const {
        char c = s_[p_];
        if (is_name_start(c)) {
            std::size_t e = p_ + 1;
            while (e < s_.size() && is_name_char(s_[e])) ++e;
            term = keyword_of(s_.substr(p_, e - p_), true, true);
            return e;
        }
        if (is_digit(c) || c == '.') {
            term = NUMBER;
            return scan_number(s_, p_);
        }
        if (c == '"' || c == '\'' || c == '`') {
            std::size_t e = scan_quoted(s_, p_);
            if (e == std::string_view::npos) return p_;
            term = c == '"' ? STR_DOUBLE : c == '\'' ? STR_SINGLE : STR_BACKTICKS;
            return e;
        }
        std::size_t e = lex_after(Mode::AfterName, term);
        if (e != p_) return e;
        if (c == '[') {
            term = LSQB;
            return p_ + 1;
        }
        return p_;
    }

    // ---- errors -----------------------------------------------------------------------------

    Token token_of(const Lexeme& lx) const {
        std::string value =
            lx.term == END ? std::string() : std::string(s_.substr(lx.begin, lx.end - lx.begin));
        return Token(TokenType::of_static(kTerms[lx.term].name), std::move(value), lx.cp_begin,
                     lx.cp_end, 1, lx.cp_begin + 1);
    }

    [[noreturn]] void raise_token(const Lexeme& lx, TermSet expected, bool history) const {
        Token token = token_of(lx);
        std::optional<Token> previous;
        if (history && have_tok_) previous = token_of(tok_);
        std::string message = "Unexpected token " + token_repr(token) + " at line " +
                              std::to_string(token.line) + ", column " +
                              std::to_string(token.column) + ".\n" + format_expected(expected);
        if (history)
            message += "Previous tokens: [" + (previous ? token_repr(*previous) : "None") + "]\n";
        throw UnexpectedTokenError(message, std::move(token), term_names(expected), history,
                                   std::move(previous));
    }

    // The parser cannot take the current token (read without trouble). Lark's LALR parser has
    // then made every reduction the token allowed, so what it expected is that of the state it
    // stopped in: the enclosing construct's (given by the caller), or, in an operand position,
    // the terminals that begin an operand there.
    [[noreturn]] void fail_token(TermSet expected) const { raise_token(tok_, expected, false); }

    // No terminal of the lexer's mode matches at p_ (Lark's contextual lexer failed). If some
    // terminal of the language matches, that token is unexpected, and Lark lists everything the
    // parser could take; otherwise the character is, and Lark lists what the lexer tried.
    [[noreturn]] void fail_lex(Mode m) {
        Term term = END;
        std::size_t e = lex_any(term);
        if (e != p_) {
            Lexeme lx;
            lx.term = term;
            lx.begin = static_cast<std::uint32_t>(p_);
            lx.cp_begin = cp_;
            std::uint32_t cps = 0;
            for (std::size_t i = p_; i < e; ++i)
                cps += !is_continuation(static_cast<unsigned char>(s_[i]));
            lx.end = static_cast<std::uint32_t>(e);
            lx.cp_end = cp_ + cps;
            raise_token(lx, valid_in(m, ctx_), true);
        }
        std::size_t len = decode_at(s_, p_).second;
        std::string ch(s_.substr(p_, len));
        std::optional<Token> previous;
        if (have_tok_) previous = token_of(tok_);
        TermSet allowed = allowed_in(m);
        std::string message =
            "No terminal matches '" + ch + "' in the current parser context, at line 1 col " +
            std::to_string(cp_ + 1) + "\n\n" + error_context(s_, p_) + format_expected(allowed);
        if (previous) message += "\nPrevious tokens: " + token_repr(*previous) + "\n";
        throw UnexpectedCharactersError(message, std::move(ch), 1, cp_ + 1, cp_,
                                        term_names(allowed), std::move(previous));
    }

    // ---- trees ------------------------------------------------------------------------------

    // Nodes go into the parse's arena; a node taller than kMaxDepth ends the parse.
    using Node = const Tree*;

    static Node checked(Node t) {
        if (t->height() > kMaxDepth) too_deep();
        return t;
    }
    // A node over the token `lx`, its text copied once, straight into the node.
    Node leaf(NodeKind kind, const Lexeme& lx) {
        return arena_.node(kind, 1, [&](Child* slot, std::size_t) {
            new (slot) Child(std::in_place_type<Token>, TokenType::of_static(kTerms[lx.term].name),
                             std::string(s_.substr(lx.begin, lx.end - lx.begin)), lx.cp_begin,
                             lx.cp_end, 1, lx.cp_begin + 1);
        });
    }
    Node node(NodeKind kind) {
        return arena_.node(kind, 0, [](Child*, std::size_t) {});
    }
    // A node over sub-trees of this parse.
    template <std::size_t N>
    Node node(NodeKind kind, const std::array<Node, N>& children) {
        return checked(arena_.node(kind, N, [&](Child* slot, std::size_t i) {
            new (slot) Child(TreeArena::same_arena(children[i]));
        }));
    }
    Node node(NodeKind kind, Node a) { return node<1>(kind, {a}); }
    Node node(NodeKind kind, Node a, Node b) { return node<2>(kind, {a, b}); }

    // ---- rules ------------------------------------------------------------------------------

    // expression: expression "if" expression "else" expression | disjunction
    // disjunction: disjunction ("or" disjunction)+ | conjunction
    // conjunction: conjunction ("and" conjunction)+ | inversion
    // inversion: "not" inversion | comparison
    // comparison: comparison ("==" | "!=" | "<=" | "<" | ">=" | ">" | "not" "in" | "in") comparison
    //           | sum
    // sum: sum ("+" | "-") term | term
    // term: term ("*" | "/" | "//" | "%") factor | factor
    // factor: ("+" | "-") factor | func_call
    // Reads an operand and every operator that binds tighter than `limit` (kBinary); the current
    // token begins the operand.
    Node subexpr(std::uint8_t limit) {
        if (++depth_ > static_cast<int>(kMaxDepth)) too_deep();
        Node left;
        switch (tok_.term) {
            case NOT:  // only read as a keyword where an inversion may begin (limit < 4)
                next(Mode::Operand);
                left = node(NodeKind::AtomNot, subexpr(kNotOperand));
                break;
            case PLUS:
            case MINUS: {
                NodeKind kind = tok_.term == PLUS ? NodeKind::AtomPos : NodeKind::AtomNeg;
                next(Mode::OperandNoNot);
                left = node(kind, subexpr(kUnaryOperand));
                break;
            }
            default:
                left = primary();
        }
        for (;;) {
            Term op = tok_.term;
            if (op == IF) {
                if (limit > 0) break;
                left = conditional(left);
                continue;
            }
            const BinOp& b = kBinary[op];
            if (b.left <= limit) break;  // also every non-operator (left 0)
            if (op == NOT) {
                next(Mode::AfterNot);
                if (tok_.term != IN) fail_token(bit(IN));
            }
            next(b.right < kNotAllowedFrom ? Mode::Operand : Mode::OperandNoNot);
            Node right = subexpr(b.right);
            left = node(b.kind, left, right);
        }
        --depth_;
        return left;
    }

    // expression "if" expression "else" expression, the first expression read; the current
    // token is `if`. The condition and the value if false are whole expressions.
    Node conditional(Node if_true) {
        next(Mode::Operand);
        Ctx outer = ctx_;
        ctx_ = Ctx::Cond;
        Node condition = subexpr(0);
        if (tok_.term != ELSE) fail_token(bit(ELSE) | bit(IF));
        ctx_ = outer;
        next(Mode::Operand);
        Node if_false = subexpr(0);
        return node<3>(NodeKind::Conditional, {if_true, condition, if_false});
    }

    // func_call: NAME "(" arguments ")" | atom
    // atom: NAME | ESCAPED_STRING_SINGLE | ESCAPED_STRING_BACKTICKS | "True" | "False" | "None"
    //     | ESCAPED_STRING_DOUBLE | NUMBER | group | list
    // group: "(" expression ")"
    // list: "[" arguments "]"
    Node primary() {
        Node t = nullptr;
        switch (tok_.term) {
            case NAME: {
                Lexeme name = tok_;
                next(Mode::AfterName);
                if (tok_.term != LPAR) return leaf(NodeKind::CppVar, name);
                next(Mode::OperandOrRPar);
                Ctx outer = ctx_;
                ctx_ = Ctx::Call;
                Node args = arguments(RPAR);
                ctx_ = outer;
                next(Mode::AfterOperand);
                return checked(arena_.node(NodeKind::Function, 2, [&](Child* slot, std::size_t i) {
                    if (i == 0)
                        new (slot) Child(token_of(name));
                    else
                        new (slot) Child(TreeArena::same_arena(args));
                }));
            }
            case NUMBER:
                t = leaf(NodeKind::Number, tok_);
                break;
            case STR_DOUBLE:
                t = leaf(NodeKind::String, tok_);
                break;
            case STR_SINGLE:
            case STR_BACKTICKS:
                t = leaf(NodeKind::StrVar, tok_);
                break;
            case TRUE:
                t = node(NodeKind::True);
                break;
            case FALSE:
                t = node(NodeKind::False);
                break;
            case NONE:
                t = node(NodeKind::Null);
                break;
            case LPAR: {
                next(Mode::Operand);
                Ctx outer = ctx_;
                ctx_ = Ctx::Group;
                t = subexpr(0);
                if (tok_.term != RPAR) fail_token(bit(IF) | bit(RPAR));
                ctx_ = outer;
                break;
            }
            case LSQB: {
                next(Mode::OperandOrRSqb);
                Ctx outer = ctx_;
                ctx_ = Ctx::List;
                Node args = arguments(RSQB);
                ctx_ = outer;
                t = node(NodeKind::Array, args);
                break;
            }
            default:  // the text ended where an operand must begin
                fail_token(valid_in(mode_, ctx_));
        }
        next(Mode::AfterOperand);
        return t;
    }

    // arguments: argument_items?
    // argument_items: expression ("," expression)*
    // Stops at the closer, which the caller reads past.
    Node arguments(Term closer) {
        if (tok_.term == closer) return node(NodeKind::Arguments);
        // The items, gathered on the stack (a long list spills to the heap).
        Node first[8];
        std::vector<Node> more;
        std::size_t n = 0;
        for (;;) {
            Node item = subexpr(0);
            if (n < 8) {
                first[n] = item;
            } else {
                if (more.empty()) more.assign(first, first + 8);
                more.push_back(item);
            }
            ++n;
            if (tok_.term == COMMA) {
                next(Mode::Operand);
                continue;
            }
            if (tok_.term == closer) break;
            // Lark reduces a `)` in a list, or a `]` in a call, up to the bracket it mismatches.
            Term other = closer == RSQB ? RPAR : RSQB;
            fail_token(tok_.term == other ? bit(closer) : bit(COMMA) | bit(IF) | bit(closer));
        }
        const Node* items = n <= 8 ? first : more.data();
        return checked(arena_.node(NodeKind::ArgumentsList, n, [&](Child* slot, std::size_t i) {
            new (slot) Child(TreeArena::same_arena(items[i]));
        }));
    }
};

}  // namespace

TreePtr parse(std::string_view text) {
    auto arena = std::make_shared<TreeArena>();
    // About 50 bytes of nodes per character of a formula: usually one block for the whole tree.
    arena->reserve(std::min<std::size_t>(48 * text.size() + 256, std::size_t(1) << 20));
    const Tree* root = Parser(text, *arena).parse_text();
    return TreePtr(std::move(arena), root);
}

}  // namespace grammar
}  // namespace expression
