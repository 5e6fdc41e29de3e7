// A host's arrays the engine reads in place: a caller's block of numbers held by reference, a
// caller's column not made yet. Host code may move, resize, reshape or free them while an
// evaluation holds them, so wherever the evaluation meets its values again (an operator's or
// a call's operands, a variable read once more) a value read in place is taken as its array
// now stands when host code has run since it was last looked at.
#pragma once

#include "expression/value.hpp"

namespace expression {

/// Whether `v` reads a host's array or list in place and host code has run on this thread
/// since it was last looked at.
inline bool unseen_host_run(const Value& v) noexcept {
    if (v.kind() != Kind::Array) [[likely]] {
        const DeferredArray* d = v.kind() == Kind::List ? v.deferred_list() : nullptr;
        return d && d->unseen_host_run();
    }
    if (const DeferredArray* d = v.unmade_array()) return d->unseen_host_run();
    const Buffer& b = *v.as_array().buffer();
    return b.foreign && b.moves_or_normalises() && b.looked_at != host_epoch();
}

/// A host's object column of one dimension not made yet whose items are read where they lie,
/// the texts and the values of the others (HostTexts with `value`); null for any other value.
inline const HostTexts* unmade_host_texts(const Value& v) noexcept {
    const DeferredArray* d = v.unmade_array();
    const HostTexts* t = d ? d->host_texts() : nullptr;
    return t && t->value && t->shape.size() == 1 ? t : nullptr;
}

/// ValueError "a caller's array changed its size or element type while the expression was
/// reading it": the memory the engine read the array in no longer holds what it read.
[[noreturn]] void raise_array_changed();

/// The slow part of `as_it_stands`.
void look_again(Value& v);

/// `v` as the host's array it reads in place now stands, when host code has run since it was
/// last looked at: a value converted from the host's array is converted again if the array
/// moved or its shape, strides or element type changed (NumPy reads an array as it stands at
/// each operation), or if its items may have been replaced (an object column's, a list's
/// made into the engine's array), and a view the engine made of a caller's block follows the block
/// while the block still holds it (ValueError otherwise). Any other value is left as it is.
/// Example: as_it_stands(left); as_it_stands(right); return binary_op(op, left, right);
inline void as_it_stands(Value& v) {
    if (unseen_host_run(v)) [[unlikely]]
        look_again(v);
}

}  // namespace expression
