// The value model: element-type inference, views, conversion, broadcasting, truth,
// Python equality and hashing, checked integers and the size limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "evaluator.hpp"
#include "expression/engine.hpp"
#include "expression/errors.hpp"
#include "expression/settings.hpp"
#include "expression/value.hpp"
#include "functions/base.hpp"
#include "host/algorithms.hpp"
#include "operators.hpp"
#include "test_support.hpp"
#include "value/bool_bytes.hpp"
#include "value/checked.hpp"
#include "value/convert.hpp"
#include "value/hashing.hpp"
#include "value/host_arrays.hpp"
#include "value/key_sets.hpp"
#include "value/memory.hpp"
#include "value/text_form.hpp"

using namespace expression;

namespace {

Value I(std::int64_t i) { return Value::integer(i); }
Value F(double d) { return Value::floating(d); }
Value B(bool b) { return Value::boolean(b); }
Value T(const char* s) { return Value::text(s); }
Value N() { return Value(); }
Value A(std::initializer_list<Value> v) { return Value::array(Array::from_values(v)); }
Value L(ValueList items) { return Value::list(std::move(items)); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(ValueInference, ElementTypeFromValues) {
    struct Case {
        std::vector<Value> values;
        DType dtype;
        Shape shape;
    };
    const std::vector<Case> cases = {
        {{}, DType::Float64, {0}},
        {{I(1), I(2), I(3)}, DType::Int64, {3}},
        {{F(1.0), I(2), I(3)}, DType::Float64, {3}},
        {{T("1"), I(2), I(3)}, DType::Text, {3}},
        {{B(true), B(false)}, DType::Bool, {2}},
        {{B(true), I(2)}, DType::Int64, {2}},
        {{B(true), F(2.5)}, DType::Float64, {2}},
        {{N()}, DType::Object, {1}},
        {{B(true), B(false), N()}, DType::Object, {3}},
        {{Value::date(Date{0}), I(1)}, DType::Object, {2}},
        // Array-library scalars count as their element type.
        {{Value::integer(1, true), Value::floating(2, true)}, DType::Float64, {2}},
        // Arrays of one shape add a dimension.
        {{A({I(1), I(2)}), A({I(3), I(4)})}, DType::Int64, {2, 2}},
        {{A({})}, DType::Float64, {1, 0}},
        {{A({I(1)}), A({F(2.5)})}, DType::Float64, {2, 1}},
        // Host lists and tuples are arrays to np.array: equal lengths stack.
        {{L({I(1), I(2)}), L({I(1), I(2)})}, DType::Int64, {2, 2}},
        {{Value::tuple({T("x"), T("yz")}), L({T("x"), T("yz")})}, DType::Text, {2, 2}},
        {{L({L({I(1)}), L({I(2)})})}, DType::Int64, {1, 2, 1}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Array a = Array::from_values(cases[i].values);
        EXPECT_EQ(a.dtype(), cases[i].dtype) << "case " << i;
        EXPECT_EQ(a.shape(), cases[i].shape) << "case " << i;
    }
}

TEST(ValueInference, MixedValuesKeepTheirForms) {
    Array t = Array::from_values({T("test"), I(2), F(1.5), B(true)});
    EXPECT_EQ(t.get_flat(1).as_text(), "2");
    EXPECT_EQ(t.get_flat(2).as_text(), "1.5");
    EXPECT_EQ(t.get_flat(3).as_text(), "True");
    EXPECT_TRUE(t.get_flat(0).is_np());
    EXPECT_EQ(t.text_width(), 4u);

    Array o = Array::from_values({N(), I(0), F(0.0), T("Hello")});
    EXPECT_TRUE(o.get_flat(1).is_int());
    EXPECT_FALSE(o.get_flat(1).is_np());
    EXPECT_TRUE(o.get_flat(2).is_float());
    EXPECT_EQ(o.get_flat(3).as_text(), "Hello");

    // Rows of numbers gathered into objects hold host values, as NumPy's do: [[1, 2], [None, 3]].
    Array rows = Array::from_values({A({I(1), I(2)}), A({N(), I(3)})});
    EXPECT_EQ(rows.dtype(), DType::Object);
    EXPECT_FALSE(rows.get_flat(0).is_np());
    EXPECT_TRUE(rows.get_flat(3).is_int());
}

TEST(ValueInference, RaggedInputFails) {
    Value x = A({I(1), I(2), I(3)});
    const std::vector<std::vector<Value>> ragged = {
        {I(1), I(2), A({})},
        {A({}), A({I(1)}), A({I(1), I(2)})},
        {x, I(1)},
        {Value::date(Date{0}), L({I(1), I(2)})},
        {L({I(1)}), L({I(1), I(2)})},
    };
    for (const auto& values : ragged) {
        try {
            Array::from_values(values);
            FAIL() << "expected ValueError";
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("setting an array element with a sequence.", 0),
                      0u);
        }
    }
}

// A host object for the tests, standing for a caller's object a value came from.
struct Handle final : expression::testing::TextHost {
    Handle() : TextHost("handle", "handle", "handle") {}
};

TEST(ValueOrigin, CopiesCarryTheHostObjectWhileTheValueStaysAsItWas) {
    const auto handle = std::make_shared<const Handle>();
    const std::vector<Value> values = {
        Value::floating(1.5, true),
        Value::integer(7),
        Value::date(Date{3}),
        T("text"),
        A({I(1), I(2)}),
        L({I(1), T("a")}),
    };
    for (const Value& v : values) {
        const Value carried = v.with_origin(handle);
        const Value copy = carried;  // NOLINT: a copy is what the engine hands on
        EXPECT_EQ(copy.held_origin(), handle.get()) << py_repr(v);
        EXPECT_EQ(v.held_origin(), nullptr);
        // Contents and identity are the value's own; the value reads as before (a date meets
        // other values by the object it carries, see ValueOrigin.ADateMeetsValuesByItsHost).
        EXPECT_EQ(copy.identity(), v.identity());
        if (v.kind() != Kind::Date) EXPECT_TRUE(py_equal(copy, v));
        EXPECT_EQ(copy.is_np(), v.is_np());
        // A flag changed is a new value: it no longer stands for the host object.
        EXPECT_EQ(copy.with_np(!v.is_np()).held_origin(), nullptr);
        EXPECT_EQ(copy.with_np(!v.is_np()).identity(), v.identity());
        EXPECT_EQ(copy.with_np(v.is_np()).held_origin(), handle.get());
    }
    // A value computed from a carried one carries nothing.
    const Value x = Value::floating(1.5, true).with_origin(handle);
    EXPECT_EQ(Value::floating(x.as_float() * 1, true).held_origin(), nullptr);
    EXPECT_EQ(T("t").with_origin(nullptr).held_origin(), nullptr);
}

// A host container for the tests: it answers for the item at `index` while the value asked
// about is still the one it holds there.
struct Shelf final : HostContainer {
    std::vector<Value> items;
    std::shared_ptr<const HostObject> item(std::uint32_t index, const Value& v) const override {
        return index < items.size() && py_equal(items[index], v) ? std::make_shared<Handle>()
                                                                 : nullptr;
    }
};

TEST(ValueOrigin, APlaceTravelsWithCopiesAndStandsForNothingOnceItsContainerIsGone) {
    auto shelf = std::make_shared<Shelf>();
    shelf->items = {Value::floating(1.5), T("text"), Value::date(Date{3}), L({I(1)})};
    std::vector<Value> placed;
    for (std::size_t i = 0; i < shelf->items.size(); ++i)
        placed.push_back(shelf->items[i].with_place(*shelf, std::int64_t(i)));
    const std::vector<Value> copies = placed;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const Value& v = copies[i];
        ASSERT_TRUE(v.place()) << py_repr(v);
        EXPECT_EQ(v.place()->container, shelf->serial());
        EXPECT_EQ(v.place()->index, i);
        EXPECT_EQ(v.held_origin(), nullptr);
        EXPECT_NE(v.origin(), nullptr);
        EXPECT_EQ(v.identity(), shelf->items[i].identity());
        EXPECT_TRUE(py_equal(v, shelf->items[i]));
        EXPECT_FALSE(v.with_np(true).has_origin());
        EXPECT_EQ(v.with_origin(std::make_shared<Handle>()).place(), std::nullopt);
    }
    // The container no longer holds a value computed in its place; a place past 32 bits of
    // index is none.
    EXPECT_EQ(Value::floating(2.5).with_place(*shelf, 0).origin(), nullptr);
    EXPECT_FALSE(Value::floating(1.5).with_place(*shelf, std::int64_t(1) << 32).has_origin());
    // Numbers read as before (a text's place does not read as one).
    EXPECT_EQ(copies[0].to_double(), 1.5);
    EXPECT_EQ(copies[1].to_double(), 0.0);
    const std::uint32_t serial = shelf->serial();
    shelf.reset();
    EXPECT_EQ(HostContainer::find(serial), nullptr);
    for (const Value& v : copies) EXPECT_EQ(v.origin(), nullptr);
}

// A host's date standing for the engine's day a value holds: a plain date (one that meets
// every value as the engine's Date does) or one that meets values by its own rules, here the
// defaults of a host object (equal to itself alone, orderable against nothing).
struct HostDay final : expression::testing::TextHost {
    explicit HostDay(bool plain) : TextHost("day", "day", "host.day"), plain_(plain) {}
    bool plain_date() const noexcept override { return plain_; }
    std::int64_t hash() const override { return 42; }
    bool plain_;
};

TEST(ValueOrigin, ADateMeetsValuesByItsHost) {
    const Value day = Value::date(Date{3}), next = Value::date(Date{4});
    const Value own = day.with_origin(std::make_shared<const HostDay>(false));
    const Value plain = day.with_origin(std::make_shared<const HostDay>(true));
    const Value stamp = Value::date_time(DateTime{3 * 86400000000LL, 0})
                            .with_origin(std::make_shared<const HostDay>(true));
    EXPECT_EQ(comparing_host(own), own.held_origin());
    EXPECT_EQ(comparing_host(stamp), stamp.held_origin());  // only a date can be plain
    EXPECT_EQ(comparing_host(plain), nullptr);
    EXPECT_EQ(comparing_host(day), nullptr);
    // Its host's equality in both orders, and its hash; a plain one is the engine's day.
    EXPECT_FALSE(py_equal(own, day));
    EXPECT_FALSE(py_equal(day, own));
    EXPECT_TRUE(py_equal(own, Value(own)));
    EXPECT_TRUE(py_equal(plain, day));
    EXPECT_TRUE(py_equal(Value::date_time(DateTime{3 * 86400000000LL, 0}), plain));
    EXPECT_FALSE(py_equal(stamp, day));
    EXPECT_EQ(py_hash(own), mix_hash(42));
    EXPECT_EQ(py_hash(plain), py_hash(day));
    const auto compared = [](BinaryOp op, const Value& a, const Value& b) {
        try {
            return py_repr(binary_op(op, a, b));
        } catch (const Error& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(compared(BinaryOp::Ne, own, day), "True");
    EXPECT_EQ(compared(BinaryOp::Eq, day, own), "False");
    EXPECT_EQ(compared(BinaryOp::Lt, own, next),
              "'<' not supported between instances of 'host.day' and 'Date'");
    EXPECT_EQ(compared(BinaryOp::Ge, next, own),
              "'>=' not supported between instances of 'Date' and 'host.day'");
    EXPECT_EQ(compared(BinaryOp::Lt, plain, next), "True");
    EXPECT_THROW(own.held_origin()->orders(Ordering(9), day, true), ValueError);
    // A set meets it by its host's hash and equality, its other dates included.
    ValueSet set;
    EXPECT_TRUE(set.insert(day));
    EXPECT_TRUE(set.insert(own));
    EXPECT_FALSE(set.insert(Value(own)));
    EXPECT_FALSE(set.insert(plain));
    EXPECT_TRUE(set.contains(day) && set.contains(own) && !set.contains(next));
    const Array column = Array::from_values({day, own, plain, own, next});
    EXPECT_EQ(algorithms::distinct(column).first, (Storage<std::int64_t>{0, 1, 4}));
}

// A list held as one array makes its items, each in its place, only when they are asked for;
// until then (and after) its elements are read where they are.
TEST(ValueOrigin, AListOfOneKindMakesItsItemsWhenAskedFor) {
    auto shelf = std::make_shared<Shelf>();
    shelf->items = {Value::floating(1.5), Value::floating(-0.0), Value::floating(2.5)};
    const Array numbers = Array::from_vector(std::vector<double>{1.5, -0.0, 2.5});
    const Value list = Value::one_kind_list(Kind::List, numbers, shelf);
    ASSERT_NE(list.list_elements(), nullptr);
    EXPECT_EQ(list.list_elements()->buffer(), numbers.buffer());
    EXPECT_EQ(py_len(list), 3);
    const Value copy = list;
    const ValueList& items = copy.as_list();
    EXPECT_EQ(&items, &list.as_list());  // made once, shared by the copies
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_TRUE(items[i].is_float());
        EXPECT_EQ(std::signbit(items[i].as_float()), std::signbit(shelf->items[i].as_float()));
        ASSERT_TRUE(items[i].place());
        EXPECT_EQ(items[i].place()->index, i);
    }
    EXPECT_TRUE(py_equal(list, L({F(1.5), F(-0.0), F(2.5)})));
    const Value ints = Value::one_kind_list(
        Kind::Tuple, Array::from_vector(std::vector<std::int64_t>{7, INT64_MIN}), nullptr);
    EXPECT_EQ(ints.kind(), Kind::Tuple);
    EXPECT_EQ(ints.as_list()[1].as_int(), INT64_MIN);
    EXPECT_FALSE(ints.as_list()[1].has_origin());
    EXPECT_THROW(Value::one_kind_list(Kind::Array, numbers, nullptr), ValueError);
    EXPECT_THROW(Value::one_kind_list(Kind::List, Array(DType::Bool, Shape{1}), nullptr),
                 ValueError);
    // Texts: each item a plain text of its own; the list read as an array is a copy of them.
    const Array texts = Array::from_vector(std::vector<std::string>{"CP0007", "Itaú", ""});
    const Value words = Value::one_kind_list(Kind::Tuple, texts, nullptr);
    EXPECT_EQ(py_len(words), 3);
    EXPECT_TRUE(truth(words));
    Array read = Array::from_sequence(words);
    EXPECT_NE(read.buffer(), texts.buffer());
    read.set_flat(0, Value::text("written"));
    EXPECT_EQ(words.list_elements()->get_flat(0).as_text(), "CP0007");
    ASSERT_EQ(words.as_list().size(), 3u);
    EXPECT_EQ(words.as_list()[1].as_text(), "Itaú");
    EXPECT_FALSE(words.as_list()[1].is_np());
    const Value as_list = words.as_list_value();
    EXPECT_EQ(as_list.kind(), Kind::List);
    EXPECT_EQ(as_list.list_elements(), words.list_elements());  // shared, not copied
}

// A list whose elements its host makes at their first need is measured as the host tells
// until then; made, they are one kind's array, or an object array holding the items.
TEST(ValueOrigin, AListOfOneKindMadeAtTheFirstNeedIsMeasuredWithoutIt) {
    struct Host final : DeferredArray {
        explicit Host(Array a) : elements(std::move(a)) {}
        Array elements;
        mutable int makes = 0;
        mutable bool done = false;
        const Array& array() const override {
            makes += !done;
            done = true;
            return elements;
        }
        bool made() const noexcept override { return done; }
        std::optional<std::int64_t> length_now() const override { return 7; }
    };
    auto texts = std::make_shared<Host>(Array::from_vector(std::vector<std::string>{"a", "é"}));
    const Value words = Value::one_kind_list(Kind::List, texts, nullptr);
    EXPECT_EQ(py_len(words), 7);  // as the host holds it now
    EXPECT_TRUE(truth(words));
    EXPECT_EQ(words.unmade_list(), texts.get());
    EXPECT_EQ(texts->makes, 0);
    ASSERT_NE(words.list_elements(), nullptr);
    EXPECT_EQ(words.list_elements()->buffer(), texts->elements.buffer());
    EXPECT_EQ(words.unmade_list(), nullptr);
    EXPECT_EQ(py_len(words), 2);
    EXPECT_EQ(words.as_list()[1].as_text(), "é");
    EXPECT_EQ(texts->makes, 1);

    // Items of more than one kind: the object array's own, never one kind's elements.
    auto mixed = std::make_shared<Host>(Array::from_vector(Storage<Value>{T("a"), I(5)}));
    const Value items = Value::one_kind_list(Kind::Tuple, mixed, nullptr);
    EXPECT_EQ(items.list_elements(), nullptr);
    EXPECT_EQ(items.as_list().data(), mixed->elements.template data<Value>());
    EXPECT_TRUE(py_equal(items.as_list()[1], I(5)));
    EXPECT_EQ(Array::from_sequence(items).dtype(), DType::Text);  // np.array(("a", 5))

    const Value wrong =
        Value::one_kind_list(Kind::List, std::make_shared<Host>(Array(DType::Bool, {1})), nullptr);
    EXPECT_THROW(wrong.list_elements(), ValueError);
    EXPECT_THROW(Value::one_kind_list(Kind::Array, texts, nullptr), ValueError);
    EXPECT_THROW(Value::one_kind_list(Kind::List, std::shared_ptr<const DeferredArray>(), nullptr),
                 ValueError);
}

// A deferred array is made once, at the first use of its elements, and shared by the copies.
TEST(ValueOrigin, ADeferredArrayIsMadeAtTheFirstUseOfItsElements) {
    struct Counted final : DeferredArray {
        mutable int makes = 0;
        mutable std::optional<Array> made_array;
        const Array& array() const override {
            if (!made_array) {
                ++makes;
                made_array = Array::from_vector(std::vector<double>{1.5, 2.5});
            }
            return *made_array;
        }
        bool made() const noexcept override { return made_array.has_value(); }
    };
    auto deferred = std::make_shared<Counted>();
    const Value v = Value::deferred_array(deferred);
    const Value copy = v;
    EXPECT_TRUE(v.is_array());
    EXPECT_TRUE(copy.is_unmade_array());
    EXPECT_EQ(deferred->makes, 0);
    EXPECT_EQ(py_repr(copy), "array([1.5, 2.5])");
    EXPECT_FALSE(v.is_unmade_array());
    EXPECT_EQ(v.array_ptr().get(), &copy.as_array());
    EXPECT_EQ(deferred->makes, 1);
    EXPECT_FALSE(Value::array(Array()).is_unmade_array());
    EXPECT_THROW(Value::deferred_array(nullptr), ValueError);
}

TEST(ArrayViews, StridedViewsShareTheBuffer) {
    Array a = Array::from_values({I(1), I(2), I(3), I(4)});
    // A reversed view: negative stride starting at the last element.
    Array flipped(a.buffer(), a.dtype(), Shape{4}, Shape{-1}, 3);
    EXPECT_EQ(flipped.get_flat(0).as_int(), 4);
    EXPECT_FALSE(flipped.is_contiguous());
    flipped.set_flat(0, I(40));
    EXPECT_EQ(a.get_flat(3).as_int(), 40);
    Array copy = flipped.copy();
    EXPECT_TRUE(copy.is_contiguous());
    EXPECT_EQ(copy.get_flat(0).as_int(), 40);
    EXPECT_EQ(copy.get_flat(3).as_int(), 1);

    Array m = Array::from_values({A({I(1), I(2)}), A({I(3), I(4)})});
    Value row = m.item(1);
    ASSERT_TRUE(row.is_array());
    EXPECT_EQ(row.as_array().shape(), Shape{2});
    row.as_array().set_flat(0, I(30));
    EXPECT_EQ(m.get_flat(2).as_int(), 30);
}

TEST(ArrayViews, ArraysWithoutElementsAreContiguousWhateverTheirStrides) {
    for (const Shape& shape : {Shape{0}, Shape{2, 0}, Shape{5, 0}, Shape{0, 0}, Shape{0, 3},
                               Shape{3, 0, 0}, Shape{2, 3, 0}, Shape{2, 0, 3}}) {
        for (DType d : {DType::Bool, DType::Int64, DType::Float64, DType::Text, DType::Object}) {
            const Array a(d, shape);
            EXPECT_TRUE(a.is_contiguous()) << error_shape_str(shape);
            EXPECT_TRUE(a.copy().is_contiguous()) << error_shape_str(shape);
            EXPECT_TRUE(a.astype(DType::Float64).is_contiguous()) << error_shape_str(shape);
            // Any strides at all: nothing is read through them.
            const Array odd(a.buffer(), d, shape, Shape(shape.size(), 7), 0);
            EXPECT_TRUE(odd.is_contiguous()) << error_shape_str(shape);
            EXPECT_EQ(odd.copy().shape(), shape);
        }
    }
}

TEST(ArrayViews, WritesConvertAndKeepWholeTexts) {
    Array t = Array::from_values({T("ab"), T("c")});
    t.set_flat(1, T("a much longer text"));
    EXPECT_EQ(t.get_flat(1).as_text(), "a much longer text");
    EXPECT_EQ(t.text_width(), 18u);

    Array f = Array::from_values({F(1.5)});
    f.set_flat(0, I(2));
    EXPECT_EQ(f.get_flat(0).as_float(), 2.0);
    Array i = Array::from_values({I(1)});
    EXPECT_THROW(i.set_flat(0, F(kNaN)), ValueError);
    EXPECT_THROW(i.set_flat(0, F(1e300)), OverflowError);

    Array s = Array::from_values({F(0.0)}).astype(DType::Text);
    EXPECT_EQ(s.get_flat(0).as_text(), "0.0");
    EXPECT_EQ(s.text_width(), 3u);
}

TEST(ArrayViews, TextArraysHoldNoTrailingNul) {
    using namespace std::string_literals;
    // Every way a text enters a text array: inferred from values, stored, converted, owned.
    Array inferred =
        Array::from_values({Value::text("a\0"s), Value::text("\0\0"s), Value::text("a\0b"s)});
    Array stored = Array::from_values({Value::text("x")});
    stored.set_flat(0, Value::text("b\0\0"s));
    Array converted = Array::from_values({Value::text("c\0"s), Value()}).astype(DType::Text);
    Array owned = Array::from_vector(Storage<std::string>{"d\0"s, ""});
    const std::vector<std::pair<const Array*, std::vector<std::string>>> cases = {
        {&inferred, {"a", "", "a\0b"s}},
        {&stored, {"b"}},
        {&converted, {"c", "None"}},
        {&owned, {"d", ""}},
    };
    for (const auto& [array, want] : cases)
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(array->get_flat(std::int64_t(i)).as_text(), want[i]);
    // The nominal width is that of the texts as given, as np.array(["a\0"]) is "<U2".
    EXPECT_EQ(inferred.text_width(), 3u);
    EXPECT_EQ(owned.text_width(), 2u);
    // Objects keep their texts as they are.
    Array objects = Array::from_values({Value::text("a\0"s), Value()});
    EXPECT_EQ(objects.get_flat(0).as_text(), "a\0"s);
}

TEST(ValueAccessors, CheckTheKind) {
    const std::string prefix = "TypeError: Value::";
    auto failure = [](auto&& read) -> std::string {
        try {
            read();
        } catch (const TypeError& e) {
            return std::string("TypeError: ") + e.what();
        }
        return "no error";
    };
    const Value i = I(1), t = T("a"), list = Value::list({I(1)});
    EXPECT_EQ(failure([&] { (void)i.as_text(); }),
              prefix + "as_text() called on a value of kind int");
    EXPECT_EQ(failure([&] { (void)t.as_int(); }),
              prefix + "as_int() called on a value of kind text");
    EXPECT_EQ(failure([&] { (void)B(true).as_int(); }),
              prefix + "as_int() called on a value of kind bool");
    EXPECT_EQ(failure([&] { (void)N().as_array(); }),
              prefix + "as_array() called on a value of kind null");
    EXPECT_EQ(failure([&] { (void)I(1).as_list(); }),
              prefix + "as_list() called on a value of kind int");
    EXPECT_EQ(failure([&] { (void)list.as_node(); }),
              prefix + "as_node() called on a value of kind list");
    EXPECT_EQ(failure([&] { (void)F(1).as_date(); }),
              prefix + "as_date() called on a value of kind float");
    // The right kind reads as before; a tuple reads as a list.
    EXPECT_EQ(t.as_text(), "a");
    EXPECT_EQ(Value::tuple({I(2)}).as_list()[0].as_int(), 2);
}

TEST(Broadcasting, ShapesFollowNumpy) {
    EXPECT_EQ(broadcast_shapes({3}, {1}), (Shape{3}));
    EXPECT_EQ(broadcast_shapes({1}, {3}), (Shape{3}));
    EXPECT_EQ(broadcast_shapes({2, 3}, {3}), (Shape{2, 3}));
    EXPECT_EQ(broadcast_shapes({0}, {1}), (Shape{0}));
    EXPECT_EQ(broadcast_shapes({}, {4}), (Shape{4}));
    try {
        broadcast_shapes({2}, {0});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "operands could not be broadcast together with shapes (2,) (0,) ");
    }
    try {  // NumPy writes the shapes of this message without spaces
        broadcast_shapes({2, 3}, {3, 2});
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "operands could not be broadcast together with shapes (2,3) (3,2) ");
    }
}

TEST(Truth, ScalarsAndArrays) {
    struct Case {
        Value v;
        bool expected;
    };
    const std::vector<Case> cases = {
        {N(), false},
        {B(false), false},
        {I(0), false},
        {F(0.0), false},
        {F(-0.0), false},
        {T(""), false},
        {B(true), true},
        {I(-1), true},
        {F(kNaN), true},
        {T("False"), true},
        {T("0"), true},
        {A({}), false},
        {A({I(0)}), false},
        {A({I(5)}), true},
        {Value::list({}), false},
        {Value::floating(0.0, true), false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(truth(cases[i].v), cases[i].expected) << i;
    try {
        truth(A({I(1), I(2)}));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(
                      "truth value of an array with more than one element is ambiguous"),
                  std::string::npos);
    }
}

TEST(Equality, PythonRules) {
    EXPECT_TRUE(py_equal(I(1), F(1.0)));
    EXPECT_TRUE(py_equal(I(1), B(true)));
    EXPECT_TRUE(py_equal(F(1.0), B(true)));
    EXPECT_FALSE(py_equal(F(kNaN), F(kNaN)));
    EXPECT_FALSE(py_equal(I(1), T("1")));
    EXPECT_TRUE(py_equal(N(), N()));
    EXPECT_FALSE(py_equal(N(), I(0)));
    EXPECT_TRUE(py_equal(Value::integer(3, true), I(3)));
    EXPECT_TRUE(py_equal(Value::text("a", true), T("a")));
    // 2^63 as a float is not equal to INT64_MAX (no rounding in the comparison).
    EXPECT_FALSE(py_equal(I(std::numeric_limits<std::int64_t>::max()), F(9223372036854775808.0)));
    EXPECT_TRUE(py_equal(Value::date(Date{1}), Value::date_time(DateTime{86400000000LL, 0})));
    EXPECT_EQ(py_hash(Value::date(Date{1})), py_hash(Value::date_time(DateTime{86400000000LL, 0})));
    EXPECT_EQ(py_hash(I(1)), py_hash(F(1.0)));
    EXPECT_EQ(py_hash(I(1)), py_hash(B(true)));
    EXPECT_EQ(py_hash(I(0)), py_hash(F(-0.0)));
}

TEST(Equality, ContainersAskIdentityFirstAndDeepChainsRaise) {
    const auto chain = [](bool tuple) {
        Value v = T("a");
        for (int i = 0; i < 3000; ++i) v = tuple ? Value::tuple({T("a"), v}) : L({T("a"), v});
        return v;
    };
    // Two distinct chains deeper than the guard raise as Python's comparison does; one chain
    // is equal to itself without a walk, as a list holding a NaN is.
    const Value x = chain(false), y = chain(false);
    try {
        py_equal(x, y);
        ADD_FAILURE() << "no RecursionError";
    } catch (const RecursionError& e) {
        EXPECT_EQ(e.message(), "maximum recursion depth exceeded in comparison");
    }
    EXPECT_TRUE(py_equal(x, x));
    const Value nan_list = L({F(kNaN)});
    EXPECT_TRUE(py_equal(nan_list, nan_list));
    EXPECT_FALSE(py_equal(nan_list, L({F(kNaN)})));
    // Hashing and the NaN test of a deep tuple stay under the guard too.
    const Value t = chain(true);
    EXPECT_THROW(key_hash(t), RecursionError);
    EXPECT_THROW(equals_nothing(t), RecursionError);
}

// An array of one element converts as its element (truth, int(), float(), a count of
// decimals, the number round_down scales), and that element may be such an array again, or the
// array itself: past the depth guard it is a RecursionError, with the message NumPy 1.24 gives for
// bool(), int() and float() of a chain deeper than Python's limit.

TEST(Conversion, OneElementArraysNestedPastTheGuardRaise) {
    const auto holding = [](const Value& inner) {
        Array a(DType::Object, {1});
        a.set_flat(0, inner);
        return Value::array(a);
    };
    Value chain = I(1);
    for (int i = 0; i < 3000; ++i) chain = holding(chain);
    const Value itself = holding(N());
    itself.as_array().set_flat(0, itself);  // holds itself until the end of the test
    ASSERT_EQ(itself.as_array().get_flat(0).as_array().buffer(), itself.as_array().buffer());
    const functions::Function& round_down = *functions::get_functions().find("round_down");
    const auto raised = [](auto&& run) -> std::string {
        try {
            run();
        } catch (const RecursionError& e) {
            return e.message();
        }
        return "no RecursionError";
    };
    const std::string depth = "maximum recursion depth exceeded";
    for (const Value& v : {chain, itself}) {
        EXPECT_EQ(raised([&] { truth(v); }), depth + " while converting array to bool");
        EXPECT_EQ(raised([&] { py_int(v); }), depth + " in ndarray.__int__");
        EXPECT_EQ(raised([&] { py_float(v); }), depth + " in ndarray.__float__");
        EXPECT_EQ(raised([&] { functions::call(round_down, ValueList{F(1.5), v}); }), depth);
        EXPECT_EQ(raised([&] { functions::call(round_down, ValueList{v, I(0)}); }), depth);
    }
    itself.as_array().set_flat(0, N());
    const Value shallow = holding(holding(I(7)));
    EXPECT_EQ(py_int(shallow), 7);
    EXPECT_TRUE(truth(shallow));
    EXPECT_EQ(functions::call(round_down, ValueList{F(1.55), holding(I(1))}).as_float(), 1.5);
}

TEST(Hashing, SetsKeepPythonEqualityAndKeepNaNOut) {
    const Value nan_pair = Value::tuple({I(1), F(kNaN)});
    ValueSet set;
    for (const Value& v : {I(1), T("a"), N(), Value::tuple({I(2), T("b")}), F(kNaN), nan_pair})
        EXPECT_TRUE(set.insert(v));
    // Equal values are one key; a value holding a NaN is new every time and never found.
    for (const Value& v :
         {F(1.0), B(true), T("a"), N(), Value::tuple({F(2.0), T("b")}), F(kNaN), nan_pair}) {
        EXPECT_EQ(set.insert(v), equals_nothing(v));
        EXPECT_EQ(set.contains(v), !equals_nothing(v));
    }
    EXPECT_FALSE(set.contains(I(2)));
    EXPECT_FALSE(set.contains(T("1")));
    // Unhashable, also beside a NaN in a tuple (Python hashes the whole tuple first).
    const Value list = Value::list({I(1)});
    for (const Value& v : {list, Value::tuple({F(kNaN), list}), A({I(1)})}) {
        EXPECT_THROW(set.insert(v), TypeError);
        EXPECT_THROW(set.contains(v), TypeError);
    }
}

TEST(Hashing, ArithmeticPatternsOfKeysSpreadOverBuckets) {
    // Keys that are multiples of a bucket count once shared one bucket.
    std::unordered_set<Value, decltype([](const Value& v) { return key_hash(v); }),
                       decltype([](const Value& a, const Value& b) { return py_equal(a, b); })>
        table;
    for (std::int64_t i = 0; i < 100000; ++i) table.insert(I(i * 107897));
    std::size_t longest = 0;
    for (std::size_t b = 0; b < table.bucket_count(); ++b)
        longest = std::max(longest, table.bucket_size(b));
    EXPECT_LT(longest, 16u);
}

namespace {

// The inverse of the MurmurHash3 finaliser, the fixed number hash once used: the keys
// unfinalise((j + 1) << 32) all had hashes whose low 32 bits were zero, one probe chain.
std::uint64_t unfinalise(std::uint64_t h) {
    const auto inverse = [](std::uint64_t m) {
        std::uint64_t x = m;
        for (int i = 0; i < 6; ++i) x *= 2 - m * x;  // Newton's iteration modulo 2**64
        return x;
    };
    h ^= h >> 33;
    h *= inverse(0xc4ceb9fe1a85ec53ULL);
    h ^= h >> 33;
    h *= inverse(0xff51afd7ed558ccdULL);
    return h ^ (h >> 33);
}

constexpr const char* kPrintSlots = "EXPRESSION_TEST_PRINT_SLOTS";

// The slots of a 1024-slot table that the chosen keys j < 32 probe first, in this process.
std::string first_slots() {
    std::string out;
    for (std::uint64_t j = 0; j < 32; ++j)
        out += std::to_string(mix_hash(unfinalise((j + 1) << 32)) & 1023) + " ";
    return out;
}

// The line `first_slots` prints in a fresh process of this test binary.
std::string first_slots_of_a_fresh_process() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "";
    self[length] = '\0';
    const std::string command = std::string(kPrintSlots) + "=1 '" + self +
                                "' --gtest_filter=Hashing.NumberHashIsKeyedPerProcess 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (!child) return "";
    std::string line, found;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, child)) {
        line = buffer;
        if (line.rfind("slots: ", 0) == 0) found = line.substr(7);
    }
    pclose(child);
    if (!found.empty() && found.back() == '\n') found.pop_back();
    return found;
}

}  // namespace

TEST(Hashing, NumberHashIsKeyedPerProcess) {
    if (std::getenv(kPrintSlots)) {
        std::printf("slots: %s\n", first_slots().c_str());
        return;
    }
    // Two processes probe the same keys at different slots; one process always at the same.
    const std::string here = first_slots(), one = first_slots_of_a_fresh_process(),
                      other = first_slots_of_a_fresh_process();
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(other.empty());
    EXPECT_NE(one, other);
    EXPECT_NE(one, here);
    EXPECT_EQ(here, first_slots());
    // The keys chosen against the fixed hash spread over a table's slots, and a flat set of
    // them answers exactly.
    const auto finalise = [](std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        return h ^ (h >> 33);
    };
    ASSERT_EQ(finalise(unfinalise(std::uint64_t(7) << 32)), std::uint64_t(7) << 32);
    constexpr std::size_t n = 4096;
    std::set<std::uint64_t> low_bits;
    RawKeySet set(n);
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t k = unfinalise((j + 1) << 32);
        low_bits.insert(mix_hash(k) & (n - 1));
        set.insert(k);
    }
    EXPECT_GT(low_bits.size(), n / 2);  // about 1 - 1/e of the slots
    for (std::uint64_t j = 0; j < 2 * n; ++j)
        EXPECT_EQ(set.contains(unfinalise((j + 1) << 32)), j < n) << j;
}

namespace {

// `n` printable texts of 32 characters that all share one libstdc++ std::hash (MurmurHash64A
// with a fixed seed), built as tests/python/colliding_texts.py builds them: a block m enters
// the state as h = (h ^ f(m)) * M with f a bijection, so the second block of a pair can be
// solved for to lead to a chosen state; pairs whose solved block is printable are kept, and
// two stages of k pairs give k * k texts.
std::vector<std::string> std_hash_colliding_texts(std::size_t n) {
    using u64 = std::uint64_t;
    constexpr u64 kMul = 0xc6a4a7935bd1e995ULL;
    constexpr u64 kInv = [] {
        u64 x = kMul;
        for (int i = 0; i < 6; ++i) x *= 2 - kMul * x;
        return x;
    }();
    const auto shift_mix = [](u64 v) { return v ^ (v >> 47); };
    const auto f = [&](u64 m) { return shift_mix(m * kMul) * kMul; };
    const auto f_inverse = [&](u64 y) { return shift_mix(y * kInv) * kInv; };
    const auto printable = [](u64 w) {
        for (int j = 0; j < 8; ++j)
            if (const u64 c = (w >> (8 * j)) & 0xff; c < 0x20 || c > 0x7e) return false;
        return true;
    };
    std::size_t per_stage = 2;
    while (per_stage * per_stage < n) ++per_stage;
    const u64 targets[] = {0x9e3779b97f4a7c15ULL, 0x2545f4914f6cdd1dULL};
    u64 state = 0xc70f6907ULL ^ (32 * kMul);
    std::vector<std::string> stages[2];
    for (int st = 0; st < 2; ++st) {
        for (u64 k = 0; stages[st].size() < per_stage; ++k) {
            u64 a = 0;
            for (u64 j = 0, d = k; j < 8; ++j, d /= 95) a |= (0x20 + d % 95) << (8 * j);
            const u64 b = f_inverse(targets[st] ^ ((state ^ f(a)) * kMul));
            if (!printable(b)) continue;
            char pair[16];
            std::memcpy(pair, &a, 8);
            std::memcpy(pair + 8, &b, 8);
            stages[st].emplace_back(pair, 16);
        }
        state = targets[st] * kMul;
    }
    std::vector<std::string> texts;
    for (const std::string& p : stages[0])
        for (const std::string& q : stages[1])
            if (texts.size() < n) texts.push_back(p + q);
    return texts;
}

}  // namespace

TEST(Hashing, TextsChosenToShareTheStandardHashGetDistinctHashes) {
    const std::vector<std::string> texts = std_hash_colliding_texts(4096);
    const std::size_t fixed = std::hash<std::string>{}(texts[0]);
    for (const std::string& t : texts) ASSERT_EQ(std::hash<std::string>{}(t), fixed) << t;
    std::set<std::size_t> hashes, low_bits;
    for (const std::string& t : texts) {
        hashes.insert(py_hash(T(t.c_str())));
        low_bits.insert(text_hash(t) & 4095);
    }
    EXPECT_EQ(hashes.size(), texts.size());
    EXPECT_GT(low_bits.size(), texts.size() / 2);  // about 1 - 1/e of 4096 table slots
    // De-duplication and the flat set still answer exactly.
    std::vector<std::string> doubled = texts;
    doubled.insert(doubled.end(), texts.begin(), texts.end());
    const Array column = Array::from_vector(Storage<std::string>(doubled.begin(), doubled.end()));
    const algorithms::Distinct d = algorithms::distinct(column);
    ASSERT_EQ(d.first.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(d.first[i], std::int64_t(i));
    const TextKeySet set(std::int64_t(texts.size() / 2),
                         [&](std::int64_t i) -> std::string_view { return texts[i]; });
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(set.contains(texts[i]), i < texts.size() / 2) << i;
}

TEST(Hashing, TextKeySetAnswersAsAnOrderedSet) {
    using namespace std::string_literals;
    // The empty text, multi-byte UTF-8, NUL bytes inside, and texts that differ only past
    // their first 8 or 16 bytes (the hash's blocks), then enough texts to grow the table.
    std::vector<std::string> members = {"",          "a",         "é",
                                        "日本",      "🐍",         "abcdefgh",
                                        "abcdefghX", "abcdefghY", "0123456789abcdefX",
                                        "a\0b"s,     "a\0c"s};
    for (int i = 0; i < 2000; ++i) members.push_back("k" + std::to_string(i * 7919 % 3000));
    std::vector<std::string> column;
    for (std::size_t i = 0; i < 3 * members.size(); ++i)
        column.push_back(members[i * 31 % members.size()]);  // every member, repeated
    std::vector<std::string> probes = members;
    for (const char* absent : {" ", "b", "日", "abcdefghZ", "0123456789abcdefY", "k3000"})
        probes.push_back(absent);
    probes.push_back("a\0"s);
    const std::set<std::string> want(column.begin(), column.end());
    const auto at = [](const std::vector<std::string>& v) {
        return [&v](std::int64_t i) -> std::string_view { return v[std::size_t(i)]; };
    };
    const TextKeySet bulk(std::int64_t(column.size()), at(column));
    TextKeySet one_by_one;
    for (const std::string& t : column) one_by_one.insert(t);
    for (const bool negate : {false, true}) {
        std::vector<std::uint8_t> out(probes.size(), 7);
        bulk.answer(std::int64_t(probes.size()), at(probes), out.data(), negate);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            const bool member = want.count(probes[i]) > 0;
            EXPECT_EQ(out[i], std::uint8_t(member != negate)) << probes[i];
            EXPECT_EQ(bulk.contains(probes[i]), member) << probes[i];
            EXPECT_EQ(one_by_one.contains(probes[i]), member) << probes[i];
        }
    }
    EXPECT_TRUE(bulk.contains(std::string_view()));  // a view of nothing is the empty text
    EXPECT_FALSE(TextKeySet().contains(""));
}

TEST(Hashing, NumbersHashAsCPythonDoes) {
    // Python 3.11's hash() of each: equal numbers of any host type (Decimal, Fraction) share
    // these hashes, so they meet the engine's numbers in one table.
    const std::pair<double, std::int64_t> floats[] = {{0.1, 230584300921369408},
                                                      {1e300, 1224995262755759164},
                                                      {-1.0, -2},
                                                      {1.5, 1152921504606846977},
                                                      {-2.5, -1152921504606846978},
                                                      {5e-324, 16777216},
                                                      {0x1p70, 512},
                                                      {1.0 / 3, 768614336404564608},
                                                      {-0.0, 0},
                                                      {HUGE_VAL, 314159},
                                                      {-HUGE_VAL, -314159}};
    for (const auto& [d, h] : floats) EXPECT_EQ(python_float_hash(d), h) << d;
    const std::pair<std::int64_t, std::int64_t> ints[] = {
        {-1, -2},
        {std::numeric_limits<std::int64_t>::min(), -4},
        {std::int64_t(1) << 62, 2},
        {(std::int64_t(1) << 61) - 1, 0},
        {std::numeric_limits<std::int64_t>::max(), 3},
        {-(std::int64_t(1) << 61), -2}};
    for (const auto& [i, h] : ints) EXPECT_EQ(python_int_hash(i), h) << i;
    EXPECT_EQ(py_hash(F(0x1p62)), py_hash(I(std::int64_t(1) << 62)));
}

// A host object of a C++ host that answers nothing beyond its text forms: equal only to
// itself, no length, no members.
struct PlainHost : expression::testing::TextHost {
    PlainHost() : TextHost("h", "h", "Plain") {}
};

TEST(Hashing, HostObjectsByDefaultEqualOnlyThemselves) {
    const Value h = Value::host(std::make_shared<PlainHost>());
    const Value other = Value::host(std::make_shared<PlainHost>());
    EXPECT_TRUE(py_equal(h, h));
    EXPECT_FALSE(py_equal(h, other));
    EXPECT_FALSE(py_equal(I(1), h));
    ValueSet set;
    for (const Value& v : {T("a"), h, I(1), h, other}) set.insert(v);
    EXPECT_TRUE(set.contains(h) && set.contains(other) && set.contains(T("a")));
    EXPECT_FALSE(set.contains(T("b")));
    EXPECT_TRUE(within_in(h, Value::list({I(1), h})).as_bool());
    const auto message = [](auto&& f) {
        try {
            f();
        } catch (const TypeError& e) {
            return std::string(e.what());
        }
        return std::string("no TypeError");
    };
    EXPECT_EQ(message([&] { within_in(I(1), h); }), "argument of type 'Plain' is not iterable");
    EXPECT_EQ(message([&] { py_len(h); }), "object of type 'Plain' has no len()");
}

TEST(CheckedIntegers, OverflowRaises) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(checked_add(max - 1, 1), max);
    EXPECT_THROW(checked_add(max, 1), OverflowError);
    EXPECT_THROW(checked_sub(min, 1), OverflowError);
    EXPECT_THROW(checked_mul(max, 2), OverflowError);
    EXPECT_THROW(checked_neg(min), OverflowError);
    EXPECT_EQ(float_to_int(-2.9), -2);
    EXPECT_THROW(float_to_int(kNaN), ValueError);
    EXPECT_THROW(float_to_int(INFINITY), OverflowError);
    EXPECT_THROW(float_to_int(9223372036854775808.0), OverflowError);
    EXPECT_EQ(float_to_int(-9223372036854775808.0), min);
}

TEST(PlainConversions, PythonIntAndFloat) {
    EXPECT_EQ(py_int(T(" 42 ")), 42);
    EXPECT_EQ(py_int(T("-7")), -7);
    EXPECT_EQ(py_int(F(3.9)), 3);
    EXPECT_EQ(py_int(B(true)), 1);
    try {
        py_int(T("a"));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'a'");
    }
    EXPECT_THROW(py_int(T("99999999999999999999")), OverflowError);
    EXPECT_THROW(py_int(N()), TypeError);
    EXPECT_EQ(py_float(T("1.5")), 1.5);
    try {
        py_float(T("-123.456X"));
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "could not convert string to float: '-123.456X'");
    }
    EXPECT_THROW(py_float(N()), TypeError);
}

TEST(SizeLimit, RaisedBeforeAllocation) {
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", I(1000));
    EXPECT_NO_THROW(check_size(1000, "a test"));
    EXPECT_THROW(check_size(1001, "a test"), MemoryError);
    EXPECT_THROW(Array(DType::Float64, Shape{1000000000000LL}), MemoryError);
    // The size product saturates instead of wrapping round to a small number.
    EXPECT_THROW(Array(DType::Float64, Shape{1LL << 40, 1LL << 40}), MemoryError);
    settings::reset();
}

TEST(SizeLimit, AFailedAllocationIsNamedAfterTheLastSizeChecked) {
    auto message = [] {
        try {
            raise_out_of_memory();
        } catch (const MemoryError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    prepare_thread();
    EXPECT_EQ(message(), "out of memory");
    check_size(80000000, "an array");
    EXPECT_EQ(message(), "Unable to allocate 80000000 elements for an array: out of memory");
    // Each evaluation starts afresh: an earlier check does not name a later failure.
    check_size(5, "a joined text");
    prepare_thread();
    EXPECT_EQ(message(), "out of memory");
}

TEST(SizeLimit, OutOfMemoryInsideTheEngineIsAMemoryError) {
    // bad_alloc from the evaluation (here: an allocation a size check let through, then failed)
    // leaves the facade as MemoryError.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators abort on an 8 TiB request";
#endif
    ExpressionEngine engine;
    Value huge = Value::integer(std::int64_t(1) << 40);
    settings::set("ENGINES_EXPRESSION_MAX_ELEMENTS", Value::integer(std::int64_t(1) << 50));
    try {
        engine.solve("repeat([1], n)", {{"n", huge}});
        ADD_FAILURE() << "an 8 TiB array was allocated";
    } catch (const MemoryError& e) {
        EXPECT_STREQ(e.what(),
                     "Unable to allocate 1099511627776 elements for an array: out of memory");
    } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "std::bad_alloc left the engine";
    }
    settings::reset();
}

// ---- blocks the engine does not own ---------------------------------------------------------

namespace {

// A caller's block of numbers and a flag set when the view lets go of it.
struct CallerBlock {
    std::vector<double> numbers{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    std::shared_ptr<bool> released = std::make_shared<bool>(false);
    std::shared_ptr<const void> owner() {
        auto flag = released;
        return std::shared_ptr<const void>(numbers.data(), [flag](const void*) { *flag = true; });
    }
    Array view(Shape shape = {6}, bool writeable = true, bool in_place = false) {
        return Array::foreign<double>(numbers.data(), std::move(shape), owner(), writeable,
                                      in_place);
    }
};

}  // namespace

TEST(ForeignBlock, ReadInPlaceAndReleasedWithTheLastView) {
    CallerBlock block;
    {
        Array a = block.view({2, 3});
        EXPECT_EQ(a.data<double>(), block.numbers.data());
        EXPECT_EQ(a.strides(), (Shape{3, 1}));
        EXPECT_EQ(a.get_flat(4).as_float(), 5.0);
        Value row = a.item(1);
        EXPECT_EQ(row.as_array().data<double>(), block.numbers.data() + 3);
        // A copy is the engine's own; the views still read the caller's block.
        Array c = a.copy();
        EXPECT_NE(c.data<double>(), block.numbers.data());
        EXPECT_EQ(c.buffer()->foreign, nullptr);
        a = Array();
        EXPECT_FALSE(*block.released);  // the row still views it
    }
    EXPECT_TRUE(*block.released);
}

TEST(ForeignBlock, FirstWriteCopiesAndEveryViewSeesIt) {
    CallerBlock block;
    Array a = block.view({2, 3});
    Value row = a.item(1);
    row.as_array().set_flat(0, F(-1.0));
    // The caller's numbers are untouched, and released once copied.
    EXPECT_EQ(block.numbers, (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
    EXPECT_TRUE(*block.released);
    EXPECT_EQ(a.buffer()->foreign, nullptr);
    EXPECT_EQ(a.get_flat(3).as_float(), -1.0);
    EXPECT_EQ(a.get_flat(5).as_float(), 6.0);
    EXPECT_EQ(row.as_array().data<double>(), a.data<double>() + 3);
}

TEST(ForeignBlock, HeldByReferenceWritesGoIntoTheBlock) {
    CallerBlock block;
    Array a = block.view({2, 3}, true, true);
    a.item(1).as_array().set_flat(0, F(-1.0));
    EXPECT_EQ(block.numbers, (std::vector<double>{1.0, 2.0, 3.0, -1.0, 5.0, 6.0}));
    EXPECT_EQ(a.buffer()->foreign, block.numbers.data());
    EXPECT_FALSE(*block.released);
    // A read-only block refuses any write, as NumPy does, and stays the caller's.
    Array ro = block.view({6}, false, true);
    EXPECT_THROW(
        {
            try {
                ro.set_flat(0, F(9.0));
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "assignment destination is read-only");
                throw;
            }
        },
        ValueError);
    EXPECT_THROW(ro.buffer()->begin_write(), ValueError);
    EXPECT_EQ(block.numbers[0], 1.0);
    EXPECT_EQ(ro.buffer()->foreign, block.numbers.data());
}

// A caller's boolean block holding bytes above 1 (NumPy's frombuffer or .view(bool)): every
// read sees 0 or 1, writes held by reference reach the block, and its other bytes stay.
TEST(ForeignBlock, BooleanBytesAboveOneReadAsTrue) {
    auto view = [](std::vector<std::uint8_t>& bytes, bool in_place) {
        return Value::array(Array::foreign<std::uint8_t>(
            bytes.data(), Shape{std::int64_t(bytes.size())}, nullptr, true, in_place));
    };
    auto sum = [](const char* text, const Value& x) {
        VariableMap variables;
        variables.set("X", x);
        return evaluate_expression(text, variables).as_int();
    };
    std::vector<std::uint8_t> bytes{2, 1, 0, 7};
    const Value held = view(bytes, true);
    EXPECT_EQ(sum("sum(X)", held), 3);
    EXPECT_EQ(sum("sum(X * 1)", held), 3);
    // A write is seen by the reads after it, and only the written bytes change.
    EXPECT_EQ(sum("sum(map(X, [True, False, False, False], False))", held), 2);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 1, 0, 7}));
    EXPECT_EQ(held.as_array().buffer()->block_elements<std::uint8_t>(), bytes.data());
    EXPECT_EQ(sum("sum(X)", held), 2);
    // Copy-on-write: the evaluation's own normalised copy, the caller's bytes untouched.
    std::vector<std::uint8_t> other{2, 0, 3};
    const Value copied = view(other, false);
    EXPECT_EQ(copied.as_array().buffer()->foreign, nullptr);
    EXPECT_EQ(sum("sum(map(X, [False, True, False], True))", copied), 3);
    EXPECT_EQ(other, (std::vector<std::uint8_t>{2, 0, 3}));
    // A block of 0 and 1 alone is read in place.
    std::vector<std::uint8_t> plain{1, 0, 1};
    EXPECT_EQ(view(plain, true).as_array().data<std::uint8_t>(), plain.data());
    // The engine's own copies of such bytes hold 0 and 1, and solve reads them so.
    const Value built = Value::array(Array::from_vector(std::vector<std::uint8_t>{2, 0, 9}));
    EXPECT_EQ(ExpressionEngine{}.solve("sum(X)", {{"X", built}}).as_int(), 2);
    EXPECT_EQ(ExpressionEngine{}.solve("sum(X)", {{"X", held}}).as_int(), 2);
}

// Host code run during an evaluation may write into the block itself: once the host notes
// the run, the next read of the whole block sees the write; one element is read from the block.
TEST(ForeignBlock, AWriteByHostCodeIsSeenByTheReadsAfterIt) {
    std::vector<std::uint8_t> bytes{2, 1, 0};
    const Value held =
        Value::array(Array::foreign<std::uint8_t>(bytes.data(), Shape{3}, nullptr, true, true));
    auto sum = [&held] {
        VariableMap variables;
        variables.set("X", held);
        return evaluate_expression("sum(X)", variables).as_int();
    };
    EXPECT_EQ(sum(), 2);
    bytes[0] = 0;  // as a Python function writing X[0] = False
    bytes[2] = 5;  // or writing through a byte view
    EXPECT_TRUE(held.as_array().get_flat(2).as_bool());
    note_host_code_run();
    EXPECT_EQ(sum(), 2);
    EXPECT_EQ(held.as_array().data<std::uint8_t>()[2], 1);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 1, 5}));
}

// Storage the engine converted from a host's object (a caller's column) is converted again
// in place once host code has run, so a view of it reads what the host holds now, as a NumPy
// view does; what was read out of it before keeps what it read, and storage the evaluation
// wrote is its own from then on.
TEST(MadeStorage, AViewFollowsTheHostsObjectAfterHostCodeRan) {
    struct Host final : HostBlock {
        std::vector<std::string> items;
        mutable int refills = 0;
        void refill(Buffer& b) const override {
            ++refills;
            b.refresh_from(Array::from_vector(items));
        }
    };
    const auto made_from = [](const std::shared_ptr<const Host>& host) {
        Array made = Array::from_vector(host->items);
        made.buffer()->host_block = host;
        made.buffer()->looked_at = host_epoch();
        return made;
    };
    auto host = std::make_shared<Host>();
    host->items = {"b", "c", "a text longer than a view holds"};
    const Array made = made_from(host);
    Value view = Value::array(Array(made.buffer(), DType::Text, Shape{2}, Shape{1}, 1));
    const Value taken = view.as_array().get_flat(1);
    as_it_stands(view);  // no host code ran: nothing is converted
    EXPECT_EQ(host->refills, 0);
    host->items = {"b", "qqq", "another text longer than a view holds"};
    note_host_code_run();
    as_it_stands(view);
    as_it_stands(view);  // looked at once per run
    EXPECT_EQ(host->refills, 1);
    EXPECT_EQ(view.as_array().get_flat(0).as_text(), "qqq");
    EXPECT_EQ(view.as_array().get_flat(1).as_text(), "another text longer than a view holds");
    EXPECT_EQ(taken.as_text(), "a text longer than a view holds");
    // Fewer elements: the view's elements are gone.
    host->items = {"b", "c"};
    note_host_code_run();
    try {
        as_it_stands(view);
        ADD_FAILURE() << "no ValueError";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "a caller's array changed its size or element type while the expression "
                     "was reading it");
    }
    // Written by the evaluation (map), the storage is its own value and is not converted again.
    auto other = std::make_shared<Host>();
    other->items = {"x", "y"};
    const Array written = made_from(other);
    written.buffer()->writer<TextView>().set(0, "z");
    other->items = {"p", "q"};
    note_host_code_run();
    Value w = Value::array(written);
    as_it_stands(w);
    EXPECT_EQ(other->refills, 0);
    EXPECT_EQ(w.as_array().get_flat(1).as_text(), "y");
}

// Fewer elements leave the views within them readable (a view is judged by its own
// elements); another element type is refused.
TEST(MadeStorage, FewerElementsLeaveTheViewsWithinThemAnotherTypeIsRefused) {
    Array made = Array::from_vector(std::vector<double>{1, 2, 3});
    const Array head(made.buffer(), DType::Float64, Shape{2}, Shape{1}, 0);
    const Array tail(made.buffer(), DType::Float64, Shape{2}, Shape{-1}, 2);
    made.buffer()->refresh_from(Array::from_vector(std::vector<double>{4, 5, 6, 7}));
    EXPECT_EQ(made.get_flat(2).as_float(), 6);
    made.buffer()->refresh_from(Array::from_vector(std::vector<double>{8, 9}));
    EXPECT_EQ(head.data<double>()[1], 9);
    EXPECT_THROW(tail.get_flat(1), ValueError);  // its first element is gone, not its second
    EXPECT_THROW(made.copy(), ValueError);
    EXPECT_THROW(tail.buffer()->writer<double>().set(2, 1.0), ValueError);
    // Grown again: every view reads on.
    made.buffer()->refresh_from(Array::from_vector(std::vector<double>{1, 2, 3}));
    EXPECT_EQ(tail.get_flat(0).as_float(), 3);
    EXPECT_THROW(
        made.buffer()->refresh_from(Array::from_vector(std::vector<std::int64_t>{1, 2, 3})),
        ValueError);
    EXPECT_EQ(made.get_flat(0).as_float(), 1);
}

// A caller's block that host code moved and shrank is followed: a view within what it still
// holds reads and writes it where it now lies, one reaching past it raises where it is read or
// written, and nothing touches memory the block no longer holds.
TEST(ForeignBlock, AViewIsJudgedByItsOwnElementsAfterTheBlockShrank) {
    struct Host final : HostBlock {
        std::vector<double>* now_block;
        std::optional<Extent> now(std::size_t) const override {
            return Extent{now_block->data(), now_block->size(), true};
        }
    };
    std::vector<double> first{0, 1, 2, 3}, moved{5, 6, 7};
    auto host = std::make_shared<Host>();
    host->now_block = &first;
    Array whole = Array::foreign<double>(first.data(), Shape{4}, nullptr, true, true);
    whole.buffer()->host_block = host;
    Value head = Value::array(Array(whole.buffer(), DType::Float64, Shape{2}, Shape{1}, 1));
    Value past = Value::array(Array(whole.buffer(), DType::Float64, Shape{2}, Shape{1}, 2));
    host->now_block = &moved;  // as `resize(3, refcheck=False)` moving the block
    note_host_code_run();
    try {
        as_it_stands(past);
        ADD_FAILURE() << "no ValueError";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(),
                     "a caller's array changed its size or element type while the expression "
                     "was reading it");
    }
    as_it_stands(head);
    EXPECT_EQ(head.as_array().get_flat(1).as_float(), 7);
    head.as_array().buffer()->writer<double>().set(2, 9.0);
    EXPECT_EQ(moved[2], 9);
    EXPECT_THROW(past.as_array().data<double>(), ValueError);
    EXPECT_THROW(whole.buffer()->writer<double>().set(3, 1.0), ValueError);
    EXPECT_EQ(first, (std::vector<double>{0, 1, 2, 3}));
}

TEST(ForeignBlock, TheScanFindsAByteAboveOneAnywhere) {
    for (std::size_t n : {std::size_t(1), std::size_t(4095), std::size_t(4096), std::size_t(4097),
                          std::size_t(10000)}) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = std::uint8_t(i % 3 == 0);
        EXPECT_FALSE(has_byte_above_one(bytes.data(), n)) << n;
        for (std::size_t at : {std::size_t(0), std::size_t(1023), std::size_t(1024),
                               std::size_t(3072), std::size_t(4095), std::size_t(4096), n - 1}) {
            if (at >= n) continue;
            const std::uint8_t kept = bytes[at];
            bytes[at] = 0x80;
            EXPECT_TRUE(has_byte_above_one(bytes.data(), n)) << n << " " << at;
            bytes[at] = kept;
        }
    }
}

TEST(ForeignBlock, EvaluationsNeverWriteTheCallersBlock) {
    // map writes through to later uses of the variable (and views of it), into a copy.
    struct Case {
        const char* expression;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"map(X, X > 3, 0) + X", {2, 4, 6, 0, 0, 0}},
        {"first(map(slice(X, 0, 2), True, 0)) + X", {0, 0, 3, 4, 5, 6}},
        {"X * 2 + X", {3, 6, 9, 12, 15, 18}},
        {"map(X, True, 7)", {7, 7, 7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        CallerBlock block;
        VariableMap variables;
        variables.set("X", Value::array(block.view()));
        Value out = evaluate_expression(c.expression, variables);
        const Array& a = out.as_array();
        EXPECT_EQ(std::vector<double>(a.data<double>(), a.data<double>() + a.size()), c.expected)
            << c.expression;
        EXPECT_EQ(block.numbers, (std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}))
            << c.expression;
    }
    // The variable itself comes back as the same view: no copy.
    CallerBlock block;
    VariableMap variables;
    variables.set("X", Value::array(block.view()));
    EXPECT_EQ(evaluate_expression("X", variables).as_array().data<double>(), block.numbers.data());
}
