// Arithmetic over float columns in one pass. `X * 2 + Y * X - X / 3` step by step writes a
// whole column per operator and reads it back for the next one, so on large columns it is
// bound by memory traffic. Here the node's operators run chunk by chunk: every intermediate
// result stays in a small buffer in the processor's cache, the columns are read once per chunk
// and only the result is written. The element operations and the loops are the operators' own
// (operator_support.hpp, the element-wise driver), so the bits are the same.
#include "operators_fused.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "operator_support.hpp"

namespace expression {

using namespace operators;

namespace {

// Elements per chunk (1 KiB of floats): the buffers of a long formula and the columns' chunks fit
// in a first-level data cache, numbers included (each is read from a buffer of its own). Short
// enough that the loops of consecutive instructions overlap in the processor's out-of-order
// window, so a division's latency hides behind the loops after it: 128 beat 256 by about 15%
// on division-heavy formulas and tied on `X * 2 + Y`; 64 was slower there, 1024 everywhere.
constexpr std::int64_t kChunk = 128;
// Buffers lie this many elements apart: not a multiple of 4 KiB, so that loads from one buffer
// and stores to another at the same index never share their low address bits (which the
// processor would take for a dependence of the load on the store).
constexpr std::int64_t kBufferStride = kChunk + 16;

using Source = FusedArithmetic::Source;
using Instruction = FusedArithmetic::Instruction;

// `inner(a[i], b[i])` read as one operand of the outer loop.
template <class Op>
struct Applied {
    const double* __restrict a;
    const double* __restrict b;
    Op op;
    double operator[](std::int64_t i) const { return op(a[i], b[i]); }
};

bool is_comparison(NodeKind op) {
    return op >= NodeKind::ComparisonEqual && op <= NodeKind::ComparisonGreaterThan;
}

template <class F>
void with_arithmetic(NodeKind op, F&& f) {
    switch (op) {
        case NodeKind::Add:
            return f(FloatAdd{});
        case NodeKind::Sub:
            return f(FloatSubtract{});
        case NodeKind::Mul:
            return f(FloatMultiply{});
        default:
            return f(FloatDivide{});
    }
}

// The comparisons as the comparison operators compare float64 elements.
template <class F>
void with_comparison(NodeKind op, F&& f) {
    switch (op) {
        case NodeKind::ComparisonEqual:
            return f(std::equal_to<double>());
        case NodeKind::ComparisonNotEqual:
            return f(std::not_equal_to<double>());
        case NodeKind::ComparisonLessThan:
            return f(std::less<double>());
        case NodeKind::ComparisonLessEqual:
            return f(std::less_equal<double>());
        case NodeKind::ComparisonGreaterThan:
            return f(std::greater<double>());
        default:
            return f(std::greater_equal<double>());
    }
}

template <class Out, class Op>
void run_binary(const Instruction& in, Out* o, const double* pa, const double* pb, const double* pc,
                std::int64_t m, const Op& op) {
    using detail::Elements;
    if (!in.merged) return detail::loop(o, Elements<double>{pa}, Elements<double>{pb}, m, op);
    with_arithmetic(in.inner, [&](auto inner) {
        const Applied<decltype(inner)> x{pa, pb, inner};
        if (in.inner_left)
            detail::loop(o, x, Elements<double>{pc}, m, op);
        else
            detail::loop(o, Elements<double>{pc}, x, m, op);
    });
}

// One instruction over the chunk of `m` elements from `start`; the last one writes the
// chunk's result at `result` (doubles, or bytes for a comparison).
void run(const Instruction& in, double* const* buffers, void* result, std::int64_t start,
         std::int64_t m) {
    auto at = [&](const Source& s) {
        return s.column ? s.column + start : static_cast<const double*>(buffers[s.buffer]);
    };
    const double* pa = at(in.a);
    if (in.negate) {
        double* o = in.out < 0 ? static_cast<double*>(result) : buffers[in.out];
        return detail::loop_unary(o, detail::Elements<double>{pa}, m, FloatNegate{});
    }
    const double* pb = at(in.b);
    const double* pc = in.merged ? at(in.c) : nullptr;
    if (is_comparison(in.op)) {
        with_comparison(in.op, [&](auto cmp) {
            run_binary(in, static_cast<std::uint8_t*>(result), pa, pb, pc, m, cmp);
        });
        return;
    }
    double* o = in.out < 0 ? static_cast<double*>(result) : buffers[in.out];
    with_arithmetic(in.op, [&](auto op) { run_binary(in, o, pa, pb, pc, m, op); });
}

}  // namespace

bool FusedArithmetic::compile(const ArithmeticOrder& order, const Value* leaves) {
    // A program compiled again starts afresh (every instruction takes its defaults).
    if (instructions_ != 0 || buffers_ != 0 || shape_ != nullptr) *this = FusedArithmetic();
    // Numbers alone, the scalar case, are answered before any instruction is made.
    bool columns = false;
    for (std::size_t i = 0; i < order.leaves; ++i) columns |= leaves[i].is_array();
    if (!columns) return false;

    // The operators as instructions over columns and buffers, checking on the way that the
    // values qualify. An instruction never writes a buffer it reads (its inputs are given back
    // only once the next instruction is made); an operator whose operand the last instruction
    // made is merged into it.
    constexpr std::size_t kMaxLeaves = ArithmeticOrder::kMaxLeaves;
    Instruction* const program = program_;
    std::size_t& instructions = instructions_;
    struct Entry {
        Source source;
        bool number;  // a number, whose buffer is filled once
    };
    Entry stack[kMaxLeaves];
    std::size_t top = 0;
    int free_buffers[kMaxBuffers];
    int free_count = 0;
    int& buffers = buffers_;
    double* const numbers = numbers_;
    bool* const is_number = is_number_;
    auto new_buffer = [&] { return free_count > 0 ? free_buffers[--free_count] : buffers++; };
    auto release = [&](const Source& s) {
        if (s.buffer >= 0 && !is_number[s.buffer]) free_buffers[free_count++] = s.buffer;
    };
    int last_out = -2;  // the buffer the last instruction writes, while it can take a merge
    Source pending[2];  // the last instruction's inputs, given back with the next one
    auto flush = [&] {
        release(pending[0]);
        release(pending[1]);
        pending[0] = pending[1] = Source{};
    };
    const Shape*& shape = shape_;
    const Value* leaf = leaves;
    for (std::size_t i = 0; i < order.size; ++i) {
        const ArithmeticOrder::Step& step = order.steps[i];
        if (step.leaf) {
            const Value& v = *leaf++;
            Entry e{};
            // An array not made yet is a host's column of texts or objects, never floats.
            if (v.is_unmade_array()) return false;
            if (v.is_array()) {
                const Array& a = v.as_array();
                if (a.dtype() != DType::Float64 || a.ndim() == 0 || !a.is_contiguous() ||
                    (shape && a.shape() != *shape))
                    return false;
                shape = &a.shape();
                e.source.column = a.data<double>();
            } else if (v.is_number()) {
                e.number = true;
                e.source.buffer = buffers++;
                is_number[e.source.buffer] = true;
                numbers[e.source.buffer] = v.to_double();
            } else {
                return false;
            }
            stack[top++] = e;
            continue;
        }
        const bool last = i + 1 == order.size;
        if (step.op == NodeKind::AtomNeg) {
            const Entry a = stack[--top];
            if (a.number) return false;  // a number keeps the scalar rules
            flush();
            Instruction& in = program[instructions++];
            in.op = step.op;
            in.negate = true;
            in.a = a.source;
            in.out = last ? -1 : new_buffer();
            pending[0] = a.source;
            last_out = -2;
            stack[top++] = {{nullptr, in.out}, false};
            continue;
        }
        const Entry b = stack[--top];
        const Entry a = stack[--top];
        // Two numbers keep the scalar rules.
        if (a.number && b.number) return false;
        const bool inner_left = a.source.buffer >= 0 && a.source.buffer == last_out;
        const bool inner_right = !inner_left && b.source.buffer >= 0 && b.source.buffer == last_out;
        if (inner_left || inner_right) {
            Instruction& in = program[instructions - 1];
            const int inner_out = in.out;
            in.merged = true;
            in.inner = in.op;
            in.op = step.op;
            in.inner_left = inner_left;
            in.c = inner_left ? b.source : a.source;
            in.out = last ? -1 : new_buffer();
            release(Source{nullptr, inner_out});
            flush();
            release(in.c);
            last_out = -2;
            stack[top++] = {{nullptr, in.out}, false};
            continue;
        }
        flush();
        Instruction& in = program[instructions++];
        in.op = step.op;
        in.a = a.source;
        in.b = b.source;
        in.out = last ? -1 : new_buffer();
        pending[0] = a.source;
        pending[1] = b.source;
        last_out = in.out;
        stack[top++] = {{nullptr, in.out}, false};
    }
    if (!shape) return false;
    compares_ = is_comparison(order.steps[order.size - 1].op);
    return true;
}

// The chunk buffers of one run: intermediate results, and numbers filled in once.
class FusedArithmetic::Buffers {
public:
    explicit Buffers(const FusedArithmetic& program)
        : storage_(new double[std::size_t(program.buffers_) * kBufferStride]) {
        for (int k = 0; k < program.buffers_; ++k) {
            at_[k] = storage_.get() + std::size_t(k) * kBufferStride;
            if (program.is_number_[k]) std::fill_n(at_[k], kChunk, program.numbers_[k]);
        }
    }
    double* const* at() const noexcept { return at_; }

private:
    std::unique_ptr<double[]> storage_;
    double* at_[kMaxBuffers];
};

std::int64_t FusedArithmetic::checked_size() const { return detail::checked_count(*shape_); }

void FusedArithmetic::run_range(const Buffers& buffers, std::int64_t start, std::int64_t n,
                                void* out) const {
    const std::size_t width = compares_ ? sizeof(std::uint8_t) : sizeof(double);
    for (std::int64_t done = 0; done < n; done += kChunk) {
        const std::int64_t m = std::min(kChunk, n - done);
        void* result = static_cast<unsigned char*>(out) + std::size_t(done) * width;
        for (std::size_t k = 0; k < instructions_; ++k)
            run(program_[k], buffers.at(), result, start + done, m);
    }
}

Value FusedArithmetic::array() const {
    const std::int64_t n = checked_size();
    Array out = Array::uninitialized(compares_ ? DType::Bool : DType::Float64, *shape_);
    void* data = compares_ ? static_cast<void*>(out.data<std::uint8_t>())
                           : static_cast<void*>(out.data<double>());
    run_range(Buffers(*this), 0, n, data);
    return Value::array(std::move(out));
}

void FusedArithmetic::blocks(std::int64_t block, const Sink& sink) const {
    if (compares_ || block <= 0) throw ValueError("blocks of a float result need a positive size");
    const std::int64_t n = checked_size();
    const Buffers buffers(*this);
    std::unique_ptr<double[]> values(new double[std::size_t(std::min(block, n))]);
    for (std::int64_t lo = 0; lo < n; lo += block) {
        const std::int64_t m = std::min(block, n - lo);
        run_range(buffers, lo, m, values.get());
        sink(values.get(), m);
    }
}

}  // namespace expression
