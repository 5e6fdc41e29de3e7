// Python objects <-> engine values. Every function here runs with the GIL held.
//
// Two directions, two modes each:
// - a caller's argument of `solve` (checked as the boundary checks, then converted: lists,
//   tuples and NumPy arrays become new arrays) and its result (plain Python values and lists);
// - the faithful forms used by direct calls (`evaluate_expression`, the function table):
//   lists stay host lists, NumPy arrays and scalars come back as NumPy arrays and scalars.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "expression/tree.hpp"
#include "expression/value.hpp"

namespace expression::python {

namespace py = pybind11;

/// Raises the boundary's ValueError for a caller's value under `key` (Python's str() and
/// type() of the value in the message; NumPy's printing for arrays), or TypeError for a 0-d
/// array. A list of floats alone or ints alone is converted in the same pass over its elements
/// and returned, and so is a NumPy array read in place (see `argument_value`); for anything
/// else nothing is returned, and `argument_value` converts it once every argument is checked
/// (so no conversion error comes before a check's).
std::optional<Value> check_argument(py::handle value, py::handle key);

/// A checked caller's value as the evaluation receives it: a list, tuple or NumPy array as a
/// new array (element type inferred as `np.array` does; NumPy widths widened to int64 and
/// float64; an object array holding the caller's items as they are), a scalar as it is (an
/// exact float or an int beyond Python's shared small ones carrying its place among the
/// arguments of the `solve`, `position`; see KeptContainers). A
/// NumPy array the engine holds natively (contiguous, aligned float64, int64 or bool) is a
/// view of the caller's buffer instead, written only through a copy. Integers beyond 64 bits
/// raise OverflowError.
Value argument_value(py::handle value, std::size_t position);

/// A result as `solve` hands it back, whatever it came from (an argument, a Python function
/// of the table, a view): checked (ValueError for kinds that may not leave), then converted
/// as `convert_to_external_value` converts: an array as a list of its items along the first
/// axis, each sanitised, and any other result sanitised. What `sanitize` keeps as it is (None,
/// a bool, int or str, a finite float; subclasses included, NumPy scalars not) is the caller's
/// own object where the value still stands for one: an argument handed back untouched, an
/// item of an object array, what a Python function returned. `sources` are the caller's
/// arguments: a text of the result equal to the str at its place in a list or tuple of theirs
/// of the result's length is handed back as that str, not as a copy.
py::object result_object(const Value& result, std::span<PyObject* const> sources = {});

/// `v`, converted from the argument at `position` of the running `solve`, carrying its place
/// among the arguments.
Value placed_argument(Value v, std::size_t position);

/// Keeps, while it lives, every container converted on this thread (the lists, tuples and
/// object arrays a Python function of the table returns, as well as the caller's): the
/// values read out of them, and the arrays gathered from those, carry only their places in
/// them, which stand for the caller's objects only while the container lives. One lives for
/// each top-level call of the binding, until its result is converted; a nested call keeps its
/// own until it ends.
///
/// A `solve` hands it its caller's arguments, which the call holds: they are the arguments of
/// the solve running on this thread until it ends (a nested one's until it ends), among which
/// its scalar arguments carry their places (`argument_value`). One container stands for the
/// arguments of every call, so a scalar carries the caller's object without an allocation.
class KeptContainers {
public:
    KeptContainers() noexcept;
    explicit KeptContainers(std::span<PyObject* const> solve_arguments) noexcept;
    ~KeptContainers();
    KeptContainers(const KeptContainers&) = delete;
    KeptContainers& operator=(const KeptContainers&) = delete;

private:
    std::size_t mark_;
    std::span<PyObject* const> outer_arguments_;
    int outer_python_calls_;  // PythonCall::under_way of the call this one is made inside
};

/// Any Python object the engine has a value for, kept in its kind and held by reference
/// (list as host list, NumPy scalar as array-library scalar, 0-d arrays included), each value
/// and element carrying the object it came from (see `carried`); any other object as an opaque
/// host value. A NumPy array of float64, int64 or bool in native order and C layout (0-d
/// included) becomes a view of the caller's buffer, written in place (a read-only one raises
/// NumPy's ValueError when written); other arrays are converted once, and writes into them
/// stay in the copy.
Value to_value(py::handle obj);

/// A value in its Python kind: the caller's own object when the value still stands for one
/// (see `original`), else arrays and array-library scalars as NumPy's when NumPy is importable
/// (a view as a NumPy view of the same memory, strides kept), dates as orvanta.core.datetime's
/// Date and DateTime.
py::object to_object(const Value& v);
/// The same for a value no longer needed: a large object array that nothing else holds gives
/// its storage back to the system as its elements are converted.
py::object to_object(Value&& v);

/// `v`, converted from `o`, carrying `o` along (see originals.cpp): wherever the engine hands
/// `v` on untouched, the caller's own object leaves again. Every conversion `to_value` makes
/// goes through it or, for the items of a list, tuple or object array, through
/// `ContainerItems`.
Value carried(Value v, py::handle o);

/// Notes `handed`, a NumPy array made as a view of `view`'s elements for Python code (an
/// array of the engine's, or a column of `<U` rows not made yet), so that while the binding's
/// call lasts (KeptContainers) `handed` coming back is `view` again (`handed_view`): its
/// elements are read as the engine's view reads them, from the caller's array as it then
/// stands, never from the memory `handed` was made over, which Python code may have freed
/// (`ndarray.resize` with refcheck=False). Nothing outside a call.
void note_handed_view(py::handle handed, const Value& view);
/// The engine's view `o` was made as (see `note_handed_view`), or nothing.
std::optional<Value> handed_view(PyObject* o);

class PythonContainer;
class PythonItems;

/// The items of one caller container (a list, tuple or object array, in C order), converted
/// in order. An exact float, int or str, or a date, carries its place in the container
/// (Value::with_place: nothing per item, the container is held once); None and the booleans
/// are themselves; any other item is converted by `other`, carrying its own object. The
/// container itself is the object the list's or tuple's own value carries (`held`).
class ContainerItems {
public:
    explicit ContainerItems(py::handle container);
    ~ContainerItems();
    ContainerItems(const ContainerItems&) = delete;
    ContainerItems& operator=(const ContainerItems&) = delete;
    /// Appends the values of the `n` items at `items` (a null item is None) to `out` (a list's
    /// items, or the storage of an object array: the same type). `items` is read only until
    /// the first call of `other`, which may run Python code: the items from there on are
    /// those it held then.
    void convert(PyObject* const* items, std::size_t n, ValueList& out, Value (*other)(PyObject*));
    /// The container, for the values that hold it (an object array's buffer, a list's value).
    std::shared_ptr<const HostContainer> container() const;
    std::shared_ptr<const HostObject> held() const;

private:
    bool placed(PyObject* item, std::size_t index, ValueList& out);

    std::shared_ptr<const PythonContainer> container_;
    py::object date_type_;  // the last class of a date item, checked once per class
};

/// The containers of the places met while converting one value (the elements of an array,
/// say), each looked up once.
class PlaceLookup {
public:
    const PythonItems* find(std::uint32_t serial);

private:
    std::uint32_t serial_ = 0;
    std::shared_ptr<const HostContainer> found_;
    const PythonItems* container_ = nullptr;
};

/// The caller's object a value still stands for (borrowed), or nullptr: the object it carries
/// (unless it is an array copy the engine has written to since), or the item at its place
/// while the container still holds it as that value. `to_object` hands it back first.
PyObject* original(const Value& v, PlaceLookup& places);
PyObject* original(const Value& v);

/// A caller's object held by reference for the engine, which may release it on any thread
/// (the release takes the GIL; after the interpreter has finalised it does nothing).
std::shared_ptr<const HostObject> held_object(py::handle o);
/// The Python object of a `held_object` (borrowed), or nullptr for any other host object.
PyObject* held_python_object(const HostObject& h);

/// A parse tree from a Python one (this module's Tree and Token, or Lark's: nodes with `data`
/// and `children`, tokens with `type` and `value`).
TreePtr tree_from_python(py::handle root);

/// Fetches into cache what a pass over a column's items reads of `o`, an item well ahead of
/// the one read now, so that the misses of many items overlap: its type and, on the next
/// cache line when the object straddles two, a str's length, state and first characters (or
/// its UTF-8's place). A prefetch never faults, so a null item needs no test.
inline void prefetch_object(const PyObject* o) noexcept {
    __builtin_prefetch(o);
    __builtin_prefetch(reinterpret_cast<const char*>(o) + 48);
}
/// How far ahead of the item read a pass over a column's items fetches one.
constexpr std::size_t kObjectsAhead = 64;

/// The UTF-8 text of a Python str, without copying (Python caches it in the object); a text
/// without one (a lone surrogate) raises Python's UnicodeEncodeError.
inline std::string_view utf8_view(py::handle text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    return {s, std::size_t(n)};
}

/// NumPy's np.array(results) of a list of results (an element-wise walk's): results of one
/// exact kind (floats, ints within 64 bits, booleans, texts) are stored in one pass into the
/// array NumPy makes of them; any others go to np.array itself.
py::object gathered(py::handle results);

/// Inside a catch block: sets Python's error for the exception being handled, as the
/// module's exception translators raise it from a bound function; answers nullptr.
PyObject* raise_in_python() noexcept;

/// Registers the conversion helpers the Python packages use.
void bind_values(py::module_& m);

}  // namespace expression::python
