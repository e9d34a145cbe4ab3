"""The tests' own machinery: the sanitizer builds' hold on the interpreter,
and runs for a library that is missing, which CTest must show as skipped."""

import signal
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import CHILD_ENV, SKIPPED_RUN, bound, run_child

# --- Sanitizers ------------------------------------------------------------------------
# The runtimes CTest preloads into Debian's interpreter reach the child
# interpreters the tests start, see what goes wrong there and end the child
# at once, so that its test fails. Each case runs where its sanitizer is
# loaded, and skips elsewhere.

# A write past the end of a buffer malloc gave, through libc's memset.
OVERFLOW = """
import ctypes
buffer = ctypes.create_string_buffer(4096)
ctypes.memset(buffer, 0, 4096 + 64)
"""

# Two mutexes taken in both orders: a deadlock waiting to happen, reported
# whatever the timing.
INVERSION = """
import ctypes
libc = ctypes.CDLL(None)
first, second = ctypes.create_string_buffer(64), ctypes.create_string_buffer(64)
for a, b in ((first, second), (second, first)):
    libc.pthread_mutex_lock(a)
    libc.pthread_mutex_lock(b)
    libc.pthread_mutex_unlock(b)
    libc.pthread_mutex_unlock(a)
"""


def loaded(runtime):
    with open("/proc/self/maps") as maps:
        return f"/{runtime}.so" in maps.read()


@pytest.mark.parametrize(
    "runtime, code, report",
    [
        pytest.param("libasan", OVERFLOW, "ERROR: AddressSanitizer: heap-buffer-overflow",
                     id="address"),
        pytest.param("libtsan", INVERSION, "WARNING: ThreadSanitizer: lock-order-inversion",
                     id="thread", marks=pytest.mark.threads),
    ],
)
def test_a_finding_in_a_child_interpreter_ends_it(runtime, code, report):
    if not loaded(runtime):
        pytest.skip(f"{runtime} is not loaded: not a sanitizer build")
    done = run_child(code + "print('went on')\n")
    assert (done.returncode, done.stdout) == (-signal.SIGABRT, ""), done.stderr
    assert report in done.stderr


# --- Runs for a library: pytest --needs ------------------------------------------------


@pytest.mark.parametrize(
    "needs, status",
    [("numpy", 0), ("numpy,no_such_library", SKIPPED_RUN), ("no_such_library", SKIPPED_RUN)],
)
def test_a_run_for_a_library_that_cannot_be_imported_runs_nothing(needs, status):
    tests = Path(__file__).with_name("test_measures.py")
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--needs={needs}",
         str(tests)],
        env=CHILD_ENV, capture_output=True, text=True, timeout=bound(120),
    )
    assert done.returncode == status, done.stdout + done.stderr
    if status == SKIPPED_RUN:
        assert "passed" not in done.stdout
        assert "no_such_library, which cannot be imported" in done.stderr
    else:
        assert " passed" in done.stdout
