// The host facilities seen from Python: the settings store, the log sink that forwards the
// engine's log records to Python's logging, the date formatting behind
// orvanta.core.datetime, the clock that tests fix, and the holiday look-up of
// orvanta.core.datetime.calendar.
#include <pybind11/pybind11.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "expression/settings.hpp"
#include "host/calendar.hpp"
#include "values.hpp"

namespace expression::python {
namespace {

// Forwards every record to the `log` of the Python module named like the logger, looked up
// at each record (so a host or a test may replace or patch it): one call of its `warning` (or
// `deprecated`, for a notice) with the finished text and nothing else, the host's logger
// deciding levels itself. Before that module is loaded, records go to
// logging.getLogger(name).warning. What the logger raises reaches the caller. The engine may
// log from any thread with the GIL released, so each call takes it.
struct PythonSink : log::Sink {
    static py::object module_log(const std::string& name) {
        PyObject* module = PyImport_GetModule(py::str(name).ptr());
        if (!module) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::object();
        }
        py::object mod = py::reinterpret_steal<py::object>(module);
        PyObject* found = PyObject_GetAttrString(mod.ptr(), "log");
        if (!found) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return py::object();
        }
        return py::reinterpret_steal<py::object>(found);
    }

    static void send(const std::string& logger, const char* method, const std::string& message) {
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
        py::gil_scoped_acquire gil;
        // The message is finished text: no %-arguments, so logging never formats it.
        py::object target = module_log(logger);
        if (target)
            target.attr(method)(message);
        else
            py::module_::import("logging").attr("getLogger")(logger).attr("warning")(message);
    }

    bool enabled(const std::string&, log::Level) override { return true; }

    void write(const std::string& logger, log::Level level, const std::string& message) override {
        const char* method = level >= log::Level::Error     ? "error"
                             : level >= log::Level::Warning ? "warning"
                             : level >= log::Level::Info    ? "info"
                                                            : "debug";
        send(logger, method, message);
    }

    void deprecated(const std::string& logger, const std::string& message) override {
        send(logger, "deprecated", message);
    }
};

py::object setting(const std::string& key) {
    auto v = settings::get(key);
    if (!v) throw py::key_error(key);
    return to_object(*v);
}

std::string date_strftime(py::handle date, py::object format) {
    if (!format.is_none() && !PyUnicode_Check(format.ptr()))
        throw TypeError(std::string("strftime() argument 1 must be str, not ") +
                        Py_TYPE(format.ptr())->tp_name);
    Value v = to_value(date);
    if (v.kind() == Kind::Date)
        return format.is_none() ? v.as_date().strftime()
                                : v.as_date().strftime(std::string(py::str(format)));
    if (v.kind() == Kind::DateTime)
        return format.is_none() ? v.as_date_time().strftime()
                                : v.as_date_time().strftime(std::string(py::str(format)));
    throw TypeError("strftime needs a date or a date-time");
}

// The test clock: a date-time (naive read as UTC) fixes the instant `now`, `today` and `time`
// read; None restores the system clock.
void set_clock(py::handle instant) {
    if (instant.is_none()) return set_clock_for_testing(std::nullopt);
    Value v = to_value(instant);
    if (v.kind() != Kind::DateTime) throw TypeError("the clock takes a datetime or None");
    set_clock_for_testing(v.as_date_time());
}

// ---- holidays ------------------------------------------------------------------------------
//
// While orvanta.core.datetime.calendar.get_holidays is the module's own function, the engine
// answers from its built-in rules and cache and never takes the GIL for holidays. The module
// reports each assignment of the attribute here; while another function stands there, the
// calendar's provider calls it (with the GIL) for each (code, year) the calendar asks. The
// answers are kept per replacement, and a (code, year) asked by several threads at once is
// fetched by one of them while the others wait with the GIL released, so the replacement is
// asked once per (code, year) while it stands. A thread that is itself inside a look-up never
// waits (the thread it would wait on may be waiting on its look-up): it asks for the pair too.

constexpr const char* kCalendarModule = "orvanta.core.datetime.calendar";
constexpr std::size_t kMaxAnswers = 65536;

struct PythonHolidays {
    using Key = std::pair<std::string, int>;
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t generation = 0;  // one per replacement
    std::map<Key, calendar::HolidayMap> answers;
    std::map<Key, std::thread::id> pending;  // being asked, by that thread
};

// Look-ups nested through evaluations that the look-up itself runs, on this thread.
thread_local int look_up_depth = 0;
constexpr int kMaxLookUpDepth = 32;

PythonHolidays& python_holidays() {
    static PythonHolidays* state = new PythonHolidays;  // outlives every thread at exit
    return *state;
}

// The answer of a look-up: a mapping of dates (a datetime counts as its day; ISO text such as
// "2023-01-02" or "20230102" is read as a date) to names, or an iterable of such dates.
calendar::HolidayMap holidays_from(py::handle answer) {
    static PyObject* date_class =
        py::object(py::module_::import("datetime").attr("date")).release().ptr();
    calendar::HolidayMap out;
    auto add = [&](py::handle key, py::handle name) {
        // Only dates and texts are read: any other key would be no date however it converted.
        const int is_date = PyObject_IsInstance(key.ptr(), date_class);
        if (is_date < 0) throw py::error_already_set();
        Value k = is_date || PyUnicode_Check(key.ptr()) ? to_value(key) : Value();
        Date d;
        if (k.kind() == Kind::Date)
            d = k.as_date();
        else if (k.kind() == Kind::DateTime)
            d = k.as_date_time().date();
        else if (k.is_text())
            d = Date::fromisoformat(k.as_text());
        else
            throw TypeError("holiday dates must be dates, not " +
                            std::string(py::str(py::type::of(key).attr("__name__"))));
        out.emplace(d, name.is_none() ? std::string() : std::string(py::str(name)));
    };
    if (answer.is_none() || PyUnicode_Check(answer.ptr()) || !py::hasattr(answer, "__iter__"))
        throw TypeError("get_holidays must answer a mapping of dates to names, not " +
                        std::string(py::str(py::type::of(answer).attr("__name__"))));
    if (py::hasattr(answer, "items")) {
        for (py::handle item : answer.attr("items")()) {
            auto pair = py::reinterpret_borrow<py::sequence>(item);
            add(pair[0], pair[1]);
        }
    } else {
        for (py::handle key : answer) add(key, py::none());
    }
    return out;
}

calendar::HolidayMap ask_python(std::string_view code, int year, std::uint64_t generation) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return calendar::builtin_holidays(code, year);
    PythonHolidays& s = python_holidays();
    py::gil_scoped_acquire gil;
    const PythonHolidays::Key key{std::string(code), year};
    bool marked = false;  // this thread marked the pair pending
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.generation != generation) break;  // replaced meanwhile: ask, keep nothing
            auto found = s.answers.find(key);
            if (found != s.answers.end()) return found->second;
            auto asking = s.pending.find(key);
            if (asking == s.pending.end()) {
                s.pending.emplace(key, std::this_thread::get_id());
                marked = true;
                break;
            }
            // The look-up evaluates something that needs its own answer: waiting would never end.
            if (asking->second == std::this_thread::get_id())
                throw RecursionError("maximum recursion depth exceeded");
            if (look_up_depth > 0) break;
        }
        // Another thread is asking: wait for it without the GIL, which it needs.
        py::gil_scoped_release nogil;
        std::unique_lock lock(s.mutex);
        s.done.wait(lock, [&] { return s.generation != generation || !s.pending.count(key); });
    }
    auto finish = [&](const calendar::HolidayMap* answer) {
        std::lock_guard lock(s.mutex);
        if (s.generation == generation) {
            if (marked) s.pending.erase(key);
            if (answer) {
                if (s.answers.size() >= kMaxAnswers) s.answers.clear();
                s.answers.emplace(key, *answer);
            }
        }
        s.done.notify_all();
    };
    if (look_up_depth >= kMaxLookUpDepth) {
        finish(nullptr);
        throw RecursionError("maximum recursion depth exceeded");
    }
    ++look_up_depth;
    struct Leave {
        ~Leave() { --look_up_depth; }
    } leave;
    try {
        py::object module = py::module_::import(kCalendarModule);
        py::list years;
        years.append(year);
        calendar::HolidayMap answer = holidays_from(
            module.attr("get_holidays")(py::str(key.first), py::arg("years") = years));
        finish(&answer);
        return answer;
    } catch (...) {
        finish(nullptr);
        throw;
    }
}

// Called by the calendar module whenever its `get_holidays` is assigned or deleted.
void use_python_holidays(bool replaced) {
    PythonHolidays& s = python_holidays();
    std::uint64_t generation;
    {
        std::lock_guard lock(s.mutex);
        generation = ++s.generation;
        s.answers.clear();
        s.pending.clear();
    }
    s.done.notify_all();
    if (!replaced) {
        calendar::set_holiday_provider(nullptr);
        return;
    }
    calendar::set_holiday_provider([generation](std::string_view code, int year) {
        return ask_python(code, year, generation);
    });
}

// A year read as Python's own C-int arguments read it (`datetime.date(year, 1, 1)`): the
// TypeError of what is no integer, the OverflowError of what is too large.
int year_of(py::handle year) {
    int y = 0;
    if (!PyArg_Parse(year.ptr(), "i", &y)) throw py::error_already_set();
    return y;
}

// The built-in rules, as the default `get_holidays` answers them: {Date: name}.
py::dict builtin_holidays(py::handle code, py::handle years) {
    py::dict out;
    if (code.is_none()) return out;
    const std::string text = py::str(code);
    std::vector<int> list;
    if (PyLong_Check(years.ptr())) {
        list.push_back(year_of(years));
    } else {
        for (py::handle y : years) list.push_back(year_of(y));
    }
    for (int y : list)
        for (const auto& [d, name] : calendar::builtin_holidays(text, y))
            out[to_object(Value::date(d))] = py::str(name);
    return out;
}

}  // namespace

void bind_host(py::module_& m) {
    m.def("_settings_get", &setting, py::arg("key"));
    m.def(
        "_settings_set",
        [](const std::string& key, py::handle value) { settings::set(key, to_value(value)); },
        py::arg("key"), py::arg("value"));
    m.def(
        "_settings_erase",
        [](const std::string& key) {
            if (!settings::get(key)) throw py::key_error(key);
            settings::erase(key);
        },
        py::arg("key"));

    log::set_sink(std::make_shared<PythonSink>());
    // Past interpreter exit nothing may call into Python any more.
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { log::set_sink(nullptr); }));

    m.def("_date_strftime", &date_strftime, py::arg("value"), py::arg("format") = py::none());
    m.def("_set_clock_for_testing", &set_clock, py::arg("instant"));

    m.def("_builtin_holidays", &builtin_holidays, py::arg("code"), py::arg("years"));
    m.def("_use_python_holidays", &use_python_holidays, py::arg("replaced"));
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { calendar::set_holiday_provider(nullptr); }));
}

}  // namespace expression::python
