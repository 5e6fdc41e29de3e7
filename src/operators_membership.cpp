// `in` and `not in`. A right-hand array becomes one hash set of its elements per call (Python's
// hash equality: 1, 1.0 and True are one value, NaN is never found); a right-hand text is a
// substring test; a left-hand array is tested element by element into a boolean array.
#include <string_view>
#include <unordered_set>

#include "host/text_search.hpp"
#include "operator_support.hpp"
#include "value/checked.hpp"
#include "value/text_form.hpp"

namespace expression {

using namespace operators;

namespace {

[[noreturn]] void raise_unhashable(const Value& v) {
    std::string name = v.is_array()                ? "numpy.ndarray"
                       : v.kind() == Kind::Mapping ? "dict"
                                                   : short_type_name(v);
    throw TypeError("unhashable type: '" + name + "'");
}

// Python's hash of a set member; lists, arrays and mappings have none.
std::size_t member_hash(const Value& v) {
    switch (v.kind()) {
        case Kind::List:
        case Kind::Array:
        case Kind::Mapping:
            raise_unhashable(v);
        case Kind::Tuple: {
            std::size_t h = 0x345678u;
            for (const Value& x : v.as_list()) h = h * 1000003u ^ member_hash(x);
            return h;
        }
        default:
            return py_hash(v);
    }
}

struct MemberHash {
    std::size_t operator()(const Value& v) const { return member_hash(v); }
};
struct MemberEqual {
    bool operator()(const Value& a, const Value& b) const { return py_equal(a, b); }
};

// The right-hand side of one membership call: a set built from an array, or the value itself.
class Container {
public:
    explicit Container(const Value& right) : right_(right) {
        if (!right.is_array()) return;
        const Array& a = right.as_array();
        if (a.ndim() == 0) raise_zero_d_iteration();
        from_array_ = true;
        const std::int64_t n = a.length();
        if (n == 0) return;
        if (a.ndim() > 1) raise_unhashable(a.item(0));
        if (a.dtype() == DType::Text) {
            // Texts are looked up by view into the array's own storage (it outlives the call).
            text_mode_ = true;
            const std::string* storage = a.buffer()->elements<std::string>();
            texts_.reserve(std::size_t(n));
            for (std::int64_t i = 0; i < n; ++i) texts_.insert(storage[a.storage_index(i)]);
            return;
        }
        values_.reserve(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) {
            Value v = a.get_flat(i);
            member_hash(v);  // an unhashable element fails here, whatever the left side is
            values_.insert(std::move(v));
        }
    }

    /// Whether the right side holds `left` (one element of a left array, or a scalar left).
    bool holds(const Value& left) const {
        if (from_array_) {
            if (text_mode_) {
                member_hash(left);
                return left.is_text() && texts_.count(left.as_text()) > 0;
            }
            return values_.count(left) > 0;
        }
        switch (right_.kind()) {
            case Kind::Text:
                if (!left.is_text())
                    throw TypeError(
                        "'in <string>' requires string as left operand, not " +
                        (left.is_array() ? std::string("numpy.ndarray") : short_type_name(left)));
                return text_search::contains(right_.as_text(), left.as_text());
            case Kind::List:
            case Kind::Tuple:
                for (const Value& x : right_.as_list())
                    if (py_equal(x, left)) return true;
                return false;
            case Kind::Mapping:
                member_hash(left);
                for (const auto& item : right_.as_mapping())
                    if (py_equal(item.first, left)) return true;
                return false;
            default:
                throw TypeError("argument of type '" + short_type_name(right_) +
                                "' is not iterable");
        }
    }

    /// Fast test of a text element against a set of texts.
    bool holds_text(std::string_view s) const { return texts_.count(s) > 0; }
    bool text_mode() const noexcept { return text_mode_; }

private:
    const Value& right_;
    bool from_array_ = false;
    bool text_mode_ = false;
    std::unordered_set<std::string_view> texts_;
    std::unordered_set<Value, MemberHash, MemberEqual> values_;
};

Value membership(const Value& left, const Value& right, bool negate) {
    const Container set(right);
    if (!left.is_array()) return Value::boolean(set.holds(left) != negate);
    const Array& a = left.as_array();
    if (a.ndim() == 0) raise_zero_d_iteration();
    const std::int64_t n = a.length();
    if (n == 0) return Value::array(Array(DType::Float64, Shape{0}));  // np.array([]) of no answers
    Array out(DType::Bool, Shape{n});
    std::uint8_t* o = out.data<std::uint8_t>();
    if (set.text_mode() && a.dtype() == DType::Text && a.ndim() == 1) {
        const std::string* storage = a.buffer()->elements<std::string>();
        for (std::int64_t i = 0; i < n; ++i)
            o[i] = set.holds_text(storage[a.storage_index(i)]) != negate;
    } else {
        for (std::int64_t i = 0; i < n; ++i) o[i] = set.holds(a.item(i)) != negate;
    }
    return Value::array(std::move(out));
}

}  // namespace

Value within_in(const Value& a, const Value& b) { return membership(a, b, false); }
Value within_not_in(const Value& a, const Value& b) { return membership(a, b, true); }

}  // namespace expression
