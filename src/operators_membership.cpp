// `in` and `not in`. A right-hand array becomes one hash set of its elements per call (Python's
// hash equality: 1, 1.0 and True are one value, NaN is never found); a right-hand text is a
// substring test; a left-hand array is tested element by element into a boolean array.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "host/text_search.hpp"
#include "operator_support.hpp"
#include "value/checked.hpp"
#include "value/hashing.hpp"
#include "value/text_form.hpp"

namespace expression {

using namespace operators;

namespace {

// A value a host list may hold that hashes and compares as Python does (no node, no container).
bool plain_key(const Value& v) { return v.kind() <= Kind::Time; }

// The right-hand side of one membership call: a set built from an array, or the value itself.
// A host list of plain values asked many times (`many`: the left side is an array) becomes a
// set too, so the look-ups do not scan it once each.
class Container {
public:
    Container(const Value& right, bool many) : right_(right) {
        if (right.kind() == Kind::List || right.kind() == Kind::Tuple) {
            const ValueList& items = right.as_list();
            if (!many || !std::all_of(items.begin(), items.end(), plain_key)) return;
            list_set_ = true;
            values_.reserve(items.size());
            for (const Value& x : items) values_.insert(x);
            return;
        }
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
        // An unhashable element fails here, whatever the left side is.
        values_.reserve(std::size_t(n));
        for (std::int64_t i = 0; i < n; ++i) values_.insert(a.get_flat(i));
    }

    /// Whether the right side holds `left` (one element of a left array, or a scalar left).
    bool holds(const Value& left) const {
        if (from_array_) {
            if (text_mode_) {
                key_hash(left);
                return left.is_text() && texts_.count(left.as_text()) > 0;
            }
            return values_.contains(left);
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
                if (list_set_ && plain_key(left)) return values_.contains(left);
                for (const Value& x : right_.as_list())
                    if (py_equal(x, left)) return true;
                return false;
            case Kind::Mapping:
                key_hash(left);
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
    bool list_set_ = false;
    std::unordered_set<std::string_view> texts_;
    ValueSet values_;
};

Value membership(const Value& left, const Value& right, bool negate) {
    const Container set(right, left.is_array());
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
