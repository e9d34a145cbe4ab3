// Scenarios from Python: trafficsim.Scenario's C++ form (_core._Scenario),
// checked as the world checks a scenario, and a scenario's crossroads by
// name.
#pragma once

#include "Extension.h"

#include "Scenario.h"

#include <string>

namespace trafficsim::extension {

// Binds _Scenario: TScenario, made from keywords (rows, columns,
// row_spacing, column_spacing, open_edges, table, signal_interval,
// start_vehicles, left, right in millionths, clearance, queue_limit) and
// checked (ValueError naming the field, ScenarioError's words).
void BindScenario(py::module_& module);

// The scenario a Python argument gives: None for the window's, a _Scenario,
// or a trafficsim.Scenario (its `core`); TypeError for anything else.
traffic::TScenario ScenarioFrom(const py::handle& given);

// Crossroads `name` of `scenario` (CrossroadsName's names); ValueError
// naming them for any other.
std::int32_t CrossroadsNamed(const traffic::TScenario& scenario, const std::string& name);

} // namespace trafficsim::extension
