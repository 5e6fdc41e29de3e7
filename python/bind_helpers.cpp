// The host SDK's helpers that the function modules name, over the engine's own code: CNPJ and
// ISIN checks, de-duplication, display formats, the risk conversions and random text. The
// Python modules under orvanta/ bind them under the host SDK's names.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "expression/errors.hpp"
#include "host/algorithms.hpp"
#include "host/cnpj.hpp"
#include "host/formater.hpp"
#include "host/isin.hpp"
#include "host/mathematical.hpp"
#include "host/random_text.hpp"
#include "values.hpp"

namespace expression::python {
namespace {

// A numeric argument of the risk routines: a number or a one-dimensional numeric array.
Value numbers(py::handle value) {
    // Only a list or tuple is rebuilt as an array; a lone number, an existing array or a value of
    // some other kind passes through unchanged, so a caller that needs an array must check the
    // kind itself, as `np_unique` does.
    Value v = to_value(value);
    if (v.kind() == Kind::List || v.kind() == Kind::Tuple) {
        v = Value::array(Array::from_values(v.as_list()));
    }
    return v;
}

}  // namespace

// Each lambda takes `py::handle`, a borrowed reference that is good only during the call, and
// turns it into an engine `Value` at once. Results that are a `Value` go back through `to_object`;
// the others are left to pybind11's own conversion. No argument has a default here, so a Python
// call must give every one.
void bind_helpers(py::module_& m) {
    m.def(
        "cnpj_is_valid",
        [](py::handle v, bool check_dv) { return cnpj::is_valid(to_value(v), check_dv); },
        py::arg("value"), py::arg("check_dv"));
    m.def(
        "cnpj_sanitize",
        [](py::handle v, bool zfill) { return to_object(cnpj::sanitize(to_value(v), zfill)); },
        py::arg("value"), py::arg("zfill"));
    m.def(
        "cnpj_normalize",
        [](py::handle v, bool zfill, py::handle errors) {
            // `errors` arrives as a plain object, so pybind11 accepts anything there and
            // `errors_option` alone interprets it.
            return to_object(
                cnpj::normalize(to_value(v), zfill, cnpj::errors_option(to_value(errors))));
        },
        py::arg("value"), py::arg("zfill"), py::arg("errors"));
    m.def(
        "cnpj_format",
        [](py::handle v, py::handle errors) {
            return to_object(cnpj::format(to_value(v), cnpj::errors_option(to_value(errors))));
        },
        py::arg("value"), py::arg("errors"));
    m.def("cnpj_generate", &cnpj::generate_random, py::arg("valid_dv"));
    m.def(
        "is_valid_isin",
        [](py::handle v, bool check_digit) {
            return isin::is_valid_isin(to_value(v), check_digit);
        },
        py::arg("value"), py::arg("check_digit"));
    m.def(
        "np_unique",
        [](py::handle values) {
            Value v = numbers(values);
            // `[3, 1, 3]` has become an array by now, but a bare `5` is still a number and must
            // stop here, before `as_array`.
            if (!v.is_array()) throw TypeError("np_unique takes an array");
            return to_object(Value::array(algorithms::np_unique(v.as_array())));
        },
        py::arg("values"));
    m.def(
        "format_property",
        [](py::handle v, py::handle code) {
            return formater::format_property(to_value(v), to_value(code));
        },
        py::arg("value"), py::arg("code"));
    m.def(
        "annualize",
        [](py::handle v, double horizon, double year_base) {
            return to_object(mathematical::annualize(numbers(v), horizon, year_base));
        },
        py::arg("value"), py::arg("horizon"), py::arg("year_base"));
    // The three risk conversions take a value and a confidence text alike.
    using RiskConversion = Value (*)(const Value&, const std::string&);
    // Only the first pair spells out its type: the list's element type is deduced from it, and the
    // braced entries convert to it. The lambda copies `convert`, since the pairs are gone once the
    // loop ends while the bound functions live on.
    for (auto [name, convert] :
         {std::pair<const char*, RiskConversion>{"vol_to_var", mathematical::vol_to_var},
          {"vol_to_cvar", mathematical::vol_to_cvar},
          {"var_to_vol", mathematical::var_to_vol}})
        m.def(
            name,
            [convert](py::handle v, const std::string& c) {
                return to_object(convert(numbers(v), c));
            },
            py::arg("value"), py::arg("confidence"));
    m.def(
        "scale",
        [](py::handle v, double lower, double upper) {
            return to_object(mathematical::scale(numbers(v), lower, upper));
        },
        py::arg("series"), py::arg("lower"), py::arg("upper"));
    m.def("float_equals", &mathematical::float_equals, py::arg("a"), py::arg("b"));
    m.def(
        "generate_random_id",
        [](std::int64_t length, const std::string& characters) {
            // `length` is signed, so a negative one gets past pybind11 and reaches the generator;
            // an integer beyond 64 bits is refused with a TypeError before this runs.
            return random_text::generate_random_id(length, characters);
        },
        py::arg("length"), py::arg("characters"));
    // This is a Python string made once, when the bindings are set up; rebinding the attribute
    // from Python leaves the C++ constant as it was.
    m.attr("ALPHANUMERIC") = std::string(random_text::ALPHANUMERIC);
}

}  // namespace expression::python
