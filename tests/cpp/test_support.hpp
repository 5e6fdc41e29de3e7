// Helpers shared by the function-family tests.
#pragma once

#include <string>

#include "expression/value.hpp"
#include "value/text_form.hpp"

namespace expression::testing {

/// One element as the case tables write it: None, True/False, digits, Python's float repr,
/// otherwise Python's repr.
inline std::string element_text(const Value& e) {
    switch (e.kind()) {
        case Kind::Null: return "None";
        case Kind::Bool: return e.as_bool() ? "True" : "False";
        case Kind::Int: return std::to_string(e.as_int());
        case Kind::Float: return float_repr(e.as_float());
        default: return py_repr(e);
    }
}

}  // namespace expression::testing
