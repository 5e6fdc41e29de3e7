// Python's dates, date-times and times as the engine's Date, DateTime and time of day, and
// the engine's back as orvanta.core.datetime's Date and DateTime and Python's time.
#include "caller_values.hpp"
// After pybind11, which brings in Python.h:
#include <datetime.h>

namespace expression::python {

namespace {

constexpr std::int64_t micros_per_day = 86400000000LL;

}  // namespace

py::object datetime_class(const char* name) {
    return py::module_::import("orvanta.core.datetime").attr(name);
}

namespace {

// orvanta.core.datetime's Date and DateTime, imported at the first need (borrowed).
PyObject* sdk_date_class() {
    static PyObject* cls = datetime_class("Date").release().ptr();
    return cls;
}

PyObject* sdk_date_time_class() {
    static PyObject* cls = datetime_class("DateTime").release().ptr();
    return cls;
}

}  // namespace

bool plain_date_object(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == PyDateTimeAPI->DateType) return true;
    return PyDate_Check(o) && !PyDateTime_Check(o) &&
           reinterpret_cast<PyObject*>(t) == sdk_date_class();
}

// Python date, datetime and time objects (subclasses included) whose fields read, else
// nothing.
std::optional<Value> date_value(PyObject* o) {
    if (PyDateTime_Check(o)) {
        // A date-time that cannot tell its offset (pandas' NaT: "NaTType does not support
        // utcoffset"; a subclass's own utcoffset() answering no timedelta) has no fields to
        // read: it is carried as the object it is.
        auto delta =
            py::reinterpret_steal<py::object>(PyObject_CallMethod(o, "utcoffset", nullptr));
        if (!delta) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();
            return std::nullopt;
        }
        if (!delta.is_none() && !PyDelta_Check(delta.ptr())) return std::nullopt;
        Date d =
            Date::from_ymd(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
        std::int64_t local =
            std::int64_t(d.days) * micros_per_day +
            ((PyDateTime_DATE_GET_HOUR(o) * 60LL + PyDateTime_DATE_GET_MINUTE(o)) * 60 +
             PyDateTime_DATE_GET_SECOND(o)) *
                1000000LL +
            PyDateTime_DATE_GET_MICROSECOND(o);
        // A naive date-time is read as UTC, as the engine's own date-times are.
        std::int32_t offset = 0;
        if (!delta.is_none()) {
            // The engine holds offsets in whole seconds: a fraction would shift the instant.
            if (PyDateTime_DELTA_GET_MICROSECONDS(delta.ptr()) != 0)
                throw ValueError("UTC offsets with a fraction of a second are not supported");
            offset = std::int32_t(PyDateTime_DELTA_GET_DAYS(delta.ptr()) * 86400 +
                                  PyDateTime_DELTA_GET_SECONDS(delta.ptr()));
        }
        return Value::date_time(DateTime{local - offset * 1000000LL, offset});
    }
    if (PyDate_Check(o))
        return Value::date(
            Date::from_ymd(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o)));
    if (PyTime_Check(o))
        return Value::time(
            TimeOfDay{((PyDateTime_TIME_GET_HOUR(o) * 60LL + PyDateTime_TIME_GET_MINUTE(o)) * 60 +
                       PyDateTime_TIME_GET_SECOND(o)) *
                          1000000LL +
                      PyDateTime_TIME_GET_MICROSECOND(o)});
    return std::nullopt;
}

py::object time_object(std::int64_t micros) {
    std::int64_t s = micros / 1000000;
    return py::reinterpret_steal<py::object>(
        PyTime_FromTime(int(s / 3600), int(s / 60 % 60), int(s % 60), int(micros % 1000000)));
}

namespace {

// Whether calling `cls` with the fields makes what Python's own constructor of `base`, given
// `cls` as the type, makes: neither the class nor its metaclass runs code of its own.
bool constructs_as(PyObject* cls, PyTypeObject* base) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return Py_TYPE(cls)->tp_call == PyType_Type.tp_call && type->tp_new == base->tp_new &&
           type->tp_init == PyBaseObject_Type.tp_init;
}

}  // namespace

py::object date_object(Date d) {
    py::handle cls = sdk_date_class();
    // The one call a column of dates makes per element, so made without binding arguments.
    if (constructs_as(cls.ptr(), PyDateTimeAPI->DateType))
        return checked(PyDateTimeAPI->Date_FromDate(d.year(), int(d.month()), int(d.day()),
                                                    reinterpret_cast<PyTypeObject*>(cls.ptr())));
    return cls(d.year(), d.month(), d.day());
}

py::object date_time_object(DateTime t) {
    py::handle cls = sdk_date_time_class();
    std::int64_t local = t.local_micros();
    std::int64_t days = local >= 0 ? local / micros_per_day : -((-local - 1) / micros_per_day) - 1;
    std::int64_t in_day = local - days * micros_per_day;
    Date d{std::int32_t(days)};
    std::int64_t s = in_day / 1000000;
    // Every engine date-time is aware: UTC, or the fixed offset of the zone it is shown in.
    py::object tz;
    if (t.offset_seconds == 0) {
        tz = py::reinterpret_borrow<py::object>(PyDateTime_TimeZone_UTC);
    } else {
        auto delta = py::reinterpret_steal<py::object>(PyDelta_FromDSU(0, t.offset_seconds, 0));
        tz = py::reinterpret_steal<py::object>(PyTimeZone_FromOffset(delta.ptr()));
    }
    if (constructs_as(cls.ptr(), PyDateTimeAPI->DateTimeType))
        return checked(PyDateTimeAPI->DateTime_FromDateAndTime(
            d.year(), int(d.month()), int(d.day()), int(s / 3600), int(s / 60 % 60), int(s % 60),
            int(in_day % 1000000), tz.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr())));
    return cls(d.year(), d.month(), d.day(), s / 3600, s / 60 % 60, s % 60, in_day % 1000000, tz);
}

// Python's datetime C API is a static of each file that includes datetime.h: this file's.
void import_datetime_api() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}

}  // namespace expression::python
