// What a port of the board transmits, passed on once. Going back in the history
// restores an earlier state and runs the board forward again over its own past, which
// transmits the same bytes again: a client (a console socket, a terminal, the console's
// history) has them already. The gate counts the frames of the run; those made again
// up to the furthest point reached are held back, the first one beyond it goes on.
//
// The count is part of the history's snapshots (visit_state), the furthest point is not.
// When the debugger changes the board, the run from there is a new one: new_timeline()
// makes the present the furthest point.
#pragma once

#include <cstdint>
#include <string>

#include "sim/serial.h"
#include "sim/state.h"

namespace debug {

class ReplayGate : public sim::SerialSink {
 public:
  // `what` names the gate's section in the state ("console", "bt", "aux").
  explicit ReplayGate(std::string what) : what_(std::move(what)) {}

  void set_next(sim::SerialSink* next) { next_ = next; }
  void receive_frame(const sim::SerialFrame& frame) override;
  void new_timeline() { passed_ = made_; }
  void visit_state(sim::StateVisitor& v);

  uint64_t made() const { return made_; }
  uint64_t passed() const { return passed_; }

 private:
  std::string what_;
  sim::SerialSink* next_ = nullptr;
  uint64_t made_ = 0;    // frames the run has transmitted up to now
  uint64_t passed_ = 0;  // frames passed on: the furthest point reached
};

}  // namespace debug
