// The caller's own objects handed back (see Originals in values.hpp). A value is "handed back
// untouched" when the result is that very value: the same shared contents for texts, arrays,
// lists, mappings, nodes and host values, the same bits for the inline kinds.
#include <bit>
#include <cstdint>

#include "values.hpp"

namespace expression::python {
namespace {

// Whether `a` is `b` as the engine passed it along (not merely an equal value).
bool same_value(const Value& a, const Value& b) {
    if (a.kind() != b.kind() || a.is_np() != b.is_np()) return false;
    switch (a.kind()) {
        case Kind::Null:
            return true;
        case Kind::Bool:
            return a.as_bool() == b.as_bool();
        case Kind::Int:
            return a.as_int() == b.as_int();
        case Kind::Float:  // bits, so -0.0 is not 0.0 and a NaN is itself
            return std::bit_cast<std::uint64_t>(a.as_float()) ==
                   std::bit_cast<std::uint64_t>(b.as_float());
        case Kind::Date:
            return a.as_date().days == b.as_date().days;
        case Kind::DateTime:
            return a.as_date_time().micros == b.as_date_time().micros &&
                   a.as_date_time().offset_seconds == b.as_date_time().offset_seconds;
        case Kind::Time:
            return a.as_time().micros == b.as_time().micros;
        case Kind::Array: {
            if (a.identity() != b.identity()) return false;
            // A caller's array converted into the engine's own copy is theirs only while
            // nothing has written to the copy; a view of their buffer always is.
            const Buffer& buffer = *a.as_array().buffer();
            return buffer.foreign || !buffer.written;
        }
        default:
            return a.identity() == b.identity();
    }
}

// Whether the value lives inline in `Value` (numbers, dates, null), so that only its bits,
// not its identity, say it is the caller's.
bool is_inline(Kind k) {
    switch (k) {
        case Kind::Null:
        case Kind::Bool:
        case Kind::Int:
        case Kind::Float:
        case Kind::Date:
        case Kind::DateTime:
        case Kind::Time:
            return true;
        default:
            return false;
    }
}

}  // namespace

Value Originals::value(py::handle o) {
    Value v = to_value(o);
    note(v, o);
    return v;
}

void Originals::note(const Value& v, py::handle o) {
    seen_.emplace_back(v, py::reinterpret_borrow<py::object>(o));
}

py::object Originals::object(const Value& result) const {
    const py::object* original = nullptr;
    for (const auto& [v, o] : seen_)
        if (same_value(result, v)) {
            original = &o;
            break;
        }
    if (!original) return to_object(result);
    if (!is_inline(result.kind())) return *original;
    // An inline value equal in its bits to a caller's is theirs when it would come back as
    // their type: a float32 read as a float, or the standard library's date read as a Date,
    // would not.
    py::object converted = to_object(result);
    return Py_TYPE(converted.ptr()) == Py_TYPE(original->ptr()) ? *original : converted;
}

}  // namespace expression::python
