#include "Signals.h"

#include <atomic>
#include <csignal>

namespace trafficsim::extension {

namespace {

using Handler = void (*)(int);

// Set by Noted whenever a signal comes that Python handles.
std::atomic<bool> SignalCame{false};
// Python's C-level handler, the one every signal with a Python handler has
// (a static function of Python's signal module); null until learnt.
std::atomic<Handler> PythonHandler{nullptr};
// The main thread's ident, as PyThread_get_thread_ident() gives it.
unsigned long MainThread = 0;

// Ours, in front of Python's: async-signal-safe, as both parts are.
void Noted(int signal) {
    SignalCame.store(true, std::memory_order_relaxed);
    PythonHandler.load(std::memory_order_relaxed)(signal);
}

// Python's C-level handler, taken from a signal whose Python handler is a
// Python callable (SIGINT's, unless the process started with it ignored);
// with the GIL held. Stays null where Python handles no signal yet.
void LearnPythonHandler() {
    if (PythonHandler.load(std::memory_order_relaxed) != nullptr) {
        return;
    }
    try {
        const py::module_ signals = py::module_::import("signal");
        const py::object getsignal = signals.attr("getsignal");
        const auto learn = [&](int signal) {
            struct sigaction now {};
            if (!PyCallable_Check(getsignal(signal).ptr()) ||
                sigaction(signal, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
                now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN ||
                now.sa_handler == &Noted) {
                return false;
            }
            PythonHandler.store(now.sa_handler, std::memory_order_relaxed);
            return true;
        };
        if (learn(SIGINT)) {
            return;
        }
        for (const py::handle signal : signals.attr("valid_signals")()) {
            if (learn(signal.cast<int>())) {
                return;
            }
        }
    } catch (const py::error_already_set&) {
        // Left unknown (the signal module could not be read): learnt later.
    }
}

// Stands Noted in front of every signal whose handler is Python's. Main
// thread only; the GIL is not needed.
void StandInFront() {
    const Handler python = PythonHandler.load(std::memory_order_relaxed);
    if (python == nullptr) {
        return;
    }
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction now {};
        if (signal == SIGKILL || signal == SIGSTOP || sigaction(signal, nullptr, &now) != 0 ||
            (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != python) {
            continue;
        }
        // Its mask and flags as Python set them.
        now.sa_handler = &Noted;
        sigaction(signal, &now, nullptr);
    }
}

// Runs Python's handlers of the signals that came; with the GIL held. True
// when one raised.
bool RunPythonHandlers() {
    SignalCame.store(false, std::memory_order_relaxed);
    const bool raised = PyErr_CheckSignals() != 0;
    // A handler, or Python itself, may have changed what handles a signal.
    if (!raised) {
        LearnPythonHandler();
    }
    StandInFront();
    return raised;
}

} // namespace

void WatchSignals() {
    MainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    LearnPythonHandler();
    StandInFront();
}

SignalCheck::SignalCheck()
    : OnMainThread(PyThread_get_thread_ident() == MainThread),
      Asked(std::chrono::steady_clock::now()) {
    if (OnMainThread && SignalCame.load(std::memory_order_relaxed) && RunPythonHandlers()) {
        throw py::error_already_set();
    }
}

bool SignalCheck::operator()() {
    if (!OnMainThread) {
        return false;
    }
    if (!Watching) {
        // Signals given a Python handler since the last call.
        StandInFront();
        Watching = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!SignalCame.load(std::memory_order_relaxed) && now - Asked < AskPythonEvery) {
        return false;
    }
    const py::gil_scoped_acquire gil;
    const bool raised = RunPythonHandlers();
    Asked = std::chrono::steady_clock::now();
    return raised;
}

} // namespace trafficsim::extension
