// NumPy's `<U` columns both ways: a caller's column held as it lies (DeferredTexts, compared
// in place and converted to the engine's texts only when needed), the engine's text array of
// one, and text results exported as new `<U` arrays. Texts cross as UTF-8; NumPy's fixed-width
// texts hold UCS4 units.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "caller_values.hpp"
#include "host/host_lock.hpp"
#include "host/utf8_points.hpp"
#include "value/fixed_texts.hpp"
#include "value/host_arrays.hpp"

namespace expression::python {

// Raises the error Python raises encoding `n` UCS4 units of which one has no UTF-8 form (a
// surrogate, or a unit beyond U+10FFFF).
[[noreturn]] void refuse_ucs4(const std::uint32_t* units, std::size_t n) {
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, units, Py_ssize_t(n)));
    if (text) PyUnicode_AsUTF8(text.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    throw ValueError("text holds a code point that is no Unicode character");
}

std::size_t to_ucs4(std::string_view s, std::uint32_t* out) {
    const std::size_t n = utf8::read_points(s, out, s.size());
    if (n != utf8::kIllFormed) return n;
    auto text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr));
    if (PyErr_Occurred()) throw py::error_already_set();
    throw ValueError("text is not valid UTF-8");
}

namespace {

// The rows of a caller's `<U` array of any layout and byte order, in C order, read as
// rows_as_texts reads them. Where the array lies aligned and in this machine's byte order a
// row is read where it is; else each row is first copied into one of the reader's own
// (byte-swapped as needed), so no 4-byte unit is loaded from memory not aligned for one.
class CallerRows {
public:
    explicit CallerRows(const py::array& a)
        : width(std::size_t(a.itemsize() / 4)),
          shape(a.shape(), a.shape() + a.ndim()),
          first_(static_cast<const char*>(a.data())),
          strides_(a.strides(), a.strides() + a.ndim()) {
        const auto& d =
            *py::detail::array_descriptor_proxy(py::detail::array_proxy(a.ptr())->descr);
        swapped_ = !native_order(d);
        in_place_ =
            !swapped_ && py::detail::check_flags(a.ptr(), py::detail::npy_api::NPY_ARRAY_ALIGNED_);
        if (!in_place_) row_.resize(width);
    }

    const std::size_t width;
    const Shape shape;

    // The units of the element at C-order position `i`, valid until the next call.
    const std::uint32_t* units(std::int64_t i) const {
        const char* at = first_ + offset(i);
        if (in_place_) return reinterpret_cast<const std::uint32_t*>(at);
        std::memcpy(row_.data(), at, width * 4);
        if (swapped_)
            for (std::uint32_t& u : row_) u = __builtin_bswap32(u);
        return row_.data();
    }

private:
    std::int64_t offset(std::int64_t i) const noexcept {
        if (shape.size() == 1) return i * strides_[0];
        std::int64_t at = 0;
        for (std::size_t d = shape.size(); d-- > 0;) {
            at += i % shape[d] * strides_[d];
            i /= shape[d];
        }
        return at;
    }

    const char* first_;
    std::vector<std::int64_t> strides_;
    bool swapped_ = false, in_place_ = true;
    mutable std::vector<std::uint32_t> row_;
};

// A row of a `<U` column without a UTF-8 form, its units copied out: raised as Python's
// error once the GIL is held again (see `made_unlocked`).
struct RefusedRow {
    std::vector<std::uint32_t> units;
};
[[noreturn]] void refuse_later(const std::uint32_t* units, std::size_t n) {
    throw RefusedRow{{units, units + n}};
}

// What `make()` gives, made without the GIL when it reads `rows` rows or more: the rows of a
// `<U` column are raw memory, read as the loops over the engine's own buffers read theirs.
// A row that `make` hands to `refuse_later` raises Python's error with the GIL held.
template <class Make>
decltype(auto) made_unlocked(std::int64_t rows, Make&& make) {
    std::vector<std::uint32_t> refused;
    try {
        const WithoutHostLock unlocked(rows);
        return make();
    } catch (RefusedRow& r) {
        refused = std::move(r.units);
    }
    py::gil_scoped_acquire gil;
    refuse_ucs4(refused.data(), refused.size());
}

// The engine's text array of a caller's `<U` rows, held to the size limit by the code points
// they hold (each row up to its trailing NULs), counted before anything is copied: NumPy's
// padding is no part of what is built. Rows whose padded width is within the limit hold no
// more than it, so only wider ones are counted. Calls no Python: a row without a UTF-8 form
// goes to `refuse_later`, so this runs inside `made_unlocked`.
template <class Rows>
Array rows_text_array(const Rows& t) {
    if (size_mul(std::uint64_t(shape_size(t.shape)), t.width) > settings::max_elements())
        check_size(points_held(t), "a caller text array");
    return rows_as_texts(t, refuse_later);
}

template <class Rows>
Array caller_text_array(const Rows& t) {
    return made_unlocked(shape_size(t.shape), [&] { return rows_text_array(t); });
}

// Whether a `<U` column is one the engine reads where it lies: of one dimension or more and
// C-contiguous, not empty, aligned and in native byte order.
bool texts_in_place(const py::array& a) {
    const auto& d = *py::detail::array_descriptor_proxy(py::detail::array_proxy(a.ptr())->descr);
    if (d.kind != 'U' || a.ndim() == 0 || a.size() == 0 || a.itemsize() < 4) return false;
    const int layout = py::detail::npy_api::NPY_ARRAY_ALIGNED_ |
                       (a.ndim() == 1 ? 0 : py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_);
    return native_order(d) && py::detail::check_flags(a.ptr(), layout);
}

// A `<U` column as it lies: the rows FixedTexts describes.
FixedTexts fixed_texts_of(const py::array& a) {
    FixedTexts t;
    t.first = static_cast<const char*>(a.data());
    t.width = std::size_t(a.itemsize() / 4);
    t.shape.assign(a.shape(), a.shape() + a.ndim());
    t.strides.assign(a.strides(), a.strides() + a.ndim());
    return t;
}

}  // namespace

// NumPy's fixed-width UCS4 texts of any layout and byte order, read where they lie; trailing
// NULs are padding, as NumPy reads them.
Array text_array(const py::array& a) { return caller_text_array(CallerRows(a)); }

namespace {

// A caller's `<U` column held as it is (aligned, in native byte order, of one dimension or
// C-contiguous), made into the engine's text array only when something needs its texts as
// UTF-8. Comparisons read its code points where they lie (FixedTexts), so a column only
// compared is never converted; it is made from the caller's elements as they are then,
// without the GIL when it is large (threads that ask at once take turns through a mutex of
// its own, whose holder never waits for the GIL).
class DeferredTexts final : public DeferredColumn {
public:
    explicit DeferredTexts(py::array native)
        : DeferredColumn(std::move(native)), texts_(fixed_texts_of(native_)) {}
    // Nothing once the caller's column can no longer be read in place, which `array` raises.
    const FixedTexts* fixed_texts() const noexcept override {
        try {
            return &current();
        } catch (...) {
            return nullptr;
        }
    }
    const Array& array() const override {
        if (const Array* a = made_array()) return *a;
        return made_unlocked(shape_size(current().shape), [&]() -> const Array& {
            const std::lock_guard<std::mutex> lock(making_);
            if (const Array* a = made_array()) return *a;
            return keep(make());
        });
    }
    // A code point without a UTF-8 form raises, as the read of any other column does: its
    // conversion raises Python's own error for it.
    void check() const override {
        const FixedTexts& texts = current();
        if (unicode_.load(std::memory_order_acquire)) return;
        const std::int64_t count = shape_size(texts.shape);
        const bool rows_adjoin = texts.flat_stride() == std::int64_t(texts.width * 4);
        bool unicode = true;
        if (rows_adjoin)
            unicode = utf8::are_scalar_values(texts.units(0), std::size_t(count) * texts.width);
        for (std::int64_t i = 0; !rows_adjoin && unicode && i < count; ++i)
            unicode = utf8::are_scalar_values(texts.units(i), texts.width);
        if (!unicode) array();
        unicode_.store(true, std::memory_order_release);
    }
    // The caller's column as it now stands, once Python code has run: the rows are read where
    // they lie now, while they still can be (ValueError otherwise: the memory read before may
    // be gone, also where the column is a view whose owner moved it).
    void look_again() const override {
        py::gil_scoped_acquire gil;
        check_owner_holds(native_.ptr());
        if (!stands_as_read()) {
            if (!texts_in_place(native_)) raise_array_changed();
            texts_ = fixed_texts_of(native_);
            read_ = ArrayLayout(native_.ptr());
            unicode_.store(false, std::memory_order_relaxed);
        }
        seen_now();
    }

private:
    // Its rows where they lie: the column is held aligned and in native byte order. `array`
    // has looked at them as they now stand.
    Array make() const override { return watched(rows_text_array(texts_)); }

    const FixedTexts& current() const {
        if (unseen_host_run()) [[unlikely]]
            look_again();
        return texts_;
    }

    mutable FixedTexts texts_;
    mutable std::mutex making_;
    mutable std::atomic<bool> unicode_{false};  // checked to hold Unicode characters alone
};

}  // namespace

// The deferred form of a caller's `<U` array (see DeferredTexts), or nothing for a 0-d or an
// empty one and for a layout the engine does not read in place (unaligned, byte-swapped, or
// of more dimensions and not C-contiguous), which `text_array` converts. Nothing is copied,
// so nothing is held to the size limit yet: its conversion is, when one is needed.
std::optional<Value> deferred_texts(const py::array& a) {
    if (!texts_in_place(a)) return std::nullopt;
    return Value::deferred_array(std::make_shared<const DeferredTexts>(a));
}

namespace {

// Units of a NumPy array in a block of the engine's array allocator.
struct AllocatorBlock {
    void* units;
    std::size_t bytes;
    ~AllocatorBlock() { free_array_bytes(units, bytes); }
};

// A text array exported is held to the size limit by its units, before any is written.
void check_export_size(std::int64_t n, std::size_t width) {
    check_size(size_mul(std::uint64_t(n), width), "a text array exported to NumPy");
}

// A new NumPy `<U{width}` array of `shape` (n elements) over `units`, which `owner` keeps
// alive until NumPy lets the array go.
template <class Owner>
py::array units_array(const Numpy& np, std::size_t width, const std::vector<py::ssize_t>& shape,
                      std::int64_t n, std::uint32_t* units, std::unique_ptr<Owner> owner) {
    const std::string dtype = "<U" + std::to_string(width);
    if (n == 0)
        return py::reinterpret_borrow<py::array>(
            np.empty(shape_tuple(shape), py::arg("dtype") = dtype));
    py::capsule keep(owner.get(), [](void* p) { delete static_cast<Owner*>(p); });
    owner.release();
    return py::array(py::dtype(dtype), shape, units, keep);
}

// A new NumPy `<U{width}` array of `shape` (n elements) of the width `width_of()` gives, whose
// rows `fill(units, width)` writes; all run without the GIL when there are many rows (they
// read no Python object). A fill that finds a row wider than `width` answers false, and the
// rows are written again at the width `widest()` gives. The units go into a block of the
// engine's array allocator, which the NumPy array then owns through a capsule: a fresh block
// of this size would be faulted in page by page on every call, a recycled one is not.
template <class Width, class Fill, class Widest>
py::array units_numpy(const Numpy& np, const std::vector<py::ssize_t>& shape, std::int64_t n,
                      Width&& width_of, Fill&& fill, Widest&& widest) {
    std::size_t width = 0;
    std::unique_ptr<AllocatorBlock> block;
    const auto filled = [&] {
        check_export_size(n, width);
        block.reset();
        if (n == 0) return true;
        const std::size_t bytes = std::size_t(n) * width * sizeof(std::uint32_t);
        block = std::make_unique<AllocatorBlock>(allocate_array_bytes(bytes), bytes);
        return fill(static_cast<std::uint32_t*>(block->units), width);
    };
    {
        const WithoutHostLock unlocked(n);
        width = width_of();
        if (!filled()) {
            width = widest();
            filled();  // every row fits the widest
        }
    }
    std::uint32_t* units = block ? static_cast<std::uint32_t*>(block->units) : nullptr;
    return units_array(np, width, shape, n, units, std::move(block));
}

}  // namespace

py::array text_numpy(const Numpy& np, const Array& a, const std::vector<py::ssize_t>& shape) {
    const std::int64_t n = a.size();
    std::optional<Array> c;  // `a` in C order
    const TextView* texts = nullptr;
    std::int64_t ill_formed = -1;  // the first row that is no UTF-8, raised with the GIL held
    py::array out = units_numpy(
        np, shape, n,
        [&] {
            c.emplace(a.contiguous());
            texts = c->data<TextView>();
            // The nominal width, which holds every text the array was built or written with:
            // the rows are measured as they are written, not in a pass of their own.
            return std::max<std::size_t>(a.text_width(), 1);
        },
        [&](std::uint32_t* units, std::size_t width) {
            for (std::int64_t i = 0; i < n; ++i) {
                std::uint32_t* row = units + std::size_t(i) * width;
                const std::size_t used = utf8::read_points(texts[i], row, width);
                if (used == utf8::kNoRoom) return false;
                if (used == utf8::kIllFormed) {
                    ill_formed = i;
                    return true;
                }
                std::fill(row + used, row + width, 0u);  // NumPy's padding
            }
            return true;
        },
        [&] { return std::max(a.text_width(), longest_text(texts, std::size_t(n))); });
    if (ill_formed >= 0) {
        std::vector<std::uint32_t> units(texts[ill_formed].size());
        to_ucs4(texts[ill_formed], units.data());
    }
    return out;
}

// A column of fixed-width texts not made into the engine's array (a caller's `<U` column, or
// one the engine built from such columns) as a new NumPy `<U` array of its rows as they stand.
// A column the engine built hands its rows over, laid out as NumPy lays them out: the array
// is new and its memory no caller's, without a second copy of every row.
py::array fixed_numpy(const Numpy& np, const DeferredArray& d) {
    d.check();
    const FixedTexts& t = *d.fixed_texts();
    const std::int64_t n = shape_size(t.shape);
    const std::vector<py::ssize_t> shape(t.shape.begin(), t.shape.end());
    const auto width = [&] { return std::max<std::size_t>(t.width, 1); };
    if (const auto* built = dynamic_cast<const FixedTextColumn*>(&d)) {
        check_export_size(n, width());
        return units_array(np, width(), shape, n, const_cast<std::uint32_t*>(built->units()),
                           std::make_unique<std::shared_ptr<const void>>(built->units_owner()));
    }
    return units_numpy(
        np, shape, n, width,
        [&](std::uint32_t* units, std::size_t w) {
            copy_fixed_rows(t, 0, n, units, w);
            return true;
        },
        width);
}

}  // namespace expression::python
