// Holiday calendars and business-day arithmetic: the built-in "BR"/"ANBIMA" rules, the
// replaceable, cached holiday look-up, business-day walks, period boundaries, period deltas and
// differences, and the day expressions of Date.get_date_from_expression.
//
// The built-in rules never change, so every year of them is kept once computed, in one table
// of years 1..9999 read without a lock, beside a running count of weekday holidays that counts
// a span of many years in one subtraction. A replaced look-up may answer differently from one
// call to the next, so its answers are kept per (code, year) for one top-level call only
// (CallScope), in a cache of the calling thread; the provider runs unlocked (it may be Python
// code that takes the GIL), and a generation counter keeps an answer of a replaced provider
// out of the cache. Every walk over days steps with Date::add_days, so it ends at the edge of
// years 1..9999 with OverflowError at the latest.
#include "host/calendar.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "expression/errors.hpp"
#include "host/call_scope.hpp"
#include "host/datetime_format.hpp"
#include "value/text_form.hpp"

namespace expression::calendar {
namespace {

constexpr std::int64_t kMaxSpanDays = 3652059;  // 0001-01-01 .. 9999-12-31
constexpr std::int32_t kFirstDay = -719162;     // 0001-01-01
constexpr std::int32_t kLastDay = 2932896;      // 9999-12-31
// Room for every year of one replaced calendar, so a span over all of them is asked once.
constexpr std::size_t kMaxCacheEntries = 16384;
constexpr std::size_t kMaxCachedCodeLength = 64;
constexpr int kYears = date_settings::MAX_YEAR;

struct HolidaySet {
    HolidayMap names;
    std::vector<std::int32_t> days;  // sorted
    std::int64_t weekdays = 0;       // of those days, the ones on Monday to Friday
};

// The holidays of `year` in a look-up's answer (entries of other years are ignored).
HolidaySet holiday_set(HolidayMap found, int year) {
    HolidaySet set;
    for (auto& [d, name] : found) {
        if (d.year() != year) continue;
        set.days.push_back(d.days);
        if (d.weekday() < 5) ++set.weekdays;
        set.names.emplace(d, std::move(name));
    }
    std::sort(set.days.begin(), set.days.end());
    return set;
}

// A set that lives as long as the process, handed out without reference counting.
std::shared_ptr<const HolidaySet> unowned(const HolidaySet* set) {
    return std::shared_ptr<const HolidaySet>(std::shared_ptr<void>(), set);
}

const HolidaySet& no_holidays() {
    static const HolidaySet empty;
    return empty;
}

bool has_builtin_rules(std::string_view code) { return code == "BR" || code == "ANBIMA"; }

struct RuleDay {
    Date day;
    const char* name;
};

// The built-in holidays of `year` (1..9999), one per rule, in rule order; two rules may fall
// on one day (Good Friday on 21 April).
std::vector<RuleDay> builtin_rule_days(int year) {
    std::vector<RuleDay> days = {
        {Date::from_ymd(year, 1, 1), "Confraternização Universal"},
        {Date::from_ymd(year, 4, 21), "Tiradentes"},
        {Date::from_ymd(year, 5, 1), "Dia do Trabalho"},
        {Date::from_ymd(year, 9, 7), "Independência do Brasil"},
        {Date::from_ymd(year, 10, 12), "Nossa Senhora Aparecida"},
        {Date::from_ymd(year, 11, 2), "Finados"},
        {Date::from_ymd(year, 11, 15), "Proclamação da República"},
    };
    if (year >= 2024)
        days.push_back(
            {Date::from_ymd(year, 11, 20), "Dia Nacional de Zumbi e da Consciência Negra"});
    days.push_back({Date::from_ymd(year, 12, 25), "Natal"});
    const Date e = easter(year);
    days.push_back({e.add_days(-48), "Carnaval"});
    days.push_back({e.add_days(-47), "Carnaval"});
    days.push_back({e.add_days(-2), "Paixão de Cristo"});
    days.push_back({e.add_days(60), "Corpus Christi"});
    return days;
}

// The built-in holidays of `year` that fall on Monday to Friday, each day counted once.
std::int64_t builtin_weekday_holidays(int year) {
    std::vector<RuleDay> days = builtin_rule_days(year);
    std::sort(days.begin(), days.end(),
              [](const RuleDay& a, const RuleDay& b) { return a.day.days < b.day.days; });
    std::int64_t count = 0;
    for (std::size_t i = 0; i < days.size(); ++i)
        if ((i == 0 || days[i].day != days[i - 1].day) && days[i].day.weekday() < 5) ++count;
    return count;
}

// Every year of the built-in rules (both codes share them), each computed at its first use.
class BuiltinYears {
public:
    const HolidaySet& year(int y) {
        std::atomic<const HolidaySet*>& slot = sets_[std::size_t(y - 1)];
        const HolidaySet* set = slot.load(std::memory_order_acquire);
        if (set) return *set;
        auto made = std::make_unique<HolidaySet>(holiday_set(builtin_holidays("BR", y), y));
        if (slot.compare_exchange_strong(set, made.get(), std::memory_order_acq_rel))
            return *made.release();
        return *set;  // another thread was first
    }

    // Weekday holidays in the whole years from..to (1 <= from, to <= 9999; none when to < from).
    std::int64_t weekdays_in_years(int from, int to) {
        if (to < from) return 0;
        std::call_once(running_once_, [this] {
            running_.resize(kYears + 1);
            for (int y = 1; y <= kYears; ++y)
                running_[std::size_t(y)] =
                    running_[std::size_t(y - 1)] + builtin_weekday_holidays(y);
        });
        return running_[std::size_t(to)] - running_[std::size_t(from - 1)];
    }

private:
    std::array<std::atomic<const HolidaySet*>, kYears> sets_{};
    std::once_flag running_once_;
    std::vector<std::int64_t> running_;  // [y]: weekday holidays in years 1..y
};

BuiltinYears& builtin_years() {
    static BuiltinYears* years = new BuiltinYears;  // outlives every thread at exit
    return *years;
}

struct CacheKey {
    std::string code;
    int year;
};

struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return std::pair<std::string_view, int>(a.code, a.year) <
               std::pair<std::string_view, int>(b.code, b.year);
    }
};

struct KeyView {
    std::string_view code;
    int year;
};

struct Store {
    std::mutex mutex;
    std::atomic<bool> replaced = false;               // a provider stands
    std::shared_ptr<const HolidayProvider> provider;  // null: the built-in rules
    std::uint64_t generation = 0;                     // one per provider
};

Store& store() {
    static Store s;
    return s;
}

// The built-in rules' set, read without a lock.
std::shared_ptr<const HolidaySet> builtin_set(std::string_view code, int year) {
    if (!has_builtin_rules(code) || year < 1 || year > kYears) return unowned(&no_holidays());
    return unowned(&builtin_years().year(year));
}

// The answers of a replaced look-up within this thread's current call, so that one call asks
// once per (code, year) and the next call asks again.
struct CallCache {
    std::uint64_t call = 0;
    std::uint64_t generation = 0;
    std::map<CacheKey, std::shared_ptr<const HolidaySet>, KeyLess> sets;
};

thread_local CallCache call_cache;

// The cache of the current call for the provider of `generation`, emptied when the call or the
// provider changed; null outside any call.
CallCache* cache_for(std::uint64_t generation) {
    const std::uint64_t call = CallScope::current();
    if (call == 0) return nullptr;
    if (call_cache.call != call || call_cache.generation != generation) {
        call_cache.sets.clear();
        call_cache.call = call;
        call_cache.generation = generation;
    }
    return &call_cache;
}

// The provider standing and its generation; a null provider for the built-in rules.
std::pair<std::shared_ptr<const HolidayProvider>, std::uint64_t> standing_provider() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return {s.provider, s.generation};
}

std::shared_ptr<const HolidaySet> holidays_of(std::string_view code, int year) {
    if (!store().replaced.load(std::memory_order_acquire)) return builtin_set(code, year);
    const auto [provider, generation] = standing_provider();
    if (!provider) return builtin_set(code, year);  // restored meanwhile
    if (CallCache* cache = cache_for(generation)) {
        auto it = cache->sets.find(KeyView{code, year});
        if (it != cache->sets.end()) return it->second;
    }
    // The provider runs unlocked and may evaluate (and so fill this cache) or replace itself.
    std::shared_ptr<const HolidaySet> result =
        std::make_shared<const HolidaySet>(holiday_set((*provider)(code, year), year));
    if (code.size() <= kMaxCachedCodeLength && standing_provider().second == generation) {
        if (CallCache* cache = cache_for(generation)) {
            if (cache->sets.size() >= kMaxCacheEntries) cache->sets.clear();
            cache->sets.emplace(CacheKey{std::string(code), year}, result);
        }
    }
    return result;
}

// Weekday holidays of a replaced look-up in the whole years from..to: the years this call has
// asked for are counted in one pass (they lie side by side in the cache), the others asked for.
std::int64_t replaced_weekdays_in_years(std::string_view code, int from, int to) {
    std::int64_t count = 0;
    std::vector<int> missing;
    if (CallCache* cache = cache_for(standing_provider().second)) {
        auto it = cache->sets.lower_bound(KeyView{code, from});
        for (int y = from; y <= to; ++y) {
            if (it != cache->sets.end() && it->first.code == code && it->first.year == y) {
                count += it->second->weekdays;
                ++it;
            } else {
                missing.push_back(y);
            }
        }
    } else {
        for (int y = from; y <= to; ++y) missing.push_back(y);
    }
    for (int y : missing) count += holidays_of(code, y)->weekdays;
    return count;
}

// The holidays of one calendar as seen by one operation: keeps the set of the year last asked.
// An operation called on its own is one call of the look-up's cache; within an evaluation it
// belongs to the evaluation's call.
class Holidays {
public:
    explicit Holidays(CalendarCode code)
        : code_(code), builtin_(!store().replaced.load(std::memory_order_acquire)) {}

    bool holiday(Date d) {
        if (!code_) return false;
        int y = d.year();
        if (!set_ || y != year_) {
            set_ = set_of(y);
            year_ = y;
        }
        return std::binary_search(set_->days.begin(), set_->days.end(), d.days);
    }
    // The holiday test comes first, so a scan asks for every year it crosses.
    bool business(Date d) { return !holiday(d) && d.weekday() < 5; }
    bool eligible(Date d, bool bizdays) { return !holiday(d) && (!bizdays || d.weekday() < 5); }

    // Business days in [a, b] (a <= b): weekdays less the weekday holidays.
    std::int64_t count_business(Date a, Date b) {
        std::int64_t n = std::int64_t(b.days) - a.days + 1;
        std::int64_t count = n / 7 * 5;
        for (std::int64_t k = n / 7 * 7; k < n; ++k) {
            if (Date{std::int32_t(a.days + k)}.weekday() < 5) ++count;
        }
        return count - weekday_holidays(a, b);
    }

    // Holidays on Monday to Friday in [a, b] (a <= b). The years at either end are searched;
    // the whole years between count from their sets (the built-in rules: their running count).
    std::int64_t weekday_holidays(Date a, Date b) {
        if (!code_) return 0;
        const int first = a.year(), last = b.year();
        std::int64_t count = weekdays_within(*set_of(first), a, b);
        if (last == first) return count;
        count += weekdays_within(*set_of(last), a, b);
        if (!builtin_) {
            count += replaced_weekdays_in_years(*code_, first + 1, last - 1);
        } else if (has_builtin_rules(*code_)) {
            count += builtin_years().weekdays_in_years(first + 1, last - 1);
        }
        return count;
    }

private:
    std::shared_ptr<const HolidaySet> set_of(int year) const {
        return builtin_ ? builtin_set(*code_, year) : holidays_of(*code_, year);
    }

    static std::int64_t weekdays_within(const HolidaySet& set, Date a, Date b) {
        auto lo = std::lower_bound(set.days.begin(), set.days.end(), a.days);
        auto hi = std::upper_bound(set.days.begin(), set.days.end(), b.days);
        return std::count_if(lo, hi, [](std::int32_t d) { return Date{d}.weekday() < 5; });
    }

    CallScope scope_;
    CalendarCode code_;
    bool builtin_;  // the built-in rules stood when the operation began
    int year_ = 0;
    std::shared_ptr<const HolidaySet> set_;
};

// The `k`-th weekday (k >= 1) strictly after `d` (direction 1) or strictly before it (-1).
Date add_weekdays(Date d, std::int64_t k, int direction) {
    const int w = int(d.weekday());
    if (direction > 0) {
        // From a weekend day count as from the Friday before it.
        const Date from = w >= 5 ? Date{d.days - (w - 4)} : d;
        const std::int64_t total = std::int64_t(from.weekday()) + k;
        return from.add_days(total / 5 * 7 + total % 5 - std::int64_t(from.weekday()));
    }
    // From a weekend day count as from the Monday after it.
    const Date from = w >= 5 ? Date{d.days + (7 - w)} : d;
    const std::int64_t to_friday = 4 - std::int64_t(from.weekday());
    const std::int64_t total = to_friday + k;
    return from.add_days(to_friday - (total / 5 * 7 + total % 5));
}

Date step_to_business(Date d, int direction, Holidays& h) {
    do {
        d = d.add_days(direction);
    } while (!h.business(d));
    return d;
}

void add_holiday(HolidayMap& m, Date d, const char* name) {
    auto [it, inserted] = m.emplace(d, name);
    if (!inserted) it->second += std::string(", ") + name;
}

// First and last calendar day of the period that holds `d`, as day numbers. The weeks at
// either end of years 1..9999 reach one day past them (Sunday 0000-12-31, Saturday
// 10000-01-01); no other period does.
std::pair<std::int64_t, std::int64_t> period_bounds(Period period, Date d) {
    // The day before the first of the month after month `m` (1..12) of `d`'s year.
    auto end_of_month = [&](unsigned m) -> std::int64_t {
        if (m == 12) return Date::from_ymd(d.year(), 12, 31).days;
        return std::int64_t(Date::from_ymd(d.year(), m + 1, 1).days) - 1;
    };
    switch (period) {
        case Period::Week: {
            const std::int64_t sunday = std::int64_t(d.days) - (d.weekday() + 1) % 7;
            return {sunday, sunday + 6};
        }
        case Period::Month:
            return {Date::from_ymd(d.year(), d.month(), 1).days, end_of_month(d.month())};
        case Period::Quarter: {
            const unsigned first_month = (d.quarter() - 1) * 3 + 1;
            return {Date::from_ymd(d.year(), first_month, 1).days, end_of_month(first_month + 2)};
        }
        case Period::Year:
        default:
            return {Date::from_ymd(d.year(), 1, 1).days, Date::from_ymd(d.year(), 12, 31).days};
    }
}

// The first eligible day from `from` on, stepping by `step` (1 or -1). A day past years
// 1..9999 is a weekend day of a week at the edge: never a business day, and without `bizdays`
// the answer itself, which lies out of range.
Date search_eligible(std::int64_t from, int step, bool bizdays, Holidays& h) {
    if (from < kFirstDay || from > kLastDay) {
        if (!bizdays) throw OverflowError("date value out of range");
        from += step;
    }
    Date x{std::int32_t(from)};
    while (!h.eligible(x, bizdays)) x = x.add_days(step);
    return x;
}

enum class Unit { Days, BusinessDays, Weeks, Months, Years };

Unit parse_periodicity(std::string_view p) {
    if (p == "D") return Unit::Days;
    if (p == "B") return Unit::BusinessDays;
    if (p == "W") return Unit::Weeks;
    if (p == "M") return Unit::Months;
    if (p == "Y") return Unit::Years;
    throw ValueError(INVALID_PERIODICITY);
}

std::int64_t checked_product(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw OverflowError("date value out of range");
    return r;
}

// ---- day expressions ---------------------------------------------------------------------

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return r;
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (i < s.size()) {
        while (i < s.size() && blank(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !blank(s[j])) ++j;
        if (j > i) out.push_back(lower(s.substr(i, j - i)));
        i = j;
    }
    return out;
}

// "12", "12th", "1st", "2nd", "3rd" (any suffix on any number): the number, or nothing.
std::optional<std::int64_t> ordinal_number(const std::string& w) {
    std::size_t n = 0;
    while (n < w.size() && w[n] >= '0' && w[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    std::string_view suffix = std::string_view(w).substr(n);
    if (!(suffix.empty() || suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th")) {
        return std::nullopt;
    }
    std::int64_t v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        v = v > 100000000000000LL ? v : v * 10 + (w[k] - '0');  // saturates far past any date
    }
    return v;
}

std::optional<std::int64_t> position(const std::string& w) {
    static const char* names[] = {"first", "second",  "third",  "fourth", "fifth",
                                  "sixth", "seventh", "eighth", "ninth",  "tenth"};
    for (int k = 0; k < 10; ++k) {
        if (w == names[k]) return k + 1;
    }
    return ordinal_number(w);
}

std::optional<unsigned> business_weekday(const std::string& w) {
    static const char* full[] = {"monday", "tuesday", "wednesday", "thursday", "friday"};
    for (unsigned k = 0; k < 5; ++k) {
        if (w == full[k] || w == std::string_view(full[k]).substr(0, 3)) return k;
    }
    return std::nullopt;
}

std::string ordinal_text(std::int64_t n) {
    std::int64_t tens = n % 100;
    const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                         : n % 10 == 1              ? "st"
                         : n % 10 == 2              ? "nd"
                         : n % 10 == 3              ? "rd"
                                                    : "th";
    return std::to_string(n) + suffix;
}

}  // namespace

// ---- holidays ----------------------------------------------------------------------------

Date easter(int year) {
    const int a = year % 19, b = year / 100, c = year % 100;
    const int d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
    const int h = (19 * a + b - d - g + 15) % 30;
    const int i = c / 4, k = c % 4;
    const int l = (32 + 2 * e + 2 * i - h - k) % 7;
    const int m = (a + 11 * h + 22 * l) / 451;
    const int month = (h + l - 7 * m + 114) / 31;
    const int day = (h + l - 7 * m + 114) % 31 + 1;
    return Date::from_ymd(year, month, day);
}

HolidayMap builtin_holidays(std::string_view code, int year) {
    HolidayMap m;
    if (!has_builtin_rules(code)) return m;
    if (year < date_settings::MIN_YEAR || year > date_settings::MAX_YEAR) return m;
    for (const auto& [d, name] : builtin_rule_days(year)) add_holiday(m, d, name);
    return m;
}

void set_holiday_provider(HolidayProvider provider) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.provider = provider ? std::make_shared<const HolidayProvider>(std::move(provider)) : nullptr;
    s.replaced.store(s.provider != nullptr, std::memory_order_release);
    ++s.generation;
}

bool holidays_replaced() noexcept { return store().replaced.load(std::memory_order_acquire); }

void clear_holiday_cache() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    ++s.generation;
}

HolidayMap get_holidays(CalendarCode code, std::span<const int> years) {
    HolidayMap out;
    if (!code) return out;
    const CallScope scope;
    for (int y : years) {
        auto set = holidays_of(*code, y);
        for (const auto& [d, name] : set->names) out.emplace(d, name);
    }
    return out;
}

bool is_holiday(Date d, CalendarCode code) { return Holidays(code).holiday(d); }
bool is_business_day(Date d, CalendarCode code) { return Holidays(code).business(d); }

// ---- business-day walks ------------------------------------------------------------------

Date previous_business_day(Date d, CalendarCode code) {
    Holidays h(code);
    return step_to_business(d, -1, h);
}

Date next_business_day(Date d, CalendarCode code) {
    Holidays h(code);
    return step_to_business(d, 1, h);
}

Date add_business_days(Date d, std::int64_t n, CalendarCode code) {
    if (n > kMaxSpanDays || n < -kMaxSpanDays) throw OverflowError("date value out of range");
    if (n == 0) return d;
    Holidays h(code);
    // Jump over the weekdays arithmetically, then over as many more as the jumped span held
    // weekday holidays, until a jump crosses none: a few rounds, whatever the distance.
    const int direction = n < 0 ? -1 : 1;
    std::int64_t left = n < 0 ? -n : n;
    while (left > 0) {
        const Date to = add_weekdays(d, left, direction);
        left = direction > 0 ? h.weekday_holidays(Date{d.days + 1}, to)
                             : h.weekday_holidays(to, Date{d.days - 1});
        d = to;
    }
    return d;
}

// ---- period boundaries -------------------------------------------------------------------

Date first_day_of(Period period, Date d, bool bizdays, CalendarCode code) {
    Holidays h(code);
    return search_eligible(period_bounds(period, d).first, 1, bizdays, h);
}

Date last_day_of(Period period, Date d, bool bizdays, CalendarCode code) {
    Holidays h(code);
    return search_eligible(period_bounds(period, d).second, -1, bizdays, h);
}

bool is_first_day_of(Period period, Date d, bool bizdays, CalendarCode code) {
    return first_day_of(period, d, bizdays, code) == d;
}

bool is_last_day_of(Period period, Date d, bool bizdays, CalendarCode code) {
    return last_day_of(period, d, bizdays, code) == d;
}

// ---- deltas and differences --------------------------------------------------------------

Date delta(Date d, std::int64_t period, std::string_view periodicity, CalendarCode code) {
    switch (parse_periodicity(periodicity)) {
        case Unit::Days:
            return d.add_days(period);
        case Unit::BusinessDays:
            return add_business_days(d, period, code);
        case Unit::Weeks:
            return d.add_days(checked_product(period, 7));
        case Unit::Months:
            return d.add_months(period);
        case Unit::Years:
        default:
            return d.add_years(period);
    }
}

std::int64_t diff(Date start, Date end, std::string_view periodicity, CalendarCode code) {
    const Unit unit = parse_periodicity(periodicity);
    const std::int64_t days = start.days_until(end);
    switch (unit) {
        case Unit::Days:
            return days;
        case Unit::Weeks:
            return days / 7;
        case Unit::BusinessDays: {
            if (days == 0) return 0;
            Holidays h(code);
            if (days > 0) return h.count_business(Date{start.days + 1}, end);
            return -h.count_business(end, Date{start.days - 1});
        }
        case Unit::Months:
        case Unit::Years:
        default: {
            std::int64_t months = (std::int64_t(end.year()) - start.year()) * 12 +
                                  (std::int64_t(end.month()) - start.month());
            if (days >= 0) {
                while (months > 0 && start.add_months(months) > end) --months;
            } else {
                while (months < 0 && start.add_months(months) < end) ++months;
            }
            return unit == Unit::Months ? months : months / 12;
        }
    }
}

std::int64_t days_range_count(Date start, Date end) {
    return std::max<std::int64_t>(0, start.days_until(end));
}

std::int64_t bizdays_range_count(Date start, Date end, CalendarCode code) {
    if (end <= start) return 0;
    return Holidays(code).count_business(start, Date{end.days - 1});
}

// ---- day expressions ---------------------------------------------------------------------

Date date_from_expression(std::string_view expression, std::int64_t year, std::int64_t month,
                          std::optional<std::int64_t> day, CalendarCode code) {
    auto invalid = [&]() { return ValueError("Invalid day expression: " + text_repr(expression)); };
    if (year < date_settings::MIN_YEAR || year > date_settings::MAX_YEAR) {
        throw ValueError("year " + std::to_string(year) + " is out of range");
    }
    if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
    const std::vector<std::string> w = words(expression);
    Holidays h(code);

    // "previous bizday", "next bizday"
    if (w.size() == 2 && (w[0] == "previous" || w[0] == "next") && w[1] == "bizday") {
        if (!day) throw ValueError("The day expression " + text_repr(expression) + " needs a day");
        Date ref = Date::from_ymd(year, month, *day);
        return step_to_business(ref, w[0] == "next" ? 1 : -1, h);
    }

    if (w.empty()) throw invalid();
    const std::optional<std::int64_t> n = position(w[0]);
    if (!n || *n < 1) throw invalid();

    // "<n> bizday", "<n> day"
    if (w.size() == 2 && (w[1] == "bizday" || w[1] == "day")) {
        if (w[1] == "day") return Date::from_ymd(year, month, *n);
        Date x = Date::from_ymd(year, month, 1);
        std::int64_t count = 0;
        for (; x.month() == unsigned(month); x = Date{x.days + 1}) {
            if (h.business(x) && ++count == *n) return x;
            if (x.days == kLastDay) break;
        }
        throw ValueError("There is no " + ordinal_text(*n) + " business day in " +
                         Date::from_ymd(year, month, 1).isoformat().substr(0, 7));
    }

    // "<n> [<weekday>] bizday after|before <d>th day"
    std::optional<unsigned> weekday;
    std::size_t k = 1;
    if (w.size() == 6) {
        weekday = business_weekday(w[1]);
        if (!weekday) {
            throw ValueError("Invalid weekday in day expression " + text_repr(expression) +
                             ": business days fall on Monday to Friday");
        }
        k = 2;
    } else if (w.size() != 5) {
        throw invalid();
    }
    if (w[k] != "bizday" || (w[k + 1] != "after" && w[k + 1] != "before") || w[k + 3] != "day") {
        throw invalid();
    }
    const bool after = w[k + 1] == "after";
    const std::optional<std::int64_t> ref_day = ordinal_number(w[k + 2]);
    if (!ref_day) throw invalid();
    const Date ref = Date::from_ymd(year, month, *ref_day);
    if (*n > kMaxSpanDays) throw OverflowError("date value out of range");

    if (!weekday) return add_business_days(ref, after ? *n : -*n, code);
    // Fewer weeks than that span the whole range of dates.
    if (*n > kMaxSpanDays / 7 + 1) throw OverflowError("date value out of range");
    // The weekday form counts the reference day itself going forward, never going backward.
    Date x = after ? ref : ref.add_days(-1);
    const int wd = int(*weekday);
    const int diff_days =
        after ? (wd - int(x.weekday()) + 7) % 7 : -((int(x.weekday()) - wd + 7) % 7);
    x = x.add_days(diff_days);
    for (std::int64_t left = *n;;) {
        if (!h.holiday(x) && --left == 0) return x;
        x = x.add_days(after ? 7 : -7);
    }
}

}  // namespace expression::calendar
