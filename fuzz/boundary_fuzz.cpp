// libFuzzer target for the boundary checks and conversions (src/validator.hpp): the bytes are
// read as a small program that builds a value (scalars of every kind, array-library flags,
// lists, tuples, mappings, arrays of each element type and shape, nested to depth 4), then the
// value is checked and converted both ways. Engine errors are expected; beyond that, a value
// the caller side accepts must convert in, and a converted result must leave as plain scalars.
//
// Encoding, one tag byte per value (bit 7: array-library scalar flag):
//   0 null, 1 bool, 2 int (8 bytes), 3 float (8 bytes), 4 text (length byte, bytes),
//   5 date, 6 date-time, 7 time of day (8 bytes each, folded into range), 8 list, 9 tuple,
//   10 mapping (count byte, then items or key/value pairs), 11 array of inferred type from a
//   list, 12 array of a chosen element type (type byte, list), 13 reshaped array (rows byte,
//   array; an empty array takes the shape (rows, 0), (0, rows) or (rows, 0, rows) by the
//   byte's higher bits), 14 0-d array (value), 15 strided view (step byte, array).
// Every copy the engine makes of an array reached (copy, contiguous, astype) must be
// contiguous: an export to NumPy copies until it has a contiguous array.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "expression/errors.hpp"
#include "validator.hpp"

namespace {

using namespace expression;
using namespace expression::validator;

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
    std::uint64_t word() {
        std::uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
        return w;
    }
    std::string bytes(std::size_t n) {
        n = std::min<std::size_t>(n, std::size_t(end_ - p_));
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

constexpr std::int64_t kFirstDay = -719162;  // 0001-01-01
constexpr std::int64_t kDays = 3652059;      // through 9999-12-31
constexpr std::int64_t kDayMicros = 86400000000;

std::int64_t fold(std::uint64_t w, std::int64_t span) {
    return std::int64_t(w % std::uint64_t(span));
}

Value read_value(Reader& in, int depth);

ValueList read_items(Reader& in, int depth) {
    ValueList items;
    for (int n = in.byte() % 9; n > 0 && !in.empty(); --n)
        items.push_back(read_value(in, depth + 1));
    return items;
}

Array read_array(Reader& in, int depth) {
    Value v = read_value(in, depth);
    if (v.is_array()) return v.as_array();
    return Array::from_values({v});
}

Value read_value(Reader& in, int depth) {
    const std::uint8_t tag = in.byte();
    const bool np = tag & 0x80;
    if (depth > 4) return Value();
    switch (tag & 0x0F) {
        case 1:
            return Value::boolean(in.byte() & 1, np);
        case 2:
            return Value::integer(std::int64_t(in.word()), np);
        case 3: {
            std::uint64_t w = in.word();
            double d;
            std::memcpy(&d, &w, sizeof d);
            return Value::floating(d, np);
        }
        case 4:
            return Value::text(in.bytes(in.byte()), np);
        case 5:
            return Value::date(Date::from_days(kFirstDay + fold(in.word(), kDays)));
        case 6: {
            std::int64_t micros =
                (kFirstDay + 1) * kDayMicros + fold(in.word(), (kDays - 2) * kDayMicros);
            return Value::date_time(
                DateTime{micros, std::int32_t(fold(in.word(), 2 * 86399) - 86399)});
        }
        case 7:
            return Value::time(TimeOfDay{fold(in.word(), kDayMicros)});
        case 8:
            return Value::list(read_items(in, depth));
        case 9:
            return Value::tuple(read_items(in, depth));
        case 10: {
            MappingItems items;
            for (int n = in.byte() % 4; n > 0 && !in.empty(); --n) {
                Value k = read_value(in, depth + 1);
                items.emplace_back(std::move(k), read_value(in, depth + 1));
            }
            return Value::mapping(std::move(items));
        }
        case 11: {
            ValueList items = read_items(in, depth);
            return Value::array(Array::from_values(items));
        }
        case 12: {
            const DType dtype = DType(in.byte() % 5);
            ValueList items = read_items(in, depth);
            return Value::array(Array::from_values(items, dtype));
        }
        case 13: {
            const std::uint8_t b = in.byte();
            const std::int64_t rows = 1 + b % 4;
            Array a = read_array(in, depth + 1).copy();
            if (a.size() == 0) {
                const Shape shapes[] = {{rows, 0}, {0, rows}, {rows, 0, rows}};
                return Value::array(a.reshaped(shapes[(b / 4) % 3]));
            }
            if (a.size() % rows != 0) return Value::array(a);
            return Value::array(a.reshaped(Shape{rows, a.size() / rows}));
        }
        case 14: {
            Array a = read_array(in, depth + 1).copy();
            if (a.size() != 1) return Value::array(a);
            return Value::array(a.reshaped(Shape{}));
        }
        case 15: {
            // Every other element, backwards: a strided view with a negative step.
            Array a = read_array(in, depth + 1).copy();
            if (a.ndim() != 1 || a.size() == 0) return Value::array(a);
            const std::int64_t step = 1 + in.byte() % 3;
            const std::int64_t n = (a.size() + step - 1) / step;
            return Value::array(Array(a.buffer(), a.dtype(), Shape{n}, Shape{-step}, a.size() - 1));
        }
        default:
            return Value();
    }
}

[[noreturn]] void fail(const char* what) {
    (void)what;  // visible in the debugger's frame
    __builtin_trap();
}

bool plain_scalar(const Value& v) {
    if (v.is_np()) return false;
    if (v.is_float()) return std::isfinite(v.as_float());
    return v.is_null() || v.is_bool() || v.is_int() || v.is_text();
}

// The copies of every array in `v` (items of lists, tuples, mappings and object arrays
// included) are contiguous.
void check_copies(const Value& v) {
    if (v.is_sequence()) {
        for (const Value& item : v.as_list()) check_copies(item);
    } else if (v.kind() == Kind::Mapping) {
        for (const auto& [key, value] : v.as_mapping()) {
            check_copies(key);
            check_copies(value);
        }
    }
    if (!v.is_array()) return;
    const Array& a = v.as_array();
    if (!a.copy().is_contiguous()) fail("a copy is not contiguous");
    if (!a.contiguous().is_contiguous()) fail("a contiguous array is not contiguous");
    for (DType d : {DType::Bool, DType::Int64, DType::Float64, DType::Text, DType::Object}) {
        try {
            if (!a.astype(d).is_contiguous()) fail("a converted copy is not contiguous");
        } catch (const Error&) {
            // An element with no value of that type (text as a number).
        }
    }
    if (a.dtype() == DType::Object)
        for (std::int64_t i = 0, n = a.size(); i < n; ++i) check_copies(a.get_flat(i));
}

void check(const Value& v) {
    check_copies(v);
    bool accepted = false;
    try {
        accepted = refusal(v, Direction::External) == Refusal::None;
        validate_value(v, Direction::External, "x");
        if (!accepted) fail("a refused value passed validation");
    } catch (const ValueError&) {
        if (accepted) fail("an accepted value was refused");
    } catch (const TypeError&) {
    }
    if (accepted) {
        Value internal = convert_to_internal_value(v);  // must not raise
        Value out = convert_to_external_value(internal);
        if (out.is_sequence()) {
            for (const Value& e : out.as_list())
                if (!plain_scalar(e)) fail("a converted item is not a plain scalar");
        } else if (!plain_scalar(out)) {
            fail("a converted value is not a plain scalar");
        }
    }
    try {
        validate_internal_values(v);
        Value out = convert_to_external_value(v);
        if (!out.is_sequence() && !plain_scalar(out)) fail("a result left as a non-scalar");
    } catch (const ValueError&) {
    } catch (const TypeError&) {
    }
    sanitize(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Value v;
    try {
        v = read_value(in, 0);
    } catch (const Error&) {
        return 0;  // a value the array layer refuses to build (e.g. text as int64)
    }
    try {
        check(v);
    } catch (const Error&) {
        fail("an engine error outside the expected ones");
    } catch (const std::exception&) {
        fail("a failure that is not one of the engine's own");
    }
    return 0;
}
