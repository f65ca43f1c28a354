#include "conversions.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

namespace vantrel::python {

namespace {

// Raises the class of vantrel._errors named `name` with `message`.
[[noreturn]] void refuse(const char* name, const std::string& message) {
  // A failed import or attribute lookup throws here, and that error then reaches Python in place
  // of the intended one.
  const py::object error_class = py::module_::import("vantrel._errors").attr(name);
  PyErr_SetString(error_class.ptr(), message.c_str());
  throw py::error_already_set();
}

}  // namespace

void refuse_type(const std::string& message) { refuse("ArgumentTypeError", message); }

void refuse_value(const std::string& message) { refuse("InvalidArgumentError", message); }

bool many_ids(py::handle value) {
  // Arrays are settled first because the ndarray type itself defines __index__, so PyIndex_Check
  // below would take an array of any shape for a single id. A 0-d array counts as one id.
  if (py::isinstance<py::array>(value)) return py::reinterpret_borrow<py::array>(value).ndim() > 0;
  return !PyIndex_Check(value.ptr()) && py::hasattr(value, "__iter__") && !py::isinstance<py::str>(value) &&
         !py::isinstance<py::bytes>(value);
}

// A float with a whole value counts as an id: 3.0 gives 3, while 3.5 and -1.0 give nothing.
std::optional<std::uint64_t> id_if_any(py::handle value) {
  // numpy.float64 derives from Python's float, but float32 and float16 don't, hence the second
  // test. Ints pass PyIndex_Check and so skip the numpy lookup.
  const bool is_float = PyFloat_Check(value.ptr()) ||
                        (!PyIndex_Check(value.ptr()) &&
                         py::isinstance(value, py::module_::import("numpy").attr("floating")));
  if (is_float) {
    const double number = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a legitimate result, so only a pending exception means failure; a real -1.0
    // goes on to the range test.
    if (number == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    // 2**64 and above, NaN and fractions are no id.
    if (!(number >= 0 && number < 18446744073709551616.0) || std::floor(number) != number) return std::nullopt;
    // The range test has to come first: casting a NaN, or a double outside the range of uint64, is
    // undefined behaviour.
    return static_cast<std::uint64_t>(number);
  }
  if (!PyIndex_Check(value.ptr())) return std::nullopt;
  // This can fail even after PyIndex_Check, for example for an array with several elements.
  const py::object owned = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!owned) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long id = PyLong_AsUnsignedLongLong(owned.ptr());
  // The error marker has the same bits as 2**64 - 1, so the pending exception decides. Negative
  // ints and ints from 2**64 up end here.
  if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return id;
}

namespace {

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// Written as Python prints a tuple: "(3,)" for one axis, "(2, 3)" for two, "()" for none.
std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(array.shape(axis));
  }
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// `value` as a numpy array (made from a list if need be), or a TypeError.
py::array as_array(py::handle value, const char* what, const char* help) {
  py::array array = py::array::ensure(value);
  if (!array) {
    refuse_type(std::string(what) + " is a " + type_name(value) + ", which isn't an array of numbers\nhelp: " +
                         help);
  }
  return array;
}

// `value` as a Python int (through its __index__), or a TypeError that names
// `what` and ends with `help`.
py::object python_int(py::handle value, const char* what, const char* help) {
  PyObject* number = PyNumber_Index(value.ptr());
  if (number == nullptr) {
    // The pending TypeError is cleared before type_name and refuse call into Python again.
    PyErr_Clear();
    refuse_type(std::string(what) + " is a " + type_name(value) + ", but has to be an int\nhelp: " + help);
  }
  return py::reinterpret_steal<py::object>(number);
}

}  // namespace

namespace {

// Where the `flat`-th number of `array` (in C order) sits, in the words of a
// message: "position 3" for a 1-D input, "row 2, column 5" for rows.
std::string position_text(const py::array& array, std::size_t flat) {
  if (array.ndim() != 2) return "position " + std::to_string(flat);
  const auto columns = static_cast<std::size_t>(array.shape(1));
  return "row " + std::to_string(flat / columns) + ", column " + std::to_string(flat % columns);
}

// Whether the integer of magnitude `magnitude` has a 32-bit float of the same
// value: its significant bits fit the float's 24.
bool float_holds(std::uint64_t magnitude) {
  return magnitude == 0 || (magnitude >> std::countr_zero(magnitude)) < (std::uint64_t{1} << 24);
}

template <typename Integer>
void check_integers(const py::array& array, const char* what) {
  const auto converted = py::array_t<Integer, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!converted) throw py::error_already_set();
  const Integer* numbers = converted.data();
  const auto count = static_cast<std::size_t>(converted.size());
  for (std::size_t i = 0; i < count; ++i) {
    const Integer number = numbers[i];
    const std::uint64_t magnitude =
        number < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    if (float_holds(magnitude)) continue;
    std::string nearest = py::str(py::float_(static_cast<double>(static_cast<float>(number))));
    refuse_value(std::string(what) + " holds " + std::to_string(number) + " at " + position_text(array, i) +
                 ", which a 32-bit float cannot hold exactly (it would become " + nearest +
                 ")\nhelp: integers up to 16777216 (2**24) are held exactly; scale larger ones down, or convert "
                 "them yourself with .astype(numpy.float32) if the rounding is acceptable");
  }
}

// Wider floats are rounded to the nearest float32, as numpy rounds them; a
// finite value beyond float32's range would become infinite, so it is
// refused. NaN and infinities go on to the index, which names them.
template <typename Wide>
void check_wide_floats(const py::array& array, const char* what) {
  const auto converted = py::array_t<Wide, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!converted) throw py::error_already_set();
  const Wide* numbers = converted.data();
  const auto count = static_cast<std::size_t>(converted.size());
  for (std::size_t i = 0; i < count; ++i) {
    const Wide number = numbers[i];
    if (!std::isfinite(number) || std::isfinite(static_cast<float>(number))) continue;
    const auto shown = static_cast<double>(number);
    const std::string text = std::isfinite(shown) ? std::string(py::str(py::float_(shown)))
                                                  : std::string(py::str(converted.attr("item")(i)));
    refuse_value(std::string(what) + " holds " + text + " at " + position_text(array, i) +
                 ", which is beyond the range of a 32-bit float (about 3.4e38)\nhelp: scale the vectors down");
  }
}

}  // namespace

FloatRows float_rows(py::handle value, const char* what) {
  const py::array array = as_array(value, what, "pass a numpy array of float32, or a list of numbers");
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  // Floats and integers are taken; booleans, complex numbers, text and
  // objects are refused rather than guessed at.
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    refuse_type(std::string(what) + " has dtype " + std::string(py::str(py::handle(dtype))) +
                ", but has to hold real numbers (floats or integers)\nhelp: pass numbers, or convert them with "
                ".astype(numpy.float32)");
  }
  if (array.ndim() != 1 && array.ndim() != 2) {
    refuse_value(std::string(what) + " has shape " + shape_text(array) +
                          ", but has to be one vector (1-D) or one vector per row (2-D)\nhelp: reshape it to "
                          "(count, dimensions)");
  }
  // Integers of up to 16 bits and halves are all held exactly by a float32.
  const auto width = dtype.itemsize();
  if (kind == 'i' && width > 2) check_integers<std::int64_t>(array, what);
  if (kind == 'u' && width > 2) check_integers<std::uint64_t>(array, what);
  if (kind == 'f' && width == 8) check_wide_floats<double>(array, what);
  if (kind == 'f' && width > 8) check_wide_floats<long double>(array, what);
  FloatRows rows;
  // No copy when the array is float32 in C order already.
  rows.array = FloatArray::ensure(array);
  if (!rows.array) throw py::error_already_set();
  rows.data = rows.array.data();
  rows.single = array.ndim() == 1;
  rows.rows = rows.single ? 1 : static_cast<std::size_t>(array.shape(0));
  rows.columns = static_cast<std::size_t>(array.shape(rows.single ? 0 : 1));
  return rows;
}

std::vector<std::uint64_t> id_list(py::handle value, const char* what) {
  // Any other iterable of ints (a set, a generator, dict keys) is read as a
  // list first; arrays, lists, tuples and ranges go to numpy as they are.
  py::object listed;
  if (!PySequence_Check(value.ptr()) && !py::isinstance<py::array>(value) && py::hasattr(value, "__iter__") &&
      !py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value)) {
    listed = py::list(py::reinterpret_borrow<py::object>(value));
    // `value` is a handle and owns nothing; `listed`, declared outside the block, keeps the new
    // list alive.
    value = listed;
  }
  const py::array array = as_array(value, what, "pass a numpy array of integers, or a list of ints");
  // Has to precede the dtype check: numpy makes an empty list float64, which would be refused as
  // not holding integers.
  if (array.size() == 0 && array.ndim() <= 1) return {};
  if (array.ndim() != 1) {
    refuse_value(std::string(what) + " has shape " + shape_text(array) +
                          ", but has to be a list of ids (1-D)\nhelp: flatten it, or pass a list of ints");
  }
  const char kind = array.dtype().kind();
  std::vector<std::uint64_t> ids(static_cast<std::size_t>(array.size()));
  if (kind == 'u') {
    // Widens smaller unsigned types and packs strided arrays, so the elements can be copied as one
    // contiguous run.
    const auto converted = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!converted) throw py::error_already_set();
    std::copy_n(converted.data(), ids.size(), ids.begin());
  } else if (kind == 'i') {
    // Signed ids are read as int64 first, since a direct cast to uint64 would wrap -1 to 2**64 - 1
    // unnoticed.
    const auto converted = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
    if (!converted) throw py::error_already_set();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::int64_t id = converted.data()[i];
      if (id < 0) {
        refuse_value(std::string(what) + " holds " + std::to_string(id) +
                              " at position " + std::to_string(i) +
                              ", but ids go from 0 to 18446744073709551614\nhelp: pass ids that are not negative");
      }
      ids[i] = static_cast<std::uint64_t>(id);
    }
  } else {
    refuse_type(std::string(what) + " has dtype " + std::string(py::str(py::handle(array.dtype()))) +
                         ", but has to hold integers\nhelp: pass the ids as ints, or convert them with "
                         ".astype(numpy.uint64)");
  }
  return ids;
}

// Stricter than id_if_any: a float has no __index__, so even 3.0 is refused.
std::uint64_t id_value(py::handle value, const char* what) {
  const py::object owned = python_int(value, what, "pass an id from 0 to 18446744073709551614");
  const unsigned long long id = PyLong_AsUnsignedLongLong(owned.ptr());
  if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    refuse_value(std::string(what) + " is " + std::string(py::str(owned)) +
                          ", but ids go from 0 to 18446744073709551614\nhelp: pass an id in that range");
  }
  return id;
}

std::int64_t whole_number(py::handle value, const char* what) {
  const py::object owned = python_int(value, what, "pass a whole number");
  const long long whole = PyLong_AsLongLong(owned.ptr());
  // -1 is a valid result too, so it counts as an overflow only with an exception pending. Negative
  // numbers within int64 are returned as they are.
  if (whole == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    refuse_value(std::string(what) + " is " + std::string(py::str(owned)) +
                          ", which is out of range\nhelp: pass a smaller number");
  }
  return whole;
}

}  // namespace vantrel::python
