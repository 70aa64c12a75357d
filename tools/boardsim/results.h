// What a run of scenarios reports: a line or two on stderr for each scenario, the JUnit
// XML file that CI servers read (--junit) and the figures of --stats as JSON
// (--stats-json).
#pragma once

#include <string>
#include <vector>

#include "scenario.h"
#include "scenario_run.h"

namespace boardsim {

struct ScenarioReport {
  const Scenario* scenario = nullptr;
  bool ran = false;  // false: not run, the run was interrupted before it
  ScenarioResult result;
};

// Whether a report can be written to `path` (checked before anything runs: a run is not
// to be lost for a mistyped directory). False with the reason in `error`.
bool check_writable(const std::string& path, std::string& error);

// The scenario's name for reports: its own, or "command line".
std::string report_name(const Scenario& scenario);

// On stderr: why the scenario did not pass and the last console bytes; with
// `named`, also a line for a scenario that passed.
void print_result(const Scenario& scenario, const ScenarioResult& result, bool named);

// JUnit XML: one test suite (named `suite`) of one test case per scenario, with its wall
// time, its emulated time as a property, a failure or error naming the step, and the
// console output. False with the reason in `error`.
bool write_junit(const std::string& path, const std::string& suite,
                 const std::vector<ScenarioReport>& reports, std::string& error);

// {"runs": [{"name", "result", "emulated_seconds", "instructions", "wall_seconds",
// "emulated_per_wall", "card": {"commands": {"CMD0": 1, ...}, "blocks_read",
// "blocks_written", "spi_bytes"}}]}. `result` is left out for a run without steps.
bool write_stats_json(const std::string& path, const std::vector<ScenarioReport>& reports,
                      std::string& error);

}  // namespace boardsim
