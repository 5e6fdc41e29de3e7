// The process-wide settings store: a map from key to value behind one mutex.
#include "expression/settings.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "expression/errors.hpp"
#include "value/text_form.hpp"

namespace expression::settings {
namespace {

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, Value, std::less<>> defaults() {
    std::map<std::string, Value, std::less<>> d;
    d["ENGINES_EXPRESSION_DEFAULT_DATA_TYPES"] =
        Value::tuple({Value::text("cpp_var"), Value::text("str_var")});
    d["SIMPLE_UNIQUE_ID_LENGTH"] = Value::integer(12);
    d["ENGINES_EXPRESSION_MAX_ELEMENTS"] = Value::integer(100000000);
    d["ENGINES_EXPRESSION_REPEATED_VALUES_ONCE"] = Value::boolean(true);
    return d;
}

constexpr std::string_view kMaxElements = "ENGINES_EXPRESSION_MAX_ELEMENTS";
constexpr std::string_view kRepeatedValuesOnce = "ENGINES_EXPRESSION_REPEATED_VALUES_ONCE";

// A value the engine cannot use is refused when it is set, rather than ignored when read.
void check_value(std::string_view key, const Value& value) {
    if (key == kMaxElements && !(value.is_int() && value.as_int() > 0))
        throw ValueError(std::string(kMaxElements) + " must be a positive integer, got " +
                         message_repr(value));
    if (key == kRepeatedValuesOnce && !value.is_bool())
        throw ValueError(std::string(kRepeatedValuesOnce) + " must be True or False, got " +
                         message_repr(value));
}

std::map<std::string, Value, std::less<>>& store() {
    static std::map<std::string, Value, std::less<>> s = defaults();
    return s;
}

// Bumped by every change (under the store's lock), so readers can keep what they derived
// from a setting until the next change without taking the lock on every call.
std::atomic<std::uint64_t> changes{1};
// The size limit as max_elements reads it, kept current by every change: the element-wise
// driver checks it for every array, from every thread at once.
std::atomic<std::uint64_t> limit{0};
// Whether repeated values are worked once, read by every element-wise call.
std::atomic<bool> repeats_once{true};

constexpr std::uint64_t kDefaultLimit = 100000000;

// Called with the lock held after any change.
void changed() {
    auto it = store().find(kMaxElements);
    const bool valid = it != store().end() && it->second.is_int() && it->second.as_int() > 0;
    limit.store(valid ? std::uint64_t(it->second.as_int()) : kDefaultLimit,
                std::memory_order_relaxed);
    auto once = store().find(kRepeatedValuesOnce);
    repeats_once.store(once == store().end() || !once->second.is_bool() || once->second.as_bool(),
                       std::memory_order_relaxed);
    changes.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::uint64_t generation() noexcept { return changes.load(std::memory_order_acquire); }

std::optional<Value> get(std::string_view key) {
    std::lock_guard lock(store_mutex());
    auto it = store().find(key);
    if (it == store().end()) return std::nullopt;
    return it->second;
}

void set(std::string_view key, Value value) {
    check_value(key, value);
    std::lock_guard lock(store_mutex());
    store().insert_or_assign(std::string(key), std::move(value));
    changed();
}

void erase(std::string_view key) {
    std::lock_guard lock(store_mutex());
    auto it = store().find(key);
    if (it != store().end()) store().erase(it);
    changed();
}

void reset() {
    std::lock_guard lock(store_mutex());
    store() = defaults();
    changed();
}

std::uint64_t max_elements() {
    const std::uint64_t current = limit.load(std::memory_order_relaxed);
    return current != 0 ? current : kDefaultLimit;  // 0: nothing changed since start-up
}

bool repeated_values_once() noexcept { return repeats_once.load(std::memory_order_relaxed); }

}  // namespace expression::settings
