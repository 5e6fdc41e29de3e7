// The caller's own objects at every crossing (see `carried` in values.hpp). A value converted
// from a Python object carries that object (Value::with_origin), and copies of the value carry
// it wherever the engine passes them: an argument handed back, an element stored into or read
// out of an object array, the arguments of a Python row and what the row returns. A value
// computed from it carries nothing, so only a value the engine left untouched leaves as the
// caller's object; any other is converted anew.
#include "values.hpp"

namespace expression::python {

Value carried(Value v, py::handle o) {
    // None, True and False come back as themselves anyway; a host value is its object.
    PyObject* p = o.ptr();
    if (p == Py_None || p == Py_True || p == Py_False || v.kind() == Kind::Host) return v;
    if (const HostObject* held = v.origin(); held && held_python_object(*held) == p) return v;
    return v.with_origin(held_object(o));
}

PyObject* original(const Value& v) {
    const HostObject* origin = v.origin();
    if (!origin) return nullptr;
    if (v.is_array()) {
        // A caller's array converted into the engine's own copy is theirs only while nothing
        // has written to the copy (an empty one holds nothing to write); a view of their
        // buffer always is.
        const Array& a = v.as_array();
        const Buffer& buffer = *a.buffer();
        if (!buffer.foreign && buffer.written && a.size() > 0) return nullptr;
    }
    return held_python_object(*origin);
}

}  // namespace expression::python
