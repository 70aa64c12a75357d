// The history of reverse execution on the firmware, without a debugger in between: what
// a search backwards finds is checked against the run forwards that made the history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/history.h"
#include "emu_bench.h"

namespace {

// The firmware at its menu with a history, keys typed through the board's input log
// (as a debugger's front end types them), and the run in slices as the front end makes.
class HistoryBench {
 public:
  HistoryBench()
      : console_(bench.board.inputs.add_channel("console",
                                                [this](std::string_view b) { bench.send(b); })) {}

  // Runs until a breakpoint stops the core or `seconds` of emulated time have passed,
  // noting the history between slices; returns the reason of the last run.
  emu::StopReason run(double seconds) {
    const sim::Picos end = bench.board.clock.now() + emutest::seconds(seconds);
    history.note();
    emu::StopReason r = emu::StopReason::kTimeLimit;
    while (bench.board.clock.now() < end) {
      bench.board.inputs.deliver_due();
      r = bench.core.run(std::min(end, bench.board.clock.now() + sim::kPicosPerMilli));
      history.note();
      if (r == emu::StopReason::kBreakpoint || r == emu::StopReason::kFault) break;
    }
    return r;
  }
  // The keys on their way are the bench's, outside the snapshots: type them only after
  // the history has a snapshot to go back to, so that going back brings them again.
  void type(std::string_view keys) {
    history.note();
    bench.board.inputs.input(console_, keys);
  }

  emutest::Bench bench;
  emu::History history{bench.core, {}};

 private:
  unsigned console_;
};

// The menu's switch calls a helper of the compiler's run-time library, a block of nine
// straight-line instructions; a moment later the chosen case calls set_mux. From every
// place between the two, the search backwards finds the helper's call of this very
// switch, not the one of the menu printed before it.
TEST(HistorySearch, FindsTheLatestBreakpointHitFromEveryPlaceAfterIt) {
  HistoryBench h;
  ASSERT_TRUE(h.bench.loaded()) << h.bench.load_error();
  const uint32_t helper = h.bench.address_of("__gnu_thumb1_case_uqi");
  const uint32_t set_mux = h.bench.address_of("board::set_mux");
  ASSERT_TRUE(h.bench.wait_for("8) Talk to UART1", 2.0));
  h.bench.core.add_breakpoint(helper);
  h.bench.core.add_breakpoint(set_mux);
  h.type("3");
  std::vector<uint64_t> helper_hits;
  for (;;) {
    ASSERT_EQ(h.run(1.0), emu::StopReason::kBreakpoint);
    if (h.bench.core.pc() == set_mux) break;
    helper_hits.push_back(h.bench.core.position());
  }
  ASSERT_FALSE(helper_hits.empty());
  const uint64_t latest = helper_hits.back(), at_set_mux = h.bench.core.position();
  ASSERT_LT(at_set_mux - latest, 40u) << "the case follows the switch";
  h.bench.core.remove_breakpoint(set_mux);
  for (uint64_t now = latest + 1; now <= at_set_mux; ++now) {
    std::string error;
    ASSERT_TRUE(h.history.seek(now, error)) << error;
    const auto found = h.history.last_stop_before(now, error);
    ASSERT_TRUE(found) << "from " << now - latest << " after the hit: " << error;
    EXPECT_EQ(found->position, latest) << "from " << now - latest << " instructions after the hit";
  }
}

}  // namespace
