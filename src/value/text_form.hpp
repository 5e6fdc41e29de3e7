// Host text forms: Python's str/repr of every scalar kind, type-name texts and NumPy's
// printing of arrays. Every place where a value becomes text goes through here.
#pragma once

#include <string>
#include <string_view>

#include "expression/value.hpp"

namespace expression {

/// Python `repr(float)`: shortest round-trip digits; "1.0", "1e+16", "1e-05", "nan", "inf", "-0.0".
std::string float_repr(double d);
/// Python `str(v)` (for text: the text itself; arrays: NumPy's `str`; lists: Python's list repr).
std::string py_str(const Value& v);
/// Python `repr(v)` (text quoted as Python quotes it; arrays: NumPy's `repr`, "array([1, 2])";
/// dates as the host SDK's classes write them, "Date(2025, 7, 4)").
std::string py_repr(const Value& v);
/// `py_str` and `py_repr` for a message the engine writes about `v` (a warning, an error text
/// naming a value): a value carrying the caller's object it came from (at any depth of an
/// array or list) is named as that object, and a host object whose text form fails by its
/// default form.
/// Example: throw ValueError("Invalid CNPJ: " + message_repr(v));
std::string message_str(const Value& v);
std::string message_repr(const Value& v);
/// `message_str` for a message whose text is Python's own `str(v)` (solve's refusal of a
/// value): what a host object's str() or repr() raises reaches the caller.
std::string message_str_raising(const Value& v);
/// `type_name` for a message about `v`: the type of the caller's object `v` carries, if any
/// ("<class 'numpy.float32'>" for a float converted from one).
std::string message_type(const Value& v);
/// `message_type` for a message whose text is Python's own `str(type(v))` (solve's refusal of
/// a value): what a host's type text raises (a metaclass's `__str__`) reaches the caller.
std::string message_type_raising(const Value& v);
/// `short_type_name` for a message about `v`, as Python's TypeError texts name an operand: the
/// type of the caller's object `v` carries, if any ("S" for a text converted from an instance
/// of a str subclass S, "datetime.date" for a caller's date).
std::string message_type_name(const Value& v);
/// Python `str(type(v))`: "<class 'int'>", "<class 'numpy.float64'>", "<class 'numpy.ndarray'>",
/// ...
std::string type_name(const Value& v);
/// Python type name alone, as used in TypeError texts: "int", "str", "numpy.float64", "NoneType".
std::string short_type_name(const Value& v);
/// NumPy dtype name: "bool", "int64", "float64", "<U3", "object".
std::string dtype_name(const Array& a);
/// NumPy `str(array)`: "[1 2 3]", "[1. 2.5]", "['a' 'bc']", "[[1 2 3]]".
std::string array_str(const Array& a);
/// Shape as NumPy prints it: "(3,)", "(2, 3)", "()".
std::string shape_str(const Shape& s);
/// Shape as NumPy writes it in its broadcasting and assignment errors: "(3,)", "(2,3)", "()".
std::string error_shape_str(const Shape& s);

/// Python `repr(str)` of a UTF-8 text: 'abc', "it's", 'a\nb', '\x00', 'caf\u00e9' stays 'café'.
/// Example: text_repr("it's") == "\"it's\"".
std::string text_repr(std::string_view s);
/// NumPy `repr(array)`: "array([1, 2])", "array(['a'], dtype='<U1')", "array([], dtype=float64)".
std::string array_repr(const Array& a);

/// The text form of parse-tree nodes, which the grammar supplies (Lark's `Tree.__repr__`, such as
/// "Tree('number', [Token('NUMBER', '1')])"). Until one is installed, nodes print as "Tree(...)".
/// Example: set_node_text_form([](const Tree& t) { return tree_repr(t); });
using NodeTextForm = std::string (*)(const Tree&);
void set_node_text_form(NodeTextForm form) noexcept;

}  // namespace expression
