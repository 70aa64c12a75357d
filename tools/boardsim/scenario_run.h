// The session engine's step runner: carries out a scenario's steps in order on a
// session whose board is set up and loaded, and says how it ended.
#pragma once

#include <string>

#include "scenario.h"
#include "session.h"

namespace boardsim {

struct ScenarioResult {
  enum class Outcome {
    kPassed,
    kFailed,       // a step could not pass, or a fail-on text appeared
    kError,        // the scenario could not start (its board set-up failed)
    kFault,        // the emulator failed
    kInterrupted,  // a signal ended the run
  };
  Outcome outcome = Outcome::kPassed;
  // Why it did not pass, on one line: "step 3 (line 12: expect "x") failed: not seen
  // within 2 s of emulated time"; empty when it passed.
  std::string message;
  std::string console_tail;  // the last console bytes, escaped
  std::string console;       // every console byte, as received
  int signal = 0;            // kInterrupted
  RunStats stats;
};

const char* to_string(ScenarioResult::Outcome outcome);

// Runs the steps of `scenario` on `session`.
ScenarioResult run_steps(Session& session, const Scenario& scenario);

// "step 3 (line 12: expect "x")" or "step 2 (--expect x)".
std::string describe_step(const Step& step, size_t index);

}  // namespace boardsim
