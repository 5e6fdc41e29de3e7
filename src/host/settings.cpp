// The process-wide settings store: a map from key to value behind one mutex.
#include "expression/settings.hpp"

#include <map>
#include <mutex>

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
    auto v = get("ENGINES_EXPRESSION_MAX_ELEMENTS");
    if (v && v->is_int() && v->as_int() > 0) return std::uint64_t(v->as_int());
    return 100000000;
}

}  // namespace expression::settings
