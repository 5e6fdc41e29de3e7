// The values an evaluation computes and hands around.
//
/// A `Value` is one of: null, bool, int (64-bit), float, text (UTF-8), Date, DateTime, time of
/// day, parse-tree node, Array, host list, host tuple, mapping, or an opaque host object.
/// bool/int/float/text carry a flag saying whether they are array-library scalars (read out of an
/// array, or made by an array operation), because that difference is observable: an array-library
/// boolean `+` is logical or. Numbers and dates live inline; text, arrays, lists and nodes are
/// shared and immutable (array buffers excepted: writes through one view show through every other).
/// Example:
///   Value v = Value::integer(3);
///   Value a = Value::array(Array::from_values({Value::integer(1), Value::floating(2.5)}));
///   a.as_array().dtype();   // DType::Float64
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "expression/datetime.hpp"
#include "expression/text_column.hpp"

namespace expression {

class Array;
struct Tree;  // a parse-tree node (grammar)
class Value;

/// A host object of a kind the engine has none for (a Decimal, bytes, a set, any other
/// object), carried as it came: the engine holds a counted reference the host takes, and the
/// last copy's destructor gives it back, on any thread (after the host has shut down too,
/// without calling into it). The engine computes nothing with it; its text forms, truth,
/// equality, hash, length and membership come from the host, asked only when needed, and
/// whatever the host raises while answering leaves as it is.
/// Example: Value v = Value::host(std::make_shared<MyHandle>(obj));  v.as_host().type_name();
/// Host code run during an evaluation (a Python function of the table, a method of a host
/// object, a logging handler, or other threads while this one gave the host's lock up) may
/// write into a caller's array the engine reads in place, and may move, resize or free it
/// (NumPy's `ndarray.resize`). The host notes each run on the thread whose evaluation it may
/// affect; what the engine reads in place is looked at again before it is read after one
/// (see Buffer::look_again and `as_it_stands`).
void note_host_code_run() noexcept;
/// This thread's mark of the last run noted on it: it changes at every run noted, and no two
/// notes on any threads give the same mark (never 0).
std::uint64_t host_epoch() noexcept;

struct Buffer;

/// ValueError "a caller's array changed its size or element type while the expression was
/// reading it": the memory the engine read the array in no longer holds what it read.
[[noreturn]] void raise_array_changed();

/// The host's object a buffer's elements come from, which host code may change while the
/// engine holds it: a caller's block of numbers the engine reads in place (a caller's NumPy
/// array, which may move or shrink: `now`), or a caller's object whose elements the engine
/// converted into a buffer of its own (an object or text column, numbers of another width or
/// layout, whose items may be replaced: `refill`). Asked only after such code has run.
class HostBlock {
public:
    virtual ~HostBlock() = default;
    /// Where a block's elements lie now, how many there are, and whether they may be written.
    struct Extent {
        void* first;
        std::size_t count;
        bool writeable;
    };
    /// The block as the host lays it out now, read as one aligned run of elements of
    /// `element_size` bytes; nothing when the host no longer lays it out so (another element
    /// size, not contiguous, not aligned). By default nothing.
    virtual std::optional<Extent> now(std::size_t element_size) const;
    /// Converts the host's object as it now stands into `b`, the buffer made from it, in place
    /// (`Buffer::refresh_from`), so that every view of the buffer reads what the object holds
    /// now (a view past the elements it still holds raises where it is read); ValueError
    /// (`raise_array_changed`) when it no longer converts to the buffer's element type. By
    /// default that ValueError.
    virtual void refill(Buffer& b) const;
};

/// The orderings a host object is asked for: Python's `<`, `<=`, `>` and `>=`.
enum class Ordering : std::uint8_t { Less, LessEqual, Greater, GreaterEqual };
/// The symbol of an ordering ("<" ...); ValueError for a value outside the enumeration.
const char* ordering_symbol(Ordering op);

class HostObject {
public:
    virtual ~HostObject() = default;
    /// Python `str(o)` and `repr(o)`; what they raise reaches the caller.
    virtual std::string str() const = 0;
    virtual std::string repr() const = 0;
    /// The form a message about `o` names it by (`repr(o)` when `repr_form`, else `str(o)`),
    /// for the warnings and error texts the engine writes about a value: a host whose text
    /// form fails may give a default form instead, so that the message is still written.
    virtual std::string message_text(bool repr_form) const { return repr_form ? repr() : str(); }
    /// The type's name as Python's TypeError texts write it ("decimal.Decimal", "set").
    virtual std::string type_name() const = 0;
    /// Python `str(type(o))`: "<class 'decimal.Decimal'>"; what it raises (a metaclass's
    /// `__str__`) reaches the caller.
    virtual std::string type_text() const = 0;
    /// The form a message about `o` names its type by, as `message_text` names `o`: a host
    /// whose type's text fails may give a default form instead.
    virtual std::string message_type_text() const { return type_text(); }
    /// Python `bool(o)`.
    virtual bool truth() const = 0;

    /// Python's equality as a list or dict compares: the very same object first, then
    /// `o == other` (`other == o` when `o_first` is false), `other` as the host holds it (an
    /// array-library number as NumPy's scalar, ...). By default only the same object (itself,
    /// or a value carrying it).
    virtual bool equals(const Value& other, bool o_first) const;
    /// Python's `o != other` (`other != o` when `o_first` is false), the answer read by its
    /// truth: the host's own `__ne__`, with no identity shortcut, as the operator has none. By
    /// default the negation of `equals`.
    virtual bool not_equals(const Value& other, bool o_first) const;
    /// Python `hash(o)`: the host's TypeError when it has none. By default its address.
    virtual std::int64_t hash() const;
    /// The host's hash of an engine value as the host holds it (`hash("a")`, the hash of a
    /// `Date`), for the texts, dates and times of a table that also holds host objects. By
    /// default the engine's own (`py_hash`).
    virtual std::int64_t hash_of(const Value& v) const;
    /// Python `item in o`. By default TypeError "argument of type 'T' is not iterable".
    virtual bool contains(const Value& item) const;
    /// Python `len(o)`. By default TypeError "object of type 'T' has no len()".
    virtual std::int64_t length() const;
    /// Python `len(o)` for a host object the engine holds as a list, tuple, text or array of
    /// its own whose type may measure itself otherwise (a subclass, with its own `__len__`);
    /// nothing when the engine's count of what it read is the host's (the plain types). By
    /// default nothing.
    virtual std::optional<std::int64_t> own_length() const { return std::nullopt; }
    /// Python's ordering `o < other` (`op`; `other < o` when `o_first` is false), the answer
    /// read by its truth, for an object that orders as its host orders it: the date,
    /// date-time or time of day a value carries (see `comparing_host`). By default TypeError
    /// "'<' not supported between instances of 'T' and 'U'".
    virtual bool orders(Ordering op, const Value& other, bool o_first) const;
    /// `held`, a value converted from this object that reads it in place (a block of numbers
    /// held by reference, a column not made yet), as the object now stands, converted as it
    /// was at first: nothing when the object still lies and is laid out as when `held` was
    /// read (its data, shape, strides and element type), so `held` stands. By default nothing.
    virtual std::optional<Value> as_it_stands(const Value& held) const;
    /// `held`'s item `i` along its first axis (Python's `o[i]`) into `item`, taken from this
    /// object as it now stands and converted as `held` was, for a walk that takes each item as
    /// the object stands at its step (NumPy's iteration) without converting the whole object
    /// again; `item` left empty where the object holds no item `i` now, as the host's iteration
    /// stops there. False, setting nothing, when `held` is not read from this object so (by
    /// default).
    virtual bool item_as_it_stands(const Value& held, std::int64_t i,
                                   std::optional<Value>& item) const;
    /// Whether this object, carried by a value of kind Date, is a plain date (the host's own
    /// date type, or the date library's Date), which meets every value exactly as that Date
    /// does: by its day, equal to the DateTime of 00:00:00 UTC of that day. Its host need not
    /// be asked then.
    virtual bool plain_date() const noexcept { return false; }
    /// Whether this object, carried by a value of its kind, is of the host's own type for that
    /// kind (an exact text, integer, float or boolean, or a plain date): its text forms and
    /// its type's are the value's own, written without running any host code.
    virtual bool plain() const noexcept { return false; }
    /// The host's own object this stands for: every HostObject that holds one object answers
    /// the same (its address), so that a container met again inside itself is known as the
    /// same one. By default this object's own address.
    virtual const void* host_identity() const noexcept { return this; }
};

/// A host container (a caller's list, tuple or array) whose items were converted all at once.
/// A value converted from an item carries its place in the container (`Value::with_place`)
/// instead of an object of its own, so a column of items costs nothing per element; the item
/// is looked up in the container only when the value leaves for the host again, and only while
/// the container still holds it as that value (the host may have replaced it meanwhile). Each
/// container is registered under a serial number while it lives: a place whose container is
/// gone stands for nothing, so a value may outlive its container.
/// Example: Value v = Value::floating(1.5).with_place(*container, 0);
///          HostContainer::find(v.place()->container)->item(0, v);  // the host's item, or null
class HostContainer : public std::enable_shared_from_this<HostContainer> {
public:
    HostContainer();
    virtual ~HostContainer();
    HostContainer(const HostContainer&) = delete;
    HostContainer& operator=(const HostContainer&) = delete;

    /// The serial number the container is registered under (never 0).
    std::uint32_t serial() const noexcept { return serial_; }
    /// The container registered under `serial`, or null when it is gone.
    static std::shared_ptr<const HostContainer> find(std::uint32_t serial);
    /// The host's item at `index` while it is still the object `v` was converted from, else null.
    virtual std::shared_ptr<const HostObject> item(std::uint32_t index, const Value& v) const = 0;

private:
    std::uint32_t serial_;
};

/// A host's column of fixed-width texts of 4-byte code points (NumPy's `<U`), read where it
/// lies: element `i` of a 1-D column starts `i * strides[0]` bytes after `first`; a column of
/// more dimensions is C-contiguous. Each element is `width` code points, aligned and in native
/// byte order; trailing NULs are padding and belong to no text.
struct FixedTexts {
    const char* first = nullptr;
    std::size_t width = 0;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;  // in bytes

    /// The distance in bytes between successive elements in C order: a column of one
    /// dimension has its own stride, one of more is contiguous.
    std::int64_t flat_stride() const noexcept {
        return shape.size() == 1 ? strides[0] : std::int64_t(width * 4);
    }
    /// The `width` units of the element at C-order position `i`.
    const std::uint32_t* units(std::int64_t i) const noexcept {
        return reinterpret_cast<const std::uint32_t*>(first + i * flat_stride());
    }
    /// The code points of a row of `w` units that belong to its text: those before the
    /// trailing NULs.
    static std::size_t text_length(const std::uint32_t* u, std::size_t w) noexcept {
        while (w > 0 && u[w - 1] == 0) --w;
        return w;
    }
};

struct HostTexts;
/// A stretch of a host column's items in C order: `count` of them from `first`; or, with
/// `column` null, `count` times the host's object of the single value `value` (null, a
/// boolean, a number or a text, made as the host makes one of the engine's values: a new
/// object, as NumPy's cast of such a value to an object makes one).
struct HostRun {
    const HostTexts* column;
    std::size_t first, count;
    const Value* value = nullptr;
};

/// One item of a host's column as the host stores it (see HostTexts' `units`): a text's code
/// units, `bytes` of them in all, `width` bytes each (equal texts have equal widths and units),
/// or `width` 0 for an item that is no text.
struct HostUnits {
    const void* data;
    std::size_t bytes;
    unsigned width;
};

/// A host's column of objects, most of them texts, read where they lie: `count` items in C
/// order of `shape`. `read` gives the UTF-8 of `n` items at once (a view into the item), or a
/// null view for an item that is no text and so equals no text; `value` gives such an item as
/// the engine's value (null, a number or a boolean: what the array made of the column holds
/// there, but for its place in the column). Both run with the host's lock held, and what they
/// give holds only while it stays held. `read` answers false, having read nothing more, at an
/// item of a kind the column did not hold when it was read (its host replaced it since): the
/// caller then takes the general path. The items are `items`, or with `current` what it
/// gives with the lock held: the host's items as they now stand, or null when the host's
/// column no longer holds `count` of them (so taking the general path too).
struct HostTexts {
    const void* const* items = nullptr;
    std::size_t count = 0;
    std::vector<std::int64_t> shape;
    bool (*read)(const void* const* items, std::size_t n, std::string_view* out) noexcept = nullptr;
    Value (*value)(const void* item) noexcept = nullptr;
    /// The host's new column of the items of `runs` one after another, `total` in all: the
    /// very objects, as NumPy's append and concatenation of object columns hold them, in a
    /// column read in place as this one is; nothing when the host would not hand such a
    /// column back, or a column's items are not as `read` reads them (the general path then
    /// builds it). Runs with the host's lock held.
    std::optional<Value> (*gather)(std::span<const HostRun> runs, std::size_t total) = nullptr;
    /// The host's own handle of the column, for `gather` and `current`.
    const void* owner = nullptr;
    const void* const* (*current)(const HostTexts& t) noexcept = nullptr;
    /// The host's own hash of each of `n` items that is a text, as its dict hashes it (kept in
    /// the item once made), anything for an item that is no text; and the same hash of a text
    /// given as UTF-8, or nothing for one no item can hold. A set of texts keyed by these
    /// spares every item a hash of its own. Both run with the host's lock held; null when the
    /// host has no such hash.
    void (*hashes)(const void* const* items, std::size_t n, std::uint64_t* out) noexcept = nullptr;
    std::optional<std::uint64_t> (*text_hash)(std::string_view utf8) = nullptr;
    /// Each of `n` items as the host stores it (HostUnits), false as `read` answers. With
    /// `held` (items `hold` gave), it runs without the host's lock, reading nothing another
    /// thread may write, and checks nothing `hold` checked; else with it held.
    bool (*units)(const void* const* items, std::size_t n, HostUnits* out,
                  bool held) noexcept = nullptr;
    /// A reference to each of `n` items taken at once, in a new array of them that `let_go`
    /// releases; null, holding nothing, at an item `read` would refuse. While held, `units`
    /// and `value` may read the held items without the host's lock (another thread replacing
    /// an item in the column frees nothing they read). Both run with the host's lock held; null
    /// when the host has no such references.
    const void* const* (*hold)(const void* const* items, std::size_t n) = nullptr;
    void (*let_go)(const void* const* held, std::size_t n) noexcept = nullptr;

    /// The items to read now (see above), with the host's lock held.
    const void* const* items_now() const noexcept { return current ? current(*this) : items; }
};

/// An array made only when its elements are first needed (see `Value::deferred_array`): a
/// host's column kept as it was read until then, or the elements of a host's list
/// (`Value::one_kind_list`). Comparisons and membership tests may read a column of texts in
/// place through `fixed_texts` or `host_texts` instead.
class DeferredArray {
public:
    virtual ~DeferredArray() = default;
    /// The array, made at the first call on any thread; the same array at every later call.
    virtual const Array& array() const = 0;
    /// Whether `array` has been made.
    virtual bool made() const noexcept = 0;
    /// Raises what making the array would raise, without making it (nothing by default: a
    /// column whose conversion cannot fail). Called before the host is handed the column back.
    virtual void check() const {}
    /// The column as fixed-width texts in place, or null. Its code points are compared as
    /// they are (NumPy's comparison), also those without a UTF-8 form, which only making the
    /// array, or handing the column back (`check`), refuses.
    virtual const FixedTexts* fixed_texts() const noexcept { return nullptr; }
    /// The column as host objects read as texts in place, or null.
    virtual const HostTexts* host_texts() const noexcept { return nullptr; }
    /// The length of the first axis of the array making it now would give, asked of its host
    /// without making it; nothing when only making it tells (by default).
    virtual std::optional<std::int64_t> length_now() const { return std::nullopt; }

    /// Whether host code ran on this thread (`host_epoch`) since a column read where its host
    /// holds it was last looked at (see `as_it_stands`); false for any other column.
    bool unseen_host_run() const noexcept {
        const std::uint64_t at = looked_at_.load(std::memory_order_relaxed);
        return at != 0 && at != host_epoch();
    }
    /// Notes that the column was looked at now.
    void seen_now() const noexcept { looked_at_.store(host_epoch(), std::memory_order_relaxed); }
    /// Looks at a column read where its host holds it again, once host code has run: one
    /// that reads the host's memory follows it as it now stands, or raises ValueError when
    /// the engine can no longer read it there. By default only noted as seen.
    virtual void look_again() const { seen_now(); }

protected:
    /// Marks the column as read where its host holds it, which host code may change.
    void read_where_host_holds_it() noexcept { seen_now(); }

private:
    mutable std::atomic<std::uint64_t> looked_at_{0};
};

/// Raw memory for array elements, the one source of every array buffer: blocks of 512 KiB
/// and more start on a huge-page boundary, are advised for transparent huge pages and, once
/// freed (on any thread), wait in a small cache bounded in bytes for the next block of their
/// size. MemoryError when the system has no memory left; never null.
void* allocate_array_bytes(std::size_t bytes);
/// Gives back a block of `allocate_array_bytes` with the same `bytes`.
void free_array_bytes(void* block, std::size_t bytes) noexcept;

/// The allocator of array storage. Elements constructed without a value are
/// default-initialised: numbers are left unset (NumPy's `empty`), for loops that write every
/// element; texts start empty and objects null.
template <class T>
struct ArrayAllocator {
    using value_type = T;
    ArrayAllocator() noexcept = default;
    template <class U>
    ArrayAllocator(const ArrayAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        // A count past the address space asks for the impossible size, which raises.
        const std::size_t bytes = n > std::size_t(-1) / sizeof(T) ? std::size_t(-1) : n * sizeof(T);
        return static_cast<T*>(allocate_array_bytes(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_array_bytes(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
    friend bool operator==(const ArrayAllocator&, const ArrayAllocator&) noexcept { return true; }
};

/// The storage of one element type: a vector whose memory comes from the array allocator.
template <class T>
using Storage = std::vector<T, ArrayAllocator<T>>;

/// The items of a host list or tuple: their memory comes from the array allocator too, so a
/// long list read again and again does not fault fresh pages in on every read.
using ValueList = Storage<Value>;
using MappingItems = std::vector<std::pair<Value, Value>>;

enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    Float,
    Text,
    Date,
    DateTime,
    Time,
    Node,
    Array,
    List,
    Tuple,
    Mapping,
    Host,  // an opaque host object (HostObject)
};

class Value {
public:
    Value() noexcept : kind_(Kind::Null) {}

    static Value null() noexcept { return Value(); }
    static Value boolean(bool b, bool np = false) noexcept {
        Value v(Kind::Bool, np);
        v.u_.b = b;
        return v;
    }
    static Value integer(std::int64_t i, bool np = false) noexcept {
        Value v(Kind::Int, np);
        v.u_.i = i;
        return v;
    }
    static Value floating(double f, bool np = false) noexcept {
        Value v(Kind::Float, np);
        v.u_.f = f;
        return v;
    }
    static Value text(std::string s, bool np = false);
    static Value date(Date d) noexcept {
        Value v(Kind::Date, false);
        v.u_.i = d.days;
        return v;
    }
    static Value date_time(DateTime d) noexcept {
        Value v(Kind::DateTime, false);
        v.u_.i = d.micros;
        v.aux_ = d.offset_seconds;
        return v;
    }
    static Value time(TimeOfDay t) noexcept {
        Value v(Kind::Time, false);
        v.u_.i = t.micros;
        return v;
    }
    static Value node(std::shared_ptr<const Tree> t);
    static Value array(Array a);
    static Value array(std::shared_ptr<const Array> a);
    /// An array whose elements are made when first asked for (`as_array`), as a host's column
    /// handed straight back to the host never needs them made.
    static Value deferred_array(std::shared_ptr<const DeferredArray> a);
    static Value list(ValueList items);
    static Value tuple(ValueList items);
    /// A host list or tuple (`kind`) of items of one kind, numbers or texts, held as their
    /// int64, float64 or text array of one dimension until its items are first asked for
    /// (`as_list`): then each is made as that number or text carrying its place in `places`
    /// (when given), as a list read item by item would hold it. What reads the list as an
    /// array reads those elements (`list_elements`), so a long list is not made item by item
    /// only to be read as an array. A text array's texts must be the items' whole texts
    /// (none ending in U+0000, which a text array drops).
    static Value one_kind_list(Kind kind, Array elements,
                               std::shared_ptr<const HostContainer> places);
    /// The same, its elements made by `elements` at their first need (`list_elements`,
    /// `as_list`): such an array of one dimension, or an object array of one dimension
    /// holding the items themselves when they are not of one kind (its host replaced one
    /// since the list was read, say). Until then the list is measured as `elements` tells
    /// (`list_size`), and handing it back to its host checks it (`unmade_list`).
    static Value one_kind_list(Kind kind, std::shared_ptr<const DeferredArray> elements,
                               std::shared_ptr<const HostContainer> places);
    static Value mapping(MappingItems items);
    static Value host(std::shared_ptr<const HostObject> object);

    Kind kind() const noexcept { return kind_; }
    /// True for an array-library scalar (bool, int, float or text read out of an array).
    bool is_np() const noexcept { return np_; }
    /// The same value with the flag set. A value whose flag changes is no longer the host
    /// object it was converted from, so it leaves that object behind (see `with_origin`).
    Value with_np(bool np) const {
        Value v = *this;
        if (np != np_) [[unlikely]]
            v.drop_origin();
        v.np_ = np;
        return v;
    }

    /// The same value carrying no host object or place (see `with_origin`).
    Value without_origin() const {
        Value v = *this;
        v.drop_origin();
        return v;
    }
    /// This value carrying `origin`, the host object it was converted from, so that a host
    /// handed the value back untouched gets that very object again (a function returning its
    /// argument, an element read out of an object array). Contents and identity stay as they
    /// are; every copy carries the object, a value computed from this one does not.
    /// Example: Value v = Value::floating(1.5, true).with_origin(handle);  v.held_origin();  //
    /// handle
    Value with_origin(std::shared_ptr<const HostObject> origin) const;
    /// This value carrying, in place of an object of its own, its place among the items of
    /// `container` (see HostContainer): copies carry the place like an object, at no cost (no
    /// allocation, no reference count). An index beyond 32 bits carries nothing. Such a value
    /// compares as the engine's own value (see `comparing_host`).
    Value with_place(const HostContainer& container, std::int64_t index) const& {
        return Value(*this).with_place(container, index);
    }
    Value with_place(const HostContainer& container, std::int64_t index) && noexcept {
        drop_origin();
        if (index < 0 || index > std::int64_t(UINT32_MAX)) return std::move(*this);
        const std::uint64_t bits = std::uint64_t(container.serial()) << 32 | std::uint64_t(index);
        carries_ = Carries::Place;
        if (is_inline())
            // A pointer owning nothing: copying and destroying it touch no reference count.
            ptr_ = std::shared_ptr<const void>(std::shared_ptr<const void>(),
                                               reinterpret_cast<const void*>(std::uintptr_t(bits)));
        else
            u_.place = bits;
        return std::move(*this);
    }

    /// Where a value converted from a container's item came from (see `with_place`).
    struct Place {
        std::uint32_t container;  // the container's serial
        std::uint32_t index;
    };
    /// The place this value carries, if any.
    std::optional<Place> place() const noexcept {
        if (carries_ != Carries::Place) return std::nullopt;
        const std::uint64_t bits =
            is_inline() ? std::uint64_t(reinterpret_cast<std::uintptr_t>(ptr_.get())) : u_.place;
        return Place{std::uint32_t(bits >> 32), std::uint32_t(bits)};
    }
    /// The host object this value carries itself (see `with_origin`), or null.
    const HostObject* held_origin() const noexcept {
        if (carries_ != Carries::Object) return nullptr;
        return is_inline() ? static_cast<const HostObject*>(ptr_.get()) : u_.origin;
    }
    /// Whether the value carries a host object or a place.
    bool has_origin() const noexcept { return carries_ != Carries::Nothing; }
    /// The host object this value was converted from: the one it carries, or the item at its
    /// place while its container still holds it as this value; null otherwise.
    std::shared_ptr<const HostObject> origin() const;

    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_bool() const noexcept { return kind_ == Kind::Bool; }
    bool is_int() const noexcept { return kind_ == Kind::Int; }
    bool is_float() const noexcept { return kind_ == Kind::Float; }
    bool is_text() const noexcept { return kind_ == Kind::Text; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }
    /// bool, int or float: the kinds arithmetic accepts as numbers.
    bool is_number() const noexcept {
        return kind_ == Kind::Bool || kind_ == Kind::Int || kind_ == Kind::Float;
    }
    /// A list or a tuple of the host.
    bool is_sequence() const noexcept { return kind_ == Kind::List || kind_ == Kind::Tuple; }

    // The accessors check the kind: asking a value for a kind it does not hold raises
    // TypeError (never reads the wrong member).
    bool as_bool() const { return check(Kind::Bool, "as_bool"), u_.b; }
    std::int64_t as_int() const { return check(Kind::Int, "as_int"), u_.i; }
    double as_float() const { return check(Kind::Float, "as_float"), u_.f; }
    /// bool, int or float as a double (any other kind as 0).
    double to_double() const noexcept {
        return kind_ == Kind::Float ? u_.f
               : kind_ == Kind::Int ? double(u_.i)
                                    : double(kind_ == Kind::Bool && u_.b);
    }
    const std::string& as_text() const {
        check(Kind::Text, "as_text");
        return *static_cast<const std::string*>(ptr_.get());
    }
    Date as_date() const { return check(Kind::Date, "as_date"), Date{std::int32_t(u_.i)}; }
    DateTime as_date_time() const {
        return check(Kind::DateTime, "as_date_time"), DateTime{u_.i, aux_};
    }
    TimeOfDay as_time() const { return check(Kind::Time, "as_time"), TimeOfDay{u_.i}; }
    const Array& as_array() const {
        check(Kind::Array, "as_array");
        if (held_ == Held::Deferred) [[unlikely]]
            return static_cast<const DeferredArray*>(ptr_.get())->array();
        return *static_cast<const Array*>(ptr_.get());
    }
    std::shared_ptr<const Array> array_ptr() const {
        check(Kind::Array, "array_ptr");
        if (held_ == Held::Deferred) [[unlikely]]
            return std::shared_ptr<const Array>(ptr_, &as_array());
        return std::static_pointer_cast<const Array>(ptr_);
    }
    /// Whether this is a `deferred_array` whose elements are not made yet (its shape and
    /// element type are then unknown to the engine: its host still holds them).
    bool is_unmade_array() const noexcept {
        return held_ == Held::Deferred && !static_cast<const DeferredArray*>(ptr_.get())->made();
    }
    /// The `deferred_array` this value holds while its elements are not made yet, else null:
    /// once made they may have been written, and only the array is read.
    const DeferredArray* unmade_array() const noexcept {
        return is_unmade_array() ? static_cast<const DeferredArray*>(ptr_.get()) : nullptr;
    }
    /// The items of a list or a tuple.
    const ValueList& as_list() const {
        if (!is_sequence()) [[unlikely]]
            raise_wrong_kind("as_list");
        if (held_ == Held::Elements) [[unlikely]]
            return element_items();
        return *static_cast<const ValueList*>(ptr_.get());
    }
    /// The elements of a list or tuple made by `one_kind_list` while they are of one kind
    /// (made now if they are made at their first need), else null.
    const Array* list_elements() const;
    /// The number of items of a list or tuple, without making them where it can: elements
    /// made at their first need (`one_kind_list`) are counted as their host holds them now.
    std::int64_t list_size() const;
    /// The deferred elements of a `one_kind_list` while they are not made yet, else null.
    const DeferredArray* unmade_list() const noexcept;
    /// The deferred elements of a `one_kind_list`, made or not, else null.
    const DeferredArray* deferred_list() const noexcept;
    /// The same items as a list (a tuple's are shared, not copied).
    Value as_list_value() const;
    const MappingItems& as_mapping() const {
        check(Kind::Mapping, "as_mapping");
        return *static_cast<const MappingItems*>(ptr_.get());
    }
    const HostObject& as_host() const {
        check(Kind::Host, "as_host");
        return *static_cast<const HostObject*>(ptr_.get());
    }
    const Tree& as_node() const {
        check(Kind::Node, "as_node");
        return *static_cast<const Tree*>(ptr_.get());
    }
    std::shared_ptr<const Tree> node_ptr() const {
        check(Kind::Node, "node_ptr");
        return std::static_pointer_cast<const Tree>(ptr_);
    }
    /// Identity of shared contents (same text object, same array header, ...); null for the
    /// kinds that live inline.
    const void* identity() const noexcept { return is_inline() ? nullptr : ptr_.get(); }

private:
    Value(Kind k, bool np) noexcept : kind_(k), np_(np) {}
    void check(Kind wanted, const char* accessor) const {
        if (kind_ != wanted) [[unlikely]]
            raise_wrong_kind(accessor);
    }
    /// TypeError "Value::as_text() called on a value of kind int".
    [[noreturn]] void raise_wrong_kind(const char* accessor) const;
    /// The items of a `one_kind_list`, made at the first call.
    const ValueList& element_items() const;
    /// Forgets the host object or place carried, keeping the contents.
    void drop_origin() noexcept {
        if (carries_ != Carries::Nothing) [[unlikely]]
            release_origin();
    }
    void release_origin() noexcept;
    /// Whether the kind lives inline (numbers, dates, null): `ptr_` then holds nothing but
    /// what the value carries, if anything.
    bool is_inline() const noexcept { return kind_ <= Kind::Time && kind_ != Kind::Text; }

    enum class Carries : std::uint8_t { Nothing, Object, Place };

    Kind kind_;
    bool np_ = false;
    Carries carries_ = Carries::Nothing;
    // What ptr_ holds for a list, tuple or array: the contents themselves, a list's elements
    // of one kind (`one_kind_list`) or an array made when first asked for (`deferred_array`).
    enum class Held : std::uint8_t { Contents, Elements, Deferred };
    Held held_ = Held::Contents;
    std::int32_t aux_ = 0;  // DateTime zone offset
    // Numbers and dates live in u_; ptr_ holds the shared contents of the other kinds. What a
    // value carries lives where its kind leaves room: for an inline kind in ptr_ (the host
    // object it owns, or the place as the bits of a pointer owning nothing); for a shared kind
    // in u_ (the place, or the host object, which a control block holding the contents also
    // keeps alive).
    union {
        bool b;
        std::int64_t i;
        double f;
        std::uint64_t place;
        const HostObject* origin;
    } u_{};
    std::shared_ptr<const void> ptr_;
};

/// Element types of arrays, with their storage: bool as uint8_t, int64, double,
/// TextView (UTF-8, its bytes held by the buffer's TextBytes) and Value (object).
enum class DType : std::uint8_t { Bool, Int64, Float64, Text, Object };

using Shape = std::vector<std::int64_t>;
/// The number of elements an array of this shape holds.
inline std::int64_t shape_size(const Shape& shape) noexcept {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

/// Number of code points of a UTF-8 text.
std::size_t utf8_length(std::string_view s) noexcept;
/// Code points of the longest of `n` texts, at least 1: the nominal width of a text array.
std::size_t longest_text(const TextView* texts, std::size_t n) noexcept;
/// Whether a text ends in U+0000, which a text array does not keep (see `without_trailing_nuls`).
inline bool has_trailing_nul(std::string_view s) noexcept { return !s.empty() && s.back() == '\0'; }
/// A text as a text array holds it, read where it is: NumPy's `<U` elements end at their last
/// character other than U+0000, so trailing NULs are dropped. Object arrays and scalar texts
/// keep theirs.
inline std::string_view without_trailing_nuls(std::string_view s) noexcept {
    while (has_trailing_nul(s)) s.remove_suffix(1);
    return s;
}
/// One text of a text array just filled, settled as `without_trailing_nuls` says, with `longest`
/// raised to its width as it was given (np.array(["a\0"]) is "<U2").
inline void settle_text(TextView& t, std::size_t& longest) noexcept {
    // A text no longer in bytes than the longest so far is no longer in code points.
    if (t.size() > longest) longest = std::max(longest, utf8_length(t));
    if (has_trailing_nul(t)) [[unlikely]]
        t = TextView::pointing(without_trailing_nuls(t));
}
/// The n texts of a text array just filled, settled, and their nominal width (at least 1).
std::size_t settle_texts(TextView* texts, std::size_t n) noexcept;

/// The storage of an array, shared by every view of it: storage of the engine's own, or a
/// block of numbers it does not own (a caller's NumPy buffer) read in place.
struct GatheredRows;

struct Buffer {
    /// The engine's own elements; for a foreign block an empty storage of its element type.
    std::variant<Storage<std::uint8_t>, Storage<std::int64_t>, Storage<double>, Storage<TextView>,
                 Storage<Value>>
        data;
    /// The bytes a text array's views point into (see TextBytes): a view copied from another
    /// array needs that array's bytes shared here (`text_bytes.share`).
    TextBytes text_bytes;
    /// Nominal width of a text array (its longest element, at least 1), in code points. It
    /// informs decisions such as a fill's safe cast and the exported `<U` dtype; texts are never
    /// cut to it.
    std::size_t text_width = 1;

    /// A foreign block: its first element and element count, what keeps it alive, and
    /// whether its owner lets others write to it. Null `foreign` for the engine's own storage.
    void* foreign = nullptr;
    std::size_t foreign_count = 0;
    std::shared_ptr<const void> foreign_owner;
    bool foreign_writeable = false;
    /// Whether writes go into the foreign block itself (a caller's array held by reference)
    /// rather than into a copy made at the first write (copy-on-write).
    bool foreign_in_place = false;
    /// Set by the first write through `writer`: a buffer converted from a caller's value and
    /// never written still holds exactly the caller's elements.
    bool written = false;
    /// The host container an object array's elements were converted from, kept while the
    /// storage lives: its elements carry their places in it (Value::with_place).
    std::shared_ptr<const HostContainer> source;
    /// A foreign boolean block holding bytes above 1 (NumPy's `frombuffer` or `.view(bool)`),
    /// held by reference: `data` then holds its normalised copy (every byte 0 or 1), which
    /// every read goes through, while writes go into both (`ElementWriter`); a write by host
    /// code is seen by the next read, which normalises the copy again. The caller's bytes are
    /// never rewritten. Set by `Array::foreign`, whose scan finds such a block.
    bool reads_normalised = false;
    /// The host's object the elements come from (see HostBlock): for a caller's block, its
    /// account of where the block lies now; for storage the engine converted from a caller's
    /// object, that object, converted again into this storage after host code ran. Null for
    /// a block that cannot move (the engine's own elements lent to a view) and for the
    /// engine's own storage of anything else.
    std::shared_ptr<const HostBlock> host_block;
    /// For an object array gathered from distinct values (the path that works a column's
    /// repeated values once), those values and each element's, while nothing has written it
    /// (`gathered_rows`): a conversion into host objects may convert each value once.
    std::shared_ptr<const GatheredRows> gathered;
    /// `host_epoch()` when the block, or the object the storage was converted from, was last
    /// looked at (see `look_again`).
    std::uint64_t looked_at = 0;
    /// How many of the first elements (by storage index) the host's object still holds since
    /// host code shrank it (`kEvery` while it holds them all): a view is judged by its own
    /// elements, so one within them reads on, and one reaching past them raises ValueError
    /// where it is read or written (Array::check_standing). Set again at every look.
    static constexpr std::size_t kEvery = SIZE_MAX;
    std::size_t standing = kEvery;

    /// The first element of the storage, for reading (index it with storage indices).
    template <class T>
    T* elements() {
        if (foreign) [[unlikely]] {
            if (watched() && looked_at != host_epoch()) look_again();
            if (!reads_normalised) return static_cast<T*>(foreign);
        }
        return std::get<Storage<T>>(data).data();
    }
    /// The first element of the block itself, as the caller sees it: for handing back a view
    /// of the caller's own memory, never for computing with its elements.
    template <class T>
    T* block_elements() {
        if (!foreign) return std::get<Storage<T>>(data).data();
        if (host_block && looked_at != host_epoch()) [[unlikely]]
            look_again();
        return static_cast<T*>(foreign);
    }
    /// Looks at a caller's block again once host code has run since it was last looked at: a
    /// block that moved, grew or shrank is followed, `standing` counting the elements it
    /// still holds (another element size or layout raises ValueError: the memory is no longer
    /// the caller's array's); a normalised copy is made again, so a write that code made is
    /// seen. Storage converted from a caller's object is converted again from the object as
    /// it now stands, in place (HostBlock::refill), as a NumPy view follows the array it views.
    void look_again();
    /// Whether host code may change what the buffer reads, so `look_again` looks at it after
    /// such code ran: a foreign block that may move, a normalised copy to make again, storage
    /// converted from a caller's object that nothing has written since (once written it is the
    /// evaluation's own value).
    bool watched() const noexcept {
        return (host_block && (foreign || !written)) || reads_normalised;
    }
    /// Writes the elements of `now` over this storage's own, in place: the first of them, in C
    /// order, one for each element the storage holds (a text's bytes kept alive with this
    /// buffer's, an object's place in its new container too); when `now` holds fewer, those it
    /// holds, `standing` counting them. ValueError "a caller's array changed its size or
    /// element type ..." when `now` is of another element type. For storage of the engine's
    /// own (not a foreign block).
    void refresh_from(const Array& now);
    /// Where a write's elements go (see `ElementWriter`). A foreign block held by reference
    /// is written in place (a read-only one raises NumPy's ValueError "assignment
    /// destination is read-only"); any other foreign block is first copied into storage of
    /// the engine's own (copy-on-write), keeping the block's layout, so every view's offset
    /// and strides stay valid.
    template <class T>
    class ElementWriter;
    template <class T>
    ElementWriter<T> writer();
    /// What a write does first (see `writer`), for a write that may touch no element but
    /// must fail as NumPy's does on a read-only array.
    void begin_write() {
        written = true;
        if (foreign) [[unlikely]]
            foreign_write();
    }
    /// Replaces a foreign block by a copy the engine owns (nothing for its own storage).
    void own();
    /// Raises NumPy's ValueError "assignment destination is read-only" when writes would go
    /// into a caller's read-only block, and does nothing else: NumPy refuses such a write
    /// before it looks at the index or the value.
    void check_writeable() const;
    /// For a foreign boolean block: finds a byte above 1 in one scan and, for such a block,
    /// makes the normalised copy reads use (held by reference) or the engine's own storage
    /// (copy-on-write, where the block is never written).
    void normalise_bool_reads();
    /// The elements of a foreign block that are the caller's now.
    std::size_t foreign_standing() const noexcept { return std::min(foreign_count, standing); }

private:
    void foreign_write();
};

/// Writes into a buffer's elements by storage index: into its storage or block and, for a
/// block read through a normalised copy, into that copy too, so reads see every write.
template <class T>
class Buffer::ElementWriter {
public:
    explicit ElementWriter(Buffer& b) : elements_(b.block_elements<T>()), standing_(b.standing) {
        if constexpr (std::is_same_v<T, std::uint8_t>)
            if (b.reads_normalised) [[unlikely]]
                normalised_ = std::get<Storage<T>>(b.data).data();
    }
    template <class U>
    void set(std::int64_t k, U&& x) const {
        // An element a shrunk caller's array no longer holds is no memory of its own.
        if (std::size_t(k) >= standing_) [[unlikely]]
            raise_array_changed();
        if constexpr (std::is_same_v<T, std::uint8_t>)
            if (normalised_) [[unlikely]]
                normalised_[k] = x != 0;
        elements_[k] = std::forward<U>(x);
    }

private:
    T* elements_;
    std::size_t standing_;
    std::uint8_t* normalised_ = nullptr;
};

/// Writes into a text buffer: each text is stored into the buffer's own bytes (a long text
/// copied), so a view from anywhere may be written.
template <>
class Buffer::ElementWriter<TextView> {
public:
    explicit ElementWriter(Buffer& b)
        : elements_(b.block_elements<TextView>()), bytes_(&b.text_bytes) {}
    void set(std::int64_t k, std::string_view s) const { elements_[k] = bytes_->store(s); }

private:
    TextView* elements_;
    TextBytes* bytes_;
};

template <class T>
Buffer::ElementWriter<T> Buffer::writer() {
    begin_write();
    return ElementWriter<T>(*this);
}

template <class T>
struct dtype_of;
template <>
struct dtype_of<std::uint8_t> {
    static constexpr DType value = DType::Bool;
};
template <>
struct dtype_of<std::int64_t> {
    static constexpr DType value = DType::Int64;
};
template <>
struct dtype_of<double> {
    static constexpr DType value = DType::Float64;
};
template <>
struct dtype_of<TextView> {
    static constexpr DType value = DType::Text;
};
/// Texts given as strings (`from_vector`, an element-wise rule's results) make text arrays.
template <>
struct dtype_of<std::string> {
    static constexpr DType value = DType::Text;
};
template <>
struct dtype_of<Value> {
    static constexpr DType value = DType::Object;
};

/// An n-dimensional strided view over a shared buffer (NumPy's ndarray, in the parts the
/// engine needs). Strides and offset count elements, not bytes; strides may be negative.
class Array {
public:
    Array() : Array(DType::Float64, Shape{0}) {}
    /// A new contiguous array of the given shape, elements default-initialised
    /// (false, 0, 0.0, "", null). Goes through the size-limit check.
    Array(DType dtype, Shape shape);
    /// The same with numbers left unset (texts empty, objects null), for a loop that then
    /// writes every element: NumPy's `empty`. Goes through the size-limit check.
    static Array uninitialized(DType dtype, Shape shape);

    /// A new 1-D array holding the elements of `data` (copied into array storage); boolean
    /// bytes are stored as 0 or 1, any nonzero byte as 1.
    template <class T>
    static Array from_vector(std::vector<T> data);
    /// A new 1-D array owning `data`, without a copy.
    template <class T>
    static Array from_vector(Storage<T> data);
    /// NumPy's `np.array(values)`: shape and element type inferred from the values; host
    /// lists and tuples among them are arrays too (equal lengths stack, ragged ones raise).
    static Array from_values(std::span<const Value> values);
    static Array from_values(std::initializer_list<Value> values) {
        return from_values(std::span<const Value>(values.begin(), values.size()));
    }
    /// Like `from_values`, with the element type asked for (object keeps values unchanged).
    static Array from_values(std::span<const Value> values, DType dtype);
    /// NumPy's `np.array(sequence)` of a host list or tuple: a new array of the elements it
    /// holds as one array (`Value::list_elements`), else `from_values` of its items.
    static Array from_sequence(const Value& sequence);
    /// A view over an existing buffer.
    Array(std::shared_ptr<Buffer> buffer, DType dtype, Shape shape, Shape strides,
          std::int64_t offset);
    /// A contiguous view of numbers the engine does not own (bool as uint8_t, int64, double),
    /// read in place without a copy and kept alive by `owner`. `writeable` says whether its
    /// owner lets the block be written; with `in_place` writes go into the block (raising
    /// when it is not writeable), otherwise the first write through any view copies it
    /// (Buffer::writer). A boolean block is scanned once for bytes above 1, which are read as
    /// 1 (Buffer::normalise_bool_reads); `normalised` says its bytes are already 0 or 1 (the
    /// elements of an engine array), so no scan is needed.
    template <class T>
    static Array foreign(T* first, Shape shape, std::shared_ptr<const void> owner, bool writeable,
                         bool in_place = false, bool normalised = false);

    DType dtype() const noexcept { return dtype_; }
    const Shape& shape() const noexcept { return shape_; }
    const Shape& strides() const noexcept { return strides_; }
    std::int64_t offset() const noexcept { return offset_; }
    int ndim() const noexcept { return int(shape_.size()); }
    std::int64_t size() const noexcept;
    /// Length of the first axis (1 for a 0-d array, as NumPy's size).
    std::int64_t length() const noexcept { return shape_.empty() ? 1 : shape_[0]; }
    /// Elements laid out in logical order with unit stride (so `data<T>()[i]` is element i).
    bool is_contiguous() const noexcept;
    const std::shared_ptr<Buffer>& buffer() const noexcept { return buffer_; }
    std::size_t text_width() const noexcept { return buffer_->text_width; }
    /// The bytes a text array's views point into.
    TextBytes& text_bytes() const noexcept { return buffer_->text_bytes; }

    /// The buffer's storage (index it with storage indices), for reading this view's elements
    /// (see Buffer::elements): ValueError where host code shrank the caller's array short of
    /// them (`check_standing`).
    template <class T>
    T* storage() const {
        T* first = buffer_->elements<T>();
        check_standing();
        return first;
    }
    /// Pointer to the element at the view's offset (use with strides, or directly when contiguous).
    template <class T>
    T* data() const {
        return storage<T>() + offset_;
    }
    /// Raises ValueError "a caller's array changed its size ..." when the host's object this
    /// view reads no longer holds every element of it (Buffer::standing): a view is judged by
    /// its own elements, not by the whole buffer it looks into. Nothing for any other array.
    void check_standing() const {
        if (buffer_->standing != Buffer::kEvery) [[unlikely]]
            check_extent();
    }
    /// Writing into an array the evaluation did not just make goes through
    /// `buffer()->writer<T>()`, which copies a foreign block first.

    /// Element at a flat position in logical (row-major) order, as a Value: an
    /// array-library scalar, or for object arrays the stored value.
    Value get_flat(std::int64_t i) const;
    /// Item along the first axis: the element (1-D) or a row view (n-D).
    Value item(std::int64_t i) const;
    /// Stores `v` at a flat position, converted to the element type (texts kept whole).
    void set_flat(std::int64_t i, const Value& v) const;
    /// Storage index of a flat logical position.
    std::int64_t storage_index(std::int64_t flat) const noexcept;
    /// The first and the last storage index of the view's elements (an array with elements).
    std::pair<std::int64_t, std::int64_t> extent() const noexcept;

    /// Every element in logical order, as values.
    ValueList to_values() const;
    /// A new contiguous copy with the same element type (or converted with `astype`).
    Array copy() const;
    Array astype(DType dtype) const;
    /// This array when contiguous, else a contiguous copy.
    Array contiguous() const { return is_contiguous() ? *this : copy(); }
    /// Same buffer, new shape (a contiguous array only).
    Array reshaped(Shape shape) const;

private:
    Array(DType dtype, Shape shape, bool zeroed);
    void check_extent() const;
    template <class T>
    static Array owning(Storage<T> data);

    std::shared_ptr<Buffer> buffer_;
    DType dtype_;
    Shape shape_;
    Shape strides_;
    std::int64_t offset_ = 0;
};

/// A new 1-D text array of `texts`, each stored into the array's own bytes and settled.
Array text_array_of(std::span<const std::string> texts);

/// An object array's elements as `values[codes[i]]` (see Buffer::gathered).
struct GatheredRows {
    Array values;  // an object array of one dimension, contiguous
    Storage<std::int64_t> codes;
};
/// The distinct values `a` was gathered from, when `a` is the whole gather (one dimension,
/// contiguous, every element of its buffer) and nothing has written it since; else null.
inline const GatheredRows* gathered_rows(const Array& a) noexcept {
    const Buffer& b = *a.buffer();
    const GatheredRows* g = b.gathered.get();
    if (!g || b.written || a.dtype() != DType::Object || a.ndim() != 1 || a.offset() != 0 ||
        !a.is_contiguous() || std::size_t(a.size()) != g->codes.size())
        return nullptr;
    return g;
}

template <class T>
Array Array::from_vector(Storage<T> data) {
    if constexpr (std::is_same_v<T, std::string>) {
        return text_array_of(std::span<const std::string>(data.data(), data.size()));
    } else {
        return owning(std::move(data));
    }
}

template <class T>
Array Array::owning(Storage<T> data) {
    static_assert(!std::is_same_v<T, TextView>, "a text array's views need their bytes");
    auto buf = std::make_shared<Buffer>();
    std::int64_t n = std::int64_t(data.size());
    // The engine's boolean storage holds only 0 and 1: any nonzero byte is True.
    if constexpr (std::is_same_v<T, std::uint8_t>)
        for (std::uint8_t& b : data) b = b != 0;
    buf->data = std::move(data);
    return Array(std::move(buf), dtype_of<T>::value, Shape{n}, Shape{1}, 0);
}

template <class T>
Array Array::foreign(T* first, Shape shape, std::shared_ptr<const void> owner, bool writeable,
                     bool in_place, bool normalised) {
    static_assert(std::is_arithmetic_v<T>, "only numbers are read in place");
    auto buf = std::make_shared<Buffer>();
    buf->data = Storage<T>();
    const std::int64_t n = shape_size(shape);
    buf->foreign = first;
    buf->foreign_count = std::size_t(n);
    buf->foreign_owner = std::move(owner);
    buf->foreign_writeable = writeable;
    buf->foreign_in_place = in_place;
    buf->looked_at = host_epoch();
    if constexpr (std::is_same_v<T, std::uint8_t>)
        if (!normalised) buf->normalise_bool_reads();
    Shape strides(shape.size());
    std::int64_t step = 1;
    for (std::size_t i = shape.size(); i-- > 0;) {
        strides[i] = step;
        step *= std::max<std::int64_t>(shape[i], 1);
    }
    return Array(std::move(buf), dtype_of<T>::value, std::move(shape), std::move(strides), 0);
}

template <class T>
Array Array::from_vector(std::vector<T> data) {
    if constexpr (std::is_same_v<T, std::string>) {
        return text_array_of(std::span<const std::string>(data.data(), data.size()));
    } else {
        return owning(
            Storage<T>(std::make_move_iterator(data.begin()), std::make_move_iterator(data.end())));
    }
}

/// A new text array of `shape` whose element at flat position i is `text(i)` (a std::string
/// or a view of one, alive until the next call), stored into the array's bytes and settled.
/// Example: text_array_from(Shape{n}, [&](std::int64_t i) { return py_str(values[i]); })
template <class Text>
Array text_array_from(Shape shape, Text&& text) {
    Array out = Array::uninitialized(DType::Text, std::move(shape));
    TextView* o = out.data<TextView>();
    TextBytes& bytes = out.text_bytes();
    const std::int64_t n = out.size();
    for (std::int64_t i = 0; i < n; ++i) o[i] = bytes.store(std::string_view(text(i)));
    out.buffer()->text_width = settle_texts(o, std::size_t(n));
    return out;
}

/// Makes the bytes of `from`'s texts (if it is a text array) live as long as `to`'s, for a
/// new array `to` that copies views out of `from`. Nothing for other element types.
inline void share_texts(const Array& to, const Array& from) {
    if (from.dtype() == DType::Text && to.dtype() == DType::Text)
        to.text_bytes().share(from.text_bytes());
}

/// Visits the typed storage of an array: `f(static_cast<T*>(nullptr))` with T the storage type.
template <class F>
decltype(auto) visit_dtype(DType d, F&& f) {
    switch (d) {
        case DType::Bool:
            return f(static_cast<std::uint8_t*>(nullptr));
        case DType::Int64:
            return f(static_cast<std::int64_t*>(nullptr));
        case DType::Float64:
            return f(static_cast<double*>(nullptr));
        case DType::Text:
            return f(static_cast<TextView*>(nullptr));
        default:
            return f(static_cast<Value*>(nullptr));
    }
}

// ---- value rules shared by the whole engine (src/value/) -----------------------------

/// Python truth of a value. Arrays: empty is false, one element its element's truth, more
/// raise NumPy's ambiguous-truth ValueError.
bool truth(const Value& v);

/// The host object by whose own `==`, `!=`, orderings and `hash` `v` meets every other value,
/// or null where the engine's rules compare it: an opaque host value, and the object a date,
/// date-time or time of day carries as its origin (`Value::with_origin`), so that a caller's
/// date-time never equals a plain date and naive and aware ones never meet, as in Python;
/// but not a plain date (`HostObject::plain_date`). A value carrying a place compares as the
/// engine's own value: a container gives places only to items that compare so.
inline const HostObject* comparing_host(const Value& v) noexcept {
    switch (v.kind()) {
        case Kind::Host:
            return &v.as_host();
        case Kind::Date:
        case Kind::DateTime:
        case Kind::Time: {
            const HostObject* o = v.held_origin();
            return o && !(v.kind() == Kind::Date && o->plain_date()) ? o : nullptr;
        }
        default:
            return nullptr;
    }
}

/// The host object by whose own `==` and `!=` `v` meets every other value: the one
/// `comparing_host` names, or the caller's dict (or subclass) a mapping stands for, whose
/// equality Python's own is (its items' `==`, under Python's recursion limit). The engine's
/// own mapping (the filters' empty cell) has none and is equal only to itself.
inline const HostObject* equality_host(const Value& v) noexcept {
    if (v.kind() == Kind::Mapping) return v.held_origin();
    return comparing_host(v);
}

/// Whether `a` and `b` are one container (lists, tuples or mappings, or a host value standing
/// for one), as Python's `is` tells: the same contents, or the same host object (carried, or
/// the host value itself; see `HostObject::host_identity`). Equality, membership and text forms
/// ask this first, as Python's do.
inline bool same_container(const Value& a, const Value& b) noexcept {
    if (a.identity() == b.identity()) return a.identity() != nullptr;
    const auto host = [](const Value& v) {
        return v.kind() == Kind::Host ? &v.as_host() : v.held_origin();
    };
    const HostObject* x = host(a);
    const HostObject* y = host(b);
    return x && y && x->host_identity() == y->host_identity();
}

/// Python `==` between two values (1 == 1.0 == True; NaN never equal; Date == midnight
/// DateTime), as a list or dict compares them: an array-library number with a float as NumPy
/// compares them, as two floats (np.int64(2**53 + 1) == 2.0**53, while the plain int is not
/// equal); with a value `equality_host` names, that host's equality (`HostObject::equals`,
/// `a` on the left).
bool py_equal(const Value& a, const Value& b);
/// Python `hash`, consistent with `py_equal` for hashable values: numbers as CPython hashes
/// them (so they meet equal host numbers), texts by a hash keyed once per process (as Python
/// hashes str), dates and null by the engine's own hash, a value `comparing_host` names by
/// that host's; every hash but a text's passed through one fixed mixer.
std::size_t py_hash(const Value& v);

/// Broadcast shape of two shapes by NumPy's rule; ValueError "operands could not be broadcast
/// together with shapes (2,) (3,) " otherwise.
Shape broadcast_shapes(const Shape& a, const Shape& b);

/// NumPy element type of a scalar value (bool/int/float/text), Object otherwise.
DType dtype_of_value(const Value& v);

}  // namespace expression
