// One call at a time on an environment: the guard its step, reset and close
// take (trafficsim/_one_call.py).
//
// An environment's calls read and write its episode's state without a lock;
// a second call that came in while one runs, from another thread or from a
// signal handler the running call let in, would mix the two. The guard
// refuses it, before it touches anything. It is taken and let go here, in
// C++, around the call itself: no Python code runs between taking it and the
// call, nor between the call's end and letting it go, so an error a signal
// handler raises (KeyboardInterrupt) lands either before the guard is taken
// or inside the call, and the guard is free again either way.
#pragma once

#include "Extension.h"

#include <string>

namespace trafficsim::extension {

// An environment's guard. Checked and set with the GIL held, which keeps two
// threads from taking it at once.
struct Calls {
    bool Busy = false;
};

// Why no step can run after `call` ("step", "reset") stopped part of the way
// through, by an error of type `cause` where it is known: what the
// environments' step() raises (RuntimeError) until a reset().
std::string Unfinished(const std::string& call, const std::string& cause = "");

// Binds Calls as _Calls, Unfinished as _unfinished and the function _one_call(calls, method, self,
// *args, **kwargs): method(self, *args, **kwargs) with `calls` taken for
// it, RuntimeError without calling it while `calls` is taken. `calls` None
// (an environment whose __init__ never got as far as making its guard)
// calls it unguarded.
void BindCalls(py::module_& module);

} // namespace trafficsim::extension
