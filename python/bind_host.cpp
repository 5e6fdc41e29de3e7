// The host facilities seen from Python: the settings store, the log sink that forwards the
// engine's log records to Python's logging, and the date formatting behind
// orvanta.core.datetime, and the clock that tests fix.
#include <pybind11/pybind11.h>

#include "expression/errors.hpp"
#include "expression/log.hpp"
#include "expression/settings.hpp"
#include "values.hpp"

namespace expression::python {
namespace {

// Forwards every record to the `log` of the Python module named like the logger when that
// module is loaded (so a host or a test may replace it), else to logging.getLogger(name).
// The engine may log from any thread with the GIL released, so each call takes it.
struct PythonSink : log::Sink {
    static py::object target(const std::string& name) {
        py::dict modules = py::module_::import("sys").attr("modules");
        py::str key(name);
        if (modules.contains(key)) {
            py::object mod = modules[key];
            if (py::hasattr(mod, "log")) return mod.attr("log");
        }
        return py::module_::import("logging").attr("getLogger")(key);
    }

    bool enabled(const std::string& logger, log::Level level) override {
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return false;
        py::gil_scoped_acquire gil;
        return py::bool_(target(logger).attr("isEnabledFor")(int(level)));
    }

    void write(const std::string& logger, log::Level level, const std::string& message) override {
        if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
        py::gil_scoped_acquire gil;
        const char* method = level >= log::Level::Error     ? "error"
                             : level >= log::Level::Warning ? "warning"
                             : level >= log::Level::Info    ? "info"
                                                            : "debug";
        // The message is finished text: no %-arguments, so logging never formats it.
        target(logger).attr(method)(message);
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
}

}  // namespace expression::python
