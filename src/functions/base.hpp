// The function registry and the mechanisms every function family stands on: one declaration
// row per function (name, parameters, defaults, vectorised or not, deprecation notice), the
// argument checks and Python-style binding derived from it, the element-wise wrapper, the
// coercing helpers and the lenient casts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "expression/log.hpp"
#include "expression/value.hpp"
#include "host/held_warnings.hpp"

namespace expression::functions {

// ---- declarations -------------------------------------------------------------------------

enum class ParamKind : std::uint8_t {
    Positional,     // positional-or-keyword
    KeywordOnly,    // after *args
    VarPositional,  // *args
    VarKeyword,     // **kwargs
};

struct Param {
    std::string name;
    ParamKind kind = ParamKind::Positional;
    std::optional<Value> default_value;  // nothing: required
};

/// A required positional-or-keyword parameter.
inline Param P(std::string name) { return Param{std::move(name), ParamKind::Positional, {}}; }
/// A positional-or-keyword parameter with a default.
inline Param P(std::string name, Value def) {
    return Param{std::move(name), ParamKind::Positional, std::move(def)};
}
/// A required keyword-only parameter (after VarArgs).
inline Param KwOnly(std::string name) { return Param{std::move(name), ParamKind::KeywordOnly, {}}; }
/// A keyword-only parameter with a default.
inline Param KwOnly(std::string name, Value def) {
    return Param{std::move(name), ParamKind::KeywordOnly, std::move(def)};
}
inline Param VarArgs(std::string name = "args") {
    return Param{std::move(name), ParamKind::VarPositional, {}};
}
inline Param VarKwargs(std::string name = "kwargs") {
    return Param{std::move(name), ParamKind::VarKeyword, {}};
}

using Keywords = std::vector<std::pair<std::string, Value>>;

/// The arguments of one call bound to the declared parameters: one slot per parameter, in
/// declaration order (defaults filled in). A variadic positional parameter's slot holds a
/// host tuple of the extra positional values; a variadic keyword one's holds a mapping from
/// text keys to values.
/// Example (parameters `value`, `default` = null):
///   Value body(const Args& a) { return a[0].is_null() ? a[1] : a[0]; }
class Args {
public:
    Args() = default;
    explicit Args(ValueList slots) : slots_(std::move(slots)) {}
    const Value& operator[](std::size_t i) const { return slots_[i]; }
    std::size_t size() const noexcept { return slots_.size(); }
    /// Replaces the first slot (the element-wise wrapper does so once per element).
    void set_first(Value v) { slots_[0] = std::move(v); }
    const ValueList& slots() const noexcept { return slots_; }

private:
    ValueList slots_;
};

struct Function;
using Body = Value (*)(const Args& args);

/// How a call over a column whose values repeat is worked (see functions/repeats.hpp).
enum class Repeats : std::uint8_t {
    /// Every row is worked.
    PerRow,
    /// Each element's result comes from that element alone, as for Once, but its work costs
    /// about what telling values apart does (a scan of its text, or its own look-up of the
    /// texts it has met): repeated values are worked once only along a chain of such calls
    /// holding a costlier one.
    InChain,
    /// Each element's result comes from that element alone (and the other arguments), and no
    /// host code runs for it: each distinct value is worked once, its result given to its rows.
    Once,
    /// The same while the holiday look-up is the built-in one: a host's look-up runs per row.
    OnceWithBuiltinHolidays,
};

/// A function the host defines (a Python function bound on a function module): it takes the
/// values as given and does its own binding and checks.
struct HostFunction {
    virtual ~HostFunction() = default;
    virtual Value call(std::span<const Value> positional, const Keywords& keywords) const = 0;
};
/// A float64 column of one dimension handed over in flat order, block by block, and never
/// whole: `blocks(size, sink)` calls `sink(values, count)` on blocks of `size` elements (the
/// last may be shorter; none for an empty column). It may raise what making the column raises.
using FloatBlocks =
    std::function<void(std::int64_t size, const std::function<void(const double*, std::int64_t)>&)>;
/// A reduction of one float64 column given as blocks (see `Function::reduce_floats`).
using FloatReduction = Value (*)(const FloatBlocks& blocks);

/// One registration row.
struct Function {
    /// Defining name, with the `func_` prefix ("func_cast_date"); messages use it.
    std::string defining_name;
    /// Parameters in Python's order: positional-or-keyword (those with defaults last), then
    /// at most one VarArgs, keyword-only ones, at most one VarKwargs.
    std::vector<Param> params;
    Body body = nullptr;
    /// Wrapped by `vectorize`: applied once per element of an array first argument.
    bool vectorized = false;
    /// Deprecation notice logged through `logger` each time the body runs (empty: none).
    std::string deprecated{};
    /// The module logger (for the deprecation notice); the registry's logger when null.
    const log::Logger* logger = nullptr;
    /// Docstring shown in Python (vectorised functions show none, as their wrapper).
    std::string doc{};
    /// Vectorised functions only, optional: handles a non-empty array first argument in one
    /// pass, giving what the element-wise walk gives (so per-call work is done once). A
    /// deprecated row's walk logs its notice per element, so its array body runs only while
    /// its logger takes no warnings (whose sink then drops the notices too).
    Body array_body = nullptr;
    /// With `array_body`: a host's text column of one dimension not made yet (and not empty)
    /// reaches it as it lies, for a body that answers it there, instead of being made first.
    bool array_body_takes_unmade = false;
    /// Plain rows with one parameter only, optional: what the body gives for a float64 column
    /// of one dimension, computed from the column's blocks as they are made (a formula's
    /// result need not be made whole only to be reduced). Never for deprecated rows.
    FloatReduction reduce_floats = nullptr;
    /// Rows whose first argument is worked element by element (vectorised ones, and those of
    /// the text frame): how a column of one dimension whose values repeat is worked when the
    /// other arguments are single values.
    Repeats repeats = Repeats::PerRow;
    /// A host-defined row: called in place of the body, with nothing bound or checked.
    std::shared_ptr<const HostFunction> host{};

    /// Name in the function table: the defining name with every "func_" removed.
    std::string table_name() const;
};

/// A plain (not vectorised, not deprecated) registration row.
inline Function plain_row(std::string defining_name, std::vector<Param> params, Body body,
                          std::string doc = {}) {
    Function f;
    f.defining_name = std::move(defining_name);
    f.params = std::move(params);
    f.body = body;
    f.doc = std::move(doc);
    return f;
}

/// A module's registration row: a vectorised row shows no docstring (Python sees its wrapper);
/// `notice`, when not empty, is logged through `logger` each time the body runs.
inline Function module_row(std::string defining_name, std::vector<Param> params, Body body,
                           bool vectorized, std::string doc, const log::Logger* logger,
                           std::string notice = {}) {
    Function f;
    f.defining_name = std::move(defining_name);
    f.params = std::move(params);
    f.body = body;
    f.vectorized = vectorized;
    f.deprecated = std::move(notice);
    f.logger = logger;
    if (!vectorized) f.doc = std::move(doc);
    return f;
}

/// The same row, working a column's repeated values as `repeats` says.
inline Function repeating(Function f, Repeats repeats = Repeats::Once) {
    f.repeats = repeats;
    return f;
}

// ---- calling --------------------------------------------------------------------------------

/// Calls a function as the evaluator, `apply` and Python do: binds positional and keyword
/// values to the declared parameters (Python's call-binding errors for plain functions; the
/// argument-count check and the element-wise walk for vectorised ones), then runs the body.
/// Example:
///   const Function& f = *get_functions().find("cast_date");
///   ValueList args{Value::text("20230704")};
///   call(f, args, {{"only_date", Value::boolean(true)}});   // Date 2023-07-04
Value call(const Function& f, std::span<const Value> positional, const Keywords& keywords = {});
/// The same with positional values only, reusing their vector for the bound slots (the
/// evaluator's path: one vector per call).
Value call(const Function& f, ValueList&& positional);

/// The element-wise walk of a vectorised function over a non-empty array `array` (its first
/// argument): `run(args)` once per item along the first axis, the item in the first slot of
/// `args` (or at the head of the tuple there when `first_is_var`), the results gathered as
/// NumPy's `np.array` of them. `args` comes bound with item 0 in its place. Array bodies
/// hand the arrays they have no shortcut for to it.
template <class Run>
Value walk_items(const Array& array, Args args, bool first_is_var, Run&& run) {
    const std::int64_t n = array.length();
    ValueList results;
    results.reserve(std::size_t(n));
    // Records logged while distinct values are worked once are held with their element.
    const log::ElementMarks marks;
    for (std::int64_t i = 0; i < n; ++i) {
        marks.at(i);
        if (i > 0) {
            Value element = array.item(i);
            if (first_is_var) {
                ValueList items = args[0].as_list();
                items[0] = std::move(element);
                args.set_first(Value::tuple(std::move(items)));
            } else {
                args.set_first(std::move(element));
            }
        }
        results.push_back(run(static_cast<const Args&>(args)));
    }
    return Value::array(Array::from_values(results));
}

/// The element-wise walk of `body` over the array first argument of `args`: what an array
/// body hands over for the arrays it has no shortcut for.
inline Value walk_body(const Args& args, Body body) {
    const Array& array = args[0].as_array();
    Args first = args;
    first.set_first(array.item(0));
    return walk_items(array, std::move(first), false, body);
}

/// The argument-count check of vectorised functions (raises TypeError, e.g.
/// "func_cast_date takes 3 arguments but 4 was given."). `positional` counts the element value.
void check_arguments(const Function& f, std::size_t positional, std::size_t keywords);

/// Python's binding of a call to the declared parameters, with Python's TypeError texts
/// ("func_x() takes from 1 to 2 positional arguments but 3 were given",
/// "func_x() missing 1 required positional argument: 'value'",
/// "func_x() got an unexpected keyword argument 'y'",
/// "func_x() got multiple values for argument 'a'").
Args bind_arguments(const Function& f, ValueList positional, const Keywords& keywords);

// ---- the table ------------------------------------------------------------------------------

/// The function table: names in build order (modules date, list, logic, math, miscellaneous,
/// string; names ascending within each), each mapping to its row. Built once per process.
///
/// A module's registration function only adds rows; the build then closes the module, which
/// orders its rows by attribute name and enters them, so the order of `add` calls inside a
/// module does not matter.
/// Example:
///   void register_logic(FunctionTable& t) {
///       t.add({.defining_name = "func_exists", .params = {P("value")}, .body = exists,
///              .vectorized = true});
///   }
class FunctionTable {
public:
    /// Adds a row under its defining name (entered as the name without "func_").
    void add(Function f);
    /// Adds an existing row a second time under another attribute name ("func_shift_" for
    /// the row defined as "func_shift"); messages keep naming the row's defining name.
    /// std::logic_error when no row of that defining name has been added.
    void alias(const std::string& attribute_name, const std::string& existing_defining_name);

    /// Marks the start of a module's rows.
    std::size_t begin_module() const noexcept { return entries_.size(); }
    /// Orders the rows added since `mark` by attribute name and enters them; ValueError
    /// "Duplicate function name: x." when a name is already in the table.
    void end_module(std::size_t mark);

    /// Enters `row` under `name` at the end of the table order, as the host's own build does
    /// (it orders and names the entries itself); the row must outlive the table (a row of
    /// `builtin_functions()`, or one `keep` returned). ValueError on a duplicate name.
    void enter(std::string name, const Function* row);
    /// Keeps a row owned by this table, for `enter`.
    const Function* keep(Function f);

    /// The row of a name, or nullptr.
    const Function* find(std::string_view name) const;
    /// The entered names in table order.
    const std::vector<std::string>& names() const noexcept { return names_; }
    std::size_t size() const noexcept { return names_.size(); }

private:
    struct Entry {
        std::string attribute;  // "func_shift_"
        const Function* row;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::vector<Entry> entries_;  // every added entry, entered ones first
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<Function>> owned_;
    std::unordered_map<std::string, const Function*, NameHash, std::equal_to<>> index_;
};

/// The process-wide table every evaluation and `apply` use: the one the host installed, else
/// the built-in table. Thread-safe.
const FunctionTable& get_functions();
/// The table of the engine's own rows, built at its first completed call by the registration
/// functions (a failed build stores nothing and the next call tries again). Thread-safe.
const FunctionTable& builtin_functions();
/// Makes `table` the one `get_functions()` returns from now on (a Python host builds it from
/// the `func_` members of its function modules); earlier tables stay alive for the process.
void install_functions(std::unique_ptr<FunctionTable> table);

/// The host's look-up of a member of a function module at call time, for the functions that
/// reach another through its module (`first` and `last` call the list module's `func_at`):
/// the row bound there now, or null for the engine's own row.
using MemberLookup = std::shared_ptr<const Function> (*)(std::string_view module,
                                                         std::string_view attribute);
void set_member_lookup(MemberLookup lookup);
/// The row bound as `attribute` on function module `module` (null: the engine's own).
std::shared_ptr<const Function> module_member(std::string_view module, std::string_view attribute);
/// The table's names in table order.
const std::vector<std::string>& get_names();

/// The registration function of each function module (one per module, called in this order
/// by the build: date, list, logic, math, miscellaneous, string).
void register_date(FunctionTable& t);
void register_list(FunctionTable& t);
void register_logic(FunctionTable& t);
void register_math(FunctionTable& t);
void register_miscellaneous(FunctionTable& t);
void register_string(FunctionTable& t);

/// Test hook: replaces the list of registration functions (nullptr/empty restores the six)
/// and forgets the built and installed tables.
using Registrar = void (*)(FunctionTable&);
void set_registrars_for_testing(std::vector<Registrar> registrars);

// ---- coercing helpers and lenient casts ----------------------------------------------------

/// The registry module's logger ("orvanta.sdk.engines.expression.functions.base").
const log::Logger& base_logger();

/// An array operation: takes the coerced whole value and returns a number or an array. The
/// operation of `float_vectorize` receives a number or a numeric array (bool, int64, float64);
/// that of `string_vectorize` always an array of texts, 0-d for a scalar input. Further
/// arguments of the operation (an exponent, a width) are captured by the lambda.
using ArrayOperation = std::function<Value(const Value&)>;

/// Coerces `value` to numbers (`to_numeric`), applies `op`, then puts `default_value` where
/// the result is NaN (and infinite, when `coerce_inf`): a numeric default turns the result
/// into floats, any other default into objects. A scalar result (or a 0-d array) comes back
/// as one array-library scalar, or as the default itself.
/// Example (cast_float): float_vectorize([](const Value& v) { return v; }, true,
///                                       Value::floating(0.0), Value::text("abc"))  // 0.0
Value float_vectorize(const ArrayOperation& op, bool coerce_inf, const Value& default_value,
                      const Value& value);
/// The last step of `float_vectorize` alone, on what the operation gave (`raw`).
Value float_vectorize_result(const Value& raw, bool coerce_inf, const Value& default_value);
/// Writes every element as text (`to_text_array`), applies `op`, then puts `default_value`
/// where the input element was null: a text default makes every element text, any other
/// default gives objects. A scalar result (or a 0-d array) comes back as one value.
/// Example: string_vectorize(upper, Value(), Value::text("abc"))   // "ABC", an array-library text
Value string_vectorize(const ArrayOperation& op, const Value& default_value, const Value& value);
/// The texts `string_vectorize` hands its operation for `value`, C-contiguous (0-d for a
/// scalar), with the flat places of its null elements, which are written "None": a text
/// array's own texts (a host list's too) where they are, any other value's converted once.
/// For an operation that reads the texts one by one (see string_frame.hpp's FrameTexts).
struct TextsAndNulls {
    Array texts;
    std::vector<std::int64_t> missing;
};
TextsAndNulls frame_texts(const Value& value);
/// The last steps of `string_vectorize` alone, on what the operation gave (`raw`) for the
/// `size` elements of `value` whose flat places `missing` were null: the default put back
/// there, a scalar result unwrapped (the text value `value` itself when the operation handed
/// back `texts`, the text array it was given, unchanged).
Value string_vectorize_result(Value raw, const std::vector<std::int64_t>& missing,
                              std::int64_t size, const Value& default_value, const Value& value,
                              const Buffer* texts = nullptr);

/// The numeric coercion (pandas `to_numeric(errors="coerce")`): numbers stay as they are,
/// text that reads as a number becomes it (int64 or float), anything else NaN; lists, tuples
/// and text or object arrays become bool, int64 or float64 arrays (an empty one int64);
/// numeric arrays pass unchanged (the same array). An array of two or more dimensions raises
/// `refuse_two_dimensions`'s TypeError.
Value to_numeric(const Value& value);
/// `value` itself, unless it is an array of two or more dimensions, which the number view
/// refuses: TypeError "arg must be a list, tuple, 1-d array, or Series" (pandas' words).
const Value& refuse_two_dimensions(const Value& value);
/// A 0-d text array viewing the text of the text value `text` in place, not a copy: its view
/// points into the value's text, which the array keeps alive (shared text is immutable; a
/// write through the array stores a new view of its own).
Array text_view(const Value& text);

/// The text conversion of `string_vectorize`: an array of the host text forms of the
/// elements (dates in their default forms, null as "None"), keeping the shape of a list,
/// tuple or array; a scalar gives a 0-d text array.
Value to_text_array(const Value& value);

/// Null to an empty float array, a list to an array, an array unchanged, anything else to a
/// one-element array.
Value cast_np_array(const Value& value);
/// NumPy's `np.array(value, dtype=object)`: the items of a list or tuple kept as they are (a
/// list of sequences of one length gains a dimension), an array's elements as host values,
/// any other value as a 0-d array holding it. Writes into object arrays take values so.
Array object_array_of(const Value& value);
/// Text of the default date or date-time length, or a date, to Date/DateTime; otherwise
/// `default_value`, with the fall-back warning logged (null included). `only_date` is tested
/// for truth when a date or date-time is met; a failing truth test falls back too.
/// Example: cast_date(Value::text("20230704 01:02:03"), Value(), true) gives Date 2023-07-04.
Value cast_date(const Value& value, const Value& default_value, const Value& only_date);
Value cast_date(const Value& value, const Value& default_value = Value(), bool only_date = false);
/// The host integer conversion with a default (raises nothing).
Value cast_int(const Value& value, const Value& default_value = Value());
/// Null gives the default; anything else its host text form.
Value cast_string(const Value& value, const Value& default_value = Value());

/// The host helper behind `cast_int`: an integer stays, a whole float gives its integer,
/// other floats are cut toward zero, integer text reads as Python's int() reads it ("١٢",
/// " 1_000 ") and other numeric text converts ("1e3"); anything else gives `default_value`.
Value to_int(const Value& value, const Value& default_value = Value());

// Python's plain `int(v)` and `float(v)` are expression::py_int / py_float (value/convert.hpp).

}  // namespace expression::functions
