// The evaluator: the value of one parse tree for one set of variables. Each node is handled by
// the rule of its kind, and that rule alone decides which children are evaluated and when
// (so a conditional evaluates one branch, and a call finds its function before its arguments).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "expression/engine.hpp"
#include "expression/tree.hpp"
#include "expression/value.hpp"
#include "functions/base.hpp"
#include "operators.hpp"

namespace expression {

/// Evaluates trees against one set of variables and the process-wide function table. Holds
/// nothing but those two references, so one evaluator may evaluate any number of trees.
/// Example:
///   VariableMap vars(Arguments{{"X", Value::integer(2)}});
///   Eval(vars).visit(*grammar::parse("X if True else Y"));   // 2; Y is never looked up
class Eval {
public:
    /// Fetches the function table (building it at the first construction in the process).
    explicit Eval(const Variables& variables);

    /// The value of a node, by the rule of its kind. A rule without a method (the empty
    /// argument list, a hand-built rule of another name) gives the host list of its
    /// children's values. RecursionError "maximum recursion depth exceeded" for a tree deeper
    /// than 1000 levels, before anything is evaluated.
    Value visit(const Tree& tree) const;
    /// A child: a sub-tree is visited; a token cannot be (AttributeError, as Lark's).
    Value visit(const Child& child) const;
    /// The rule method of `rule` applied to `tree`, whatever the node's own kind (as calling
    /// `Eval.true(tree)` in Python: `apply_rule(NodeKind::True, cpp_var_node)` gives true).
    Value apply_rule(NodeKind rule, const Tree& tree) const;

    /// The value of a variable: KeyError "Variable not found: 'd'" when it is absent.
    Value variable(std::string_view name) const;
    /// The same with the name's `name_hash` computed by the caller.
    Value variable(std::string_view name, std::size_t hash) const;
    /// A number text: an int64 when it is all digits (OverflowError past 64 bits), else
    /// Python's float() of it (ValueError "could not convert string to float: '1x'").
    static Value number(std::string_view text);
    /// A quoted text without its first and last character; nothing is unescaped.
    static std::string unquote(std::string_view text);

    const functions::FunctionTable& functions() const noexcept { return functions_; }
    const Variables& variables() const noexcept { return variables_; }

private:
    static std::string_view unquoted(std::string_view text);
    Value eval(NodeKind rule, const Tree& tree) const;
    Value eval(const Tree& tree) const { return eval(tree.kind(), tree); }
    Value eval_child(const Child& child) const;
    Value operator_node(BinaryOp op, const Tree& tree) const;
    Value operator_steps(BinaryOp op, const Tree& tree) const;
    Value arithmetic(const ArithmeticOrder& order, BinaryOp op, const Tree& tree) const;
    Value number_node(NodeKind rule, const Tree& tree) const;
    Value variable_node(NodeKind rule, const Tree& tree) const;
    ValueList eval_children(const Tree& tree) const;
    ValueList argument_values(const Tree& node) const;
    const functions::Function& called(const Tree& tree, const Tree*& arguments) const;
    Value call_function(const Tree& tree) const;
    Value call(const functions::Function& f, const Tree& arguments) const;
    struct Worked;  // a call's value on its way through a chain (evaluator.cpp)
    // The calls above the one being worked in its chain: their priors summed (`cost`), and
    // those that take nothing but the value below them, from the nearest on.
    struct Above {
        double cost = 0;
        std::vector<const functions::Function*> bare;
    };
    Worked worked_call(const functions::Function& f, const Tree& arguments, Above above) const;
    Worked worked_argument(const Child& child, Above above) const;
    std::optional<Value> reduced_call(const functions::Function& f, const Tree& arguments) const;
    Value conditional(const Tree& tree) const;
    Value array(const Tree& tree) const;

    const functions::FunctionTable& functions_;
    const Variables& variables_;
};

/// The operator a binary operator rule applies (`add` is Add, `comparison_less_than` Lt);
/// nullopt for every other rule (`logical_or`, `within_in` and the rest have their own).
std::optional<BinaryOp> binary_op_of(NodeKind rule) noexcept;

/// The array an array literal makes of its items' value, as `np.array` makes one: a host list
/// by the element-type rules, an array copied, any other value as a 0-d array.
/// Example: array_literal(Value::list({Value::integer(1), Value::floating(2.5)}))  // [1.0, 2.5]
Value array_literal(const Value& items);

/// Parses `text` (through the parse cache) and evaluates it with a new evaluator; the value
/// is unconverted (an array stays an array, an array-library scalar stays one). Syntax errors
/// propagate before the function table is touched.
/// Example: evaluate_expression("[1, 2] + 1", VariableMap{})   // int64 array [2, 3]
Value evaluate_expression(std::string_view text, const Variables& variables);

}  // namespace expression
