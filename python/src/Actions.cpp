/*
 * Turns what a caller passes as actions into bytes 0 and 1, or raises a ValueError that says what
 * was wrong. ReadActionRows and ReadAction state the shape they expect and hand the work to Read,
 * which checks the shape, brings the array into native byte order and C order, and picks a reader
 * by element type. Read reports a bad value by returning its flat index, or the element count when
 * there is none. The two callers turn that index into the place named in the message.
 */
#include "Actions.h"

#include "Arrays.h"

#include "WorldState.h"

#include <algorithm>
#include <bit>
#include <string>

namespace trafficsim::extension {

namespace {

// Each value of `values` (count of them) as a byte 0 or 1; the index of the
// first that is neither 0 nor 1, or count.
template <class Value>
std::size_t ZerosAndOnes(const Value* values, std::size_t count, std::uint8_t* out) {
    // count stands for no wrong value so far. The loop runs on past a wrong value, so out is
    // filled to the end: {1, 0, 2, 3} gives 1, 0, 0, 0 and returns 2. A NaN equals neither and
    // counts as wrong.
    std::size_t wrong = count;
    for (std::size_t k = 0; k < count; ++k) {
        if (wrong == count && !(values[k] == Value(0) || values[k] == Value(1))) {
            wrong = k;
        }
        out[k] = values[k] == Value(1);
    }
    return wrong;
}

// A value numpy could not give a numeric array for (an object array's): a
// Python or numpy bool, or a Python or numpy integer or float, equal to 0
// or 1. -1 for anything else.
int ZeroOrOne(const py::handle& value) {
    PyObject* object = value.ptr();
    const py::module_ numpy = py::module_::import("numpy");
    // The type is checked before the comparison because Python's == alone would let in other types
    // that compare equal to 1, such as Decimal(1). PyLong_Check takes Python's bool as well, a
    // subclass of int.
    const bool number = (PyLong_Check(object) || PyFloat_Check(object) ||
                         py::isinstance(value, numpy.attr("integer")) ||
                         py::isinstance(value, numpy.attr("floating")) ||
                         py::isinstance(value, numpy.attr("bool_"))) &&
                        !PyUnicode_Check(object);
    if (!number) {
        return -1;
    }
    if (value.equal(py::int_(1))) {
        return 1;
    }
    return value.equal(py::int_(0)) ? 0 : -1;
}

// The values of `given`, of `shape`, into out[count] as bytes 0 and 1; the
// index of the first that is not an action's value, or count. ValueError
// for another shape, with `wrongShape` for its message.
std::size_t Read(const py::object& given, const std::vector<py::ssize_t>& shape,
                 std::vector<std::uint8_t>& out, py::array& values, const std::string& wrongShape) {
    values = py::isinstance<py::array>(given)
                 ? py::reinterpret_borrow<py::array>(given)
                 : py::array(py::module_::import("numpy").attr("asarray")(given));
    // A different number of axes clears fits before the loop, so shape() is not asked for an axis
    // the array lacks.
    bool fits = values.ndim() == static_cast<py::ssize_t>(shape.size());
    for (std::size_t axis = 0; fits && axis < shape.size(); ++axis) {
        fits = values.shape(static_cast<py::ssize_t>(axis)) == shape[axis];
    }
    if (!fits) {
        // Written as Python prints a tuple: (3,) for one axis, (2, 3) for two, () for a bare
        // scalar.
        std::string got;
        for (py::ssize_t axis = 0; axis < values.ndim(); ++axis) {
            got += (axis > 0 ? ", " : "") + std::to_string(values.shape(axis));
        }
        throw py::value_error(wrongShape + "; got shape (" + got +
                              (values.ndim() == 1 ? ",)" : ")"));
    }
    const char kind = values.dtype().kind();
    const bool numeric = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    // In this machine's byte order and C order, as the values are read.
    constexpr char other = std::endian::native == std::endian::little ? '>' : '<';
    // The readers below load elements straight from memory: on a little-endian machine a
    // big-endian 16-bit 1 would come out as 256 and be refused.
    if (numeric && values.dtype().byteorder() == other) {
        values = values.attr("astype")(values.dtype().attr("newbyteorder")("="));
    }
    // A transposed or strided array is copied into dense C order here, so that plain pointers can
    // walk it and a flat index counts row by row.
    values = py::array::ensure(values, py::array::c_style);
    const auto count = static_cast<std::size_t>(values.size());
    out.resize(count);
    std::uint8_t* bytes = out.data();
    const void* data = values.data();
    const auto size = values.itemsize();
    if (kind == 'b') {
        // Any byte: nonzero is true.
        const auto* from = static_cast<const std::uint8_t*>(data);
        std::transform(from, from + count, bytes, [](std::uint8_t b) { return b != 0; });
        return count;
    }
    if (kind == 'f' && size == 4) {
        return ZerosAndOnes(static_cast<const float*>(data), count, bytes);
    }
    if (kind == 'f' && size == 8) {
        return ZerosAndOnes(static_cast<const double*>(data), count, bytes);
    }
    if (kind == 'u' && size == 1) {
        return ZerosAndOnes(static_cast<const std::uint8_t*>(data), count, bytes);
    }
    if (kind == 'i' && size == 1) {
        return ZerosAndOnes(static_cast<const std::int8_t*>(data), count, bytes);
    }
    if (kind == 'u' && size == 2) {
        return ZerosAndOnes(static_cast<const std::uint16_t*>(data), count, bytes);
    }
    if (kind == 'i' && size == 2) {
        return ZerosAndOnes(static_cast<const std::int16_t*>(data), count, bytes);
    }
    if (kind == 'u' && size == 4) {
        return ZerosAndOnes(static_cast<const std::uint32_t*>(data), count, bytes);
    }
    if (kind == 'i' && size == 4) {
        return ZerosAndOnes(static_cast<const std::int32_t*>(data), count, bytes);
    }
    if (kind == 'u' && size == 8) {
        return ZerosAndOnes(static_cast<const std::uint64_t*>(data), count, bytes);
    }
    if (kind == 'i' && size == 8) {
        return ZerosAndOnes(static_cast<const std::int64_t*>(data), count, bytes);
    }
    // Anything else (strings, objects, half or long floats), value by value.
    const py::list items = values.attr("ravel")().attr("tolist")();
    // Stops at the first bad value without writing the later bytes; both callers throw in that
    // case and do not use them.
    for (std::size_t k = 0; k < count; ++k) {
        const int bit = ZeroOrOne(items[k]);
        if (bit < 0) {
            return k;
        }
        bytes[k] = static_cast<std::uint8_t>(bit);
    }
    return count;
}

std::string ValueAt(const py::array& values, std::size_t k) {
    // ravel() flattens in C order, the order Read counted k in, so this is the value it refused.
    return py::repr(values.attr("ravel")()[py::int_(k)]).cast<std::string>();
}

std::string CrossroadsList(const traffic::TScenario& scenario) {
    // Twelve names are still listed one by one; from thirteen on, the first and last stand for the
    // range.
    if (scenario.CrossroadsCount() > 12) {
        return traffic::CrossroadsName(scenario, 0) + " to " +
               traffic::CrossroadsName(scenario, scenario.CrossroadsCount() - 1);
    }
    std::string names;
    for (std::int32_t c = 0; c < scenario.CrossroadsCount(); ++c) {
        names += (c > 0 ? ", " : "") + traffic::CrossroadsName(scenario, c);
    }
    return names;
}

} // namespace

void ReadActionRows(const py::object& given, py::ssize_t rows, const traffic::TScenario& scenario,
                    std::vector<std::uint8_t>& out) {
    const py::ssize_t crossroads = scenario.CrossroadsCount();
    py::array values;
    const std::size_t wrong =
        Read(given, {rows, crossroads}, out, values,
             "actions must have shape (" + std::to_string(rows) + ", " +
                 std::to_string(crossroads) + "): a row per environment, a value per crossroads");
    if (wrong < out.size()) {
        // The flat index splits by row width: with 4 crossroads, index 9 is environment 2 (9 / 4)
        // and crossroads 1 (9 % 4). The divisor is not zero here, since an index below out.size()
        // needs at least one value.
        const auto c = static_cast<std::int32_t>(wrong % static_cast<std::size_t>(crossroads));
        throw py::value_error("actions' values must be booleans or 0 and 1; environment " +
                              std::to_string(wrong / static_cast<std::size_t>(crossroads)) +
                              " has " + ValueAt(values, wrong) + " for " +
                              traffic::CrossroadsName(scenario, c));
    }
}

void ReadAction(const py::object& given, const traffic::TScenario& scenario,
                std::vector<std::uint8_t>& out) {
    const py::ssize_t crossroads = scenario.CrossroadsCount();
    py::array values;
    const std::size_t wrong =
        Read(given, {crossroads}, out, values,
             "an action is " + std::to_string(crossroads) + " values, one per crossroads (" +
                 CrossroadsList(scenario) + ")");
    // With a single row the flat index is the crossroads' own index.
    if (wrong < out.size()) {
        throw py::value_error("an action's values must be booleans or 0 and 1; it has " +
                              ValueAt(values, wrong) + " for " +
                              traffic::CrossroadsName(scenario, static_cast<std::int32_t>(wrong)));
    }
}

} // namespace trafficsim::extension
