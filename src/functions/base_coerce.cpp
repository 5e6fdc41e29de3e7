// The coercing helpers every family stands on (numbers for the math functions, texts for the
// string functions, with a default where a value is missing) and the lenient casts.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "expression/errors.hpp"
#include "functions/base.hpp"
#include "functions/number_text.hpp"
#include "functions/string_frame.hpp"
#include "host/host_lock.hpp"
#include "value/checked.hpp"
#include "value/elementwise.hpp"
#include "value/host_failure.hpp"
#include "value/text_form.hpp"

namespace expression::functions {

const log::Logger& base_logger() {
    static const log::Logger logger("orvanta.sdk.engines.expression.functions.base");
    return logger;
}

namespace {

Value nan_value() { return Value::floating(std::nan(""), true); }

// One element of the numeric coercion: a number, or NaN.
Value coerce_scalar(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
        case Kind::Int:
        case Kind::Float:
            return v;
        case Kind::Text: {
            auto n = read_numeric_text(v.as_text());
            return n ? *n : nan_value();
        }
        case Kind::Array:
        case Kind::List:
        case Kind::Tuple:
            throw TypeError("Invalid object type");
        default:
            return nan_value();
    }
}

// Elements of a list or of an object array to one numeric array: all booleans give a boolean
// array, integers (booleans as 0/1) an int64 one, anything else float64. No elements give
// int64, as pandas does. One pass stores the elements as floats while it finds the element
// type (reading each text once); only booleans and integers take a second, into their own
// type. An element that is itself a sequence raises: pandas' refusal of two dimensions when
// `whole` (a list or tuple) reads as two-dimensional, else the position's.
Array coerce_elements(std::span<const Value> values, Shape shape, const Value* whole = nullptr) {
    bool all_bool = !values.empty(), any_float = false;
    ValueList texts;  // what each text element reads as, in order
    Array floats = Array::uninitialized(DType::Float64, Shape{std::int64_t(values.size())});
    double* f = floats.data<double>();
    for (std::size_t i = 0; i < values.size(); ++i) {
        const Value* v = &values[i];
        if (v->is_text()) {
            texts.push_back(coerce_scalar(*v));
            v = &texts.back();
        }
        switch (v->kind()) {
            case Kind::Float:
                all_bool = false;
                any_float = true;
                f[i] = v->as_float();
                continue;
            case Kind::Int:
                all_bool = false;
                f[i] = double(v->as_int());
                continue;
            case Kind::Bool:
                f[i] = double(v->as_bool());
                continue;
            case Kind::Array:
            case Kind::List:
            case Kind::Tuple:
                if (whole) refuse_two_dimensions(Value::array(object_array_of(*whole)));
                throw TypeError("Invalid object type at position " + std::to_string(i));
            default:  // null and any other value: NaN
                all_bool = false;
                any_float = true;
                f[i] = std::numeric_limits<double>::quiet_NaN();
                continue;
        }
    }
    Array out = std::move(floats);
    if (!any_float) {
        // Integers keep every digit, so they are read again rather than from their floats.
        out = Array::uninitialized(all_bool ? DType::Bool : DType::Int64, out.shape());
        auto store = [&](auto* o, auto number) {
            std::size_t t = 0;
            for (std::size_t i = 0; i < values.size(); ++i)
                o[i] = number(values[i].is_text() ? texts[t++] : values[i]);
        };
        if (all_bool)
            store(out.data<std::uint8_t>(),
                  [](const Value& v) { return std::uint8_t(v.as_bool()); });
        else
            store(out.data<std::int64_t>(), [](const Value& v) {
                return v.is_int() ? v.as_int() : std::int64_t(v.as_bool());
            });
    }
    return shape.size() == 1 ? out : out.reshaped(std::move(shape));
}

bool is_numeric_dtype(DType d) {
    return d == DType::Bool || d == DType::Int64 || d == DType::Float64;
}

// A copy of an array as objects holding host values, as NumPy's astype(object) does.
Array to_object_array(const Array& a) {
    Array out(DType::Object, a.shape());
    Value* dst = out.data<Value>();
    for (std::int64_t i = 0, n = a.size(); i < n; ++i) {
        Value v = a.get_flat(i);
        dst[i] = a.dtype() == DType::Object ? std::move(v) : v.with_np(false);
    }
    return out;
}

// The result of an operation as an array, with whether it had zero dimensions (a scalar or
// a 0-d array, then viewed as one element).
struct Result {
    Array array;
    bool zero_dim;
};

Result as_result(const Value& r) {
    if (r.is_array()) {
        const Array& a = r.as_array();
        if (a.ndim() == 0) return {a.reshaped(Shape{1}), true};
        return {a, false};
    }
    return {Array::from_values({r}), true};
}

[[noreturn]] void raise_isnan_unsupported() {
    throw TypeError(
        "ufunc 'isnan' not supported for the input types, and the inputs could not be safely "
        "coerced to any supported types according to the casting rule ''safe''");
}

// The text of each element, in a new text array of the same shape (width: the longest).
Array to_text(const Array& objects) {
    // A text is stored from where it lies in its value, held until the next element's.
    Value held;
    std::string made;
    return text_array_from(objects.shape(), [&](std::int64_t i) -> std::string_view {
        held = objects.get_flat(i);
        if (held.is_text()) return held.as_text();
        return made = py_str(held);
    });
}

bool is_sequence_like(const Value& v) { return v.is_sequence() || v.is_array(); }

}  // namespace

// A scalar gives a 0-d array; a list or tuple of sequences of one length gains a dimension;
// any other list one dimension of its items.
Array object_array_of(const Value& value) {
    if (value.is_array()) return to_object_array(value.as_array());
    if (!value.is_sequence()) {
        Array out(DType::Object, Shape{});
        out.data<Value>()[0] = value;
        return out;
    }
    const ValueList& items = value.as_list();
    bool nested = !items.empty();
    std::int64_t inner = -1;
    for (const Value& item : items) {
        if (!is_sequence_like(item)) {
            nested = false;
            break;
        }
        std::int64_t len = item.is_array()
                               ? (item.as_array().ndim() == 1 ? item.as_array().length() : -2)
                               : std::int64_t(item.as_list().size());
        if (len < 0 || (inner >= 0 && len != inner)) {
            nested = false;
            break;
        }
        inner = len;
    }
    if (!nested) {
        Array out(DType::Object, Shape{std::int64_t(items.size())});
        for (std::size_t i = 0; i < items.size(); ++i) out.data<Value>()[i] = items[i];
        return out;
    }
    Array out(DType::Object, Shape{std::int64_t(items.size()), inner});
    Value* dst = out.data<Value>();
    for (const Value& item : items) {
        if (item.is_array()) {
            const Array& a = item.as_array();
            for (std::int64_t j = 0; j < inner; ++j) {
                Value v = a.get_flat(j);
                *dst++ = a.dtype() == DType::Object ? std::move(v) : v.with_np(false);
            }
        } else {
            for (const Value& v : item.as_list()) *dst++ = v;
        }
    }
    return out;
}

// ---- numeric coercion -----------------------------------------------------------------------

const Value& refuse_two_dimensions(const Value& value) {
    if (value.is_array() && value.as_array().ndim() > 1)
        throw TypeError("arg must be a list, tuple, 1-d array, or Series");
    return value;
}

Value to_numeric(const Value& value) {
    refuse_two_dimensions(value);
    switch (value.kind()) {
        case Kind::List:
        case Kind::Tuple:
            // A list of numbers of one kind is read where it is held.
            if (const Array* numbers = value.list_elements();
                numbers && numbers->dtype() != DType::Text)
                return Value::array(*numbers);
            // Read as an array of objects: equal-length rows make it two-dimensional.
            return Value::array(coerce_elements(
                value.as_list(), Shape{std::int64_t(value.as_list().size())}, &value));
        case Kind::Array: {
            const Array& a = value.as_array();
            if (is_numeric_dtype(a.dtype())) return value;
            if (a.dtype() == DType::Object) {
                const Array c = a.contiguous();
                return Value::array(
                    coerce_elements({c.data<Value>(), std::size_t(c.size())}, a.shape()));
            }
            return Value::array(coerce_elements(a.to_values(), a.shape()));
        }
        default:
            return coerce_scalar(value);
    }
}

namespace {

// Whether a float counts as missing: NaN, and infinite too when `coerce_inf`. Written as
// comparisons, so the scan over a column vectorises.
inline bool is_missing(double x, bool coerce_inf) {
    return coerce_inf ? !(std::fabs(x) <= std::numeric_limits<double>::max()) : x != x;
}

// The first missing entry of n floats, or n.
std::int64_t first_missing(const double* p, std::int64_t n, bool coerce_inf) {
    // Blocks of entries are tested whole, so the common case (nothing missing) is one pass
    // the compiler vectorises; the block with a missing entry is then searched.
    constexpr std::int64_t kBlock = 256;
    for (std::int64_t start = 0; start < n; start += kBlock) {
        const std::int64_t end = std::min(n, start + kBlock);
        bool any = false;
        for (std::int64_t i = start; i < end; ++i) any |= is_missing(p[i], coerce_inf);
        if (!any) continue;
        for (std::int64_t i = start; i < end; ++i)
            if (is_missing(p[i], coerce_inf)) return i;
    }
    return n;
}

// float_vectorize's replacement for an array result of at least one dimension.
Value replace_missing(const Value& raw, bool coerce_inf, const Value& default_value) {
    const Array& a = raw.as_array();
    // Booleans and integers are never missing.
    if (a.dtype() != DType::Float64) return raw;
    // A result nothing else holds is filled in place; any other gets a filled copy. (Asked
    // before the view below adds a holder of the buffer.)
    const bool in_place = owned_array(raw) != nullptr;
    const Array c = a.contiguous();
    const double* p = c.data<double>();
    const std::int64_t n = c.size();
    const std::int64_t first = first_missing(p, n, coerce_inf);
    if (first == n) return raw;
    if (!default_value.is_number()) {
        // Any other default makes objects (NumPy's isnan refuses it; the result is object).
        Array out = to_object_array(c);
        Value* o = out.data<Value>();
        for (std::int64_t i = first; i < n; ++i)
            if (is_missing(p[i], coerce_inf)) o[i] = default_value;
        return Value::array(std::move(out));
    }
    const double fill = default_value.to_double();
    Array out = in_place ? c : Array::uninitialized(DType::Float64, a.shape());
    double* o = out.data<double>();
    for (std::int64_t i = 0; i < n; ++i) o[i] = is_missing(p[i], coerce_inf) ? fill : p[i];
    return Value::array(std::move(out));
}

}  // namespace

Value float_vectorize(const ArrayOperation& op, bool coerce_inf, const Value& default_value,
                      const Value& value) {
    return float_vectorize_result(op(to_numeric(value)), coerce_inf, default_value);
}

Value float_vectorize_result(const Value& raw, bool coerce_inf, const Value& default_value) {
    if (!raw.is_array() && !raw.is_number()) raise_isnan_unsupported();
    if (raw.is_array() && raw.as_array().ndim() > 0) {
        if (!is_numeric_dtype(raw.as_array().dtype())) raise_isnan_unsupported();
        return replace_missing(raw, coerce_inf, default_value);
    }
    // A scalar or a 0-d array: one element, handed back as an array-library scalar.
    Result r = as_result(raw);
    if (!is_numeric_dtype(r.array.dtype())) raise_isnan_unsupported();
    const Value element = r.array.get_flat(0);
    if (!element.is_float() || !is_missing(element.as_float(), coerce_inf)) return element;
    // The element type of the replacement: NumPy's isnan accepts a numeric default (float),
    // refuses anything else (object).
    Array out =
        default_value.is_number() ? r.array.astype(DType::Float64) : to_object_array(r.array);
    out.set_flat(0, default_value);
    return out.get_flat(0);
}

// ---- text coercion -------------------------------------------------------------------------

Array text_view(const Value& text) {
    const std::string& s = text.as_text();
    Array out = Array::uninitialized(DType::Text, Shape{});
    // The view points into the value's own text, which its bytes keep alive. A text array
    // holds no trailing NUL: the view ends before them.
    out.data<TextView>()[0] = TextView::pointing(without_trailing_nuls(s));
    out.text_bytes().keep(std::make_shared<const Value>(text));
    out.buffer()->text_width = std::max<std::size_t>(1, utf8_length(s));
    return out;
}

namespace {

// Steps shared by to_text_array and string_vectorize: the null places, and the text array the
// operation receives (dates written in their default forms).
struct TextInput {
    std::vector<std::int64_t> missing;  // flat positions of the null elements
    std::int64_t size;                  // element count
    Array texts;                        // the shape of the input (0-d for a scalar)
    bool unsettled = false;             // copied from a host's column, not settled yet

    // The texts settled (see settle_texts), which needs no host object.
    void settle() noexcept {
        if (!unsettled) return;
        texts.buffer()->text_width = settle_texts(texts.data<TextView>(), std::size_t(size));
        unsettled = false;
    }
};

// A host's object column not made yet (see HostTexts) as the frame's texts, read where its
// items lie rather than made into values first: each str's UTF-8, every other item's text as
// the general path writes it, None's places noted; settled later, without the host's lock.
// Nothing for any other value.
std::optional<TextInput> host_text_input(const Value& value) {
    const DeferredArray* deferred = value.unmade_array();
    const HostTexts* t = deferred ? deferred->host_texts() : nullptr;
    if (!t || !t->value) return std::nullopt;
    Array texts = Array::uninitialized(DType::Text, Shape(t->shape.begin(), t->shape.end()));
    TextView* out = texts.data<TextView>();
    TextBytes& bytes = texts.text_bytes();
    std::vector<std::int64_t> missing;
    // Each text is copied while its item is in cache, so the operation reads them all from
    // a few blocks of the array's own rather than from items spread over the host's memory.
    if (!each_frame_text(*t, missing,
                         [&](std::size_t i, std::string_view text) { out[i] = bytes.store(text); }))
        return std::nullopt;
    return TextInput{std::move(missing), std::int64_t(t->count), std::move(texts), true};
}

// The text array `value` is, or a host list's texts held as one (see Value::one_kind_list),
// of at least one dimension; else null.
const Array* source_texts(const Value& value) {
    const Array* a = value.is_array() ? &value.as_array() : value.list_elements();
    return a && a->dtype() == DType::Text && a->ndim() > 0 ? a : nullptr;
}

TextInput text_input(const Value& value) {
    // One text is read where it is: a long text is not copied on its way through.
    if (value.is_text()) return {{}, 1, text_view(value)};
    if (auto texts = host_text_input(value)) return std::move(*texts);
    if (const Array* a = source_texts(value)) {
        // A text array holds neither nulls nor dates: the operation reads its texts where they
        // are, unless its nominal width is not that of its longest text.
        const Array c = a->contiguous();
        const std::size_t longest = longest_text(c.data<TextView>(), std::size_t(c.size()));
        if (longest == c.text_width()) return {{}, c.size(), c};
        Array texts = c.copy();
        texts.buffer()->text_width = longest;
        return {{}, c.size(), std::move(texts)};
    }
    Array objects = object_array_of(value);
    bool zero_dim = objects.ndim() == 0;
    if (zero_dim) objects = objects.reshaped(Shape{1});
    if (objects.ndim() == 1) {
        Value* items = objects.data<Value>();
        for (std::int64_t i = 0, n = objects.length(); i < n; ++i) {
            if (items[i].kind() == Kind::Date)
                items[i] = Value::text(items[i].as_date().strftime());
            else if (items[i].kind() == Kind::DateTime)
                items[i] = Value::text(items[i].as_date_time().strftime());
        }
    }
    std::vector<std::int64_t> missing;
    for (std::int64_t i = 0, n = objects.size(); i < n; ++i)
        if (objects.get_flat(i).is_null()) missing.push_back(i);
    Array texts = to_text(objects);
    if (zero_dim) texts = texts.reshaped(Shape{});
    return {std::move(missing), objects.size(), std::move(texts)};
}

// The element of a zero-dimensional text-operation result, as `get_flat(0)` gives it: the
// source's own text when the operation handed back the texts it was given (`texts`) unchanged.
Value only_element(const Array& result, const Value& source, const Buffer* texts) {
    if (result.dtype() == DType::Text && source.is_text() && result.buffer().get() == texts &&
        result.data<TextView>()[0].view() == source.as_text())
        return source.with_np(true);
    return result.get_flat(0);
}

}  // namespace

Value to_text_array(const Value& value) {
    TextInput in = text_input(value);
    in.settle();
    Array texts = std::move(in.texts);
    // A new array, never the source's own (a column not made yet gave new texts).
    const Array* source = value.is_unmade_array() ? nullptr : source_texts(value);
    if (source && source->buffer() == texts.buffer()) texts = texts.copy();
    return Value::array(std::move(texts));
}

TextsAndNulls frame_texts(const Value& value) {
    // A text array holds no null: its texts are read where they are.
    if (const Array* source = value.is_unmade_array() ? nullptr : source_texts(value))
        return {source->contiguous(), {}};
    TextInput in = text_input(value);
    {
        const WithoutHostLock unlocked(in.size);
        in.settle();
    }
    return {std::move(in.texts), std::move(in.missing)};
}

Value string_vectorize(const ArrayOperation& op, const Value& default_value, const Value& value) {
    // A text array holds no null and needs no conversion: the operation reads it directly,
    // unless its nominal width exceeds its longest text (the conversion would narrow it).
    if (const Array* source = value.is_unmade_array() ? nullptr : source_texts(value)) {
        Array texts = source->contiguous();
        const std::size_t longest = longest_text(texts.data<TextView>(), std::size_t(texts.size()));
        if (longest == texts.text_width()) {
            const WithoutHostLock unlocked(texts.size());
            return op(Value::array(std::move(texts)));
        }
    }
    TextInput in = text_input(value);
    // The texts are the engine's own now (an object column's were copied with the host's lock
    // held), so the work over many of them runs without the lock.
    const WithoutHostLock unlocked(in.size);
    in.settle();
    Value raw = op(Value::array(in.texts));
    // The source's own texts never leave as the result: a copy does.
    const Array* source = value.is_unmade_array() ? nullptr : source_texts(value);
    if (raw.is_array() && raw.as_array().buffer() == in.texts.buffer() && source &&
        source->buffer() == in.texts.buffer())
        raw = Value::array(raw.as_array().copy());
    return string_vectorize_result(std::move(raw), in.missing, in.size, default_value, value,
                                   in.texts.buffer().get());
}

Value string_vectorize_result(Value raw, const std::vector<std::int64_t>& missing,
                              std::int64_t size, const Value& default_value, const Value& value,
                              const Buffer* texts) {
    Result r = as_result(raw);
    if (missing.empty()) {
        if (r.zero_dim) return only_element(r.array, value, texts);
        return raw;
    }
    if (r.array.size() != size) {
        throw IndexError(
            "boolean index did not match indexed array along dimension 0; dimension is " +
            std::to_string(r.array.length()) + " but corresponding boolean dimension is " +
            std::to_string(size));
    }
    Array out = to_object_array(r.array);
    for (std::int64_t i : missing) out.set_flat(i, default_value);
    if (default_value.is_text()) out = to_text(out);
    if (r.zero_dim) return out.get_flat(0);
    return Value::array(std::move(out));
}

// ---- lenient casts -------------------------------------------------------------------------

namespace {

// np.array of a host list or tuple (equal lengths give a further dimension, ragged ones the
// array library's error); any other value as it is.
Value array_item(const Value& v) {
    return v.is_sequence() ? Value::array(Array::from_sequence(v)) : v;
}

}  // namespace

Value cast_np_array(const Value& value) {
    switch (value.kind()) {
        case Kind::Null:
            return Value::array(Array());
        case Kind::List:
            return array_item(value);
        case Kind::Array:
            return value;
        default: {
            Value item = array_item(value);
            return Value::array(Array::from_values({item}));
        }
    }
}

namespace {

Value fall_back(const Value& value, const Value& default_value) {
    base_logger().warning_lazy([&] {
        // The types are the caller's too (a class of theirs names itself).
        return "Datetime to_date forced to default: " + log::escape_for_log(message_str(value)) +
               ", " + log::escape_for_log(message_type(value)) + " -> " +
               log::escape_for_log(message_str(default_value)) + ", " +
               log::escape_for_log(message_type(default_value));
    });
    return default_value;
}

}  // namespace

Value cast_date(const Value& value, const Value& default_value, const Value& only_date) {
    try {
        if (value.is_text()) {
            std::size_t length = utf8_length(value.as_text());
            // A text that is no date falls back without an exception (a column of them is
            // common, and each would cost a throw).
            if (length == date_settings::DEFAULT_DATE_FORMAT_LEN) {
                if (std::optional<Date> d = Date::try_strptime(value.as_text()))
                    return Value::date(*d);
            } else if (length == date_settings::DEFAULT_DATE_TIME_FORMAT_LEN) {
                if (std::optional<DateTime> dt = DateTime::try_strptime(value.as_text()))
                    return truth(only_date) ? Value::date(dt->date()) : Value::date_time(*dt);
            }
        } else if (value.kind() == Kind::Date) {
            // The day of a date is the date itself, but only_date is still tested for truth.
            (void)truth(only_date);
            return value;
        } else if (value.kind() == Kind::DateTime) {
            return truth(only_date) ? Value::date(value.as_date_time().date()) : value;
        }
    } catch (...) {
        // A text of the right length that is no date, or an only_date without a truth value
        // (also one whose own truth test raises); an interrupt or exit request passes.
        if (!is_ordinary_failure(std::current_exception())) throw;
    }
    return fall_back(value, default_value);
}

Value cast_date(const Value& value, const Value& default_value, bool only_date) {
    return cast_date(value, default_value, Value::boolean(only_date));
}

Value to_int(const Value& value, const Value& default_value) {
    auto from_float = [&](double d) {
        return float_fits_int64(d) ? Value::integer(std::int64_t(d)) : default_value;
    };
    switch (value.kind()) {
        case Kind::Bool:
            return Value::integer(value.as_bool() ? 1 : 0);
        case Kind::Int:
            return Value::integer(value.as_int());
        case Kind::Float:
            return from_float(value.as_float());
        case Kind::Text: {
            // Integer text as Python's int() reads it ("١٢", "１２", " +1_000 "),
            // then the other numbers of the numeric reading ("1e3", "2.0").
            try {
                if (const auto i = read_int_text(value.as_text())) return Value::integer(*i);
            } catch (const OverflowError&) {
                return default_value;  // beyond 64 bits, as a float beyond them would be
            }
            auto n = read_numeric_text(value.as_text());
            if (!n) return default_value;
            if (n->is_int()) return Value::integer(n->as_int());
            return from_float(n->as_float());
        }
        default:
            return default_value;
    }
}

Value cast_int(const Value& value, const Value& default_value) {
    return to_int(value, default_value);
}

Value cast_string(const Value& value, const Value& default_value) {
    if (value.is_null()) return default_value;
    if (value.is_text()) return value.is_np() ? Value::text(value.as_text()) : value;
    return Value::text(py_str(value));
}

}  // namespace expression::functions
