// Value construction, truth, Python equality and hashing.
#include "expression/value.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "host/utf8_points.hpp"
#include "value/checked.hpp"
#include "value/depth_guard.hpp"
#include "value/hashing.hpp"
#include "value/text_form.hpp"

namespace expression {
namespace {

// Lists, tuples and mappings are freed through one work list per thread, so a value nested
// deeper than the stack (a caller's list of lists of ...) is destroyed without recursion:
// a container freed while another is being freed joins the list instead of nesting.
class DeferredDelete {
public:
    // Out of memory for the work list, a container is freed at once instead (nesting on the
    // stack): a destructor must not fail.
    template <class T>
    static void release(const T* p) noexcept {
        Job job{p, [](const void* q) { delete static_cast<const T*>(q); }};
        if (pending_) {
            try {
                pending_->push_back(job);
            } catch (const std::bad_alloc&) {
                job.second(job.first);
            }
            return;
        }
        std::vector<Job> work;
        try {
            work.reserve(16);
        } catch (const std::bad_alloc&) {
            job.second(job.first);
            return;
        }
        work.push_back(job);
        pending_ = &work;
        while (!work.empty()) {
            Job next = work.back();
            work.pop_back();
            next.second(next.first);
        }
        pending_ = nullptr;
    }

private:
    using Job = std::pair<const void*, void (*)(const void*)>;
    static thread_local std::vector<Job>* pending_;
};
thread_local std::vector<DeferredDelete::Job>* DeferredDelete::pending_ = nullptr;

template <class T>
std::shared_ptr<const T> shared_container(T items) {
    return std::shared_ptr<const T>(new T(std::move(items)),
                                    [](const T* p) { DeferredDelete::release(p); });
}

// The control block of a shared value that carries its host object: it holds the value's own
// contents (the pointer itself stays theirs, so identity is unchanged) and the object.
struct Carried {
    std::shared_ptr<const void> contents;
    std::shared_ptr<const HostObject> origin;
    void operator()(const void*) noexcept {
        contents.reset();
        origin.reset();
    }
};

// The containers alive, by serial number. Never destroyed: a container may be released after
// static destruction has begun (a host shutting down).
struct Containers {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, const HostContainer*> by_serial;
    std::uint32_t next = 0;
};

Containers& containers() {
    static Containers* c = new Containers;
    return *c;
}

}  // namespace

HostContainer::HostContainer() {
    Containers& c = containers();
    const std::lock_guard lock(c.mutex);
    // A serial is reused only once it has wrapped around and its container is gone.
    do {
        serial_ = ++c.next;
    } while (serial_ == 0 || c.by_serial.count(serial_));
    c.by_serial.emplace(serial_, this);
}

HostContainer::~HostContainer() {
    Containers& c = containers();
    const std::lock_guard lock(c.mutex);
    c.by_serial.erase(serial_);
}

std::shared_ptr<const HostContainer> HostContainer::find(std::uint32_t serial) {
    Containers& c = containers();
    const std::lock_guard lock(c.mutex);
    const auto found = c.by_serial.find(serial);
    // One being destroyed is still listed, but no longer locks.
    return found == c.by_serial.end() ? nullptr : found->second->weak_from_this().lock();
}

Value Value::with_origin(std::shared_ptr<const HostObject> origin) const {
    Value v = *this;
    v.drop_origin();
    if (!origin) return v;
    v.carries_ = Carries::Object;
    if (is_inline()) {
        v.ptr_ = std::move(origin);
    } else {
        const void* contents = v.ptr_.get();
        v.u_.origin = origin.get();
        v.ptr_ =
            std::shared_ptr<const void>(contents, Carried{std::move(v.ptr_), std::move(origin)});
    }
    return v;
}

std::shared_ptr<const HostObject> Value::origin() const {
    switch (carries_) {
        case Carries::Nothing:
            return nullptr;
        case Carries::Object:
            if (is_inline()) return std::static_pointer_cast<const HostObject>(ptr_);
            return std::get_deleter<Carried>(ptr_)->origin;
        case Carries::Place: {
            const Place p = *place();
            const auto container = HostContainer::find(p.container);
            return container ? container->item(p.index, *this) : nullptr;
        }
    }
    return nullptr;
}

void Value::release_origin() noexcept {
    const Carries carried = carries_;
    carries_ = Carries::Nothing;
    if (is_inline()) {
        ptr_.reset();
        return;
    }
    u_.place = 0;
    if (carried == Carries::Object) {
        std::shared_ptr<const void> contents = std::get_deleter<Carried>(ptr_)->contents;
        ptr_ = std::move(contents);
    }
}

void Value::raise_wrong_kind(const char* accessor) const {
    static constexpr const char* names[] = {"null", "bool",      "int",     "float",     "text",
                                            "date", "date-time", "time",    "node",      "array",
                                            "list", "tuple",     "mapping", "host value"};
    throw TypeError(std::string("Value::") + accessor + "() called on a value of kind " +
                    names[static_cast<int>(kind_)]);
}

Value Value::text(std::string s, bool np) {
    Value v(Kind::Text, np);
    v.ptr_ = std::make_shared<const std::string>(std::move(s));
    return v;
}

Value Value::node(std::shared_ptr<const Tree> t) {
    Value v(Kind::Node, false);
    v.ptr_ = std::move(t);
    return v;
}

Value Value::array(Array a) { return array(std::make_shared<const Array>(std::move(a))); }

Value Value::array(std::shared_ptr<const Array> a) {
    Value v(Kind::Array, false);
    v.ptr_ = std::move(a);
    return v;
}

Value Value::deferred_array(std::shared_ptr<const DeferredArray> a) {
    if (!a) throw ValueError("Value::deferred_array() needs an array");
    Value v(Kind::Array, false);
    v.ptr_ = std::move(a);
    v.held_ = Held::Deferred;
    return v;
}

Value Value::list(ValueList items) {
    Value v(Kind::List, false);
    v.ptr_ = shared_container(std::move(items));
    return v;
}

Value Value::tuple(ValueList items) {
    Value v(Kind::Tuple, false);
    v.ptr_ = shared_container(std::move(items));
    return v;
}

static_assert(sizeof(Value) == 32, "a value stays four words");

namespace {

// The items of a list or tuple of one kind, held as one array (made, or made at its first
// need) until they are first asked for.
struct ListElements {
    ListElements(std::optional<Array> a, std::shared_ptr<const DeferredArray> d,
                 std::shared_ptr<const HostContainer> p)
        : made(std::move(a)), deferred(std::move(d)), places(std::move(p)) {}
    std::optional<Array> made;
    std::shared_ptr<const DeferredArray> deferred;
    std::shared_ptr<const HostContainer> places;
    mutable std::once_flag items_made;
    mutable ValueList items;

    // The elements: an int64, float64 or text array of one dimension, or (made at their first
    // need only) an object array holding the items themselves.
    const Array& elements() const {
        if (made) return *made;
        const Array& a = deferred->array();
        if (a.ndim() != 1 || !a.is_contiguous() || a.offset() != 0 ||
            (a.dtype() == DType::Object &&
             std::get<Storage<Value>>(a.buffer()->data).size() != std::size_t(a.size())) ||
            a.dtype() == DType::Bool)
            throw ValueError("Value::one_kind_list() made elements of another kind or layout");
        return a;
    }
};

bool one_kind_kinds(Kind kind) { return kind == Kind::List || kind == Kind::Tuple; }

}  // namespace

Value Value::one_kind_list(Kind kind, Array elements, std::shared_ptr<const HostContainer> places) {
    const DType t = elements.dtype();
    if (!one_kind_kinds(kind) || elements.ndim() != 1 ||
        (t != DType::Int64 && t != DType::Float64 && t != DType::Text))
        throw ValueError("Value::one_kind_list() needs a list or tuple of int64, float64 or text");
    Value v(kind, false);
    v.ptr_ =
        std::make_shared<const ListElements>(elements.contiguous(), nullptr, std::move(places));
    v.held_ = Held::Elements;
    return v;
}

Value Value::one_kind_list(Kind kind, std::shared_ptr<const DeferredArray> elements,
                           std::shared_ptr<const HostContainer> places) {
    if (!one_kind_kinds(kind) || !elements)
        throw ValueError("Value::one_kind_list() needs a list or tuple and its elements");
    Value v(kind, false);
    v.ptr_ =
        std::make_shared<const ListElements>(std::nullopt, std::move(elements), std::move(places));
    v.held_ = Held::Elements;
    return v;
}

const Array* Value::list_elements() const {
    if (held_ != Held::Elements) return nullptr;
    const Array& a = static_cast<const ListElements*>(ptr_.get())->elements();
    return a.dtype() == DType::Object ? nullptr : &a;
}

std::int64_t Value::list_size() const {
    if (held_ != Held::Elements) return std::int64_t(as_list().size());
    const auto& e = *static_cast<const ListElements*>(ptr_.get());
    if (e.deferred && !e.deferred->made())
        if (const auto n = e.deferred->length_now()) return *n;
    return e.elements().size();
}

const DeferredArray* Value::unmade_list() const noexcept {
    const DeferredArray* d = deferred_list();
    return d && !d->made() ? d : nullptr;
}

const DeferredArray* Value::deferred_list() const noexcept {
    if (held_ != Held::Elements) return nullptr;
    return static_cast<const ListElements*>(ptr_.get())->deferred.get();
}

Value Value::as_list_value() const {
    if (!is_sequence()) [[unlikely]]
        raise_wrong_kind("as_list_value");
    Value v = without_origin();
    v.kind_ = Kind::List;
    return v;
}

const ValueList& Value::element_items() const {
    const auto& e = *static_cast<const ListElements*>(ptr_.get());
    const Array& elements = e.elements();
    // Items of more than one kind are the object array's own.
    if (elements.dtype() == DType::Object) return std::get<Storage<Value>>(elements.buffer()->data);
    // A failed allocation leaves the items unmade, to be made at the next call.
    std::call_once(e.items_made, [&e, &elements] {
        const std::int64_t size = elements.size();
        ValueList items;
        items.reserve(std::size_t(size));
        auto put = [&](Value v, std::int64_t i) {
            items.push_back(e.places ? std::move(v).with_place(*e.places, i) : std::move(v));
        };
        if (elements.dtype() == DType::Float64) {
            const double* d = elements.data<double>();
            for (std::int64_t i = 0; i < size; ++i) put(Value::floating(d[i]), i);
        } else if (elements.dtype() == DType::Int64) {
            const std::int64_t* d = elements.data<std::int64_t>();
            for (std::int64_t i = 0; i < size; ++i) put(Value::integer(d[i]), i);
        } else {
            const TextView* d = elements.data<TextView>();
            for (std::int64_t i = 0; i < size; ++i) put(Value::text(std::string(d[i].view())), i);
        }
        e.items = std::move(items);
    });
    return e.items;
}

Value Value::host(std::shared_ptr<const HostObject> object) {
    if (!object) throw ValueError("Value::host() needs an object");
    Value v(Kind::Host, false);
    v.ptr_ = std::move(object);
    return v;
}

bool HostObject::equals(const Value& other, bool) const {
    return (other.kind() == Kind::Host && &other.as_host() == this) || other.held_origin() == this;
}

std::optional<Value> HostObject::as_it_stands(const Value&) const { return std::nullopt; }

bool HostObject::item_as_it_stands(const Value&, std::int64_t, std::optional<Value>&) const {
    return false;
}

bool HostObject::not_equals(const Value& other, bool o_first) const {
    return !equals(other, o_first);
}

std::int64_t HostObject::hash() const {
    return std::int64_t(reinterpret_cast<std::uintptr_t>(this));
}

std::int64_t HostObject::hash_of(const Value& v) const { return std::int64_t(py_hash(v)); }

bool HostObject::contains(const Value&) const {
    throw TypeError("argument of type '" + type_name() + "' is not iterable");
}

std::int64_t HostObject::length() const {
    throw TypeError("object of type '" + type_name() + "' has no len()");
}

const char* ordering_symbol(Ordering op) {
    switch (op) {
        case Ordering::Less:
            return "<";
        case Ordering::LessEqual:
            return "<=";
        case Ordering::Greater:
            return ">";
        case Ordering::GreaterEqual:
            return ">=";
    }
    throw ValueError("unknown ordering " + std::to_string(int(op)));
}

bool HostObject::orders(Ordering op, const Value& other, bool o_first) const {
    const char* symbol = ordering_symbol(op);
    const std::string self = type_name(), that = message_type_name(other);
    throw TypeError(std::string("'") + symbol + "' not supported between instances of '" +
                    (o_first ? self : that) + "' and '" + (o_first ? that : self) + "'");
}

Value Value::mapping(MappingItems items) {
    Value v(Kind::Mapping, false);
    v.ptr_ = shared_container(std::move(items));
    return v;
}

std::size_t utf8_length(std::string_view s) noexcept {
    // The bytes less the continuation bytes (10xxxxxx), counted eight at a time for a text of
    // a few words; a longer one in one masked vector pass, which needs no set-up or tail.
    if (s.size() > 24) return utf8::vector_points(s);
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0, continuations = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // Bit 7 of each continuation byte, moved to bit 0, then summed by one multiply.
        continuations += ((w & ~(w << 1) & kHigh) >> 7) * kOnes >> 56;
    }
    for (; i < n; ++i) continuations += (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
    return n - continuations;
}

std::size_t longest_text(const TextView* texts, std::size_t n) noexcept {
    // A text no longer in bytes than the longest so far is no longer in code points, so most
    // texts are not decoded.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < n; ++i)
        if (texts[i].size() > longest) longest = std::max(longest, utf8_length(texts[i]));
    return longest;
}

std::size_t settle_texts(TextView* texts, std::size_t n) noexcept {
    std::size_t longest = 1;
    for (std::size_t i = 0; i < n; ++i) settle_text(texts[i], longest);
    return longest;
}

bool truth(const Value& v) {
    switch (v.kind()) {
        case Kind::Null:
            return false;
        case Kind::Bool:
            return v.as_bool();
        case Kind::Int:
            return v.as_int() != 0;
        case Kind::Float:
            return v.as_float() != 0.0;  // NaN is true
        case Kind::Text:
            return !v.as_text().empty();
        case Kind::List:
        case Kind::Tuple:
            // A list held as one array is measured without making its items.
            return v.list_size() > 0;
        case Kind::Mapping:
            return !v.as_mapping().empty();
        case Kind::Host:
            return v.as_host().truth();
        case Kind::Array: {
            const Array& a = v.as_array();
            std::int64_t n = a.size();
            if (n == 0) return false;
            if (n == 1) {
                const DepthGuard guard(kToBool);  // its one element may be an array again
                return truth(a.get_flat(0));
            }
            throw ValueError(
                "The truth value of an array with more than one element is ambiguous. Use "
                "a.any() or a.all()");
        }
        default:
            return true;  // dates, times, nodes
    }
}

namespace {

// Exact comparison of an int64 with a double, as Python compares int with float.
bool int_equals_float(std::int64_t i, double d) {
    if (std::isnan(d) || std::isinf(d)) return false;
    if (!float_fits_int64(d)) return false;
    if (d != std::trunc(d)) return false;
    return static_cast<std::int64_t>(d) == i;
}

std::int64_t date_time_key(const Value& v) {
    // Both compare as UTC microseconds (a Date is midnight of its day).
    return v.kind() == Kind::Date ? std::int64_t(v.as_date().days) * 86400000000LL
                                  : v.as_date_time().micros;
}

}  // namespace

bool py_equal(const Value& a, const Value& b) {
    Kind ka = a.kind(), kb = b.kind();
    if (const HostObject* h = equality_host(a))
        return ((ka == Kind::Host || ka == Kind::Mapping) && a.identity() == b.identity()) ||
               h->equals(b, true);
    if (const HostObject* h = equality_host(b)) return h->equals(a, false);
    if (a.is_number() && b.is_number()) {
        if (ka == Kind::Float || kb == Kind::Float) {
            // An array-library number compares with a float as NumPy does, as two floats
            // (np.int64(2**53 + 1) == 2.0**53); Python compares an int with a float exactly.
            if ((ka == Kind::Float && kb == Kind::Float) || a.is_np() || b.is_np())
                return a.to_double() == b.to_double();
            const Value& f = ka == Kind::Float ? a : b;
            const Value& i = ka == Kind::Float ? b : a;
            std::int64_t iv = i.kind() == Kind::Int ? i.as_int() : std::int64_t(i.as_bool());
            return int_equals_float(iv, f.as_float());
        }
        std::int64_t x = ka == Kind::Int ? a.as_int() : std::int64_t(a.as_bool());
        std::int64_t y = kb == Kind::Int ? b.as_int() : std::int64_t(b.as_bool());
        return x == y;
    }
    bool da = ka == Kind::Date || ka == Kind::DateTime;
    bool db = kb == Kind::Date || kb == Kind::DateTime;
    if (da && db) return date_time_key(a) == date_time_key(b);
    if (ka != kb) {
        if (a.is_sequence() && b.is_sequence()) return false;
        return false;
    }
    switch (ka) {
        case Kind::Null:
            return true;
        case Kind::Text:
            return a.as_text() == b.as_text();
        case Kind::Time:
            return a.as_time().micros == b.as_time().micros;
        case Kind::List:
        case Kind::Tuple: {
            // Identity first, as Python's containers compare their items: a list holding
            // itself equals itself without being walked.
            if (same_container(a, b)) return true;
            // Lengths first, measured without making a list's items.
            if (a.list_size() != b.list_size()) return false;
            const DepthGuard guard(kInComparison);
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!py_equal(x[i], y[i])) return false;
            return true;
        }
        case Kind::Mapping:  // the engine's own (a caller's dict compared above)
            return same_container(a, b);
        default:
            return a.identity() == b.identity();
    }
}

std::size_t py_hash(const Value& v) {
    // Every hash goes through the mixer, keyed per process: an integer hashing to itself would
    // put keys that are multiples of a table's bucket count into one bucket, and a fixed mixer
    // can be undone to choose keys that share one. Numbers are mixed from CPython's hashes (a
    // whole float as the equal integer), so 1, 1.0, True and a host's Decimal(1) meet. Texts
    // take the keyed text hash.
    if (const HostObject* h = comparing_host(v)) return mix_hash(std::uint64_t(h->hash()));
    switch (v.kind()) {
        case Kind::Null:
            return mix_hash(0x9e3779b9u);
        case Kind::Bool:
            return mix_hash(std::uint64_t(python_int_hash(v.as_bool())));
        case Kind::Int:
            return mix_hash(std::uint64_t(python_int_hash(v.as_int())));
        case Kind::Float:
            return mix_hash(std::uint64_t(python_float_hash(v.as_float())));
        case Kind::Text:
            return text_hash(v.as_text());
        case Kind::Date:
        case Kind::DateTime:
            return mix_hash(std::uint64_t(date_time_key(v)) ^ 0x5bd1e995u);
        case Kind::Time:
            return mix_hash(std::uint64_t(v.as_time().micros) ^ 0x27d4eb2du);
        default:
            return mix_hash(reinterpret_cast<std::uintptr_t>(v.identity()));
    }
}

DType dtype_of_value(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
            return DType::Bool;
        case Kind::Int:
            return DType::Int64;
        case Kind::Float:
            return DType::Float64;
        case Kind::Text:
            return DType::Text;
        default:
            return DType::Object;
    }
}

}  // namespace expression
