/*
 * Runs a Python method with its environment's guard taken, and refuses the call when the guard is
 * already taken. OneCall is a plain C function registered through OneCallDefinition; it finds the
 * guard in its first argument, sets Busy, calls the method and clears Busy. BindCalls exposes the
 * guard type, the call function and the Unfinished message to Python.
 */
#include "Calls.h"

#include <string>

namespace trafficsim::extension {

namespace {

// The name of `object`'s `attribute`, or "?" where it has none.
std::string NameOf(PyObject* object, const char* attribute) {
    const py::object name = py::reinterpret_borrow<py::object>(object).attr(attribute);
    return py::isinstance<py::str>(name) ? name.cast<std::string>() : std::string("?");
}

// _one_call(calls, method, self, *args, **kwargs), vectorcall's arguments as
// given.
PyObject* OneCall(PyObject*, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    const Py_ssize_t given = PyVectorcall_NARGS(count);
    try {
        if (given < 3) {
            throw py::type_error("_one_call() takes calls, method, self and the method's "
                                 "arguments");
        }
        PyObject* method = args[1];
        if (args[0] == Py_None) {
            return PyObject_Vectorcall(method, args + 2, static_cast<std::size_t>(given - 2),
                                       keywords);
        }
        Calls& calls = Made<Calls>(args[0]);
        // A refused call returns before Busy is touched, so the call that holds the guard still
        // holds it.
        if (calls.Busy) {
            const std::string message =
                NameOf(method, "__name__") + "() was called on a " +
                NameOf(reinterpret_cast<PyObject*>(Py_TYPE(args[2])), "__name__") +
                " while another call of it (step, reset or close) is running, in another thread "
                "or in the call a signal handler interrupted: an environment takes one call at a "
                "time";
            PyErr_SetString(PyExc_RuntimeError, message.c_str());
            return nullptr;
        }
        // PyObject_Vectorcall reports a Python error by returning null, not by throwing, so Busy
        // is cleared on failure too. Keyword values lie behind the positional ones in args, so
        // moving the start up by 2 and the count down by 2 keeps them lined up with keywords.
        calls.Busy = true;
        PyObject* result =
            PyObject_Vectorcall(method, args + 2, static_cast<std::size_t>(given - 2), keywords);
        calls.Busy = false;
        return result;
    } catch (py::error_already_set& error) {
        // The interpreter calls this function from C, so a C++ exception has to become a pending
        // Python error and a null result.
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    }
    return nullptr;
}

// OneCall has more parameters than PyCFunction; the METH flags tell the interpreter the real
// signature. The function object keeps a pointer to this definition, which therefore has to
// outlive it.
PyMethodDef OneCallDefinition = {
    "_one_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&OneCall)),
    METH_FASTCALL | METH_KEYWORDS,
    "_one_call(calls, method, self, *args, **kwargs): method(self, *args, **kwargs) with the "
    "guard `calls` taken; RuntimeError, without calling it, while the guard is taken."};

} // namespace

std::string Unfinished(const std::string& call, const std::string& cause) {
    return "the last " + call + " was interrupted part of the way through" +
           (cause.empty() ? std::string() : " (" + cause + ")") +
           ": call reset() before the next step";
}

// Rebuilding through __reduce__ or __deepcopy__ starts with Busy false; a copied true would have
// no running call to clear it.
void BindCalls(py::module_& module) {
    module.def("_unfinished", &Unfinished, py::arg("call"), py::arg("cause") = "");
    py::class_<Calls>(module, "_Calls",
                      "The guard an environment's calls take in turn, never waiting: taken, it "
                      "refuses. Copied or pickled with its environment, it comes out free, as a "
                      "new environment's.")
        .def(py::init<>())
        .def_property_readonly("busy", [](const Calls& calls) { return calls.Busy; })
        .def("__reduce__",
             [](const py::object& self) { return py::make_tuple(py::type::of(self), py::tuple()); })
        .def("__deepcopy__", [](const Calls&, const py::object&) { return Calls(); });
    module.add_object("_one_call",
                      py::reinterpret_steal<py::object>(PyCFunction_NewEx(
                          &OneCallDefinition, nullptr, module.attr("__name__").ptr())));
}

} // namespace trafficsim::extension
