// A host's arrays the engine reads in place or made from a caller's object: a caller's block of
// numbers held by reference, a caller's column not made yet, a column or list converted into
// the engine's own storage. Host code may move, resize, reshape or free them, or replace their
// items, while an evaluation holds them, so wherever the evaluation meets its values again (an
// operator's or a call's operands, a variable read once more) such a value is taken as its
// host's object now stands when host code has run on this thread since it was last looked at.
#pragma once

#include "expression/value.hpp"

namespace expression {

/// Whether `v` reads a host's array or list in place, or was made from one, and host code has
/// run on this thread since it was last looked at: one mark compared, for any value.
inline bool unseen_host_run(const Value& v) noexcept {
    if (v.kind() != Kind::Array) [[likely]] {
        const DeferredArray* d = v.kind() == Kind::List ? v.deferred_list() : nullptr;
        return d && d->unseen_host_run();
    }
    if (const DeferredArray* d = v.unmade_array()) return d->unseen_host_run();
    const Buffer& b = *v.as_array().buffer();
    return b.watched() && b.looked_at != host_epoch();
}

/// A host's object column of one dimension not made yet whose items are read where they lie,
/// the texts and the values of the others (HostTexts with `value`); null for any other value.
inline const HostTexts* unmade_host_texts(const Value& v) noexcept {
    const DeferredArray* d = v.unmade_array();
    const HostTexts* t = d ? d->host_texts() : nullptr;
    return t && t->value && t->shape.size() == 1 ? t : nullptr;
}

/// The items of an array along its first axis, each taken as the array stands at its step, as
/// NumPy's iteration indexes the array at each step: at the first step and once host code has
/// run, an array read from a host's object is asked for that item alone, the host's own
/// (HostObject::item_as_it_stands), so the walk never converts the whole array again at every
/// step; any other array is looked at again (`as_it_stands`). The walk ends past the last item
/// the array holds at that step.
/// Example: ItemsAsTheyStand rows(v); while (auto row = rows.next()) use(*row);
class ItemsAsTheyStand {
public:
    explicit ItemsAsTheyStand(Value array) : now_(std::move(array)) {}
    /// The next item, or nothing past the end.
    std::optional<Value> next();

private:
    Value now_;
    std::int64_t next_ = 0;
};

/// The slow part of `as_it_stands`.
void look_again(Value& v);

/// `v` as the host's object it reads or was made from now stands, when host code has run since
/// it was last looked at (NumPy and Python read an array or list as it stands at each
/// operation): the value converted from the host's object is read again if the object moved or
/// changed its shape, strides or element type (a list: if it was read at all), and otherwise
/// storage converted from it is converted again in place; a view the engine made of either
/// follows the host's object while it still holds the view's elements (ValueError otherwise).
/// Any other value is left as it is.
/// Example: as_it_stands(left); as_it_stands(right); return binary_op(op, left, right);
inline void as_it_stands(Value& v) {
    if (unseen_host_run(v)) [[unlikely]]
        look_again(v);
}

}  // namespace expression
