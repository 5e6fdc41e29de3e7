// The process-wide settings store: a map from key to value behind one mutex.
#include "expression/settings.hpp"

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
    return d;
}

constexpr std::string_view kMaxElements = "ENGINES_EXPRESSION_MAX_ELEMENTS";

// A value the engine cannot use is refused when it is set, rather than ignored when read.
void check_value(std::string_view key, const Value& value) {
    if (key == kMaxElements && !(value.is_int() && value.as_int() > 0))
        throw ValueError(std::string(kMaxElements) + " must be a positive integer, got " +
                         py_repr(value));
}

std::map<std::string, Value, std::less<>>& store() {
    static std::map<std::string, Value, std::less<>> s = defaults();
    return s;
}

}  // namespace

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
}

void erase(std::string_view key) {
    std::lock_guard lock(store_mutex());
    auto it = store().find(key);
    if (it != store().end()) store().erase(it);
}

void reset() {
    std::lock_guard lock(store_mutex());
    store() = defaults();
}

std::uint64_t max_elements() {
    auto v = get(kMaxElements);
    if (v && v->is_int() && v->as_int() > 0) return std::uint64_t(v->as_int());
    return 100000000;
}

}  // namespace expression::settings
