// Arithmetic over float columns in one pass. `X * 2 + Y * X - X / 3` step by step writes a
// whole column per operator and reads it back for the next one, so on large columns it is
// bound by memory traffic. Here the node's operators run chunk by chunk: every intermediate
// result stays in a small buffer in the processor's cache, the columns are read once per chunk
// and only the result is written. The element operations and the loops are the operators' own
// (operator_support.hpp, the element-wise driver), so the bits are the same.
#include <memory>

#include "operator_support.hpp"

namespace expression {

using namespace operators;

namespace {

// Elements per chunk: a few buffers of this size and the columns' chunks fit in a first-level
// data cache.
constexpr std::int64_t kChunk = 1024;

// Where an operator's operand comes from.
struct Source {
    const double* column = nullptr;  // a caller's column, read at the chunk's offset
    int buffer = -1;                 // an intermediate result
    double scalar = 0.0;             // otherwise one number for every element
    bool is_scalar() const { return !column && buffer < 0; }
};

struct Instruction {
    NodeKind op;
    Source a, b;
    int out;  // the buffer written, or -1 for the result
};

template <class Op>
void run(const Instruction& in, double* const* buffers, double* result, std::int64_t start,
         std::int64_t m, const Op& op) {
    using detail::Elements;
    using detail::Repeated;
    double* o = in.out < 0 ? result + start : buffers[in.out];
    auto elements = [&](const Source& s) {
        return s.column ? s.column + start : static_cast<const double*>(buffers[s.buffer]);
    };
    if (in.a.is_scalar()) {
        const double* pb = elements(in.b);
        if (o == pb)
            detail::loop_right(o, Repeated<double>{in.a.scalar}, m, op);
        else
            detail::loop(o, Repeated<double>{in.a.scalar}, Elements<double>{pb}, m, op);
    } else if (in.b.is_scalar()) {
        const double* pa = elements(in.a);
        if (o == pa)
            detail::loop_left(o, Repeated<double>{in.b.scalar}, m, op);
        else
            detail::loop(o, Elements<double>{pa}, Repeated<double>{in.b.scalar}, m, op);
    } else {
        const double* pa = elements(in.a);
        const double* pb = elements(in.b);
        if (o == pa)
            detail::loop_left(o, Elements<double>{pb}, m, op);
        else if (o == pb)
            detail::loop_right(o, Elements<double>{pa}, m, op);
        else
            detail::loop(o, Elements<double>{pa}, Elements<double>{pb}, m, op);
    }
}

void run(const Instruction& in, double* const* buffers, double* result, std::int64_t start,
         std::int64_t m) {
    switch (in.op) {
        case NodeKind::Add:
            return run(in, buffers, result, start, m, FloatAdd{});
        case NodeKind::Sub:
            return run(in, buffers, result, start, m, FloatSubtract{});
        case NodeKind::Mul:
            return run(in, buffers, result, start, m, FloatMultiply{});
        default:
            return run(in, buffers, result, start, m, FloatDivide{});
    }
}

}  // namespace

std::optional<Value> fused_arithmetic(const ArithmeticOrder& order, const Value* leaves) {
    // Numbers alone, the scalar case, are answered before any instruction is made.
    bool columns = false;
    for (std::size_t i = 0; i < order.leaves; ++i) columns |= leaves[i].is_array();
    if (!columns) return std::nullopt;
    // The operators as instructions over columns, numbers and buffers, checking on the way that
    // the values qualify. A buffer is reused by the operator that consumes it.
    constexpr std::size_t kMaxLeaves = ArithmeticOrder::kMaxLeaves;
    Instruction program[kMaxLeaves - 1];
    std::size_t instructions = 0;
    Source stack[kMaxLeaves];
    std::size_t top = 0;
    int free_buffers[kMaxLeaves];
    int free_count = 0, buffers = 0;
    const Shape* shape = nullptr;
    const Value* leaf = leaves;
    for (std::size_t i = 0; i < order.size; ++i) {
        const ArithmeticOrder::Step& step = order.steps[i];
        if (step.leaf) {
            const Value& v = *leaf++;
            Source s;
            if (v.is_array()) {
                const Array& a = v.as_array();
                if (a.dtype() != DType::Float64 || a.ndim() == 0 || !a.is_contiguous() ||
                    (shape && a.shape() != *shape))
                    return std::nullopt;
                shape = &a.shape();
                s.column = a.data<double>();
            } else if (v.is_number()) {
                s.scalar = v.to_double();
            } else {
                return std::nullopt;
            }
            stack[top++] = s;
            continue;
        }
        Source b = stack[--top];
        Source a = stack[--top];
        if (a.is_scalar() && b.is_scalar()) return std::nullopt;
        Instruction& in = program[instructions++];
        in.op = step.op;
        in.a = a;
        in.b = b;
        if (i + 1 == order.size) {
            in.out = -1;
        } else if (a.buffer >= 0) {
            in.out = a.buffer;
            if (b.buffer >= 0) free_buffers[free_count++] = b.buffer;
        } else if (b.buffer >= 0) {
            in.out = b.buffer;
        } else {
            in.out = free_count > 0 ? free_buffers[--free_count] : buffers++;
        }
        Source r;
        r.buffer = in.out;
        stack[top++] = r;
    }
    if (!shape) return std::nullopt;

    const std::int64_t n = detail::checked_count(*shape);
    Array out = Array::uninitialized(DType::Float64, *shape);
    double* result = out.data<double>();
    std::unique_ptr<double[]> storage(buffers > 0 ? new double[std::size_t(buffers) * kChunk]
                                                  : nullptr);
    double* buffer_at[kMaxLeaves];
    for (int k = 0; k < buffers; ++k) buffer_at[k] = storage.get() + std::size_t(k) * kChunk;
    for (std::int64_t start = 0; start < n; start += kChunk) {
        const std::int64_t m = std::min(kChunk, n - start);
        for (std::size_t k = 0; k < instructions; ++k) run(program[k], buffer_at, result, start, m);
    }
    return Value::array(std::move(out));
}

}  // namespace expression
