// A host's arrays read in place, looked at again after host code ran (see host_arrays.hpp).
#include "value/host_arrays.hpp"

#include "expression/errors.hpp"

namespace expression {

void raise_array_changed() {
    throw ValueError(
        "a caller's array changed its size or element type while the expression was reading "
        "it");
}

void look_again(Value& v) {
    // A value converted from the host's object is that object's to read again.
    if (const HostObject* origin = v.held_origin())
        if (std::optional<Value> now = origin->as_it_stands(v)) {
            v = std::move(*now);
            return;
        }
    if (v.kind() == Kind::List)
        v.deferred_list()->look_again();
    else if (const DeferredArray* d = v.unmade_array())
        d->look_again();
    else {
        const Array& a = v.as_array();
        a.buffer()->look_again();
        // Judged by its own elements: raises only where one of them is gone.
        a.check_standing();
    }
}

std::optional<Value> ItemsAsTheyStand::next() {
    const std::int64_t i = next_++;
    const bool unseen = unseen_host_run(now_);
    // The first item is taken so too, so that every item handed to the host is its own.
    if (i == 0 || unseen) [[unlikely]] {
        std::optional<Value> item;
        if (const HostObject* origin = now_.held_origin();
            origin && origin->item_as_it_stands(now_, i, item))
            return item;
        if (unseen) look_again(now_);
    }
    const Array& a = now_.as_array();
    if (a.ndim() == 0 || i >= a.length()) return std::nullopt;
    return a.item(i);
}

}  // namespace expression
