"""The documentation's examples run and show what they say: the >>>
examples in the package's docstrings, with Gymnasium and without."""

import doctest
import importlib

import pytest

import trafficsim

MODULES = ["trafficsim", "trafficsim.env", "trafficsim.vector", "trafficsim.multiagent",
           "trafficsim.layout", "trafficsim.sweep"]
# Each environment's docstring shows it at work.
WITH_EXAMPLES = {"trafficsim.env", "trafficsim.vector", "trafficsim.multiagent"}


@pytest.mark.parametrize("name", MODULES)
def test_the_docstrings_examples_run(name):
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
