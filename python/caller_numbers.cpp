// NumPy's numeric arrays as the engine reads them: a view of the caller's buffer where the
// engine holds the elements natively (float64, int64, bool; C-contiguous, aligned, native
// order), else one copy converted to int64 or float64; and what `solve`'s boundary refuses of
// a caller's array.
#include <cstring>
#include <utility>

#include "caller_values.hpp"
#include "held_objects.hpp"
#include "value/bool_bytes.hpp"
#include "value/host_arrays.hpp"

namespace expression::python {

// NumPy's C-contiguous form of `a` (the array itself when it already is one), with elements
// of `dtype` (null: its own). NumPy's own error, such as the MemoryError naming the size it
// could not allocate, leaves as it is (pybind11's `ensure` would clear it).
py::array c_contiguous(const py::array& a, PyObject* dtype) {
    PyObject* r = py::detail::npy_api::get().PyArray_FromAny_(
        a.ptr(), dtype, 0, 0,
        py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | int(py::array::c_style) |
            int(py::array::forcecast),
        nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(r);
}

namespace {

// A C-contiguous, native-order copy (or the array itself when it already is one) of `a`
// with elements of type T.
template <class T>
py::array_t<T> as_native(const py::array& a) {
    return py::reinterpret_steal<py::array_t<T>>(
        c_contiguous(a, py::dtype::of<T>().release().ptr()).release());
}

// A new engine array of `shape` holding the elements of a NumPy array read as Src (NumPy
// converts other widths and layouts first), each stored as T.
template <class T, class Src = T>
Array copied_array(const py::array& a, const Shape& shape) {
    auto native = as_native<Src>(a);
    Array out = written_array(dtype_of<T>::value, shape);
    static_assert(sizeof(T) == sizeof(Src));
    const std::size_t n = std::size_t(native.size());
    if constexpr (std::is_same_v<T, std::uint8_t>)
        // Any nonzero byte is True; the copy holds only 0 and 1.
        normalise_bools(reinterpret_cast<const std::uint8_t*>(native.data()), out.data<T>(), n);
    else if (n > 0)
        std::memcpy(out.data<T>(), native.data(), n * sizeof(T));
    return out;
}

Array unsigned_array(const py::array& a, const Shape& shape) {
    if (a.itemsize() < 8) return copied_array<std::int64_t>(a, shape);
    auto native = as_native<std::uint64_t>(a);
    const std::uint64_t* p = native.data();
    Array out = written_array(DType::Int64, shape);
    std::int64_t* dst = out.data<std::int64_t>();
    for (py::ssize_t i = 0, n = native.size(); i < n; ++i) {
        if (p[i] > std::uint64_t(INT64_MAX)) raise_int_overflow();
        dst[i] = std::int64_t(p[i]);
    }
    return out;
}

}  // namespace

// A new engine array from a NumPy array of any layout and byte order; integer and float
// widths become int64 and float64. Object elements are converted as `elements` says.
Array numpy_array(const Numpy& np, const py::array& a, Elements elements) {
    check_caller_size(std::uint64_t(a.size()));
    Shape shape(a.shape(), a.shape() + a.ndim());
    switch (a.dtype().kind()) {
        case 'b':
            return copied_array<std::uint8_t, bool>(a, shape);
        case 'i':
            return copied_array<std::int64_t>(a, shape);
        case 'u':
            return unsigned_array(a, shape);
        case 'f':
            return copied_array<double>(a, shape);
        case 'U':
            return text_array(a);
        case 'O':
            return object_array(a, shape, elements);
        default:
            throw TypeError("unsupported array element type " + std::string(py::str(a.dtype())));
    }
}

namespace {

// A caller's array of elements the engine has no kind for (complex, bytes, void, datetime64,
// timedelta64), held as it came: handed back, passed to Python code or measured by `len`, it
// is the caller's own object; whatever reads its elements meets the TypeError `numpy_array`
// raises for it, never a null or a zero standing in for them.
class RefusedColumn final : public DeferredColumn {
public:
    using DeferredColumn::DeferredColumn;
    std::optional<std::int64_t> length_now() const override {
        py::gil_scoped_acquire gil;
        const Py_ssize_t n = PyObject_Length(native_.ptr());
        if (n < 0) throw py::error_already_set();
        return n;
    }

private:
    Array make() const override {
        return numpy_array(*numpy_loaded(), native_, Elements::Faithful);
    }
};

}  // namespace

Value refused_column(const py::array& a) {
    return Value::deferred_array(std::make_shared<const RefusedColumn>(a));
}

namespace {

// The host's account of the block the view reads: the caller's array, remembered as it lies
// now, and (for a solve) one of the blocks copied before Python code runs.
void held_by(Array& view, const py::array& a, bool in_place) {
    Buffer& b = *view.buffer();
    if (!b.foreign) return;  // a boolean block already copied, normalised
    auto block = std::make_shared<const CallerBlock>(a);
    b.foreign_owner = block;
    b.host_block = std::move(block);
    if (!in_place) SolveBlocks::add(view.buffer());
}

// A view of a NumPy array without a copy when the engine holds its elements natively: T's
// width in native byte order, C-contiguous and aligned, not empty (the caller has matched
// the kind). The view keeps the NumPy array alive. With `in_place` (a value held by
// reference, outside `solve`) writes go into the caller's buffer, as NumPy's own would;
// otherwise a write during the evaluation goes to a copy, never into the caller's buffer
// (copy-on-write in Buffer). The layout is read from the array's own fields: this runs on
// every argument of every solve, with the GIL held.
template <class T>
std::optional<Array> shared_view(const py::array& a, const py::detail::PyArrayDescr_Proxy& d,
                                 bool in_place) {
    constexpr int kLayout =
        py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if (d.elsize != int(sizeof(T)) || !native_order(d)) return std::nullopt;
    // A 0-d array is held by reference too (`solve` refuses it before it gets here).
    if ((a.ndim() == 0 && !in_place) || a.size() == 0 || !py::detail::check_flags(a.ptr(), kLayout))
        return std::nullopt;
    Shape shape(a.shape(), a.shape() + a.ndim());
    auto* first = reinterpret_cast<T*>(const_cast<void*>(a.data()));
    Array view = Array::foreign<T>(first, std::move(shape), nullptr, a.writeable(), in_place);
    held_by(view, a, in_place);
    return view;
}

}  // namespace

// A NumPy array as an evaluation's variable: a view of the caller's buffer where the
// element type allows one (float64, int64, bool), else the one conversion `numpy_array` makes.
std::optional<Array> shared_numpy_array(const py::array& a, bool in_place) {
    const auto& d = *py::detail::array_descriptor_proxy(py::detail::array_proxy(a.ptr())->descr);
    switch (d.kind) {
        case 'b':
            return shared_view<std::uint8_t>(a, d, in_place);
        case 'i':
            return shared_view<std::int64_t>(a, d, in_place);
        case 'f':
            return shared_view<double>(a, d, in_place);
        default:
            return std::nullopt;
    }
}

// ---- arrays that host code may change while the engine reads them ---------------------------

namespace {

// The first and one-past-last byte an array's elements span, from its shape and strides.
std::pair<const char*, const char*> byte_span(const py::detail::PyArray_Proxy& p) {
    const char* lo = p.data;
    const char* hi = p.data + py::detail::array_descriptor_proxy(p.descr)->elsize;
    for (int d = 0; d < p.nd; ++d) {
        if (p.dimensions[d] == 0) return {p.data, p.data};
        const Py_ssize_t reach = (p.dimensions[d] - 1) * p.strides[d];
        (reach < 0 ? lo : hi) += reach;
    }
    return {lo, hi};
}

}  // namespace

bool owner_holds(PyObject* a) noexcept {
    const auto& api = py::detail::npy_api::get();
    // NumPy points a view's base at the array owning the memory (one step, or a few through
    // subclasses); anything else at the end (a buffer object, none) is not NumPy's to judge.
    PyObject* owner = a;
    for (PyObject* base = py::detail::array_proxy(owner)->base; base && api.PyArray_Check_(base);
         base = py::detail::array_proxy(owner)->base)
        owner = base;
    if (owner == a || !py::detail::check_flags(owner, py::detail::npy_api::NPY_ARRAY_OWNDATA_))
        return true;
    const auto [lo, hi] = byte_span(*py::detail::array_proxy(a));
    if (lo == hi) return true;  // no elements to read
    const auto [owned_lo, owned_hi] = byte_span(*py::detail::array_proxy(owner));
    return owned_lo <= lo && hi <= owned_hi;
}

void check_owner_holds(PyObject* a) {
    if (!owner_holds(a)) raise_array_changed();
}

ArrayLayout::ArrayLayout(PyObject* a) noexcept {
    const auto* p = py::detail::array_proxy(a);
    const auto* d = py::detail::array_descriptor_proxy(p->descr);
    data = p->data;
    kind = d->kind;
    byteorder = d->byteorder;
    itemsize = d->elsize;
    flags = p->flags &
            (py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
             py::detail::npy_api::NPY_ARRAY_ALIGNED_ | py::detail::npy_api::NPY_ARRAY_WRITEABLE_);
    dims.assign(p->dimensions, p->dimensions + p->nd);
    dims.insert(dims.end(), p->strides, p->strides + p->nd);
}

CallerBlock::CallerBlock(py::handle a) : array_(Py_NewRef(a.ptr())), read_(a.ptr()) {}

CallerBlock::~CallerBlock() { release_reference(array_); }

std::optional<HostBlock::Extent> CallerBlock::now(std::size_t element_size) const {
    py::gil_scoped_acquire gil;
    constexpr int kRun =
        py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    const auto* p = py::detail::array_proxy(array_);
    // A view of another array whose owner has since moved or shrunk its memory past the
    // view's elements: they are gone, though the view's own fields still point at them.
    if (std::size_t(py::detail::array_descriptor_proxy(p->descr)->elsize) != element_size ||
        !py::detail::check_flags(array_, kRun) || !owner_holds(array_))
        return std::nullopt;
    return Extent{p->data, elements_now(array_),
                  py::detail::check_flags(array_, py::detail::npy_api::NPY_ARRAY_WRITEABLE_)};
}

CallerCopy::~CallerCopy() { release_reference(array_); }

void CallerCopy::refill(Buffer& b) const {
    py::gil_scoped_acquire gil;
    const auto* d = py::detail::array_descriptor_proxy(py::detail::array_proxy(array_)->descr);
    if (refused_kind(d->kind)) raise_array_changed();
    b.refresh_from(faithful_value(array_).as_array());
}

Array watched(Array made, std::shared_ptr<const CallerCopy> source) {
    Buffer& b = *made.buffer();
    if (b.foreign) return made;
    b.host_block = std::move(source);
    b.looked_at = host_epoch();
    return made;
}

namespace {

// Whether the caller's array `a` converts now to an array of `made`'s element type and shape.
bool converts_alike(const Array& made, PyObject* a) {
    const auto* p = py::detail::array_proxy(a);
    DType now = DType::Object;
    switch (py::detail::array_descriptor_proxy(p->descr)->kind) {
        case 'b':
            now = DType::Bool;
            break;
        case 'i':
        case 'u':
            now = DType::Int64;
            break;
        case 'f':
            now = DType::Float64;
            break;
        case 'U':
            now = DType::Text;
            break;
        case 'O':
            break;
        default:
            return false;
    }
    return now == made.dtype() && made.shape() == Shape(p->dimensions, p->dimensions + p->nd);
}

}  // namespace

bool stands_as_read(const Value& held, PyObject* caller) {
    // A list's items made into the engine's array may no longer be those the list holds.
    if (held.kind() == Kind::List) return !held.deferred_list() || held.unmade_list();
    if (!held.is_array()) return true;
    if (const DeferredArray* d = held.unmade_array()) {
        const auto* column = dynamic_cast<const DeferredColumn*>(d);
        return !column || (column->reads(caller) && column->stands_as_read());
    }
    const Array& a = held.as_array();
    const Buffer& b = *a.buffer();
    // Storage converted from the caller's array is converted again in place while the array
    // keeps its shape and element type (see CallerCopy).
    if (!b.foreign) return !b.host_block || converts_alike(a, caller);
    const auto* block = dynamic_cast<const CallerBlock*>(b.host_block.get());
    return !block || block->stands_as_read();
}

namespace {

thread_local SolveBlocks* running_solve = nullptr;

}  // namespace

SolveBlocks::SolveBlocks() noexcept : outer_(running_solve) { running_solve = this; }

SolveBlocks::~SolveBlocks() { running_solve = outer_; }

void SolveBlocks::add(const std::shared_ptr<Buffer>& block) {
    if (running_solve) running_solve->blocks_.push_back(block);
}

void SolveBlocks::copy_all() {
    SolveBlocks* s = running_solve;
    if (!s || s->blocks_.empty()) [[likely]]
        return;
    for (const std::weak_ptr<Buffer>& held : s->blocks_)
        if (std::shared_ptr<Buffer> b = held.lock()) b->own();
    s->blocks_.clear();
}

bool refused_kind(char kind) { return std::strchr("biufUO", kind) == nullptr; }

validator::Refusal numpy_refusal(const py::array& a, bool (*scalar)(PyObject*)) {
    using validator::Refusal;
    if (a.ndim() == 0) throw TypeError("iteration over a 0-d array");
    if (refused_kind(a.dtype().kind())) return Refusal::Vectorial;
    // A subclass is checked as iterating it gives its items: a masked array gives each masked
    // element as a 0-d masked array, which is no scalar.
    if (Py_TYPE(a.ptr()) != numpy_loaded()->ndarray) {
        check_caller_size(std::uint64_t(a.shape(0)));
        auto items = py::reinterpret_steal<py::object>(PyObject_GetIter(a.ptr()));
        if (!items) throw py::error_already_set();
        while (auto item = py::reinterpret_steal<py::object>(PyIter_Next(items.ptr())))
            if (!scalar(item.ptr())) return Refusal::Vectorial;
        if (PyErr_Occurred()) throw py::error_already_set();
        return Refusal::None;
    }
    if (a.ndim() > 1) return a.shape(0) == 0 ? Refusal::None : Refusal::Vectorial;
    if (a.dtype().kind() != 'O') return Refusal::None;
    check_caller_size(std::uint64_t(a.size()));
    auto native = c_contiguous(a, nullptr);
    auto* objects = static_cast<PyObject* const*>(native.data());
    for (py::ssize_t i = 0; i < native.size(); ++i)
        if (!scalar(objects[i] ? objects[i] : Py_None)) return Refusal::Vectorial;
    return Refusal::None;
}

}  // namespace expression::python
