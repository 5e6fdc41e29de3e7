// The host facilities seen from Python: the settings store, the log sink that forwards the
// engine's log records to Python's logging, the date formatting behind
// orvanta.core.datetime, the clock that tests fix, and the holiday look-up of
// orvanta.core.datetime.calendar.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "expression/settings.hpp"
#include "host/calendar.hpp"
#include "host/call_scope.hpp"
#include "values.hpp"

namespace expression::python {
namespace {

// Forwards every record to the `log` of the Python module named like the logger, looked up
// at each record (so a host or a test may replace or patch it): one call of its `warning` (or
// `deprecated`, for a notice) with the finished text and nothing else, the host's logger
// deciding levels itself. Before that module is loaded, records go to
// logging.getLogger(name).warning. What the logger raises reaches the caller. The engine may
// log from any thread with the GIL released, so each call takes it.
//
// The one exception: while the module's `log` is the SDK's own logger, unchanged, over a
// standard logger that takes no warnings (orvanta.core.log._takes_no_warnings), the call would
// do nothing, so warnings and notices are neither built nor sent. That is asked once per
// top-level call and logger (outside any call, at each record).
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

    static bool takes_no_warnings(const std::string& logger) {
        struct Answers {
            std::uint64_t call = 0;
            std::vector<std::pair<std::string, bool>> by_logger;
        };
        thread_local Answers answers;
        const std::uint64_t call = CallScope::current();
        if (call != 0 && answers.call == call) {
            for (const auto& [name, quiet] : answers.by_logger)
                if (name == logger) return quiet;
        }
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return true;  // `send` would drop it
        bool quiet;
        {
            py::gil_scoped_acquire gil;
            py::object check = py::module_::import("orvanta.core.log").attr("_takes_no_warnings");
            const int truth = PyObject_IsTrue(check(py::str(logger)).ptr());
            if (truth < 0) throw py::error_already_set();
            quiet = truth == 1;
        }
        if (call != 0) {
            if (answers.call != call) {
                answers.call = call;
                answers.by_logger.clear();
            }
            answers.by_logger.emplace_back(logger, quiet);
        }
        return quiet;
    }

    bool enabled(const std::string& logger, log::Level level) override {
        return level < log::Level::Warning || !takes_no_warnings(logger);
    }

    void write(const std::string& logger, log::Level level, const std::string& message) override {
        const char* method = level >= log::Level::Error     ? "error"
                             : level >= log::Level::Warning ? "warning"
                             : level >= log::Level::Info    ? "info"
                                                            : "debug";
        send(logger, method, message);
    }

    void deprecated(const std::string& logger, const std::string& message) override {
        if (!takes_no_warnings(logger)) send(logger, "deprecated", message);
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
// calendar's provider calls it (with the GIL) for each (code, year) the calendar asks, which
// the calendar keeps for the rest of that top-level call only.

constexpr const char* kCalendarModule = "orvanta.core.datetime.calendar";

// Look-ups nested through evaluations that the look-up itself runs, on this thread (a look-up
// that needs its own answer would otherwise recur without end).
thread_local int look_up_depth = 0;
constexpr int kMaxLookUpDepth = 32;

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

calendar::HolidayMap ask_python(std::string_view code, int year) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return calendar::builtin_holidays(code, year);
    py::gil_scoped_acquire gil;
    if (look_up_depth >= kMaxLookUpDepth) throw RecursionError("maximum recursion depth exceeded");
    ++look_up_depth;
    struct Leave {
        ~Leave() { --look_up_depth; }
    } leave;
    py::object module = py::module_::import(kCalendarModule);
    py::list years;
    years.append(year);
    return holidays_from(
        module.attr("get_holidays")(py::str(code.data(), code.size()), py::arg("years") = years));
}

// Called by the calendar module whenever its `get_holidays` is assigned or deleted.
void use_python_holidays(bool replaced) {
    calendar::set_holiday_provider(replaced ? calendar::HolidayProvider(&ask_python) : nullptr);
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
