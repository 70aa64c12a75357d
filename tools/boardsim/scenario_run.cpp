/*
 * Carries out a scenario's steps in order against a session and turns the first failure into an
 * outcome and a one-line message. Steps that wait install a watch and run the board in emulated
 * time; byte and line callbacks fire inside that run, record what they saw and ask the core to
 * stop, and the wait loop then decides how it ended. Read positions in the console and in each
 * port carry over from step to step, so an expect looks only at bytes after the last match. The
 * runner must be registered with the session before a snapshot is loaded and must still exist when
 * one is saved.
 */
#include "scenario_run.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

namespace boardsim {

namespace {

// Counted in raw bytes before escaping, so the displayed tail can be longer than this.
constexpr size_t kTailBytes = 200;
constexpr size_t kPortTailBytes = 80;

// The bytes of `bytes` from `from` on, at most the last kPortTailBytes, escaped and
// quoted; "nothing" when there are none.
std::string last_bytes(const std::string& bytes, size_t from) {
  if (from >= bytes.size()) return "nothing";
  // The inner min keeps the subtraction from going below zero on short streams. With 200 bytes and
  // from = 50 the start is max(50, 120) = 120; with 30 bytes and from = 10 it is max(10, 0) = 10.
  const size_t start = std::max(from, bytes.size() - std::min(bytes.size(), kPortTailBytes));
  return "\"" + escape_for_display(bytes.substr(start)) + "\"";
}

std::string at_time(sim::Picos t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(t) / sim::kPicosPerSecond);
  return buf;
}

// Runs one scenario's steps; every wait is bounded in emulated time.
class Runner {
 public:
  Runner(Session& session, const Scenario& scenario);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  ScenarioResult run();

 private:
  // The place in the scenario, in snapshot files: a run loaded from one goes on with the
  // step that was under way.
  void visit_state(sim::StateVisitor& v);

  // kTimeout means the step's own deadline passed, kTimeLimit that the session's overall limit
  // came before it. A delay counts kTimeout as success.
  enum class Wait { kDone, kTimeout, kTimeLimit, kFailOn, kInterrupted, kFault };
  struct FailOn {
    PatternWatch watch;  // from the console bytes after the step on
    size_t step;         // index of the fail-on step
  };
  // What an expect on a byte stream waits for.
  struct StreamWait {
    // Inactive when default-constructed, which is how the byte callbacks know that no expect is
    // waiting.
    PatternWatch watch;
    const std::string* bytes = nullptr;
  };

  // Runs the board until `done()`, the deadline (absolute) or a stop that ends the
  // scenario.
  Wait run_until(sim::Picos deadline, const std::function<bool()>& done);
  // Carries out step `index`; false when it failed (outcome and message are set).
  bool run_step(size_t index);
  // Moves `from` past the match on success and leaves it alone on failure, so that the message can
  // still quote what arrived since the last match.
  bool expect_bytes(const Step& step, const std::string& bytes, size_t& from);
  bool expect_line(const Step& step);
  bool expect_pulse(const Step& step);
  void apply_card_fault(const CardFault& fault);

  // Sets the result for a wait that did not end in kDone; false.
  bool wait_failed(Wait wait, const std::string& why_timeout);
  // Names the step in step_, which must therefore be the one being carried out. Returns false so
  // that a step can return the call directly.
  bool fail(const std::string& why);
  void on_console_byte();
  void on_port_byte();
  void stop() { session_.core().request_stop(); }
  sim::Picos now() { return session_.board().clock.now(); }
  // The time `duration` from now, or the end of the clock when that is past it (a
  // timeout may be as long as the clock counts, whatever the time now).
  sim::Picos after(sim::Picos duration) {
    const sim::Picos t = now();
    // The test subtracts from the maximum because t + duration could itself wrap round to an early
    // time.
    return duration > std::numeric_limits<sim::Picos>::max() - t
               ? std::numeric_limits<sim::Picos>::max()
               : t + duration;
  }

  Session& session_;
  const Scenario& scenario_;
  // The session's live history, which grows while the board runs. Its address also tells
  // expect_bytes that a stream is the console.
  const std::string& console_;
  ScenarioResult result_;
  size_t step_ = 0;  // the step being carried out
  // End of the last console match; the next expect searches from here, so one piece of text cannot
  // satisfy two expects.
  size_t console_from_ = 0;
  // The same position for each port: index 0 is BT, index 1 is AUX.
  size_t port_from_[2] = {0, 0};
  std::vector<FailOn> fail_ons_;
  // Stays set once filled, so every later wait ends in kFailOn.
  std::string fail_on_hit_;  // what the fail-on that fired says, once it has
  std::string failure_;      // why the emulator could not run on
  StreamWait console_wait_, port_wait_;
  // Handle from add_state_part, needed to take the part out again.
  size_t state_part_ = 0;
  bool resumed_ = false;
};

Runner::Runner(Session& session, const Scenario& scenario)
    : session_(session), scenario_(scenario), console_(session.console().history()) {
  // These callbacks capture this, which is why the runner is not copyable and the destructor has
  // to clear them.
  session_.console().on_byte([this] { on_console_byte(); });
  session_.devices().on_port_byte([this] { on_port_byte(); });
  state_part_ = session_.add_state_part([this](sim::StateVisitor& v) { visit_state(v); });
}

void Runner::visit_state(sim::StateVisitor& v) {
  sim::StateSection s(v, "scenario", 1);
  uint64_t step = step_, console_from = console_from_, bt_from = port_from_[0],
           aux_from = port_from_[1];
  v.field("step", step);
  v.field("console_from", console_from);
  v.field("bt_from", bt_from);
  v.field("aux_from", aux_from);
  // Saving ends here. When loading, nothing is taken over until all four fields have been read
  // without error.
  if (!v.loading() || !v.ok()) return;
  // The step number indexes scenario_.steps in run() and in the messages, so a number from a
  // longer scenario must be refused. A snapshot at index 5 does not fit a scenario of 5 steps,
  // whose last index is 4.
  if (step >= scenario_.steps.size())
    return v.fail("the snapshot was taken at step " + std::to_string(step + 1) +
                  "; this scenario has " + std::to_string(scenario_.steps.size()));
  step_ = static_cast<size_t>(step);
  console_from_ = static_cast<size_t>(console_from);
  port_from_[0] = static_cast<size_t>(bt_from);
  port_from_[1] = static_cast<size_t>(aux_from);
  resumed_ = true;
}

Runner::~Runner() {
  session_.remove_state_part(state_part_);
  session_.console().on_byte(nullptr);
  session_.devices().on_port_byte(nullptr);
  // A line watcher may hold references to locals of a step, so none may stay behind in the
  // session.
  session_.watch_lines(nullptr);
}

void Runner::on_console_byte() {
  // Fail-ons see the byte before the waiting expect does, and a hit returns at once. A byte that
  // completes both patterns therefore fails the scenario. Only the first hit is recorded.
  if (fail_on_hit_.empty()) {
    for (FailOn& f : fail_ons_) {
      if (!f.watch.update(console_)) continue;
      const Step& step = scenario_.steps[f.step];
      // Names the fail-on step itself; wait_failed adds the step that was under way when it fired.
      fail_on_hit_ = describe_step(step, f.step) + ": " + step.pattern.describe() +
                     " appeared at " + at_time(now());
      stop();
      return;
    }
  }
  // Once matched, the watch is not updated again, so further bytes that arrive before the core
  // stops do not reach it.
  if (console_wait_.watch.active() && !console_wait_.watch.matched() &&
      console_wait_.watch.update(console_))
    stop();
}

void Runner::on_port_byte() {
  // Called for a byte on either port; the wait's own pointer selects the stream to search. The
  // pointer is null while no port expect waits, so active() has to be tested first.
  if (port_wait_.watch.active() && !port_wait_.watch.matched() &&
      port_wait_.watch.update(*port_wait_.bytes))
    stop();
}

Runner::Wait Runner::run_until(sim::Picos deadline, const std::function<bool()>& done) {
  // Say it is 8 s and the timeout is 5 s, giving a deadline of 13 s. A session limit of 10 s makes
  // until 10 s, and reaching it is kTimeLimit; with a limit of 20 s, until stays 13 s and reaching
  // it is kTimeout.
  const sim::Picos until = session_.capped(deadline);
  // The core may return before `until`, for instance when a callback asked it to stop, so the
  // conditions are looked at again after every run. Their order matters: a fail-on beats a match,
  // and a match beats an expired deadline, so text that arrives just as time runs out still
  // passes.
  for (;;) {
    if (!fail_on_hit_.empty()) return Wait::kFailOn;
    if (done && done()) return Wait::kDone;
    if (session_.quit_requested()) return Wait::kInterrupted;
    if (now() >= until) return until < deadline ? Wait::kTimeLimit : Wait::kTimeout;
    // An empty string means an ordinary stop; a core fault or a breakpoint instruction gives the
    // text that wait_failed reports.
    failure_ = session_.run_failure(session_.run_core(until));
    if (!failure_.empty()) return Wait::kFault;
  }
}

bool Runner::fail(const std::string& why) {
  result_.outcome = ScenarioResult::Outcome::kFailed;
  result_.message = describe_step(scenario_.steps[step_], step_) + " failed: " + why;
  return false;
}

bool Runner::wait_failed(Wait wait, const std::string& why_timeout) {
  switch (wait) {
    case Wait::kDone:
      return true;
    case Wait::kTimeout:
      return fail(why_timeout);
    case Wait::kTimeLimit:
      return fail("the time limit of " + format_duration(session_.time_limit()) +
                  " was reached first");
    case Wait::kFailOn:
      result_.outcome = ScenarioResult::Outcome::kFailed;
      result_.message = fail_on_hit_ + ", during " + describe_step(scenario_.steps[step_], step_);
      return false;
    case Wait::kInterrupted: {
      result_.outcome = ScenarioResult::Outcome::kInterrupted;
      result_.signal = session_.quit_signal();
      // Gives the name without its prefix, "INT" for SIGINT, and null for a number that is no
      // signal.
      const char* name = sigabbrev_np(result_.signal);
      result_.message = std::string("interrupted by SIG") + (name ? name : "?") + " during " +
                        describe_step(scenario_.steps[step_], step_) + " at " + at_time(now()) +
                        " of emulated time";
      return false;
    }
    case Wait::kFault:
      result_.outcome = ScenarioResult::Outcome::kFault;
      result_.message = "emulator failure during " + describe_step(scenario_.steps[step_], step_) +
                        ": " + failure_;
      return false;
  }
  return false;
}

bool Runner::expect_bytes(const Step& step, const std::string& bytes, size_t& from) {
  // Compares addresses, not contents: callers must pass console_ itself for the console, since an
  // equal copy would be taken for a port.
  StreamWait& wait = &bytes == &console_ ? console_wait_ : port_wait_;
  wait = StreamWait{PatternWatch(step.pattern, bytes, from), &bytes};
  const Wait w = run_until(after(step.time), [&] { return wait.watch.matched(); });
  const size_t end = wait.watch.end();
  // Ends the watching before the step returns, after the match position has been copied out.
  wait = StreamWait{};
  if (w == Wait::kDone) {
    from = end;
    return true;
  }
  std::string why = "not seen within " + format_duration(step.time) + " of emulated time";
  // The console's last bytes follow every failure; a port's are told here.
  if (&bytes != &console_)
    why += "; the " + std::string(port_name(step.port)) + " port got " + last_bytes(bytes, from);
  return wait_failed(w, why);
}

bool Runner::expect_line(const Step& step) {
  const BoardLine& line = step.board_line;
  sim::Gpio& gpio = session_.board().gpio;
  // A line already at the wanted level passes without running the board.
  if (gpio.level(line.port, line.line) == step.level) return true;
  // A zero time makes the step an immediate check of the level.
  if (step.time == 0)
    return fail(line.name + " is " + level_name(line, !step.level) + ", expected " +
                level_name(line, step.level));
  bool reached = false;
  // The lambda refers to locals of this call, so the watcher is removed as soon as the wait is
  // over, however it ended.
  session_.watch_lines([&](const sim::LineChange& c) {
    if (c.port == line.port && c.line == line.line && c.level == step.level) {
      reached = true;
      stop();
    }
  });
  const Wait w = run_until(after(step.time), [&] { return reached; });
  session_.watch_lines(nullptr);
  return wait_failed(w, line.name + " stayed " + level_name(line, !step.level) + " for " +
                            format_duration(step.time) + ", expected " +
                            level_name(line, step.level));
}

// Measures the first whole pulse that begins after the step does; both of its edges must fall
// within step.time.
bool Runner::expect_pulse(const Step& step) {
  const BoardLine& line = step.board_line;
  const bool active = !line.is_led;  // an LED pulses lit (low), any other line high
  std::optional<sim::Picos> start, end;
  session_.watch_lines([&](const sim::LineChange& c) {
    if (c.port != line.port || c.line != line.line) return;
    // A line that is already active when the step begins gives its inactive edge first. That edge
    // is ignored because start is unset, and the next active edge starts the measurement.
    if (c.level == active && !start) {
      start = c.time;
    } else if (c.level != active && start && !end) {
      end = c.time;
      stop();
    }
  });
  const Wait w = run_until(after(step.time), [&] { return end.has_value(); });
  session_.watch_lines(nullptr);
  const std::string window = format_duration(step.time);
  // Tells a pulse that began but did not end apart from no pulse at all. If both edges had been
  // seen, the wait would have ended in kDone.
  if (w == Wait::kTimeout && start)
    return fail(line.name + " went " + level_name(line, active) + " at " + at_time(*start) +
                " and was still " + level_name(line, active) + " " + window +
                " after the step began");
  if (!wait_failed(w, "no pulse on " + line.name + " within " + window)) return false;
  const sim::Picos width = *end - *start;
  // Both bounds are inclusive: with 1 ms to 2 ms, a pulse of exactly 2 ms passes and one of 3 ms
  // fails.
  if (width < step.pulse_min || width > step.pulse_max) {
    const bool no_max = step.pulse_max == std::numeric_limits<sim::Picos>::max();
    const std::string bounds = no_max                ? "at least " + format_duration(step.pulse_min)
                               : step.pulse_min == 0 ? "at most " + format_duration(step.pulse_max)
                                                     : format_duration(step.pulse_min) + " to " +
                                                           format_duration(step.pulse_max);
    return fail("the pulse on " + line.name + " lasted " + format_duration(width) + ", expected " +
                bounds);
  }
  return true;
}

void Runner::apply_card_fault(const CardFault& fault) {
  sim::SdCard& card = session_.board().card;
  // Starts from the faults already in force, so successive card-fault steps add up. A second fault
  // of the same type on the same block replaces the first.
  sim::SdFaultPlan plan = card.faults();
  // The fault tables are keyed by byte address: with 512-byte blocks, block 3 becomes 1536.
  // Without a block the fault applies to any block.
  const uint32_t address = fault.block ? static_cast<uint32_t>(*fault.block * sim::sd::kBlockSize)
                                       : sim::SdFaultPlan::kAnyBlock;
  switch (fault.kind) {
    case CardFault::Kind::kPowerCut:
      plan.power_cut_after_writes = fault.after_writes;
      break;
    case CardFault::Kind::kWriteRejected:
      plan.write_faults[address] = sim::SdWriteFault::kReject;
      break;
    case CardFault::Kind::kBusyForever:
      plan.write_faults[address] = sim::SdWriteFault::kEndlessBusy;
      break;
    case CardFault::Kind::kReadError:
      plan.read_faults[address] = sim::SdReadFault::kErrorToken;
      break;
    case CardFault::Kind::kClear:
      // Drops every planned fault, whatever block the step names.
      plan = sim::SdFaultPlan{};
      break;
  }
  card.set_faults(plan);
}

bool Runner::run_step(size_t index) {
  // Set before anything else, as failure messages and snapshots both take the current step from
  // it.
  step_ = index;
  const Step& step = scenario_.steps[index];
  sim::Board& board = session_.board();
  switch (step.kind) {
    case Step::Kind::kSend:
      // Only queues the text; the bytes reach the board while later steps run, or during the final
      // wait in run().
      session_.keys().send(step.text);
      return true;
    case Step::Kind::kExpect:
      return expect_bytes(step, console_, console_from_);
    case Step::Kind::kFailOn:
      // Starts at the present end of the console, so text that appeared earlier cannot set it off.
      fail_ons_.push_back({PatternWatch(step.pattern, console_, console_.size()), index});
      return true;
    case Step::Kind::kDelay: {
      const Wait w = run_until(after(step.time), nullptr);
      // With no condition to meet, running out of time is how a delay succeeds; the other endings
      // are failures.
      return w == Wait::kTimeout || wait_failed(w, "");
    }
    case Step::Kind::kExpectLine:
      return expect_line(step);
    case Step::Kind::kExpectPulse:
      return expect_pulse(step);
    case Step::Kind::kSetAccel:
      board.accel.set_acceleration(step.accel);
      return true;
    case Step::Kind::kGps: {
      std::string error;
      return session_.devices().set_gps(step.gps, error) || fail(error);
    }
    case Step::Kind::kPortSend: {
      sim::SerialPort& port = session_.devices().port(step.port);
      // A baud of 0 leaves the port at its present rate. A new rate is set before the text is
      // sent.
      if (step.baud != 0) port.set_baud(step.baud);
      port.send(step.text);
      return true;
    }
    case Step::Kind::kPortExpect:
      return expect_bytes(step, session_.devices().received(step.port),
                          port_from_[step.port == PortId::kBt ? 0 : 1]);
    case Step::Kind::kCardRemove:
      board.card.set_inserted(false);
      return true;
    case Step::Kind::kCardInsert:
      board.card.set_inserted(true);
      return true;
    case Step::Kind::kCardFault:
      apply_card_fault(step.fault);
      return true;
    case Step::Kind::kReset:
      // Also discards sent bytes that are still queued. The console history and the read positions
      // are kept, so later expects go on from the last match.
      session_.reset_board();
      return true;
  }
  return true;
}

ScenarioResult Runner::run() {
  bool passed = true;
  // After a snapshot was loaded, steps before the saved one are not carried out again.
  for (size_t i = resumed_ ? step_ : 0; passed && i < scenario_.steps.size(); ++i)
    passed = run_step(i);
  if (passed && !scenario_.steps.empty()) {
    // Let the last sent bytes reach the board (a fail-on still watches them arrive).
    sim::SerialSource& keys = session_.keys();
    if (!keys.idle()) {
      const Wait w = run_until(keys.done_time(), [&] { return keys.idle(); });
      // Reaching the deadline or the time limit is no failure here, because every step has already
      // passed. A fail-on, a signal or an emulator fault still is, and is reported against the
      // last step.
      if (w != Wait::kDone && w != Wait::kTimeout && w != Wait::kTimeLimit) wait_failed(w, "");
    }
  }
  result_.console = console_;
  std::string tail =
      console_.substr(console_.size() > kTailBytes ? console_.size() - kTailBytes : 0);
  result_.console_tail = escape_for_display(tail);
  result_.stats = session_.stats();
  return result_;
}

}  // namespace

const char* to_string(ScenarioResult::Outcome outcome) {
  switch (outcome) {
    case ScenarioResult::Outcome::kPassed:
      return "passed";
    case ScenarioResult::Outcome::kFailed:
      return "failed";
    case ScenarioResult::Outcome::kError:
      return "error";
    case ScenarioResult::Outcome::kFault:
      return "emulator failure";
    case ScenarioResult::Outcome::kInterrupted:
      return "interrupted";
  }
  return "?";
}

std::string describe_step(const Step& step, size_t index) {
  std::string s = "step " + std::to_string(index + 1) + " (";
  // Steps that come from the command line have no file line and show only their source text.
  if (step.line > 0) s += "line " + std::to_string(step.line) + ": ";
  return s + step.source + ")";
}

ScenarioResult run_steps(Session& session, const Scenario& scenario) {
  // The scenario's place is part of a snapshot: load and save around its steps.
  Runner runner(session, scenario);
  std::string error;
  // The runner's state part is registered by now, so loading can set its step and positions. On
  // failure no step runs.
  if (!session.start_state(error)) {
    ScenarioResult result;
    result.outcome = ScenarioResult::Outcome::kError;
    result.message = error;
    return result;
  }
  ScenarioResult result = runner.run();
  // The snapshot is attempted whatever the outcome, but a save error replaces only a pass, so that
  // an earlier failure keeps its message.
  if (!session.finish_state(error) && result.outcome == ScenarioResult::Outcome::kPassed) {
    result.outcome = ScenarioResult::Outcome::kError;
    result.message = "--save-state: " + error;
  }
  return result;
}

}  // namespace boardsim
