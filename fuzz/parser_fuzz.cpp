// libFuzzer target for the parser: any bytes either parse or raise one of the parser's own
// errors (a syntax error or RecursionError), never crash, hang or overflow the stack. A tree
// that parses is checked: grammar kinds only, at most kMaxDepth high, and written back as text
// (fully parenthesised) it parses to an equal tree. The parse cache is exercised on the side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expression/errors.hpp"
#include "expression/tree.hpp"
#include "grammar.hpp"
#include "interpreter.hpp"

namespace {

using namespace expression;

[[noreturn]] void fail(const char* what) {
    (void)what;        // visible in the debugger's frame
    __builtin_trap();  // libFuzzer reports the crash and keeps the input
}

std::string_view operator_text(NodeKind k) {
    switch (k) {
        case NodeKind::LogicalOr:
            return " or ";
        case NodeKind::LogicalAnd:
            return " and ";
        case NodeKind::ComparisonEqual:
            return " == ";
        case NodeKind::ComparisonNotEqual:
            return " != ";
        case NodeKind::ComparisonLessEqual:
            return " <= ";
        case NodeKind::ComparisonLessThan:
            return " < ";
        case NodeKind::ComparisonGreaterEqual:
            return " >= ";
        case NodeKind::ComparisonGreaterThan:
            return " > ";
        case NodeKind::WithinNotIn:
            return " not in ";
        case NodeKind::WithinIn:
            return " in ";
        case NodeKind::Add:
            return " + ";
        case NodeKind::Sub:
            return " - ";
        case NodeKind::Mul:
            return " * ";
        case NodeKind::Div:
            return " / ";
        case NodeKind::FloorDiv:
            return " // ";
        case NodeKind::Mod:
            return " % ";
        default:
            return {};
    }
}

// The tree as text that parses back to it (recursion bounded by the caller's height check).
void unparse(const Tree& t, std::string& out) {
    auto group = [&out](const Tree& c) {
        out += '(';
        unparse(c, out);
        out += ')';
    };
    auto args = [&](const Tree& a) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) out += ", ";
            group(a.child(i));
        }
    };
    switch (t.kind()) {
        case NodeKind::Conditional:
            group(t.child(0));
            out += " if ";
            group(t.child(1));
            out += " else ";
            group(t.child(2));
            return;
        case NodeKind::AtomNot:
            out += "not ";
            group(t.child(0));
            return;
        case NodeKind::AtomPos:
            out += "+";
            group(t.child(0));
            return;
        case NodeKind::AtomNeg:
            out += "-";
            group(t.child(0));
            return;
        case NodeKind::Function:
            out += t.token(0).value;
            out += '(';
            args(t.child(1));
            out += ')';
            return;
        case NodeKind::Array:
            out += '[';
            args(t.child(0));
            out += ']';
            return;
        case NodeKind::CppVar:
        case NodeKind::StrVar:
        case NodeKind::String:
        case NodeKind::Number:
            out += t.token(0).value;
            return;
        case NodeKind::True:
            out += "True";
            return;
        case NodeKind::False:
            out += "False";
            return;
        case NodeKind::Null:
            out += "None";
            return;
        default:
            if (t.size() != 2) fail("binary node without two children");
            group(t.child(0));
            out += operator_text(t.kind());
            group(t.child(1));
            return;
    }
}

void check(const TreePtr& root) {
    if (root->height() > grammar::kMaxDepth) fail("tree too deep");
    // A variable or function named `not` stands only where an inversion cannot begin, which
    // the parenthesised form does not keep: such trees skip the round trip.
    bool named_not = false;
    for (const TreePtr& n : preorder_nodes(root)) {
        if (n->kind() == NodeKind::Other) fail("foreign node kind");
        if ((n->kind() == NodeKind::CppVar || n->kind() == NodeKind::Function) &&
            n->token(0).value == "not")
            named_not = true;
    }
    if (named_not || root->height() > 300) return;  // the written form nests twice as deep
    std::string text;
    unparse(*root, text);
    TreePtr again = grammar::parse(text);
    if (!(*again == *root)) fail("round trip changed the tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        TreePtr tree = grammar::parse(text);
        check(tree);
        if (size % 7 == 0 && !(*parse_expression(text) == *tree)) fail("cache differs");
    } catch (const UnexpectedInput&) {
    } catch (const RecursionError&) {
    }
    return 0;
}
