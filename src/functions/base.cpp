// The function registry and the calling mechanism every function goes through: the table
// built once from the six module registration functions, Python's call binding, the
// argument-count check of vectorised functions and their element-wise walk.
#include "functions/base.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "expression/errors.hpp"
#include "host/call_scope.hpp"
#include "value/checked.hpp"

namespace expression::functions {

// ---- rows ---------------------------------------------------------------------------------

std::string Function::table_name() const {
    // Drops every "func_", not just a leading one, in one pass from left to right:
    // "func_my_func_x" gives "my_x". The joined result is not scanned again, so "fufunc_nc_x"
    // gives "func_x".
    std::string key;
    key.reserve(defining_name.size());
    for (std::size_t i = 0; i < defining_name.size();) {
        if (defining_name.compare(i, 5, "func_") == 0) {
            i += 5;
        } else {
            key += defining_name[i++];
        }
    }
    return key;
}

namespace {

// Goes through a temporary row so that attribute names, aliases included, are stripped by the same
// rule as defining names.
std::string strip_func(const std::string& name) {
    Function f;
    f.defining_name = name;
    return f.table_name();
}

// A row whose parameters could never be bound as Python binds them is a programming error.
void check_declaration(const Function& f) {
    // One of the two must be set, because `call` hands the arguments to `host` when there is one
    // and otherwise ends in a body.
    if (!f.body && !f.host) throw std::logic_error(f.defining_name + ": no body");
    // `bind_arguments` tracks filled parameters in one 64-bit mask, and a shift by 64 or more
    // would be undefined.
    if (f.params.size() > 64) throw std::logic_error(f.defining_name + ": too many parameters");
    int stage = 0;  // 0 positional, 1 after *args, 2 after **kwargs
    bool seen_default = false, seen_var_pos = false;
    for (const Param& p : f.params) {
        switch (p.kind) {
            case ParamKind::Positional:
                // Defaults must trail: the fast path in `bind_arguments` takes the last
                // `ndefaults` positional parameters to be the optional ones.
                if (stage != 0 || (seen_default && !p.default_value))
                    throw std::logic_error(f.defining_name + ": misplaced parameter " + p.name);
                seen_default = seen_default || p.default_value.has_value();
                break;
            case ParamKind::VarPositional:
                if (stage != 0 || seen_var_pos)
                    throw std::logic_error(f.defining_name + ": misplaced *" + p.name);
                seen_var_pos = true;
                stage = 1;
                break;
            // Allowed without a preceding *args, like Python's bare `*`. Defaults may come in any
            // order here, since these parameters are filled by name.
            case ParamKind::KeywordOnly:
                if (stage == 2)
                    throw std::logic_error(f.defining_name + ": misplaced parameter " + p.name);
                stage = 1;
                break;
            case ParamKind::VarKeyword:
                if (stage == 2) throw std::logic_error(f.defining_name + ": misplaced **" + p.name);
                stage = 2;
                break;
        }
    }
}

}  // namespace

// ---- the table ------------------------------------------------------------------------------

void FunctionTable::add(Function f) {
    // Checked before anything is stored, so a refused row leaves the table as it was.
    check_declaration(f);
    // Each row has its own allocation, so the raw pointers in the entries and the index stay valid
    // when the vector grows.
    owned_.push_back(std::make_unique<Function>(std::move(f)));
    // Only noted here; the name cannot be found until `end_module` puts it into the index.
    entries_.push_back(Entry{owned_.back()->defining_name, owned_.back().get()});
}

// Gives an existing row a second name without copying it, so errors raised through the alias still
// show the defining name. The row must be added first; rows stored by `keep` are found too.
void FunctionTable::alias(const std::string& attribute_name,
                          const std::string& existing_defining_name) {
    for (const auto& row : owned_) {
        if (row->defining_name == existing_defining_name) {
            entries_.push_back(Entry{attribute_name, row.get()});
            return;
        }
    }
    throw std::logic_error("alias " + attribute_name + ": no row " + existing_defining_name);
}

void FunctionTable::end_module(std::size_t mark) {
    // A module's members are visited in ascending order of attribute name (code points,
    // which byte order of UTF-8 preserves).
    std::stable_sort(entries_.begin() + std::ptrdiff_t(mark), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.attribute < b.attribute; });
    // Keys are compared after stripping and against the whole index, so "func_a" and "a" collide,
    // as do equal names from two modules. The order of this loop also becomes the order of
    // `names_`.
    for (std::size_t i = mark; i < entries_.size(); ++i) {
        std::string key = strip_func(entries_[i].attribute);
        // Tested explicitly because `emplace` would silently keep the earlier row.
        if (index_.contains(key)) throw ValueError("Duplicate function name: " + key + ".");
        index_.emplace(key, entries_[i].row);
        names_.push_back(std::move(key));
    }
}

// Adds one name that can be found at once, with no `end_module`. The name is used as the key as
// given, without stripping. The table does not take ownership of `row`, which must outlive it, for
// instance by coming from `keep`.
void FunctionTable::enter(std::string name, const Function* row) {
    if (index_.contains(name)) throw ValueError("Duplicate function name: " + name + ".");
    entries_.push_back(Entry{"func_" + name, row});
    index_.emplace(name, row);
    names_.push_back(std::move(name));
}

// Owns a row without naming it: `find` does not see it until the returned pointer is passed to
// `enter`.
const Function* FunctionTable::keep(Function f) {
    check_declaration(f);
    owned_.push_back(std::make_unique<Function>(std::move(f)));
    return owned_.back().get();
}

// An absent name gives null instead of an error, so the caller decides what to raise.
const Function* FunctionTable::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

namespace {

// The order matters: it fixes the order of `names_` across modules and which of two clashing
// modules is the one that throws.
const std::vector<Registrar>& default_registrars() {
    static const std::vector<Registrar> six{register_date, register_list,          register_logic,
                                            register_math, register_miscellaneous, register_string};
    return six;
}

struct Registry {
    // Guards `built` and `registrars`; the table pointers below are atomics so that readers need
    // no lock.
    std::mutex mutex;
    // Every table ever built stays alive: references handed out must never dangle, even
    // after a test swaps the registrars.
    std::vector<std::unique_ptr<FunctionTable>> built;
    std::vector<Registrar> registrars = default_registrars();
};

Registry& registry() {
    static Registry r;
    return r;
}

// The built-in table once built, and the host's table once installed, read by every
// evaluation without the registry's guard.
std::atomic<const FunctionTable*> builtin_table{nullptr};
// Takes precedence over the built-in table while it is not null.
std::atomic<const FunctionTable*> installed_table{nullptr};
std::atomic<MemberLookup> member_lookup{nullptr};

}  // namespace

// The acquire load pairs with the release store in `install_functions`, so a thread that sees the
// pointer also sees the finished table. The reference stays valid even if another table is
// installed later.
const FunctionTable& get_functions() {
    if (const FunctionTable* t = installed_table.load(std::memory_order_acquire)) [[likely]]
        return *t;
    return builtin_functions();
}

void install_functions(std::unique_ptr<FunctionTable> table) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The registry takes ownership before the pointer is published; a table installed earlier
    // stays in `built` for those still holding references to it.
    r.built.push_back(std::move(table));
    installed_table.store(r.built.back().get(), std::memory_order_release);
}

void set_member_lookup(MemberLookup lookup) { member_lookup.store(lookup); }

std::shared_ptr<const Function> module_member(std::string_view module, std::string_view attribute) {
    // Read once into a local, so the pointer tested is the pointer called even if another thread
    // replaces it in between. With no lookup set, the result is null.
    MemberLookup lookup = member_lookup.load(std::memory_order_acquire);
    return lookup ? lookup(module, attribute) : nullptr;
}

const FunctionTable& builtin_functions() {
    if (const FunctionTable* t = builtin_table.load(std::memory_order_acquire)) [[likely]]
        return *t;
    Registry& r = registry();
    // Held while the registrars run, and the mutex is not recursive: a registrar must not call
    // `builtin_functions`, `install_functions` or anything else that takes this lock.
    std::lock_guard lock(r.mutex);
    // Another thread may have built the table while this one waited. A relaxed load is enough
    // because the mutex already orders the two.
    if (const FunctionTable* t = builtin_table.load(std::memory_order_relaxed)) return *t;
    // A build that throws stores nothing, so the next call starts over.
    auto table = std::make_unique<FunctionTable>();
    for (Registrar reg : r.registrars) {
        // The mark separates this module's entries from the earlier ones, so that `end_module`
        // sorts and indexes only the new ones.
        std::size_t mark = table->begin_module();
        reg(*table);
        table->end_module(mark);
    }
    r.built.push_back(std::move(table));
    builtin_table.store(r.built.back().get(), std::memory_order_release);
    return *r.built.back();
}

const std::vector<std::string>& get_names() { return get_functions().names(); }

// An empty vector restores the default registrars. Both pointers are cleared, so an installed host
// table is dropped from use as well and the next lookup builds afresh.
void set_registrars_for_testing(std::vector<Registrar> registrars) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.registrars = registrars.empty() ? default_registrars() : std::move(registrars);
    builtin_table.store(nullptr, std::memory_order_release);
    installed_table.store(nullptr, std::memory_order_release);
}

// ---- the argument-count check ---------------------------------------------------------------

void check_arguments(const Function& f, std::size_t positional, std::size_t keywords) {
    // Starts from all parameters and takes away the variadic ones and those with defaults. For (a,
    // b=1) that leaves one required and one optional, so three values give "takes 2 arguments but
    // 3 was given."
    std::size_t required = f.params.size(), optional = 0;
    bool has_args = false, has_kwargs = false;
    for (const Param& p : f.params) {
        if (p.kind == ParamKind::VarPositional) --required, has_args = true;
        if (p.kind == ParamKind::VarKeyword) --required, has_kwargs = true;
        if (p.default_value) --required, ++optional;
    }
    // Only counts are compared here; whether the keyword names fit is left to `bind_arguments`.
    const std::size_t given = positional + keywords;
    auto message = [&](std::size_t count) {
        return f.defining_name + " takes " + std::to_string(required + optional) +
               " arguments but " + std::to_string(count) + " was given.";
    };
    if (!has_args && !has_kwargs) {
        if (given < required || given > required + optional) throw TypeError(message(given));
    } else if (has_args && !has_kwargs) {
        if (keywords > 0) throw TypeError(f.defining_name + " got an unexpected keyword argument.");
        // With *args there is no upper limit, so only too few values can fail.
        if (given < required) throw TypeError(message(given));
    } else if (has_kwargs && !has_args) {
        if (given < required || positional != 0) throw TypeError(message(positional));
    } else if (given < required) {
        throw TypeError(message(given));
    }
}

// ---- Python's call binding ------------------------------------------------------------------

namespace {

std::string plural(std::size_t n, const char* word) {
    return std::string(word) + (n == 1 ? "" : "s");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as Python lists missing arguments.
std::string quoted_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void raise_missing(const std::string& fname, const std::vector<std::string>& names,
                                const char* kind) {
    throw TypeError(fname + "() missing " + std::to_string(names.size()) + " required " + kind +
                    " " + plural(names.size(), "argument") + ": " + quoted_names(names));
}

[[noreturn]] void raise_too_many(const std::string& fname, std::size_t npos, std::size_t ndefaults,
                                 std::size_t given, std::size_t kwonly_given) {
    // Three parameters, one with a default, and four values give "takes from 2 to 3 positional
    // arguments but 4 were given".
    std::string sig =
        ndefaults ? "from " + std::to_string(npos - ndefaults) + " to " + std::to_string(npos)
                  : std::to_string(npos);
    bool many = ndefaults ? true : npos != 1;
    std::string kwonly;
    // With keyword-only values present the count is spelled out: "takes 1 positional argument but
    // 2 positional arguments (and 1 keyword-only argument) were given".
    if (kwonly_given) {
        kwonly = " " + plural(given, "positional argument") + " (and " +
                 std::to_string(kwonly_given) + " " +
                 plural(kwonly_given, "keyword-only argument") + ")";
    }
    throw TypeError(fname + "() takes " + sig + " positional argument" + (many ? "s" : "") +
                    " but " + std::to_string(given) + kwonly + " " +
                    (given == 1 && !kwonly_given ? "was" : "were") + " given");
}

}  // namespace

// The order of the checks is CPython's: keywords first (unexpected, repeated), then too many
// positional values, then missing positional, then missing keyword-only parameters.
Args bind_arguments(const Function& f, ValueList positional, const Keywords& keywords) {
    const auto& params = f.params;
    std::size_t npos = 0, ndefaults = 0;
    // `check_declaration` puts positional parameters first, so `npos` is both their count and the
    // index of the first other parameter.
    while (npos < params.size() && params[npos].kind == ParamKind::Positional) {
        ndefaults += params[npos].default_value.has_value();
        ++npos;
    }
    std::ptrdiff_t var_pos = -1, var_kw = -1;
    for (std::size_t i = npos; i < params.size(); ++i) {
        if (params[i].kind == ParamKind::VarPositional) var_pos = std::ptrdiff_t(i);
        if (params[i].kind == ParamKind::VarKeyword) var_kw = std::ptrdiff_t(i);
    }
    const std::size_t given = positional.size();

    // Fast path: positional values only, nothing variadic.
    if (keywords.empty() && var_pos < 0 && var_kw < 0 && npos == params.size() && given <= npos &&
        given >= npos - ndefaults) {
        // For (a, b=2, c=3) and one value, `npos` is 3 and `ndefaults` 2, so one value is enough
        // and 2 and 3 are appended. Trailing defaults guarantee that every parameter from `given`
        // on has one.
        positional.reserve(npos);
        for (std::size_t i = given; i < npos; ++i) positional.push_back(*params[i].default_value);
        return Args(std::move(positional));
    }

    // One slot per parameter in declaration order, whatever order the caller's keywords had.
    ValueList slots(params.size());
    // Bit i is set once the caller has supplied parameter i; it tells a repeated argument from a
    // first one and marks where defaults are still due.
    std::uint64_t filled = 0;
    // Values beyond `npos` are left for *args or, without it, for the too-many error further down.
    for (std::size_t i = 0; i < std::min(given, npos); ++i) {
        slots[i] = std::move(positional[i]);
        filled |= std::uint64_t(1) << i;
    }
    // The slot gets a tuple even when nothing is left over, so the body finds an empty tuple
    // there.
    if (var_pos >= 0) {
        ValueList extra;
        for (std::size_t i = npos; i < given; ++i) extra.push_back(std::move(positional[i]));
        slots[std::size_t(var_pos)] = Value::tuple(std::move(extra));
        filled |= std::uint64_t(1) << var_pos;
    }
    MappingItems extra_keywords;
    std::size_t kwonly_given = 0;
    for (const auto& [name, value] : keywords) {
        std::ptrdiff_t j = -1;
        // Variadic parameters are skipped: a keyword that happens to be spelled like the **kwargs
        // parameter is collected as an ordinary extra.
        for (std::size_t i = 0; i < params.size(); ++i) {
            if ((params[i].kind == ParamKind::Positional ||
                 params[i].kind == ParamKind::KeywordOnly) &&
                params[i].name == name) {
                j = std::ptrdiff_t(i);
                break;
            }
        }
        if (j < 0) {
            if (var_kw < 0)
                throw TypeError(f.defining_name + "() got an unexpected keyword argument '" + name +
                                "'");
            extra_keywords.emplace_back(Value::text(name), value);
            continue;
        }
        // Catches a parameter already filled by position as well as a name that occurs twice in
        // `keywords`.
        if (filled & (std::uint64_t(1) << j))
            throw TypeError(f.defining_name + "() got multiple values for argument '" + name + "'");
        slots[std::size_t(j)] = value;
        filled |= std::uint64_t(1) << j;
        kwonly_given += params[std::size_t(j)].kind == ParamKind::KeywordOnly;
    }
    // Has to follow the keyword loop, because the message needs the final `kwonly_given`.
    if (var_pos < 0 && given > npos)
        raise_too_many(f.defining_name, npos, ndefaults, given, kwonly_given);

    // All missing names are gathered first, so one error lists them together.
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < npos; ++i) {
        if (filled & (std::uint64_t(1) << i)) continue;
        if (params[i].default_value) {
            slots[i] = *params[i].default_value;
        } else {
            missing.push_back(params[i].name);
        }
    }
    if (!missing.empty()) raise_missing(f.defining_name, missing, "positional");
    // `missing` is empty again here, since the positional check would have thrown otherwise.
    for (std::size_t i = npos; i < params.size(); ++i) {
        if (params[i].kind != ParamKind::KeywordOnly || (filled & (std::uint64_t(1) << i)))
            continue;
        if (params[i].default_value) {
            slots[i] = *params[i].default_value;
        } else {
            missing.push_back(params[i].name);
        }
    }
    if (!missing.empty()) raise_missing(f.defining_name, missing, "keyword-only");
    if (var_kw >= 0) slots[std::size_t(var_kw)] = Value::mapping(std::move(extra_keywords));
    return Args(std::move(slots));
}

// ---- calling ------------------------------------------------------------------------------

namespace {

const log::Logger& notice_logger(const Function& f) { return f.logger ? *f.logger : base_logger(); }

Value run_body(const Function& f, const Args& args) {
    // Logged before the body runs, so the notice appears even when the body throws.
    if (!f.deprecated.empty()) notice_logger(f).deprecated(f.deprecated);
    return f.body(args);
}

// A host's text column of one dimension, not empty, that is not made yet.
bool unmade_text_column(const Value& v) {
    const DeferredArray* d = v.unmade_array();
    if (!d) return false;
    // Zero-dimensional and empty columns are turned down, so they go on to the ordinary path in
    // `call_vectorized`, which raises for the first and returns an empty array for the second.
    if (const FixedTexts* t = d->fixed_texts()) return t->shape.size() == 1 && t->shape[0] > 0;
    if (const HostTexts* t = d->host_texts()) return t->shape.size() == 1 && t->count > 0;
    return false;
}

// The element-wise wrapper: `wrapper(value, *args, **kwargs)` around the element function.
Value call_vectorized(const Function& f, ValueList positional, const Keywords& keywords) {
    // Errors about `value` name the wrapper and not the function, as Python does for a decorated
    // function.
    static const std::string wrapper = "vectorize.<locals>.wrapper";
    // Points at the caller's keywords unless `value` was among them; then it points at `rest`, the
    // copy without it.
    const Keywords* kw = &keywords;
    Keywords rest;
    auto by_name = std::find_if(keywords.begin(), keywords.end(),
                                [](const auto& k) { return k.first == "value"; });
    if (by_name != keywords.end()) {
        if (!positional.empty())
            throw TypeError(wrapper + "() got multiple values for argument 'value'");
        // A value passed by name becomes the first positional one, so everything below can rely on
        // `positional[0]`.
        positional.push_back(by_name->second);
        for (auto it = keywords.begin(); it != keywords.end(); ++it)
            if (it != by_name) rest.push_back(*it);
        kw = &rest;
    }
    if (positional.empty())
        throw TypeError(wrapper + "() missing 1 required positional argument: 'value'");
    // Runs before the value is looked at, so a wrong count is reported ahead of a wrong type, and
    // for single values as well as arrays.
    check_arguments(f, positional.size(), kw->size());

    // A copy of its own, since `positional` is moved from or has its first element replaced below
    // while `array` still refers to this value.
    const Value value = positional[0];
    if (value.kind() == Kind::List) throw ValueError("Input value must be a a NumPy array.");
    // A single value skips the walk and is bound and run like a call of a plain function.
    if (!value.is_array()) return run_body(f, bind_arguments(f, std::move(positional), *kw));

    // A deprecated row logs its notice once per element, between the elements' bodies: its
    // array body stands in for the walk only where the notices are dropped anyway.
    const bool array_body =
        f.array_body && (f.deprecated.empty() || !notice_logger(f).enabled(log::Level::Warning));
    // Decided before `as_array` is called, so that a row able to take such a column receives it
    // unmade.
    if (array_body && f.array_body_takes_unmade && unmade_text_column(value))
        return f.array_body(bind_arguments(f, std::move(positional), *kw));

    const Array& array = value.as_array();
    if (array.ndim() == 0) raise_zero_d_iteration();
    const std::int64_t n = array.length();
    // Returns before binding, so neither the body nor the check of keyword names runs for an empty
    // array.
    if (n == 0) return Value::array(Array());
    if (array_body) return f.array_body(bind_arguments(f, std::move(positional), *kw));

    // Binding does not depend on the element, so it is done once; each element then takes
    // the first slot (or leads the tuple of a function whose first parameter is *args).
    positional[0] = array.item(0);
    return walk_items(array, bind_arguments(f, std::move(positional), *kw),
                      f.params.front().kind == ParamKind::VarPositional,
                      [&](const Args& args) { return run_body(f, args); });
}

}  // namespace

// A host row gets the arguments untouched: binding, the count check, the element walk and the
// deprecation notice are all bypassed.
Value call(const Function& f, std::span<const Value> positional, const Keywords& keywords) {
    const CallScope scope;
    if (f.host) [[unlikely]]
        return f.host->call(positional, keywords);
    // The span is read-only, while binding moves values into their slots, so it needs a list of
    // its own.
    ValueList values(positional.begin(), positional.end());
    if (f.vectorized) return call_vectorized(f, std::move(values), keywords);
    return run_body(f, bind_arguments(f, std::move(values), keywords));
}

// For a caller that gives up its list: the values are moved on instead of copied, and there are no
// keywords.
Value call(const Function& f, ValueList&& positional) {
    static const Keywords none;
    const CallScope scope;
    if (f.host) [[unlikely]]
        return f.host->call(positional, none);
    if (f.vectorized) return call_vectorized(f, std::move(positional), none);
    return run_body(f, bind_arguments(f, std::move(positional), none));
}

}  // namespace expression::functions
