// The evaluator: dispatch on the node kind, literals, variables, array literals, calls through
// the function table, the lazy conditional, and the operator nodes handed to operators.cpp.
// The walk holds the host's lock, so the caller's variables are read without waiting for it;
// a node's own work over large columns (a call, an operator, an array literal), which reads
// no variable, gives it up (see host/host_lock.hpp).
#include "evaluator.hpp"

#include <boost/container/small_vector.hpp>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "functions/number_text.hpp"
#include "functions/repeats.hpp"
#include "grammar.hpp"
#include "host/call_scope.hpp"
#include "host/host_lock.hpp"
#include "interpreter.hpp"
#include "operators.hpp"
#include "operators_fused.hpp"
#include "value/checked.hpp"
#include "value/host_arrays.hpp"
#include "value/memory.hpp"
#include "value/text_form.hpp"

namespace expression {

namespace {

// Every node's height is known, so one comparison refuses a tree before it is walked and
// the walk can never overflow the C++ stack.
// A token where the evaluator needs a node, as Lark's `child.data` fails on a token.
[[noreturn]] void raise_token_has_no_data() {
    throw AttributeError("'Token' object has no attribute 'data'");
}

[[noreturn]] void raise_variable_not_found(std::string_view name) {
    throw KeyError("Variable not found: '" + std::string(name) + "'");
}

void check_depth(const Tree& tree) {
    if (tree.height() > grammar::kMaxDepth)
        throw RecursionError("maximum recursion depth exceeded");
}

// The text of a node's first child, which the literal rules read (Lark's `children[0].value`).
const std::string& first_token_text(const Tree& tree) {
    if (tree.size() == 0) raise_list_index();
    if (!tree[0].is_token()) throw AttributeError("'Tree' object has no attribute 'value'");
    return tree.token(0).value;
}

[[noreturn]] void raise_unpack(std::size_t size, std::size_t expected) {
    if (size < expected) {
        throw ValueError("not enough values to unpack (expected " + std::to_string(expected) +
                         ", got " + std::to_string(size) + ")");
    }
    throw ValueError("too many values to unpack (expected " + std::to_string(expected) + ")");
}

// An operand evaluated before its siblings may read a caller's array that host code run by a
// later sibling moved or resized: each is taken as its array now stands (see host_arrays.hpp).
void as_they_stand(std::span<Value> values) {
    for (Value& v : values) as_it_stands(v);
}

// The host's objects that a node's operands carry, kept from before the host's lock is given up
// until it is back: a caller's column read again after host code ran is held by its operand
// alone, and the work's last reference would otherwise let it go without the lock.
class KeptHostObjects {
public:
    explicit KeptHostObjects(std::span<const Value> values) {
        for (const Value& v : values) keep(v);
    }
    KeptHostObjects(const Value& left, const Value& right) {
        keep(left);
        keep(right);
    }

private:
    void keep(const Value& v) {
        if (v.held_origin()) [[unlikely]]
            kept_.push_back(v);
    }

    boost::container::small_vector<Value, 2> kept_;
};

// A node's work on its operands' values, without the host's lock when they hold large columns.
template <class Op>
Value binary_work(const Op& op, Value left, Value right) {
    as_it_stands(left);
    as_it_stands(right);
    const KeptHostObjects kept(left, right);
    const WithoutHostLock unlocked(unlocked_elements(left) + unlocked_elements(right));
    return op(std::move(left), std::move(right));
}

template <class Op>
Value unary_work(const Op& op, Value operand) {
    as_it_stands(operand);
    const KeptHostObjects kept({&operand, 1});
    const WithoutHostLock unlocked(unlocked_elements(operand));
    return op(std::move(operand));
}

// A call's work on its argument values; a Python function of the table takes the host's lock
// for itself, so it is not given up for one.
Value call_work(const functions::Function& f, ValueList&& arguments) {
    as_they_stand(arguments);
    const KeptHostObjects kept(arguments);
    const WithoutHostLock unlocked(f.host ? 0 : unlocked_elements(arguments));
    return functions::call(f, std::move(arguments));
}

// Python's unpacking of a node's children into `expected` names.
inline void check_unpack(const Tree& tree, std::size_t expected) {
    if (tree.size() != expected) [[unlikely]]
        raise_unpack(tree.size(), expected);
}

}  // namespace

Eval::Eval(const Variables& variables)
    : functions_(functions::get_functions()), variables_(variables) {
    prepare_thread();
}

Value Eval::visit(const Tree& tree) const {
    const CallScope scope;
    check_depth(tree);
    return eval(tree);
}

Value Eval::visit(const Child& child) const {
    if (child.is_token()) raise_token_has_no_data();
    return visit(child.tree());
}

Value Eval::apply_rule(NodeKind rule, const Tree& tree) const {
    const CallScope scope;
    check_depth(tree);
    return eval(rule, tree);
}

Value Eval::variable(std::string_view name) const { return variable(name, name_hash(name)); }

Value Eval::variable(std::string_view name, std::size_t hash) const {
    Value value;
    if (!variables_.read(name, hash, value)) raise_variable_not_found(name);
    return value;
}

Value Eval::number(std::string_view text) {
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) {
        std::int64_t r = 0;
        for (char c : text) r = checked_add(checked_mul(r, 10), c - '0');
        return Value::integer(r);
    }
    std::optional<double> d = functions::read_float_text(text);
    if (!d)
        throw ValueError("could not convert string to float: " +
                         py_repr(Value::text(std::string(text))));
    return Value::floating(*d);
}

NumberLiteral grammar::read_number_literal(std::string_view text) noexcept {
    NumberLiteral literal;
    try {
        Value v = Eval::number(text);
        literal.kind = v.is_int() ? NumberLiteral::Kind::Int : NumberLiteral::Kind::Float;
        literal.int_value = v.is_int() ? v.as_int() : 0;
        literal.float_value = v.is_float() ? v.as_float() : 0.0;
    } catch (...) {
        // Left unread: the evaluator raises the same error when it reaches the node.
    }
    return literal;
}

std::string Eval::unquote(std::string_view text) { return std::string(unquoted(text)); }

std::string_view Eval::unquoted(std::string_view text) { return grammar::strip_quotes(text); }

// A literal or variable node whose kind is the rule applied reads what was read when the node
// was built; a rule applied to a node of another kind reads the node's text afresh.
Value Eval::number_node(NodeKind rule, const Tree& tree) const {
    const NumberLiteral& literal = tree.number_literal();
    if (tree.kind() == rule) {
        if (literal.kind == NumberLiteral::Kind::Int) return Value::integer(literal.int_value);
        if (literal.kind == NumberLiteral::Kind::Float) return Value::floating(literal.float_value);
    }
    return number(first_token_text(tree));
}

Value Eval::variable_node(NodeKind rule, const Tree& tree) const {
    const std::string& text = first_token_text(tree);
    const std::string_view name =
        rule == NodeKind::StrVar ? unquoted(text) : std::string_view(text);
    return variable(name, tree.kind() == rule ? tree.variable_hash() : name_hash(name));
}

Value Eval::eval_child(const Child& child) const {
    if (child.is_token()) [[unlikely]]
        raise_token_has_no_data();
    const Tree& tree = child.tree();
    // The commonest leaves and operators are handled here, without entering the dispatch of
    // every rule.
    switch (tree.kind()) {
        case NodeKind::Number:
            return number_node(NodeKind::Number, tree);
        case NodeKind::CppVar:
            return variable_node(NodeKind::CppVar, tree);
        case NodeKind::Add:
            return operator_node(BinaryOp::Add, tree);
        case NodeKind::Sub:
            return operator_node(BinaryOp::Sub, tree);
        case NodeKind::Mul:
            return operator_node(BinaryOp::Mul, tree);
        case NodeKind::Div:
            return operator_node(BinaryOp::Div, tree);
        default:
            return eval(tree);
    }
}

ValueList Eval::eval_children(const Tree& tree) const {
    ValueList values;
    values.reserve(tree.size());
    for (const Child& child : tree.children()) values.push_back(eval_child(child));
    return values;
}

// The values an argument node gives, as the positional arguments of a call (Python's
// `f(*self.visit(node))`): an argument list's items, or the items of whatever another rule gives.
ValueList Eval::argument_values(const Tree& node) const {
    switch (node.kind()) {
        case NodeKind::ArgumentsList:
            return eval_children(node);
        case NodeKind::Arguments:
        case NodeKind::Other: {
            // The default rule: tokens are taken as they are.
            ValueList values;
            values.reserve(node.size());
            for (const Child& child : node.children())
                values.push_back(child.is_token() ? Value::text(child.token().value)
                                                  : eval(child.tree()));
            return values;
        }
        default: {
            Value v = eval(node);
            if (v.is_sequence()) return v.as_list();
            if (v.is_array()) {
                ValueList items;
                for (std::int64_t i = 0; i < v.as_array().length(); ++i)
                    items.push_back(v.as_array().item(i));
                return items;
            }
            throw TypeError("argument after * must be an iterable, not " + short_type_name(v));
        }
    }
}

// A call's value as the call whose first argument it is takes it: as it is, or a column held
// as its distinct values (see functions/repeats.hpp), gathered into rows only where a call
// takes the rows.
struct Eval::Worked {
    Value value;
    std::optional<functions::DistinctRows> distinct;
    // The call's column did not repeat enough: the calls over its results, which seldom
    // repeat more, do not look again.
    bool distinct_column = false;

    Value rows() && { return distinct ? std::move(*distinct).rows() : std::move(value); }
};

// The function a call node names, found before any argument is evaluated, and its argument
// node.
const functions::Function& Eval::called(const Tree& tree, const Tree*& arguments) const {
    const std::string& name = first_token_text(tree);
    const functions::Function* f = functions_.find(name);
    if (!f) throw KeyError("Function not found: '" + name + "'");
    if (tree.size() < 2) raise_list_index();
    if (!tree[1].is_tree()) raise_token_has_no_data();
    arguments = &tree.child(1);
    return *f;
}

Value Eval::call_function(const Tree& tree) const {
    const Tree* arguments = nullptr;
    const functions::Function& f = called(tree, arguments);
    if (functions::works_repeats_once(f)) return worked_call(f, *arguments, {}).rows();
    return call(f, *arguments);
}

Value Eval::call(const functions::Function& f, const Tree& arguments) const {
    if (f.reduce_floats)
        if (std::optional<Value> reduced = reduced_call(f, arguments)) return std::move(*reduced);
    return call_work(f, argument_values(arguments));
}

// `f(arguments)` for a function that works a column's repeated values once: a first argument
// that is a call of such a function too is worked so, so that a chain of them works the
// distinct values of the column at its foot call by call. The column is read, as every call
// reads its arguments, once the other arguments have been evaluated; it is told apart only
// when the work of `f` and of the calls above it in the chain (`above`), timed over the first
// distinct values where they take nothing else, outweighs telling its rows apart.
Eval::Worked Eval::worked_call(const functions::Function& f, const Tree& arguments,
                               Above above) const {
    if (arguments.kind() != NodeKind::ArgumentsList || arguments.size() == 0)
        return Worked{call_work(f, argument_values(arguments)), std::nullopt};
    Above below{above.cost + functions::call_cost(f), {}};
    // A call with further arguments is timed alone: those above it wait for them.
    if (arguments.size() == 1) {
        below.bare.push_back(&f);
        below.bare.insert(below.bare.end(), above.bare.begin(), above.bare.end());
    }
    Worked first = worked_argument(arguments[0], below);
    ValueList values;
    values.reserve(arguments.size());
    values.emplace_back();
    for (std::size_t i = 1; i < arguments.size(); ++i) values.push_back(eval_child(arguments[i]));
    const bool single = functions::single_values({values.data() + 1, values.size() - 1});
    if (first.distinct) {
        if (single && first.distinct->apply(f, values)) return first;
        values[0] = std::move(first).rows();
    } else {
        values[0] = std::move(first.value);
        as_they_stand(values);
        if (single && !first.distinct_column) {
            // The calls above that take nothing but the value below them are timed after
            // `f`; the others count at their priors.
            double priced = above.cost * functions::kCallUnit;
            for (const functions::Function* g : above.bare) priced -= functions::Pricing::prior(*g);
            first.distinct =
                functions::DistinctRows::of(values[0], {.f = &f,
                                                        .args = values,
                                                        .then = above.bare,
                                                        .call = functions::Pricing::prior(f),
                                                        .above = priced});
            if (first.distinct && first.distinct->apply(f, values)) return first;
        }
    }
    return Worked{call_work(f, std::move(values)), std::nullopt, single};
}

Eval::Worked Eval::worked_argument(const Child& child, Above above) const {
    if (child.is_tree() && child.tree().kind() == NodeKind::Function) {
        const Tree* arguments = nullptr;
        const functions::Function& f = called(child.tree(), arguments);
        if (functions::works_repeats_once(f)) return worked_call(f, *arguments, std::move(above));
        return Worked{call(f, *arguments), std::nullopt};
    }
    return Worked{eval_child(child), std::nullopt};
}

Value Eval::conditional(const Tree& tree) const {
    // Children in source order: the value if true, the condition, the value if false.
    check_unpack(tree, 3);
    return truth(eval_child(tree[1])) ? eval_child(tree[0]) : eval_child(tree[2]);
}

Value Eval::array(const Tree& tree) const {
    if (tree.size() == 0) raise_list_index();
    if (!tree[0].is_tree()) raise_token_has_no_data();
    const Tree& items = tree.child(0);
    if (items.kind() == NodeKind::ArgumentsList || items.kind() == NodeKind::Arguments ||
        items.kind() == NodeKind::Other) {
        ValueList values = argument_values(items);
        as_they_stand(values);
        const WithoutHostLock unlocked(unlocked_elements(values));
        return Value::array(Array::from_values(values));
    }
    return unary_work(array_literal, eval(items));
}

Value array_literal(const Value& items) {
    // np.array of what the items' rule gives: a list's items, a copy of an array, or a 0-d array.
    if (items.is_sequence()) return Value::array(Array::from_sequence(items));
    if (items.is_array()) return Value::array(items.as_array().copy());
    return Value::array(Array::from_values({items}).reshaped(Shape{}));
}

std::optional<BinaryOp> binary_op_of(NodeKind rule) noexcept {
    switch (rule) {
        case NodeKind::Add:
            return BinaryOp::Add;
        case NodeKind::Sub:
            return BinaryOp::Sub;
        case NodeKind::Mul:
            return BinaryOp::Mul;
        case NodeKind::Div:
            return BinaryOp::Div;
        case NodeKind::FloorDiv:
            return BinaryOp::FloorDiv;
        case NodeKind::Mod:
            return BinaryOp::Mod;
        case NodeKind::ComparisonEqual:
            return BinaryOp::Eq;
        case NodeKind::ComparisonNotEqual:
            return BinaryOp::Ne;
        case NodeKind::ComparisonLessEqual:
            return BinaryOp::Le;
        case NodeKind::ComparisonLessThan:
            return BinaryOp::Lt;
        case NodeKind::ComparisonGreaterEqual:
            return BinaryOp::Ge;
        case NodeKind::ComparisonGreaterThan:
            return BinaryOp::Gt;
        default:
            return std::nullopt;
    }
}

namespace {

// The values of an arithmetic node's leaves, made in place: only as many as the node has.
class LeafValues {
public:
    LeafValues() = default;
    LeafValues(const LeafValues&) = delete;
    LeafValues& operator=(const LeafValues&) = delete;
    ~LeafValues() {
        for (std::size_t i = 0; i < count_; ++i) data()[i].~Value();
    }
    Value& add() { return *new (&slots_[count_++]) Value(); }
    void add(Value&& v) { new (&slots_[count_++]) Value(std::move(v)); }
    Value* data() noexcept { return std::launder(reinterpret_cast<Value*>(slots_)); }

private:
    struct alignas(Value) Slot {
        unsigned char bytes[sizeof(Value)];
    };
    Slot slots_[ArithmeticOrder::kMaxLeaves];
    std::size_t count_ = 0;
};

// The variable a leaf names, without the quotes of a quoted name.
std::string_view leaf_name(const Tree& leaf) {
    const std::string& text = leaf.token(0).value;
    return leaf.kind() == NodeKind::StrVar ? grammar::strip_quotes(text) : std::string_view(text);
}

// A leaf's value into the next slot; false when it cannot be read (a variable not found, a
// number text that reads as none).
bool read_leaf(const Tree& leaf, const Variables& variables, LeafValues& values) {
    if (leaf.kind() == NodeKind::Number) {
        const NumberLiteral& literal = leaf.number_literal();
        if (literal.kind == NumberLiteral::Kind::Int) {
            values.add(Value::integer(literal.int_value));
            return true;
        }
        if (literal.kind == NumberLiteral::Kind::Float) {
            values.add(Value::floating(literal.float_value));
            return true;
        }
        return false;
    }
    return variables.read(leaf_name(leaf), leaf.variable_hash(), values.add());
}

// Where reading an arithmetic node's leaves stopped: at a leaf that cannot be read (a
// variable not found, a number text that reads as none) or that raised while being read.
struct LeafFailure {
    std::size_t at = 0;  // the step of the leaf
    std::exception_ptr error;
};

// The reads already made of an arithmetic node whose leaves could not all be read, served
// again in order when the node is evaluated node by node, so the caller's mapping is read once
// per variable node and a read that raised raises again at its own place (never swallowed).
// Reads past the stored ones go to the caller's variables.
class ReplayedReads : public Variables {
public:
    ReplayedReads(const Variables& source, const ArithmeticOrder& order, LeafValues& values,
                  LeafFailure failure)
        : source_(source), failure_(std::move(failure)) {
        std::size_t slot = 0;
        for (std::size_t i = 0; i < failure_.at; ++i) {
            const Tree* leaf = order.steps[i].leaf;
            if (!leaf) continue;
            Value& v = values.data()[slot++];
            if (leaf->kind() != NodeKind::Number)
                reads_.push_back({leaf_name(*leaf), std::move(v)});
        }
        const Tree* failed = order.steps[failure_.at].leaf;
        if (failed->kind() != NodeKind::Number) failed_name_ = leaf_name(*failed);
    }
    std::optional<Value> get(std::string_view name) const override {
        Value v;
        if (!read(name, name_hash(name), v)) return std::nullopt;
        return v;
    }
    bool read(std::string_view name, std::size_t hash, Value& out) const override {
        if (next_ < reads_.size() && reads_[next_].first == name) {
            out = reads_[next_++].second;
            return true;
        }
        if (next_ == reads_.size() && failed_name_ && *failed_name_ == name) {
            ++next_;
            if (failure_.error) std::rethrow_exception(failure_.error);
            return false;
        }
        return source_.read(name, hash, out);
    }

private:
    const Variables& source_;
    LeafFailure failure_;
    std::vector<std::pair<std::string_view, Value>> reads_;
    std::optional<std::string_view> failed_name_;
    mutable std::size_t next_ = 0;
};

// The leaves of an arithmetic node read in order; where reading stopped when one cannot be
// read (a variable not found, a number text that reads as none, a read that raised).
std::optional<LeafFailure> read_leaves(const ArithmeticOrder& order, const Variables& variables,
                                       LeafValues& values) {
    std::size_t i = 0;
    try {
        for (; i < order.size; ++i) {
            const Tree* leaf = order.steps[i].leaf;
            if (leaf && !read_leaf(*leaf, variables, values)) return LeafFailure{i, nullptr};
        }
    } catch (...) {
        return LeafFailure{i, std::current_exception()};
    }
    return std::nullopt;
}

// Some leaf is an array. Numbers alone, the scalar case, never make a program (whose
// instructions take a few hundred stores to set up).
bool has_column(const ArithmeticOrder& order, LeafValues& values) {
    for (std::size_t i = 0; i < order.leaves; ++i)
        if (values.data()[i].is_array()) return true;
    return false;
}

// An arithmetic node's value from its leaves' values: in one pass over float columns,
// otherwise its operators applied to the values, in the order the nodes would be evaluated,
// with the same operator calls.
Value combine_leaves(const ArithmeticOrder& order, LeafValues& values) {
    if (has_column(order, values)) {
        FusedArithmetic fused;
        if (fused.compile(order, values.data())) return fused.array();
    }
    // A stack of leaf slots: an operator's result replaces its left operand in that operand's
    // slot. A spent array operand is let go at once, so its memory can serve the next result.
    Value* slot = values.data();
    std::uint8_t stack[ArithmeticOrder::kMaxLeaves];
    std::size_t top = 0, next = 0;
    for (std::size_t i = 0; i < order.size; ++i) {
        const ArithmeticOrder::Step& step = order.steps[i];
        if (step.leaf) {
            stack[top++] = std::uint8_t(next++);
            continue;
        }
        if (step.op == NodeKind::AtomNeg) {
            Value& operand = slot[stack[top - 1]];
            operand = unary_op(UnaryOp::Neg, std::move(operand));
            continue;
        }
        Value& left = slot[stack[top - 2]];
        Value& right = slot[stack[top - 1]];
        const BinaryOp o = *binary_op_of(step.op);  // an arithmetic order holds binary operators
        if (left.is_number() && right.is_number()) {
            left = inline_number_op(o, left, right);
        } else {
            left = binary_op(o, std::move(left), std::move(right));
            right = Value();
        }
        --top;
    }
    return std::move(slot[stack[0]]);
}

}  // namespace

// An arithmetic or comparison node of several operators over number and variable leaves: its
// leaves are read first, then combined. A leaf that cannot be read sends the node to the
// node-by-node path, which raises whichever error comes first there; the reads already made
// are served to it again rather than made twice.
Value Eval::arithmetic(const ArithmeticOrder& order, BinaryOp op, const Tree& tree) const {
    LeafValues values;
    if (std::optional<LeafFailure> failed = read_leaves(order, variables_, values)) {
        const ReplayedReads replay(variables_, order, values, std::move(*failed));
        return Eval(replay).operator_steps(op, tree);
    }
    as_they_stand({values.data(), order.leaves});
    const WithoutHostLock unlocked(unlocked_elements({values.data(), order.leaves}));
    return combine_leaves(order, values);
}

// `sum(X * 2 + Y)`: a function that reduces float columns (`reduce_floats`), called with one
// arithmetic node over float columns of one dimension, takes the node's result block by block
// as it is computed, so the column it would reduce is never made. Any other value of the node
// is made as usual and passed to the function. A leaf that cannot be read sends the argument
// node by node, with the reads already made served again. Nullopt, with nothing evaluated,
// when the call is not of that form.
std::optional<Value> Eval::reduced_call(const functions::Function& f, const Tree& arguments) const {
    if (arguments.kind() != NodeKind::ArgumentsList || arguments.size() != 1 ||
        !arguments[0].is_tree())
        return std::nullopt;
    const ArithmeticOrder* order = arguments.child(0).arithmetic_order();
    if (!order) return std::nullopt;
    LeafValues values;
    if (std::optional<LeafFailure> failed = read_leaves(*order, variables_, values)) {
        const ReplayedReads replay(variables_, *order, values, std::move(*failed));
        return call_work(f, Eval(replay).argument_values(arguments));
    }
    as_they_stand({values.data(), order->leaves});
    const WithoutHostLock unlocked(unlocked_elements({values.data(), order->leaves}));
    if (has_column(*order, values)) {
        FusedArithmetic fused;
        if (fused.compile(*order, values.data()) && !fused.compares() && fused.shape().size() == 1)
            return f.reduce_floats([&fused](std::int64_t block, const FusedArithmetic::Sink& sink) {
                fused.blocks(block, sink);
            });
    }
    ValueList value;
    value.push_back(combine_leaves(*order, values));
    return functions::call(f, std::move(value));
}

Value Eval::operator_node(BinaryOp op, const Tree& tree) const {
    if (const ArithmeticOrder* order = tree.arithmetic_order()) return arithmetic(*order, op, tree);
    return operator_steps(op, tree);
}

Value Eval::operator_steps(BinaryOp op, const Tree& tree) const {
    check_unpack(tree, 2);
    Value left = eval_child(tree[0]);
    Value right = eval_child(tree[1]);
    // Two numbers, the scalar case, skip the operands' copies and the array checks.
    if (left.is_number() && right.is_number()) return inline_number_op(op, left, right);
    as_it_stands(left);
    as_it_stands(right);
    const KeptHostObjects kept(left, right);
    // Moved, so an array temporary can lend its storage to the result.
    const WithoutHostLock unlocked(unlocked_elements(left) + unlocked_elements(right));
    return binary_op(op, std::move(left), std::move(right));
}

Value Eval::eval(NodeKind rule, const Tree& tree) const {
    auto binary = [&](auto&& op) {
        check_unpack(tree, 2);
        Value left = eval_child(tree[0]);
        Value right = eval_child(tree[1]);
        // Moved, so an array temporary can lend its storage to the result.
        return binary_work(op, std::move(left), std::move(right));
    };
    // A rule applied to a node of another kind evaluates it node by node.
    auto arithmetic = [&](BinaryOp op) {
        return rule == tree.kind() ? operator_node(op, tree) : operator_steps(op, tree);
    };
    auto operand = [&]() {
        if (tree.size() == 0) raise_list_index();
        return eval_child(tree[0]);
    };

    switch (rule) {
        case NodeKind::Conditional:
            return conditional(tree);
        case NodeKind::LogicalOr:
            return binary(logical_or);
        case NodeKind::LogicalAnd:
            return binary(logical_and);
        case NodeKind::AtomNot:
            return unary_work(atom_not, operand());
        case NodeKind::ComparisonEqual:
            return arithmetic(BinaryOp::Eq);
        case NodeKind::ComparisonNotEqual:
            return arithmetic(BinaryOp::Ne);
        case NodeKind::ComparisonLessEqual:
            return arithmetic(BinaryOp::Le);
        case NodeKind::ComparisonLessThan:
            return arithmetic(BinaryOp::Lt);
        case NodeKind::ComparisonGreaterEqual:
            return arithmetic(BinaryOp::Ge);
        case NodeKind::ComparisonGreaterThan:
            return arithmetic(BinaryOp::Gt);
        case NodeKind::WithinNotIn:
            return binary(within_not_in);
        case NodeKind::WithinIn:
            return binary(within_in);
        case NodeKind::Add:
            return arithmetic(BinaryOp::Add);
        case NodeKind::Sub:
            return arithmetic(BinaryOp::Sub);
        case NodeKind::Mul:
            return arithmetic(BinaryOp::Mul);
        case NodeKind::Div:
            return arithmetic(BinaryOp::Div);
        case NodeKind::FloorDiv:
            return arithmetic(BinaryOp::FloorDiv);
        case NodeKind::Mod:
            return arithmetic(BinaryOp::Mod);
        case NodeKind::AtomPos:
            return unary_work([](Value v) { return unary_op(UnaryOp::Plus, std::move(v)); },
                              operand());
        case NodeKind::AtomNeg:
            return unary_work([](Value v) { return unary_op(UnaryOp::Neg, std::move(v)); },
                              operand());
        case NodeKind::Function:
            return call_function(tree);
        case NodeKind::Array:
            return array(tree);
        case NodeKind::ArgumentsList:
            return Value::list(eval_children(tree));
        case NodeKind::CppVar:
        case NodeKind::StrVar:
            return variable_node(rule, tree);
        case NodeKind::String:
            return Value::text(unquote(first_token_text(tree)));
        case NodeKind::Number:
            return number_node(rule, tree);
        case NodeKind::True:
            return Value::boolean(true);
        case NodeKind::False:
            return Value::boolean(false);
        case NodeKind::Null:
            return Value();
        case NodeKind::Arguments:
        case NodeKind::Other:
            return Value::list(argument_values(tree));
    }
    return Value::list(argument_values(tree));
}

Value evaluate_expression(std::string_view text, const Variables& variables) {
    CachedTree tree = cached_tree(text);
    return Eval(variables).visit(*tree);
}

}  // namespace expression
