// The gate in front of a port's client: a run back over its past transmits again what
// the client has, and only what lies beyond the furthest point reached goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay_gate.h"
#include "sim/state.h"

namespace {

struct GateClient : sim::SerialSink {
  void receive_frame(const sim::SerialFrame& frame) override {
    bytes += static_cast<char>(frame.data);
  }
  std::string bytes;
};

void transmit(debug::ReplayGate& gate, const std::string& text) {
  for (char c : text) {
    sim::SerialFrame frame;
    frame.data = static_cast<uint8_t>(c);
    gate.receive_frame(frame);
  }
}

std::vector<uint8_t> gate_state(debug::ReplayGate& gate) {
  sim::StateWriter w(/*portable=*/false);
  gate.visit_state(w);
  return w.take();
}

void restore_gate(debug::ReplayGate& gate, const std::vector<uint8_t>& state) {
  sim::StateReader r(state);
  gate.visit_state(r);
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST(ReplayGate, PassesEachByteOnceAndWhatTheDebuggerChangedAnew) {
  GateClient client;
  debug::ReplayGate gate("console");
  gate.set_next(&client);
  transmit(gate, "ab");
  const std::vector<uint8_t> after_ab = gate_state(gate);
  transmit(gate, "cd");
  ASSERT_EQ(client.bytes, "abcd");

  // Back to after "ab": the run sends "cd" again, then goes past the furthest point.
  restore_gate(gate, after_ab);
  transmit(gate, "cde");
  EXPECT_EQ(client.bytes, "abcde");

  // Back again, and the debugger changes the board there: what the run sends from
  // then on is new, even where the old run had sent something.
  restore_gate(gate, after_ab);
  gate.new_timeline();
  transmit(gate, "XY");
  EXPECT_EQ(client.bytes, "abcdeXY");
}

}  // namespace
