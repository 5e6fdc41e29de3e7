// Hashing of caller values for sets and de-duplication (see hashing.hpp).
#include "value/hashing.hpp"

#include <cmath>

#include "expression/errors.hpp"
#include "value/text_form.hpp"

namespace expression {

void raise_unhashable(const Value& v) {
    throw TypeError("unhashable type: '" + short_type_name(v) + "'");
}

std::size_t key_hash(const Value& v) {
    switch (v.kind()) {
        case Kind::List:
        case Kind::Array:
        case Kind::Mapping:
            raise_unhashable(v);
        case Kind::Tuple: {
            std::uint64_t h = 0x345678u;
            for (const Value& x : v.as_list())
                h = mix_hash(h ^ key_hash(x)) + 0x9e3779b97f4a7c15ULL;
            return h;
        }
        default:
            return py_hash(v);
    }
}

bool equals_nothing(const Value& v) {
    if (v.kind() == Kind::Float) return std::isnan(v.as_float());
    if (v.kind() != Kind::Tuple) return false;
    for (const Value& x : v.as_list())
        if (equals_nothing(x)) return true;
    return false;
}

// A value that equals nothing is still hashed, so an unhashable one inside it raises as in Python.
bool ValueSet::insert(const Value& v) {
    if (equals_nothing(v)) return key_hash(v), true;
    return table_.insert(v).second;
}

bool ValueSet::contains(const Value& v) const {
    if (equals_nothing(v)) return key_hash(v), false;
    return table_.count(v) > 0;
}

}  // namespace expression
