// Parse trees of the expression language.
//
/// A `Tree` is an immutable node shared by `TreePtr`: its kind (the grammar's rule alias, as a
/// `NodeKind`, with the rule name as text from `data()`), and its children in source order, each
/// either a sub-tree or a `Token` (a leaf: terminal name, the exact text matched, its position).
/// The parser only ever builds the 31 kinds of the grammar; `NodeKind::Other` carries any other
/// rule name, for trees built by hand. Every node knows its height, so a consumer can refuse a
/// tree that is too deep before walking it; destroying or comparing a tree never recurses
/// without bound.
/// Example:
///   TreePtr t = grammar::parse("1 + x");
///   t->kind();                          // NodeKind::Add
///   t->child(1).token(0).value;         // "x"
///   to_sexpr(*t);                       // "add(number(NUMBER 1), cpp_var(NAME x))"
///   Tree::make("paramlist", {Tree::leaf(NodeKind::Number, Token("NUMBER", "2"))});
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace expression {

/// The node kinds: the 30 rule aliases of the grammar, the empty argument list `arguments`,
/// and `Other` (a hand-built node of a rule foreign to the grammar; its name is in the node).
enum class NodeKind : std::uint8_t {
    Conditional,             // conditional
    LogicalOr,               // logical_or
    LogicalAnd,              // logical_and
    AtomNot,                 // atom_not
    ComparisonEqual,         // comparison_equal
    ComparisonNotEqual,      // comparison_not_equal
    ComparisonLessEqual,     // comparison_less_equal
    ComparisonLessThan,      // comparison_less_than
    ComparisonGreaterEqual,  // comparison_greater_equal
    ComparisonGreaterThan,   // comparison_greater_than
    WithinNotIn,             // within_not_in
    WithinIn,                // within_in
    Add,                     // add
    Sub,                     // sub
    Mul,                     // mul
    Div,                     // div
    FloorDiv,                // floor_div
    Mod,                     // mod
    AtomPos,                 // atom_pos
    AtomNeg,                 // atom_neg
    Function,                // function
    Array,                   // array
    ArgumentsList,           // arguments_list
    Arguments,               // arguments (the empty argument list)
    CppVar,                  // cpp_var
    StrVar,                  // str_var
    String,                  // string
    Number,                  // number
    True,                    // true
    False,                   // false
    Null,                    // null
    Other,                   // any other rule name, carried by the node
};

/// Number of grammar kinds (every kind before `Other`).
inline constexpr std::size_t kGrammarNodeKinds = static_cast<std::size_t>(NodeKind::Other);

/// The rule name of a kind: `rule_name(NodeKind::FloorDiv)` is "floor_div"; "other" for Other.
std::string_view rule_name(NodeKind kind) noexcept;
/// The kind of a rule name: `node_kind("add")` is NodeKind::Add; any unknown name gives Other.
NodeKind node_kind(std::string_view rule_name) noexcept;

/// The name of a token's terminal. Names live for the whole process (the parser's five are
/// static; any other is interned once), so a TokenType is a cheap, safe view. Reads as a
/// `std::string_view` and compares with text: `token.type == "NAME"`.
class TokenType {
public:
    TokenType() noexcept = default;
    TokenType(std::string_view name);  // interned unless a terminal of the grammar
    TokenType(const char* name) : TokenType(std::string_view(name)) {}
    TokenType(const std::string& name) : TokenType(std::string_view(name)) {}
    /// A name in static storage, taken as it is (no interning).
    static constexpr TokenType of_static(std::string_view name) noexcept {
        TokenType t;
        t.name_ = name;
        return t;
    }

    operator std::string_view() const noexcept { return name_; }
    std::string_view view() const noexcept { return name_; }
    std::string str() const { return std::string(name_); }
    bool empty() const noexcept { return name_.empty(); }

    friend bool operator==(const TokenType& a, const TokenType& b) noexcept {
        return a.name_ == b.name_;
    }
    friend bool operator==(const TokenType& a, std::string_view b) noexcept { return a.name_ == b; }
    friend bool operator==(const TokenType& a, const std::string& b) noexcept {
        return a.name_ == b;
    }
    friend bool operator==(const TokenType& a, const char* b) noexcept {
        return a.name_ == std::string_view(b);
    }

private:
    std::string_view name_;
};
std::ostream& operator<<(std::ostream& out, const TokenType& type);

/// A leaf: the terminal's name (`NAME`, `NUMBER`, `ESCAPED_STRING_DOUBLE`,
/// `ESCAPED_STRING_SINGLE`, `ESCAPED_STRING_BACKTICKS` in parsed trees), the exact text it
/// matched (quotes included), and where it stands: `pos`/`end_pos` count code points from 0,
/// `line`/`column` from 1 (an expression is one line). Equality compares `type` and `value`.
struct Token {
    TokenType type;
    std::string value;
    std::uint32_t pos = 0, end_pos = 0;
    std::uint32_t line = 1, column = 1;

    Token() = default;
    Token(TokenType type_, std::string value_) : type(type_), value(std::move(value_)) {}
    Token(TokenType type_, std::string value_, std::uint32_t pos_, std::uint32_t end_pos_,
          std::uint32_t line_, std::uint32_t column_)
        : type(type_),
          value(std::move(value_)),
          pos(pos_),
          end_pos(end_pos_),
          line(line_),
          column(column_) {}

    std::uint32_t end_line() const noexcept { return line; }
    std::uint32_t end_column() const noexcept { return column + (end_pos - pos); }

    friend bool operator==(const Token& a, const Token& b) noexcept {
        return a.type == b.type && a.value == b.value;
    }
};

/// The hash every variable look-up keys a name with (computed once per variable node): keyed
/// with a secret drawn once per process, so no set of names can be chosen to collide.
std::size_t name_hash(std::string_view name) noexcept;

/// A number node's value, read from its text once when the node is built.
struct NumberLiteral {
    enum class Kind : std::uint8_t {
        None,  // the text reads as no number: the evaluator raises the error of reading it
        Int,
        Float,
    };
    Kind kind = Kind::None;
    std::int64_t int_value = 0;
    double float_value = 0.0;
};

struct Tree;

/// The evaluation order of an arithmetic node: a `+ - * /` or comparison node whose operands,
/// down to its leaves, are only `+ - * /` nodes, `atom_neg` nodes and `number`, `cpp_var` or
/// `str_var` leaves, as its leaves and operators in postfix order (operands before their
/// operator, left before right), which is the order the nodes are evaluated in. A comparison
/// stands only at the root. The evaluator uses it to read every leaf first and to evaluate the
/// whole node in one pass over columns.
struct ArithmeticOrder {
    static constexpr std::size_t kMaxLeaves = 16;
    static constexpr std::size_t kMaxSteps = 2 * kMaxLeaves - 1;
    struct Step {
        const Tree* leaf;  // a leaf node, or null for an operator
        NodeKind op;       // an operator's kind: Add, Sub, Mul, Div, AtomNeg or a comparison
    };
    std::uint8_t size = 0;    // steps in use
    std::uint8_t leaves = 0;  // leaf steps among them
    Step steps[kMaxSteps];
};

/// Trees are shared, never copied: a cached tree is handed to every caller of its text.
using TreePtr = std::shared_ptr<const Tree>;
class TreeArena;  // the memory of one parse: all its nodes, freed together (grammar.cpp)

/// One child of a node: a sub-tree (never null) or a token.
class Child {
public:
    Child(TreePtr tree) noexcept : v_(std::move(tree)) {}
    Child(Token&& token) noexcept : v_(std::move(token)) {}
    Child(const Token& token) : v_(token) {}
    /// A token built in place from its parts (see Token's constructors).
    template <class... A>
    explicit Child(std::in_place_type_t<Token>, A&&... parts)
        : v_(std::in_place_index<2>, std::forward<A>(parts)...) {}

    bool is_tree() const noexcept { return v_.index() != 2; }
    bool is_token() const noexcept { return v_.index() == 2; }
    /// The sub-tree (only when `is_tree()`).
    const Tree& tree() const noexcept { return *tree_or_null(); }
    /// The sub-tree as a shared pointer that keeps it alive (and whatever tree it is part of).
    TreePtr tree_ptr() const;
    /// The token (only when `is_token()`).
    const Token& token() const noexcept { return std::get<2>(v_); }

    friend bool operator==(const Child& a, const Child& b);

private:
    friend struct Tree;
    friend class TreeArena;
    explicit Child(const Tree* same_arena) noexcept : v_(same_arena) {}
    const Tree* tree_or_null() const noexcept {
        return v_.index() == 0 ? std::get<0>(v_).get() : std::get<1>(v_);
    }
    // A shared sub-tree, a sub-tree of the same parse (owned by its arena), or a token.
    std::variant<TreePtr, const Tree*, Token> v_;
};

/// The children of a node, in order; read like a vector.
class ChildList {
public:
    ChildList() noexcept = default;
    ChildList(const ChildList&) = delete;
    ChildList& operator=(const ChildList&) = delete;
    ~ChildList();

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const Child* data() const noexcept { return data_; }
    const Child* begin() const noexcept { return data_; }
    const Child* end() const noexcept { return data_ + size_; }
    const Child& operator[](std::size_t i) const noexcept { return data_[i]; }
    const Child& front() const noexcept { return data_[0]; }
    const Child& back() const noexcept { return data_[size_ - 1]; }

private:
    friend struct Tree;
    friend class TreeArena;
    Child* data_ = nullptr;
    std::uint32_t size_ = 0;
    bool owned_ = false;  // its own heap array (a node built by hand), else in the arena
};

/// A parse-tree node. Immutable once built. The parser builds its nodes in one arena per
/// text; `make`, `node` and `leaf` build nodes by hand (any kind, any children).
struct Tree {
    /// A node of any kind but Other, e.g. `Tree::make(NodeKind::Add, {left, right})`.
    static TreePtr make(NodeKind kind, std::vector<Child> children);
    /// A node of any rule name: a grammar name gives its kind, any other name an Other node.
    static TreePtr make(std::string_view rule, std::vector<Child> children);
    /// A node over one token: `Tree::leaf(NodeKind::Number, Token("NUMBER", "1"))`.
    static TreePtr leaf(NodeKind kind, Token token);
    /// Nodes of no, one, two or three children.
    static TreePtr node(NodeKind kind);
    static TreePtr node(NodeKind kind, Child a);
    static TreePtr node(NodeKind kind, Child a, Child b);
    static TreePtr node(NodeKind kind, Child a, Child b, Child c);

    Tree(NodeKind kind, std::string_view rule, std::vector<Child> children);
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree();

    NodeKind kind() const noexcept { return kind_; }
    /// The rule name as text ("add", "arguments", or an Other node's own name).
    std::string_view data() const noexcept;
    const ChildList& children() const noexcept { return children_; }
    std::size_t size() const noexcept { return children_.size(); }
    const Child& operator[](std::size_t i) const noexcept { return children_[i]; }
    /// Child `i` as a sub-tree / as a token (the caller knows the shape).
    const Tree& child(std::size_t i) const noexcept { return children_[i].tree(); }
    TreePtr child_ptr(std::size_t i) const { return children_[i].tree_ptr(); }
    const Token& token(std::size_t i) const noexcept { return children_[i].token(); }
    /// Nodes on the longest path from this node down to a leaf, this one included (a leaf is 1).
    std::uint32_t height() const noexcept { return height_; }
    /// A `number` node's value, read once when the node was built (kind None for any other node).
    const NumberLiteral& number_literal() const noexcept { return literal_; }
    /// A `cpp_var` or `str_var` node's variable name (quotes removed) as `name_hash` keys it,
    /// computed once when the node was built (0 for any other node).
    std::size_t variable_hash() const noexcept { return variable_hash_; }

    /// A node's arithmetic in postfix order (see `ArithmeticOrder`) when it has at least two
    /// operators, at most `ArithmeticOrder::kMaxLeaves` leaves and `kMaxSteps` steps, else
    /// null. Made at the first call and kept with the node (safe from any thread).
    const ArithmeticOrder* arithmetic_order() const {
        if (arithmetic_steps_ < arithmetic_leaves_ + 2 ||
            arithmetic_leaves_ > ArithmeticOrder::kMaxLeaves ||
            arithmetic_steps_ > ArithmeticOrder::kMaxSteps)
            return nullptr;
        const ArithmeticOrder* order = arithmetic_order_.load(std::memory_order_acquire);
        return order ? order : make_arithmetic_order();
    }

    /// Equal kinds (rule names as text) and equal children, item by item.
    friend bool operator==(const Tree& a, const Tree& b);

private:
    friend class Child;
    friend class TreeArena;
    Tree(NodeKind kind, Child* children, std::uint32_t size, const TreeArena* arena) noexcept;
    void compute_height() noexcept;
    void read_leaf() noexcept;

    const ArithmeticOrder* make_arithmetic_order() const;

    NodeKind kind_;
    // Leaves and steps (leaves and operators) of the arithmetic of an arithmetic, negation or
    // comparison node (see `ArithmeticOrder`), each at most 255; 0 when some operand below it
    // is neither such a node nor a number or variable leaf.
    std::uint8_t arithmetic_leaves_ = 0;
    std::uint8_t arithmetic_steps_ = 0;
    std::uint32_t height_ = 1;
    NumberLiteral literal_;
    std::size_t variable_hash_ = 0;
    ChildList children_;
    std::unique_ptr<const std::string> rule_;  // the rule name of an Other node only
    const TreeArena* arena_ = nullptr;         // the parse it belongs to, if any
    Tree* next_in_arena_ = nullptr;
    mutable std::atomic<const ArithmeticOrder*> arithmetic_order_{nullptr};
};

/// The tree as an S-expression: "add(number(NUMBER 1), cpp_var(NAME x))", "true()";
/// a token is its type, a blank and its text.
std::string to_sexpr(const Tree& tree);

}  // namespace expression
