// What every part of the extension shares: pybind11, the C++ object behind
// a Python one and the lock a short call holds on a world. (What a long call
// asks between passes: Signals.h.)
#pragma once

// Python's headers before Qt's: Qt's "slots" keyword is a member name there.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "WorldBox.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace py = pybind11;

namespace trafficsim::extension {

using traffic::boxes::WorldBox;

// --- The object behind a Python object ---------------------------------------------
//
// pybind11 makes an object in two steps: __new__ gives the Python object
// with room for the C++ one, and __init__ makes that. An object whose
// __init__ never ran (World.__new__(World), what copyreg and some
// serializers do before __setstate__) holds no C++ object, and pybind11
// would hand a method its raw memory. Every method reaches its object
// through Made instead, which refuses such an object; only __init__ and
// __setstate__ make one (MakeInPlace).

namespace detail {

// pybind11's record of the class bound for T, found once.
template <class T>
const py::detail::type_info& ClassOf() {
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(T));
    return *type;
}

// Where `self`, an instance of T's class (TypeError otherwise), keeps its T.
template <class T>
py::detail::value_and_holder HeldBy(py::handle self) {
    const py::detail::type_info& type = ClassOf<T>();
    if (!PyObject_TypeCheck(self.ptr(), type.type)) {
        throw py::type_error(std::string("expected a ") + type.type->tp_name + ", got " +
                             Py_TYPE(self.ptr())->tp_name);
    }
    return reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(&type);
}

} // namespace detail

// The T of `self`. TypeError when `self` is not of T's class, or was never
// made (its __init__ did not run).
template <class T>
T& Made(py::handle self) {
    const py::detail::value_and_holder held = detail::HeldBy<T>(self);
    if (!held.holder_constructed()) {
        throw py::type_error(std::string("this ") + Py_TYPE(self.ptr())->tp_name +
                             " was never made: its __init__ did not run (an object from "
                             "__new__ takes only __setstate__)");
    }
    return *held.template value_ptr<T>();
}

// Whether `self`, of T's class, holds a T yet.
template <class T>
bool IsMade(py::handle self) {
    return detail::HeldBy<T>(self).holder_constructed();
}

// TypeError unless `self`, of T's class, holds no T yet: a second __init__
// cannot make a live object over again.
template <class T>
void RefuseMade(py::handle self) {
    if (IsMade<T>(self)) {
        throw py::type_error(std::string("__init__ of a ") + Py_TYPE(self.ptr())->tp_name +
                             " that is already made: make a new one instead");
    }
}

// Gives `self`, an object of T's class that holds none yet (RefuseMade),
// `made` as its T, as pybind11's own __init__ does.
template <class T>
void AdoptInPlace(py::handle self, std::unique_ptr<T> made) {
    RefuseMade<T>(self);
    py::detail::value_and_holder held = detail::HeldBy<T>(self);
    // Raw memory pybind11 may have set aside for it.
    if (void*& memory = held.value_ptr(); memory != nullptr) {
        py::detail::call_operator_delete(memory, held.type->type_size, held.type->type_align);
        memory = nullptr;
    }
    held.value_ptr() = made.release();
    held.type->init_instance(reinterpret_cast<py::detail::instance*>(self.ptr()), nullptr);
}

// Makes the T of `self` from `args`, refused (RefuseMade) before T is made.
template <class T, class... Args>
void MakeInPlace(py::handle self, Args&&... args) {
    RefuseMade<T>(self);
    AdoptInPlace(self, std::make_unique<T>(std::forward<Args>(args)...));
}

// A function of a T& as a method of T's class that reaches its T through
// Made: f(self, args...) for the function f(T&, args...).
template <class T, class Return, class... Args>
auto OnMade(Return (*function)(T&, Args...)) {
    return [function](py::handle self, Args... args) -> Return {
        return function(Made<T>(self), std::forward<Args>(args)...);
    };
}

// Holds a world for one short call. Waiting for it happens without the GIL,
// so a thread that steps the world without the GIL can always finish.
class WorldLock {
public:
    explicit WorldLock(WorldBox& box) {
        py::gil_scoped_release release;
        Lock = std::unique_lock(box.Mutex());
    }

private:
    std::unique_lock<std::mutex> Lock;
};

} // namespace trafficsim::extension
