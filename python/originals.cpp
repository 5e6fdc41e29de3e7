// The caller's own objects at every crossing (see `carried` in values.hpp). A value converted
// from a Python object carries that object (Value::with_origin), and copies of the value carry
// it wherever the engine passes them: an argument handed back, an element stored into or read
// out of an object array, the arguments of a Python row and what the row returns. A value
// computed from it carries nothing, so only a value the engine left untouched leaves as the
// caller's object; any other is converted anew.
//
// The items of a list, tuple or object array carry no object each, which would cost an allocation
// and a reference per element of a column: the container is held once, and an item whose value
// says all there is to it (an exact float, int or str, or a plain date) carries its place in the
// container. Leaving, such a value is the item found at its place while that item still converts
// to it: the caller may have replaced the item meanwhile (from a Python row, or another thread),
// and a write into the engine's copy puts a value of its own there. A place stands for nothing
// once its container is gone, so the containers converted during a call of the binding are kept
// until its result has left (KeptContainers). The scalar arguments of a `solve` carry their places
// among the call's arguments: one container, made once, stands for the arguments of whichever
// solve runs on the thread that asks.
//
// The other way round, a NumPy array the engine makes as a view of its own array to hand to
// Python code is that view again when it comes back during the call (`handed_view`): it reads
// the buffer the engine follows, never the memory the NumPy array was made over, which the
// caller's array may have moved or freed since (`ndarray.resize`).
#include <pybind11/numpy.h>

#include "caller_values.hpp"
#include "held_objects.hpp"
// After pybind11, which brings in Python.h:
#include <date/date.h>
#include <datetime.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "value/checked.hpp"

namespace expression::python {

namespace {

// ---- items a place stands for ----------------------------------------------------------------
// Conversion (ContainerItems::placed) and check (converts_to) read the same kinds.

// The day of a Python date, whose fields Python has checked make a day of years 1 to 9999,
// as the engine's are: not checked again.
[[gnu::always_inline]] inline Date date_of(PyObject* o) {
    const date::year_month_day day{date::year{PyDateTime_GET_YEAR(o)},
                                   date::month{unsigned(PyDateTime_GET_MONTH(o))},
                                   date::day{unsigned(PyDateTime_GET_DAY(o))}};
    return Date{std::int32_t(date::sys_days{day}.time_since_epoch().count())};
}

// Whether the item `o` converts to `v`, a value a place stands for.
bool converts_to(PyObject* o, const Value& v) {
    if (v.is_np()) return false;
    PyTypeObject* t = Py_TYPE(o);
    switch (v.kind()) {
        case Kind::Float:  // by its bits: -0.0 is not 0.0, a NaN is itself
            return t == &PyFloat_Type && std::bit_cast<std::uint64_t>(PyFloat_AS_DOUBLE(o)) ==
                                             std::bit_cast<std::uint64_t>(v.as_float());
        case Kind::Int: {
            int overflow = 0;
            return t == &PyLong_Type && PyLong_AsLongLongAndOverflow(o, &overflow) == v.as_int() &&
                   !overflow;
        }
        case Kind::Text: {
            if (t != &PyUnicode_Type) return false;
            Py_ssize_t n = 0;
            const char* s = PyUnicode_AsUTF8AndSize(o, &n);
            if (!s) PyErr_Clear();  // a lone surrogate, which no text of the engine holds
            return s && std::string_view(s, std::size_t(n)) == v.as_text();
        }
        case Kind::Date:
            return PyDateTimeAPI && plain_date_object(o) && date_of(o).days == v.as_date().days;
        default:
            return false;
    }
}

}  // namespace

// Python items that places refer to.
class PythonItems : public HostContainer {
public:
    // The item at `index` (borrowed) while it still converts to `v`, else nullptr. GIL held.
    virtual PyObject* current(std::uint32_t index, const Value& v) const = 0;

    std::shared_ptr<const HostObject> item(std::uint32_t index, const Value& v) const override {
        py::gil_scoped_acquire gil;
        PyObject* o = current(index, v);
        return o ? held_object(o) : nullptr;
    }
};

// A caller's list, tuple or object array in C order (see the top of this file): the object a
// list's or tuple's value carries, and what its items' places refer to.
class PythonContainer final : public PythonObject, public PythonItems {
public:
    using PythonObject::PythonObject;

    PyObject* current(std::uint32_t index, const Value& v) const override {
        PyObject* item = at(index);
        return item && converts_to(item, v) ? item : nullptr;
    }

private:
    // The item at `index` now, if the container still has one there.
    PyObject* at(std::uint32_t index) const {
        PyObject* c = object();
        if (PyList_Check(c))
            return Py_ssize_t(index) < PyList_GET_SIZE(c) ? PyList_GET_ITEM(c, index) : nullptr;
        if (PyTuple_Check(c))
            return Py_ssize_t(index) < PyTuple_GET_SIZE(c) ? PyTuple_GET_ITEM(c, index) : nullptr;
        // An object array, which its owner may have resized or given other strides since.
        const auto* a = py::detail::array_proxy(c);
        if (py::detail::array_descriptor_proxy(a->descr)->kind != 'O' ||
            !py::detail::check_flags(c, py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) ||
            !owner_holds(c))
            return nullptr;
        Py_ssize_t size = 1;
        for (int d = 0; d < a->nd; ++d) size *= a->dimensions[d];
        if (Py_ssize_t(index) >= size) return nullptr;
        PyObject* item = reinterpret_cast<PyObject* const*>(a->data)[index];
        return item ? item : Py_None;
    }
};

namespace {

// ---- the arguments of a solve and the containers kept for a call ---------------------------

// A view handed to Python code: the NumPy array (held, so no other object takes its address)
// and the engine's view it was made as.
struct HandedView {
    py::object handed;
    Value view;
};
using HandedViews = std::unordered_map<PyObject*, HandedView>;

// One block per thread, looked up once on each entry and exit; plain data, so reaching it
// costs no initialisation check (every solve enters and leaves twice).
struct Crossings {
    std::span<PyObject* const> arguments;  // of the solve running on this thread
    // The containers kept (made at the first, freed when the outermost KeptContainers ends).
    std::vector<std::shared_ptr<const HostContainer>>* kept;
    std::size_t kept_count;
    // The views handed to Python code (made at the first, freed with the outermost), and the
    // count at which those no one else holds any more are let go.
    HandedViews* handed;
    std::size_t handed_sweep_at;
    int keeping;  // KeptContainers alive on this thread
};
thread_local Crossings crossings{};

// The items of whichever solve runs on the thread that asks: one container, made once, for
// the arguments of every call.
class ArgumentItems final : public PythonItems {
public:
    PyObject* current(std::uint32_t index, const Value& v) const override {
        const std::span<PyObject* const> arguments = crossings.arguments;
        if (index >= arguments.size()) return nullptr;
        return converts_to(arguments[index], v) ? arguments[index] : nullptr;
    }
};

const ArgumentItems& argument_items() {
    // Lives for the process, so its serial is never another's.
    static const auto* items =
        new std::shared_ptr<const ArgumentItems>(std::make_shared<const ArgumentItems>());
    return **items;
}

// Releases the containers kept since `mark`, and the list itself once no call keeps any.
void release_kept(Crossings& c, std::size_t mark) {
    if (c.kept_count != mark) {
        // Taken off the list before they are released (with the GIL, which the binding's
        // calls end with): releasing one may run Python code that calls the engine again.
        std::vector<std::shared_ptr<const HostContainer>> released(
            std::make_move_iterator(c.kept->begin() + std::ptrdiff_t(mark)),
            std::make_move_iterator(c.kept->end()));
        c.kept->resize(mark);
        c.kept_count = mark;
    }
    if (c.keeping == 0 && c.kept) {
        delete c.kept;
        c.kept = nullptr;
    }
    if (c.keeping == 0 && c.handed) {
        // Taken off first, as the containers are: a view let go may run Python code.
        const std::unique_ptr<HandedViews> released(std::exchange(c.handed, nullptr));
        c.handed_sweep_at = 0;
    }
}

}  // namespace

Value placed_argument(Value v, std::size_t position) {
    return std::move(v).with_place(argument_items(), std::int64_t(position));
}

KeptContainers::KeptContainers() noexcept
    : outer_python_calls_(std::exchange(PythonCall::under_way, 0)) {
    Crossings& c = crossings;
    mark_ = c.kept_count;
    outer_arguments_ = c.arguments;
    ++c.keeping;
}

KeptContainers::KeptContainers(std::span<PyObject* const> solve_arguments) noexcept
    : KeptContainers() {
    crossings.arguments = solve_arguments;
}

KeptContainers::~KeptContainers() {
    PythonCall::under_way = outer_python_calls_;
    Crossings& c = crossings;
    c.arguments = outer_arguments_;
    --c.keeping;
    if (c.kept || c.handed) [[unlikely]]
        release_kept(c, mark_);
}

void note_handed_view(py::handle handed, const Value& view) {
    Crossings& c = crossings;
    if (c.keeping == 0) return;  // no call of the binding to come back in
    if (!c.handed) c.handed = new HandedViews();
    // A view only this table still holds cannot come back: once the table has doubled, those
    // are let go, so a call that hands Python code a view per row keeps only the live ones.
    // Taken off first, as at the end of the call: letting one go may run Python code.
    std::vector<HandedView> let_go;
    if (c.handed->size() >= c.handed_sweep_at) {
        for (auto it = c.handed->begin(); it != c.handed->end();)
            if (Py_REFCNT(it->second.handed.ptr()) == 1) {
                let_go.push_back(std::move(it->second));
                it = c.handed->erase(it);
            } else {
                ++it;
            }
        c.handed_sweep_at = std::max<std::size_t>(64, 2 * c.handed->size());
    }
    c.handed->insert_or_assign(handed.ptr(),
                               HandedView{py::reinterpret_borrow<py::object>(handed), view});
}

std::optional<Value> handed_view(PyObject* o) {
    const HandedViews* handed = crossings.handed;
    if (!handed) [[likely]]
        return std::nullopt;
    const auto found = handed->find(o);
    if (found == handed->end()) return std::nullopt;
    return found->second.view;
}

ContainerItems::ContainerItems(py::handle container)
    : container_(std::make_shared<const PythonContainer>(container)) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    if (Crossings& c = crossings; c.keeping > 0) {
        if (!c.kept) c.kept = new std::vector<std::shared_ptr<const HostContainer>>();
        c.kept->push_back(container_);
        c.kept_count = c.kept->size();
    }
}

ContainerItems::~ContainerItems() = default;

// Inlined into the loop over a column's items, which it is nearly all of. Converts nothing
// (false) for an item that needs `other`.
[[gnu::always_inline]] inline bool ContainerItems::placed(PyObject* o, std::size_t index,
                                                          ValueList& out) {
    // Exact types first: a column holds one kind, whose check is then one comparison.
    PyTypeObject* t = Py_TYPE(o);
    const HostContainer& c = *container_;
    if (t == &PyFloat_Type) {
        out.push_back(Value::floating(PyFloat_AS_DOUBLE(o)).with_place(c, index));
    } else if (t == &PyLong_Type) {
        out.push_back(Value::integer(int64_of(o)).with_place(c, index));
    } else if (t == &PyUnicode_Type) {
        out.push_back(Value::text(std::string(utf8_view(o))).with_place(c, index));
    } else if (reinterpret_cast<PyObject*>(t) == date_type_.ptr() || plain_date_object(o)) {
        // A plain date alone compares as the engine's Date (see comparing_host), so it alone
        // may carry a place; any other date carries its object.
        if (reinterpret_cast<PyObject*>(t) != date_type_.ptr())
            date_type_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
        out.push_back(Value::date(date_of(o)).with_place(c, index));
    } else if (o == Py_None) {
        out.emplace_back();
    } else if (t == &PyBool_Type) {
        out.push_back(Value::boolean(o == Py_True));
    } else {
        return false;
    }
    return true;
}

void ContainerItems::convert(PyObject* const* items, std::size_t n, ValueList& out,
                             Value (*other)(PyObject*)) {
    // Each item is an object of its own, scattered through the heap: the one this many items
    // ahead is fetched into cache meanwhile, so the reads overlap.
    constexpr std::size_t kAhead = 16;
    out.reserve(out.size() + n);
    std::size_t i = 0;
    for (; i < n; ++i) {
        if (i + kAhead < n) prefetch_object(items[i + kAhead]);
        if (!placed(items[i] ? items[i] : Py_None, i, out)) break;
    }
    if (i == n) return;
    // Converting the others may run Python code (a date-time's utcoffset(), the items of a
    // nested container), which may replace or free the container's items: the rest are held,
    // as they stand now, until they are converted.
    std::vector<py::object> rest;
    rest.reserve(n - i);
    for (std::size_t k = i; k < n; ++k)
        rest.push_back(py::reinterpret_borrow<py::object>(items[k] ? items[k] : Py_None));
    for (std::size_t k = i; k < n; ++k) {
        PyObject* o = rest[k - i].ptr();
        if (!placed(o, k, out)) out.push_back(other(o));
    }
}

std::shared_ptr<const HostContainer> ContainerItems::container() const { return container_; }

std::shared_ptr<const HostObject> ContainerItems::held() const { return container_; }

const PythonItems* PlaceLookup::find(std::uint32_t serial) {
    if (serial != serial_) {
        serial_ = serial;
        // The arguments' container lives for the process: found without the registry.
        if (const ArgumentItems& arguments = argument_items(); serial == arguments.serial()) {
            found_.reset();
            container_ = &arguments;
        } else {
            found_ = HostContainer::find(serial);
            container_ = dynamic_cast<const PythonItems*>(found_.get());
        }
    }
    return container_;
}

Value carried(Value v, py::handle o) {
    // None, True and False come back as themselves anyway; a host value is its object.
    PyObject* p = o.ptr();
    if (p == Py_None || p == Py_True || p == Py_False || v.kind() == Kind::Host) return v;
    if (const HostObject* held = v.held_origin(); held && held_python_object(*held) == p) return v;
    return v.with_origin(held_object(o));
}

PyObject* original(const Value& v, PlaceLookup& places) {
    if (const auto place = v.place()) {
        const PythonItems* container = places.find(place->container);
        return container ? container->current(place->index, v) : nullptr;
    }
    const HostObject* origin = v.held_origin();
    if (!origin) return nullptr;
    // A column or a list's elements handed back before they are made still fail as their
    // making would.
    if (const DeferredArray* d = v.unmade_array()) d->check();
    if (const DeferredArray* d = v.unmade_list()) d->check();
    // An array not made yet has not been written either.
    if (v.is_array() && !v.is_unmade_array()) {
        // A caller's array converted into the engine's own copy is theirs only while nothing
        // has written to the copy (an empty one holds nothing to write); a view of their
        // buffer always is.
        const Array& a = v.as_array();
        const Buffer& buffer = *a.buffer();
        if (!buffer.foreign && buffer.written && a.size() > 0) return nullptr;
    }
    return held_python_object(*origin);
}

PyObject* original(const Value& v) {
    PlaceLookup places;
    return original(v, places);
}

}  // namespace expression::python
