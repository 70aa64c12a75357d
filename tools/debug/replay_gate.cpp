#include "replay_gate.h"

namespace debug {

void ReplayGate::receive_frame(const sim::SerialFrame& frame) {
  if (made_++ < passed_) return;  // sent when the run first came this way
  passed_ = made_;
  if (next_) next_->receive_frame(frame);
}

void ReplayGate::visit_state(sim::StateVisitor& v) {
  sim::StateSection s(v, "gate_" + what_, 1);
  v.field("made", made_);
}

}  // namespace debug
