// The engine's own fixed-width text columns (see fixed_texts.hpp).
#include "value/fixed_texts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/host_arrays.hpp"

namespace expression {

std::shared_ptr<FixedTextColumn> FixedTextColumn::with_room(std::size_t width, Shape shape) {
    const std::uint64_t units = size_mul(std::uint64_t(shape_size(shape)), width);
    if (units > settings::max_elements()) return nullptr;
    Storage<std::uint32_t> storage;
    storage.resize(std::size_t(units));  // left unset: every row is written
    return std::make_shared<FixedTextColumn>(std::move(storage), width, std::move(shape));
}

FixedTextColumn::FixedTextColumn(Storage<std::uint32_t> units, std::size_t width, Shape shape)
    : units_(std::make_shared<Storage<std::uint32_t>>(std::move(units))) {
    texts_.first = reinterpret_cast<const char*>(units_->data());
    texts_.width = width;
    texts_.shape.assign(shape.begin(), shape.end());
    // C-contiguous: each axis steps over the rows of the axes after it.
    texts_.strides.resize(shape.size());
    std::int64_t step = std::int64_t(width * 4);
    for (std::size_t d = shape.size(); d-- > 0;) {
        texts_.strides[d] = step;
        step *= shape[d];
    }
}

void FixedTextColumn::view_of(Value source, Shape shape, std::function<Array(const Array&)> view) {
    if (shape_size(texts_.shape) == 0) return;
    if (const auto* of = dynamic_cast<const FixedTextColumn*>(source.unmade_array());
        of && of->source_) {
        // The first view's places, then this one's: one view of the first one's source.
        view = [first = of->view_, then = std::move(view)](const Array& a) {
            return then(first(a));
        };
        shape = of->source_shape_;
        source = *of->source_;
    }
    source_ = std::move(source);
    source_shape_ = std::move(shape);
    view_ = std::move(view);
    // The rows were copied from the source as it stood: looked at again after host code ran.
    read_where_host_holds_it();
}

Array FixedTextColumn::place() const {
    const Array positions(std::make_shared<Buffer>(), DType::Int64,
                          Shape{shape_size(source_shape_)}, Shape{1}, 0);
    return view_(positions.reshaped(source_shape_));
}

std::optional<Array> FixedTextColumn::placed(const Array& a) const {
    if (a.shape() == source_shape_) return view_(a);
    if (!a.is_contiguous()) return std::nullopt;
    Array made = view_(a.reshaped(source_shape_));
    const auto [first, last] = made.extent();
    if (first < a.offset() || last >= a.offset() + a.size()) return std::nullopt;
    return made;
}

void FixedTextColumn::look_again() const {
    // A view follows its source as NumPy's does: the source is made as its host's column now
    // stands and this column becomes the view of it, or ValueError when the column no longer
    // holds the rows the view was made of.
    if (source_ && !made_.load(std::memory_order_acquire)) make();
    seen_now();
}

const Array& FixedTextColumn::array() const { return make(); }

const Array& FixedTextColumn::make() const {
    if (made_.load(std::memory_order_acquire)) return *array_;
    // A view's source is made first, outside the lock: a host's column is made under the
    // host's lock, which another thread may hold while it waits for this one.
    const Array* source = source_ ? &source_->as_array() : nullptr;
    const std::lock_guard<std::mutex> lock(making_);
    if (made_.load(std::memory_order_relaxed)) return *array_;
    if (source) {
        // Its host changed the source so that it no longer holds every place of the view:
        // the view's elements are gone, whichever use looks first.
        std::optional<Array> view = placed(*source);
        if (!view) raise_array_changed();
        array_.emplace(std::move(*view));
    } else {
        // Every row was copied from a column checked to hold Unicode characters alone.
        array_.emplace(rows_as_texts(texts_, [](const std::uint32_t*, std::size_t) {
            throw ValueError("text holds a code point that is no Unicode character");
        }));
    }
    made_.store(true, std::memory_order_release);
    return *array_;
}

const FixedTexts* unmade_fixed_texts(const Value& v) {
    const DeferredArray* d = v.unmade_array();
    const FixedTexts* t = d ? d->fixed_texts() : nullptr;
    if (t) d->check();
    return t;
}

FixedTexts fixed_rows(const FixedTexts& t, std::int64_t first, std::int64_t step,
                      std::int64_t count) {
    FixedTexts rows;
    rows.first = count > 0 ? reinterpret_cast<const char*>(t.units(first)) : t.first;
    rows.width = t.width;
    rows.shape = {count};
    rows.strides = {t.flat_stride() * step};
    return rows;
}

namespace {

// `count` rows of W units, `stride` bytes apart from `first`, into adjoining rows at `out`:
// a copy of a known size is a few moves, not a call.
template <std::size_t W>
void copy_rows_of(const char* first, std::int64_t stride, std::int64_t count,
                  std::uint32_t* out) noexcept {
    for (std::int64_t i = 0; i < count; ++i, first += stride, out += W)
        std::memcpy(out, first, W * 4);
}

// copy_rows_of<1> to copy_rows_of<N>.
template <std::size_t... W>
constexpr auto row_copies(std::index_sequence<W...>) {
    return std::array{&copy_rows_of<W + 1>...};
}
constexpr auto kRowCopies = row_copies(std::make_index_sequence<8>());

}  // namespace

void copy_fixed_rows(const FixedTexts& src, std::int64_t from, std::int64_t count,
                     std::uint32_t* out, std::size_t width) noexcept {
    const std::size_t w = src.width;
    if (count <= 0) return;
    const std::int64_t stride = src.flat_stride();
    if (w == width && stride == std::int64_t(w * 4)) {
        std::memcpy(out, src.units(from), std::size_t(count) * w * 4);
        return;
    }
    // Rows apart (a strided or reversed column) of the short widths codes have.
    const char* first = reinterpret_cast<const char*>(src.units(from));
    if (w == width && w >= 1 && w <= kRowCopies.size())
        return kRowCopies[w - 1](first, stride, count, out);
    for (std::int64_t i = 0; i < count; ++i, out += width) {
        std::memcpy(out, src.units(from + i), w * 4);
        std::fill(out + w, out + width, 0u);
    }
}

}  // namespace expression
