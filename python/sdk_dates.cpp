// orvanta.core.datetime's Date and DateTime: subclasses of Python's date and datetime made
// here rather than by class statements, so that the cyclic collector does not track them.
// Every class statement's subclass of date is collectable, `__slots__ = ()` or not, and a
// result of a million dates would then be walked by every collection while it is built. Like
// Python's own date and datetime they hold no reference but a date-time's tzinfo, and no
// instance dict, so they can take part in no cycle of their own.
//
// They add to Python's classes only the default text forms (str(), strftime() without a
// format) and the engine's meeting of a date with a date-time: a Date stands for 00:00:00 UTC
// of its day, equal to the date-time of that instant and ordered by it, in either order (a
// naive date-time read as UTC). Against any other datetime a Date is Python's date: never
// equal, never ordered; a DateTime meets any plain date as it meets a Date.
#include "caller_values.hpp"
// After pybind11, which brings in Python.h:
#include <datetime.h>

namespace expression::python {

namespace {

constexpr std::int64_t micros_per_day = 86400000000LL;

PyTypeObject* date_class = nullptr;       // orvanta.core.datetime.Date
PyTypeObject* date_time_class = nullptr;  // orvanta.core.datetime.DateTime

std::string date_strftime(py::handle date, py::handle format) {
    if (!format.is_none() && !PyUnicode_Check(format.ptr()))
        throw TypeError(std::string("strftime() argument 1 must be str, not ") +
                        Py_TYPE(format.ptr())->tp_name);
    Value v = to_value(date);
    if (v.kind() == Kind::Date)
        return format.is_none() ? v.as_date().strftime()
                                : v.as_date().strftime(std::string(utf8_view(format)));
    if (v.kind() == Kind::DateTime)
        return format.is_none() ? v.as_date_time().strftime()
                                : v.as_date_time().strftime(std::string(utf8_view(format)));
    throw TypeError("strftime needs a date or a date-time");
}

PyObject* text_form(PyObject* self, PyObject* format) noexcept {
    try {
        std::string text = date_strftime(self, format);
        return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    } catch (...) {
        return raise_in_python();
    }
}

// strftime(format=None): the default text form, or the text in `format`.
PyObject* strftime_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"format", nullptr};
    PyObject* format = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:strftime", const_cast<char**>(keywords),
                                     &format))
        return nullptr;
    return text_form(self, format);
}

PyObject* str_slot(PyObject* self) { return text_form(self, Py_None); }

// f"{d}" is str(d); f"{d:%d/%m}" is d.strftime("%d/%m").
PyObject* format_method(PyObject* self, PyObject* spec) {
    const int given = PyObject_IsTrue(spec);
    if (given < 0) return nullptr;
    static PyObject* name = PyUnicode_InternFromString("strftime");
    return given ? PyObject_CallMethodObjArgs(self, name, spec, nullptr) : PyObject_Str(self);
}

// The UTC instant a date (its midnight UTC) or a date-time (naive read as UTC) stands for, in
// microseconds since the epoch: exact, so comparisons never round. False with Python's error
// set when the date-time's utcoffset() fails.
bool instant(PyObject* o, std::int64_t& out) {
    const std::int64_t days =
        Date::from_ymd(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o)).days;
    out = days * micros_per_day;
    if (!PyDateTime_Check(o)) return true;
    out += ((PyDateTime_DATE_GET_HOUR(o) * 60LL + PyDateTime_DATE_GET_MINUTE(o)) * 60 +
            PyDateTime_DATE_GET_SECOND(o)) *
               1000000LL +
           PyDateTime_DATE_GET_MICROSECOND(o);
    PyObject* offset = PyObject_CallMethod(o, "utcoffset", nullptr);
    if (!offset) return false;
    if (PyDelta_Check(offset))
        out -=
            (PyDateTime_DELTA_GET_DAYS(offset) * 86400LL + PyDateTime_DELTA_GET_SECONDS(offset)) *
                1000000LL +
            PyDateTime_DELTA_GET_MICROSECONDS(offset);
    Py_DECREF(offset);
    return true;
}

PyObject* by_instant(PyObject* a, PyObject* b, int op) {
    std::int64_t x = 0, y = 0;
    if (!instant(a, x) || !instant(b, y)) return nullptr;
    Py_RETURN_RICHCOMPARE(x, y, op);
}

// `!=` as the negation of the class's `==` (a subclass's own `__eq__` included).
PyObject* not_equal(PyObject* self, PyObject* other, richcmpfunc exact_compare) {
    static PyObject* name = PyUnicode_InternFromString("__eq__");
    PyObject* equal = Py_TYPE(self) == date_class || Py_TYPE(self) == date_time_class
                          ? exact_compare(self, other, Py_EQ)
                          : PyObject_CallMethodObjArgs(self, name, other, nullptr);
    if (!equal || equal == Py_NotImplemented) return equal;
    const int truth = PyObject_IsTrue(equal);
    Py_DECREF(equal);
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

// A Date meets the engine's DateTime by instant, any other datetime with NotImplemented (so it
// gets Python's answer), and anything else as Python's date does.
PyObject* date_compare(PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) return not_equal(self, other, &date_compare);
    if (PyObject_TypeCheck(other, date_time_class)) return by_instant(self, other, op);
    if (PyDateTime_Check(other)) Py_RETURN_NOTIMPLEMENTED;
    return PyDateTimeAPI->DateType->tp_richcompare(self, other, op);
}

// A DateTime meets any date that is no date-time (the engine reads a plain date as a Date) by
// instant, and anything else as Python's datetime does.
PyObject* date_time_compare(PyObject* self, PyObject* other, int op) {
    if (op == Py_NE) return not_equal(self, other, &date_time_compare);
    if (PyDate_Check(other) && !PyDateTime_Check(other)) return by_instant(self, other, op);
    return PyDateTimeAPI->DateTimeType->tp_richcompare(self, other, op);
}

// At midnight UTC a DateTime equals that day's Date, so it hashes as that date does.
Py_hash_t date_time_hash(PyObject* self) {
    std::int64_t since_epoch = 0;
    if (!instant(self, since_epoch)) return -1;
    if (since_epoch % micros_per_day != 0) return PyDateTimeAPI->DateTimeType->tp_hash(self);
    Date day{std::int32_t(since_epoch / micros_per_day)};
    PyObject* d = PyDateTimeAPI->Date_FromDate(day.year(), int(day.month()), int(day.day()),
                                               PyDateTimeAPI->DateType);
    if (!d) return -1;
    const Py_hash_t h = PyObject_Hash(d);
    Py_DECREF(d);
    return h;
}

PyMethodDef methods[] = {
    {"strftime", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&strftime_method)),
     METH_VARARGS | METH_KEYWORDS,
     "strftime($self, /, format=None)\n--\n\nThe default text form, or the text in format."},
    {"__format__", &format_method, METH_O,
     "__format__($self, format_spec, /)\n--\n\nstrftime(format_spec), or str() when empty."},
    {nullptr, nullptr, 0, nullptr}};

// A heap type of the module orvanta.core.datetime, named as a class statement names it: its
// tp_name, which repr and Python's messages write ("Date(2025, 7, 4)"), is the bare name. No
// Py_TPFLAGS_HAVE_GC: neither base has it.
PyTypeObject* make_class(const char* qualified_name, const char* name, const char* doc,
                         PyTypeObject* base, int basicsize, richcmpfunc compare, hashfunc hash) {
    PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(doc)},
                           {Py_tp_str, reinterpret_cast<void*>(&str_slot)},
                           {Py_tp_methods, methods},
                           {Py_tp_richcompare, reinterpret_cast<void*>(compare)},
                           {Py_tp_hash, reinterpret_cast<void*>(hash)},
                           {0, nullptr}};
    PyType_Spec spec = {qualified_name, basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                        slots};
    auto bases = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(base)));
    PyObject* type = PyType_FromSpecWithBases(&spec, bases.ptr());
    if (!type) throw py::error_already_set();
    // A literal, as PyType_Spec's name is: the classes live as long as the process.
    reinterpret_cast<PyTypeObject*>(type)->tp_name = name;
    // As the classes' `__slots__ = ()` said: instances have no attributes of their own.
    if (PyObject_SetAttrString(type, "__slots__", py::tuple().ptr()) < 0)
        throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

void bind_sdk_dates(py::module_& m) {
    // Python's datetime C API is a static of each file that includes datetime.h: this file's.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    date_class = make_class("orvanta.core.datetime.Date", "Date",
                            "A calendar day; its default text form is \"YYYYMMDD\".",
                            PyDateTimeAPI->DateType, sizeof(PyDateTime_Date), &date_compare,
                            PyDateTimeAPI->DateType->tp_hash);
    date_time_class =
        make_class("orvanta.core.datetime.DateTime", "DateTime",
                   "A day and time of day; its default text form is \"YYYYMMDD HH:MM:SS\".",
                   PyDateTimeAPI->DateTimeType, sizeof(PyDateTime_DateTime), &date_time_compare,
                   &date_time_hash);
    m.attr("Date") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(date_class));
    m.attr("DateTime") =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(date_time_class));
}

}  // namespace expression::python
