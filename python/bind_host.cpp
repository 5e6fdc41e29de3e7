// The host facilities seen from Python: the settings store, the log sink that forwards the
// engine's log records to Python's logging, the clock that tests fix, and the holiday look-up
// of orvanta.core.datetime.calendar.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "expression/settings.hpp"
#include "held_objects.hpp"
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
// do nothing, so warnings and notices are neither built nor sent. The tests of the logger
// itself (the module's own object, its type, no method patched on it or its classes) are made
// at each record, so a logger replaced in the middle of a call receives what follows; they
// are read again only once something they read has changed (`Reading`). Only the standard
// logger's answer to `isEnabledFor(WARNING)` is kept, for the rest of the top-level call
// (outside any call, it is asked at each record).

// What orvanta.core.log's rule reads, as that module made it when it loaded: the first Logger
// made under each name, the SDK's Logger class, logging.Logger, and the methods of both
// classes it saw then. Held for the process.
struct LogRule {
    PyObject* own;              // _OWN: name -> the Logger a module made for its `log`
    PyObject* sdk_logger;       // orvanta.core.log.Logger
    PyObject* standard_logger;  // logging.Logger
    std::vector<std::pair<PyObject*, PyObject*>> class_methods;  // (class dict, name)
    std::vector<PyObject*> seen;         // the functions those names held at load
    std::vector<PyObject*> class_dicts;  // of the two classes

    // Made at the first need, with the GIL held. Not a guarded static: the import may let
    // another thread take the GIL, which would then wait on the guard while holding it.
    static const LogRule& get() {
        static const LogRule* rule = nullptr;
        if (!rule) rule = new LogRule(load());
        return *rule;
    }

private:
    static LogRule load() {
        py::module_ m = py::module_::import("orvanta.core.log");
        LogRule r;
        r.own = py::object(m.attr("_OWN")).release().ptr();
        r.sdk_logger = py::object(m.attr("Logger")).release().ptr();
        r.standard_logger =
            py::object(py::module_::import("logging").attr("Logger")).release().ptr();
        for (py::handle item : py::object(m.attr("_METHODS"))) {
            const auto pair = py::reinterpret_borrow<py::tuple>(item);
            auto* cls = reinterpret_cast<PyTypeObject*>(py::object(pair[0]).release().ptr());
            r.class_methods.emplace_back(cls->tp_dict, py::object(pair[1]).release().ptr());
            if (std::find(r.class_dicts.begin(), r.class_dicts.end(), cls->tp_dict) ==
                r.class_dicts.end())
                r.class_dicts.push_back(cls->tp_dict);
        }
        for (py::handle f : py::object(m.attr("_SEEN"))) r.seen.push_back(Py_NewRef(f.ptr()));
        return r;
    }
};

// Interned names, made once (GIL held).
PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

// `dict`'s item for `key` (borrowed), or nullptr; a failing look-up raises.
PyObject* dict_item(PyObject* dict, PyObject* key) {
    PyObject* item = PyDict_GetItemWithError(dict, key);
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return item;
}

// Whether `dict` holds `key`; a failing look-up raises.
bool holds(PyObject* dict, PyObject* key) { return dict_item(dict, key) != nullptr; }

// A dict's version tag, which Python 3.11 changes at every change to any dict (a new dict
// gets a tag never seen before): an unchanged tag says the dict holds what it held.
std::uint64_t version_of(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// The dict of an instance, made if the object had none yet (as `vars(o)` makes it).
PyObject* instance_dict(PyObject* o) {
    PyObject** slot = _PyObject_GetDictPtr(o);
    return slot ? *slot : nullptr;
}

// What an answer of `own_standard_logger` read: the dicts by their version tags and the
// objects by their types and dicts. While none of it changed the answer stands, so the tests
// are made again only after something they read has changed. The objects are held.
struct Reading {
    PyObject* name = nullptr;
    PyObject *module = nullptr, *log = nullptr, *log_dict = nullptr, *inner = nullptr,
             *inner_dict = nullptr;
    PyTypeObject* module_type = nullptr;
    std::vector<std::pair<PyObject*, std::uint64_t>> tags;  // (dict, its version tag)

    bool unchanged() const {
        const LogRule& rule = LogRule::get();
        if (!inner || Py_TYPE(module) != module_type ||
            reinterpret_cast<PyObject*>(Py_TYPE(log)) != rule.sdk_logger ||
            reinterpret_cast<PyObject*>(Py_TYPE(inner)) != rule.standard_logger ||
            instance_dict(log) != log_dict || instance_dict(inner) != inner_dict)
            return false;
        for (const auto& [dict, tag] : tags)
            if (version_of(dict) != tag) return false;
        return true;
    }
    void release() noexcept {
        for (PyObject* o : {module, log, log_dict, inner, inner_dict}) Py_XDECREF(o);
        *this = Reading{};
    }
};

// The standard logger under the `log` of the module `name`, when that `log` is the module's
// own SDK Logger with nothing of it changed (`_takes_no_warnings` but its last test); else
// nothing. GIL held. `reading` receives what a found logger's answer read, when the module is
// a module whose own dict holds its `log` (else it stays empty).
py::object own_standard_logger(PyObject* name, Reading& reading) {
    static PyObject *const log_name = interned("log"), *const logger_name = interned("logger"),
                           *const warning = interned("warning"),
                           *const deprecated = interned("deprecated"),
                           *const is_enabled_for = interned("isEnabledFor");
    const LogRule& rule = LogRule::get();
    PyObject* modules = PyImport_GetModuleDict();
    const std::uint64_t modules_tag = version_of(modules);
    PyObject* module = PyImport_GetModule(name);
    if (!module) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    const auto owner = py::reinterpret_steal<py::object>(module);
    PyObject* found = PyObject_GetAttr(module, log_name);
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    const auto log = py::reinterpret_steal<py::object>(found);
    PyObject* own = dict_item(rule.own, name);
    if (found != own || reinterpret_cast<PyObject*>(Py_TYPE(found)) != rule.sdk_logger)
        return py::object();
    for (std::size_t i = 0; i < rule.class_methods.size(); ++i) {
        const auto& [dict, method] = rule.class_methods[i];
        PyObject* now = dict_item(dict, method);
        if (now != rule.seen[i]) return py::object();
    }
    const auto log_dict =
        py::reinterpret_steal<py::object>(PyObject_GenericGetDict(found, nullptr));
    if (!log_dict) throw py::error_already_set();
    if (holds(log_dict.ptr(), warning) || holds(log_dict.ptr(), deprecated)) return py::object();
    PyObject* inner = dict_item(log_dict.ptr(), logger_name);
    if (!inner || reinterpret_cast<PyObject*>(Py_TYPE(inner)) != rule.standard_logger)
        return py::object();
    const auto inner_dict =
        py::reinterpret_steal<py::object>(PyObject_GenericGetDict(inner, nullptr));
    if (!inner_dict) throw py::error_already_set();
    if (holds(inner_dict.ptr(), warning) || holds(inner_dict.ptr(), is_enabled_for))
        return py::object();
    PyObject* module_dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
    if (module_dict && PyDict_GetItemWithError(module_dict, log_name) == found &&
        instance_dict(found) == log_dict.ptr() && instance_dict(inner) == inner_dict.ptr()) {
        reading.release();
        reading.name = name;
        reading.module = Py_NewRef(module);
        reading.module_type = Py_TYPE(module);
        reading.log = Py_NewRef(found);
        reading.log_dict = Py_NewRef(log_dict.ptr());
        reading.inner = Py_NewRef(inner);
        reading.inner_dict = Py_NewRef(inner_dict.ptr());
        reading.tags = {{modules, modules_tag},
                        {rule.own, version_of(rule.own)},
                        {module_dict, version_of(module_dict)},
                        {log_dict.ptr(), version_of(log_dict.ptr())},
                        {inner_dict.ptr(), version_of(inner_dict.ptr())}};
        for (PyObject* d : rule.class_dicts) reading.tags.emplace_back(d, version_of(d));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(inner);
}

// The standard logger for `name` as `own_standard_logger` finds it, its last answer reused
// while nothing it read has changed. GIL held.
py::object standard_logger_of(PyObject* name) {
    static std::vector<Reading> readings;  // one per logger name; the GIL guards them
    const auto of_name = [name](const Reading& r) { return r.name == name; };
    if (auto r = std::find_if(readings.begin(), readings.end(), of_name);
        r != readings.end() && r->unchanged())
        return py::reinterpret_borrow<py::object>(r->inner);
    Reading fresh;
    py::object found = own_standard_logger(name, fresh);
    fresh.name = name;
    // Found again: Python code may have run meanwhile (a module's own __getattr__).
    if (auto r = std::find_if(readings.begin(), readings.end(), of_name); r != readings.end()) {
        r->release();
        *r = fresh;
    } else {
        readings.push_back(fresh);
    }
    return found;
}

// The answers of standard loggers to `isEnabledFor(WARNING)` in this thread's current call,
// each logger held so that no other takes its address meanwhile.
struct EnabledAnswers {
    std::uint64_t call = 0;
    std::vector<std::pair<PyObject*, bool>> by_logger;  // (logger, takes warnings)

    ~EnabledAnswers() { forget(); }
    void forget() noexcept {
        for (const auto& [logger, enabled] : by_logger) release_reference(logger);
        by_logger.clear();
    }
};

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
        // A handler is Python code.
        const PythonCall call;
        // The message is finished text: no %-arguments, so logging never formats it.
        py::object target = module_log(logger);
        if (target)
            target.attr(method)(message);
        else
            py::module_::import("logging").attr("getLogger")(logger).attr("warning")(message);
    }

    // The logger's name as an interned Python text, made once per name (GIL held).
    static PyObject* name_object(const std::string& logger) {
        static std::vector<std::pair<std::string, PyObject*>> names;
        for (const auto& [text, object] : names)
            if (text == logger) return object;
        PyObject* object = PyUnicode_InternFromString(logger.c_str());
        if (!object) throw py::error_already_set();
        names.emplace_back(logger, object);
        return object;
    }

    static bool takes_no_warnings(const std::string& logger) {
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return true;  // `send` would drop it
        py::gil_scoped_acquire gil;
        const py::object standard = standard_logger_of(name_object(logger));
        if (!standard) return false;
        thread_local EnabledAnswers answers;
        const std::uint64_t call = CallScope::current();
        if (call != 0 && answers.call == call) {
            for (const auto& [known, enabled] : answers.by_logger)
                if (known == standard.ptr()) return !enabled;
        }
        py::object answer;
        {
            const PythonCall python;  // isEnabledFor is Python code
            answer = py::reinterpret_steal<py::object>(
                PyObject_CallMethod(standard.ptr(), "isEnabledFor", "i", int(log::Level::Warning)));
        }
        if (!answer) throw py::error_already_set();
        const int truth = PyObject_IsTrue(answer.ptr());
        if (truth < 0) throw py::error_already_set();
        if (call != 0) {
            if (answers.call != call) {
                answers.forget();
                answers.call = call;
            }
            answers.by_logger.emplace_back(Py_NewRef(standard.ptr()), truth == 1);
        }
        return truth == 0;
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
    const PythonCall call;  // the look-up is the caller's Python code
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

    m.def("_set_clock_for_testing", &set_clock, py::arg("instant"));

    m.def("_builtin_holidays", &builtin_holidays, py::arg("code"), py::arg("years"));
    m.def("_use_python_holidays", &use_python_holidays, py::arg("replaced"));
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { calendar::set_holiday_provider(nullptr); }));
}

}  // namespace expression::python
