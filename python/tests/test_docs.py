"""The documentation's examples run and show what they say: the >>>
examples in the package's docstrings, with Gymnasium and without, and the
Python code of the README and docs/python.md."""

import doctest
import importlib
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

import trafficsim
from conftest import CHILD_ENV, LIBRARIES_SECTION

ROOT = Path(__file__).resolve().parents[2]

MODULES = ["trafficsim", "trafficsim.controllers", "trafficsim.demand", "trafficsim.env",
           "trafficsim.vector", "trafficsim.multiagent", "trafficsim.layout", "trafficsim.sweep",
           "trafficsim.sb3", "trafficsim.scenario", "trafficsim.policy",
           "trafficsim.benchmark"]
# Each environment's, demand's and controller's docstring shows it at work.
WITH_EXAMPLES = {"trafficsim.controllers", "trafficsim.demand", "trafficsim.env",
                 "trafficsim.vector", "trafficsim.multiagent", "trafficsim.sb3",
                 "trafficsim.scenario"}
# Modules for a library the package does not need: run where it is there.
NEEDS = {"trafficsim.sb3": ("stable_baselines3", "torch")}


def missing(names):
    """The first of `names` that cannot be imported, or None."""
    return next((name for name in names if importlib.util.find_spec(name) is None), None)


@pytest.mark.parametrize("name", MODULES)
def test_the_docstrings_examples_run(name):
    absent = missing(NEEDS.get(name, ()))
    if absent is not None:
        pytest.skip(f"{name} needs {absent}")
    module = importlib.import_module(name)
    results = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert results.failed == 0
    if name in WITH_EXAMPLES:
        assert results.attempted > 0


@pytest.mark.parametrize(
    "environment",
    [trafficsim.SignalControlEnv, trafficsim.VectorSignalControlEnv],
)
def test_the_observation_table_is_the_layouts(environment):
    doc = environment.__doc__
    assert "{observation table}" not in doc
    assert trafficsim.layout.observation_table("    ") in doc


# Each block in a namespace of its own, in one child interpreter; a block
# that needs Gymnasium, PettingZoo or Stable-Baselines3 (and with it PyTorch)
# runs where they can be imported.
RUN_BLOCKS = """
import importlib.util, sys
ran = 0
for block in sys.argv[1:]:
    needs = [name for name in ("gymnasium", "pettingzoo", "stable_baselines3") if "import " + name in block
             or "from " + name in block]
    if "stable_baselines3" in needs or "trafficsim.sb3" in block:
        needs += ["stable_baselines3", "torch"]
    if any(importlib.util.find_spec(name) is None for name in needs):
        continue
    exec(compile(block, "<block>", "exec"), {"__name__": "__main__"})
    ran += 1
print("ran", ran)
"""


@pytest.mark.parametrize("document", ["README.md", "docs/python.md", "docs/scenarios.md"])
def test_the_documents_python_code_runs(document, tmp_path):
    path = ROOT / document
    if not path.exists():  # the tests run from elsewhere than a clone
        pytest.skip(f"no {document} beside the tests")
    blocks = re.findall(r"^```python\n(.*?)^```", path.read_text(), re.DOTALL | re.MULTILINE)
    assert blocks
    done = subprocess.run(
        [sys.executable, "-c", RUN_BLOCKS, *blocks], env=CHILD_ENV, cwd=tmp_path,
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1].startswith("ran ")


def test_the_scenario_file_the_guide_shows_is_read_as_it_says():
    path = ROOT / "docs" / "scenarios.md"
    if not path.exists():
        pytest.skip("no docs/scenarios.md beside the tests")
    (block,) = re.findall(r"^```toml\n(.*?)^```", path.read_text(), re.DOTALL | re.MULTILINE)
    scenario = trafficsim.Scenario.from_toml(block)
    assert (scenario.name, scenario.rows, scenario.columns, scenario.edges) == (
        "corridor", 1, 6, "open")
    assert scenario.demand.width == scenario.entry_lanes == 14
    for image in re.findall(r"\]\((scenarios/[^)]+\.png)\)", path.read_text()):
        assert (path.parent / image).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", image


def test_the_readme_says_how_to_get_the_libraries_a_skipped_run_points_to():
    """A run skipped for want of Gymnasium, PettingZoo or SB3 names a
    section of the README; it is there and says where they come from with
    and without a package index."""
    path = ROOT / "README.md"
    if not path.exists():
        pytest.skip("no README.md beside the tests")
    text = path.read_text()
    heading = f"\n### {LIBRARIES_SECTION}\n"
    assert heading in text
    section = text.split(heading)[1].split("\n## ")[0]
    for needed in ("../shared/pylibs", "PYTHONPATH", "'.[gymnasium]'",
                   "pip install --no-index --no-build-isolation"):
        assert needed in section, needed
