// Conversions between Python values and what the index takes: float arrays
// (one vector or one per row), id lists, single ids and whole numbers. Arrays
// of another float or integer type or layout are converted to C-ordered
// float32 (integers only when a float32 holds each exactly, wider floats only
// within float32's range); a float32 C-ordered array is used in place,
// without a copy. Anything else is
// refused with vantrel.ArgumentTypeError (wrong type; also a TypeError) or
// vantrel.InvalidArgumentError (wrong shape or value; also a ValueError).
// Called with the GIL held.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::python {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Floats as the index reads them: `rows` vectors of `columns` floats back to
// back at `data`, which `array` keeps alive. `single` is true for a 1-D input
// (then `rows` is 1).
struct FloatRows {
  FloatArray array;
  const float* data = nullptr;
  std::size_t rows = 0;
  std::size_t columns = 0;
  bool single = false;
};

// Raise vantrel.ArgumentTypeError or vantrel.InvalidArgumentError with `message`.
[[noreturn]] void refuse_type(const std::string& message);
[[noreturn]] void refuse_value(const std::string& message);

// Whether `value` stands for many ids (an array of one or more dimensions,
// or any other iterable that is no text) rather than one.
bool many_ids(py::handle value);

// The id `value` equals, as `in` on a set of ints sees it: an int or numpy
// integer from 0 to 2**64 - 1, or a float or numpy float holding such a
// whole number (1.0 is 1); nullopt for anything else.
std::optional<std::uint64_t> id_if_any(py::handle value);

// `value` as float32 rows; `what` names the argument in messages. The first
// value a float32 cannot take (an integer it would round, a finite float it
// would make infinite) is refused with its position.
FloatRows float_rows(py::handle value, const char* what);

// A 1-D sequence of ids (any integer dtype; negative values refused), or any
// other iterable of ints, such as a set.
std::vector<std::uint64_t> id_list(py::handle value, const char* what);

// One id: a Python or numpy integer from 0 to 2**64 - 1.
std::uint64_t id_value(py::handle value, const char* what);

// A whole number (a Python or numpy integer) that fits 64 signed bits.
std::int64_t whole_number(py::handle value, const char* what);

}  // namespace vantrel::python
