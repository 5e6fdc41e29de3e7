// The miscellaneous module's tables for its Python module: the filters' operators, their
// membership test and the empty display cell.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "functions/miscellaneous.hpp"
#include "values.hpp"

namespace py = pybind11;

namespace expression::python {

void bind_miscellaneous(py::module_& m) {
    m.def(
        "engines_operator",
        [](py::handle symbol, py::handle left, py::handle right) {
            return to_object(
                functions::engines_operator(to_value(symbol), to_value(left), to_value(right)));
        },
        py::arg("symbol"), py::arg("left"), py::arg("right"));
    m.def("engines_operator_symbols", &functions::engines_operator_symbols);
    m.def(
        "in_operator",
        [](py::handle data, py::handle filter) {
            return to_object(functions::in_operator(to_value(data), to_value(filter)));
        },
        py::arg("data"), py::arg("filter"));
    m.def("engines_empty_cell", [] { return to_object(functions::engines_empty_cell()); });
}

}  // namespace expression::python
