// Arithmetic over float columns in one pass (operators_fused.cpp): an arithmetic node compiled
// to instructions over cache-sized chunks, whose result is made as one array or handed over
// block by block to a reduction that never needs the whole column.
#pragma once

#include <cstdint>
#include <functional>

#include "expression/tree.hpp"
#include "expression/value.hpp"

namespace expression {

/// An arithmetic node (see `Tree::arithmetic_order`) over the values of its leaves, in postfix
/// order, computed in one pass over cache-sized chunks: when every array among the values is a
/// contiguous float64 array of one shape (at least one dimension), every other value is a
/// number, and no operator meets two numbers (those keep the scalar rules). The result is what
/// the operators give step by step, bit for bit. The leaves' values must outlive the program.
/// Example:
///   FusedArithmetic program;
///   if (program.compile(*tree.arithmetic_order(), leaves)) return program.array();
class FusedArithmetic {
public:
    /// Receives `count` consecutive result elements.
    using Sink = std::function<void(const double* values, std::int64_t count)>;

    /// Compiles the node over `leaves`; false when the values do not qualify (nothing else is
    /// valid then).
    bool compile(const ArithmeticOrder& order, const Value* leaves);
    /// The result holds booleans (the node is a comparison), else float64.
    bool compares() const noexcept { return compares_; }
    const Shape& shape() const noexcept { return *shape_; }
    /// The result as one array. Size limit: MemoryError before any work, as for one operator.
    Value array() const;
    /// A float64 result (not `compares()`) in flat order, to `sink` in blocks of `block`
    /// elements (the last may be shorter; none for an empty result), without making the whole
    /// column. The same size limit as `array`.
    void blocks(std::int64_t block, const Sink& sink) const;

    // Where an operand comes from: a caller's column (read at the chunk's offset) or a buffer
    // (an intermediate result, or a number written into every place once).
    struct Source {
        const double* column = nullptr;
        int buffer = -1;
    };
    // `out = op(a, b)`, or with an inner operator merged into it, `out = op(inner(a, b), c)`
    // (or `op(c, inner(a, b))`), so that two operators make one loop and their intermediate
    // result never leaves the processor's registers; or `out = -a`. A comparison writes
    // booleans.
    struct Instruction {
        NodeKind op;
        bool negate = false;
        Source a, b;
        bool merged = false;
        NodeKind inner = NodeKind::Add;
        bool inner_left = true;  // the inner result is op's left operand
        Source c;
        int out = -1;  // the buffer written, or -1 for the result
    };

private:
    static constexpr int kMaxBuffers = 3 * int(ArithmeticOrder::kMaxLeaves);

    class Buffers;
    std::int64_t checked_size() const;
    // Runs every instruction over the elements [start, start + n), chunk by chunk, writing the
    // result to `out` (doubles, or bytes for a comparison) from its first place.
    void run_range(const Buffers& buffers, std::int64_t start, std::int64_t n, void* out) const;

    Instruction program_[ArithmeticOrder::kMaxSteps];
    std::size_t instructions_ = 0;
    int buffers_ = 0;
    double numbers_[kMaxBuffers];
    bool is_number_[kMaxBuffers] = {};
    const Shape* shape_ = nullptr;
    bool compares_ = false;
};

}  // namespace expression
