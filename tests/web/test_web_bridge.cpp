// The web view's side on the board: what it picks up from the board (line changes in order,
// within their bounds; console and port bytes; the state) and what the pages' commands do
// to it, applied in order at a slice boundary only.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge.h"
#include "sim/board.h"
#include "sim/serial_source.h"
#include "support/time_units.h"
#include "web_config.h"

namespace {

using boardtest::kMs;

// Tests web::Bridge on a real sim::Board, with an in-memory link in the server's place and no
// firmware running. Register writes to the GPIO and UART models produce line changes and bytes,
// which the bridge gathers until flush publishes them as one Update. In the other direction,
// commands put into the link wait there until at_slice_boundary or flush applies them to the
// board. The tests then look at the board, the key source and the published update.
class FakeLink : public web::BoardLink {
 public:
  void publish(web::Update update) override { updates.push_back(std::move(update)); }
  bool commands_pending() const override { return !commands.empty(); }
  // The swap leaves the queue empty, so each command is handed out once.
  std::vector<web::Command> take_commands() override {
    std::vector<web::Command> out;
    out.swap(commands);
    return out;
  }
  std::vector<web::Update> updates;
  std::vector<web::Command> commands;
};

class BridgeTest : public testing::Test {
 protected:
  BridgeTest() {
    // A faulting bus access becomes a test failure instead of passing unnoticed.
    board.bus.set_fault_handler([](const sim::BusAccess& a, const std::string& why) {
      ADD_FAILURE() << why << " at 0x" << std::hex << a.address;
    });
  }
  // GPIO port 0 as the firmware drives it.
  void gpio0(uint32_t offset, uint32_t bits) { board.gpio.write(offset, bits, 4); }
  // An unknown name gives lines.size(), one past the last valid index, so a caller has to know the
  // name exists before indexing with it.
  size_t index_of(const std::string& name) const {
    const auto lines = web::Bridge::board_lines();
    return static_cast<size_t>(
        std::find_if(lines.begin(), lines.end(),
                     [&](const web::LineInfo& l) { return l.name == name; }) -
        lines.begin());
  }
  // The reference points into link.updates. A later flush can make that vector grow and move its
  // elements, so read everything needed from one update before flushing again.
  const web::Update& flush() {
    bridge.flush();
    return link.updates.back();
  }
  web::Command command(web::Command::Kind kind) {
    web::Command c;
    c.kind = kind;
    return c;
  }

  // Order matters in these members: keys needs the board's clock and UART, and bridge takes board,
  // keys and link. Declared last, bridge is built after them and destroyed before them.
  sim::Board board;
  sim::SerialSource keys{board.clock, &board.uart0};
  // The bridge's reset callback only counts, so the board itself keeps its state when a reset
  // command is applied.
  int resets = 0;
  FakeLink link;
  web::Bridge bridge{board, keys, [this] { ++resets; }, link};
};

TEST_F(BridgeTest, TheBoardLinesAreTheNamedOnesOfTheValueChangeDump) {
  const auto lines = web::Bridge::board_lines();
  for (const char* wanted : {"led0", "led1", "led2", "gps_power", "cell_pulse", "mux_sel0",
                             "mux_sel1", "accel_range", "sd_cs"})
    EXPECT_LT(index_of(wanted), lines.size()) << wanted;
  EXPECT_EQ(lines[index_of("mux_sel0")].port, 1);
  EXPECT_EQ(lines[index_of("mux_sel0")].line, 22);
}

TEST_F(BridgeTest, LineChangesArriveInOrderWithTheirLevelsAndState) {
  const uint32_t leds = 7u << 18;
  gpio0(sim::Gpio::IODIR, leds);
  board.clock.advance_to(board.clock.now() + kMs);
  // One register write raises three lines and gives three changes, led0 to led2. With the later
  // fall of led1 that makes four, so setting the direction above adds none.
  gpio0(sim::Gpio::IOSET, leds);
  board.clock.advance_to(board.clock.now() + kMs);
  gpio0(sim::Gpio::IOCLR, 1u << 19);
  const web::Update& u = flush();
  ASSERT_EQ(u.changes.size(), 4u);
  EXPECT_EQ(u.changes[0].index, index_of("led0"));
  EXPECT_TRUE(u.changes[0].level);
  EXPECT_EQ(u.changes[2].index, index_of("led2"));
  EXPECT_EQ(u.changes[3].index, index_of("led1"));
  EXPECT_FALSE(u.changes[3].level);
  EXPECT_GT(u.changes[3].time_ns, u.changes[0].time_ns);
  EXPECT_EQ(u.state.levels[index_of("led1")], '0');
  EXPECT_EQ(u.state.levels[index_of("led2")], '1');
  EXPECT_EQ(u.state.outputs[index_of("led2")], '1');
  // gps_power was never made an output here, so its flag stays '0'.
  EXPECT_EQ(u.state.outputs[index_of("gps_power")], '0');
  EXPECT_TRUE(flush().changes.empty()) << "each change is handed over once";
}

TEST_F(BridgeTest, ALineTooBusyForOneUpdateIsMarkedAndCounted) {
  const uint32_t cs = 1u << 7;
  gpio0(sim::Gpio::IODIR, cs | (1u << 21));
  // Hands over whatever the direction setup caused, so the counts below start from nothing.
  flush();
  // 100 rounds of set and clear make 200 changes on sd_cs. What exceeds the line's share is
  // counted as dropped, and gps_power still gets its own change through afterwards.
  for (int i = 0; i < 100; ++i) {
    gpio0(sim::Gpio::IOSET, cs);
    gpio0(sim::Gpio::IOCLR, cs);
  }
  gpio0(sim::Gpio::IOSET, 1u << 21);
  const web::Update& u = flush();
  EXPECT_EQ(u.changes.size(), web::kMaxLineChangesPerLine + 1);  // sd_cs's share and gps_power
  EXPECT_EQ(u.changes.back().index, index_of("gps_power"));
  EXPECT_EQ(u.busy, (std::vector<uint16_t>{static_cast<uint16_t>(index_of("sd_cs"))}));
  EXPECT_EQ(u.changes_dropped, 200 - web::kMaxLineChangesPerLine);
  EXPECT_EQ(u.state.levels[index_of("sd_cs")], '0') << "the state is the level now";
}

TEST_F(BridgeTest, CommandsWaitForASliceBoundaryAndApplyInOrder) {
  web::Command accel = command(web::Command::Kind::kAccel);
  accel.accel = {0.5, -0.25, 1};
  // The port is left at its default; the byte ends up in keys, so that default is the console.
  web::Command keys_6 = command(web::Command::Kind::kSend);
  keys_6.bytes = "6";
  web::Command fix = command(web::Command::Kind::kGpsFix);
  fix.latitude = 51.5;
  fix.longitude = -0.125;
  link.commands = {accel, keys_6, command(web::Command::Kind::kCardRemove), fix,
                   command(web::Command::Kind::kReset)};
  EXPECT_EQ(board.accel.acceleration().x, 0.0) << "nothing happens before the boundary";
  // Applies the whole batch in one call. The values set before the reset can still be checked, as
  // the reset is only counted.
  bridge.at_slice_boundary();
  EXPECT_EQ(board.accel.acceleration().x, 0.5);
  EXPECT_EQ(board.accel.acceleration().y, -0.25);
  EXPECT_EQ(keys.pending(), 1u);
  EXPECT_FALSE(board.card.inserted());
  EXPECT_EQ(board.gps.fix().latitude, 51.5);
  EXPECT_EQ(resets, 1);

  link.commands = {command(web::Command::Kind::kCardInsert)};
  web::Command log = command(web::Command::Kind::kGpsLog);
  log.bytes = "$GPGGA,1*00\r\n";
  link.commands.push_back(log);
  // flush applies the waiting commands before it takes the state; otherwise the update would still
  // show the card as removed.
  const web::Update& u = flush();
  EXPECT_TRUE(board.card.inserted());
  EXPECT_TRUE(board.gps.replaying_log());
  EXPECT_TRUE(u.state.card_inserted);
  EXPECT_TRUE(u.state.gps_log);
  EXPECT_EQ(u.state.accel.y, -0.25);
}

TEST_F(BridgeTest, ConsoleKeysBeyondWhatTheLineCanTakeSoonAreRefused) {
  web::Command chunk = command(web::Command::Kind::kSend);
  chunk.bytes = std::string(web::kMaxSendBytes, 'a');
  // As many whole chunks as fit, plus two. Exactly two must then be refused, each one whole and
  // not cut to the room left.
  link.commands.assign(web::kMaxPendingKeyBytes / web::kMaxSendBytes + 2, chunk);
  bridge.at_slice_boundary();
  EXPECT_LE(keys.pending(), web::kMaxPendingKeyBytes);
  EXPECT_EQ(bridge.console_bytes_refused(), 2 * web::kMaxSendBytes);
}

TEST_F(BridgeTest, ConsoleAndPortBytesGoWhereTheBoardSentThem) {
  // UART1 8N1 at the reset clock; the multiplexer on channel 2 (Bluetooth).
  board.uart1.write(sim::Uart::LCR, 0x83, 1);
  board.uart1.write(sim::Uart::DLL, 2, 1);
  board.uart1.write(sim::Uart::LCR, 0x03, 1);
  board.uart0.write(sim::Uart::LCR, 0x83, 1);
  board.uart0.write(sim::Uart::DLL, 2, 1);
  board.uart0.write(sim::Uart::LCR, 0x03, 1);
  // P1.22 is select bit 0 and P0.16 is select bit 1; both must be outputs before they can choose a
  // channel.
  board.gpio.write(sim::Gpio::kPortStride + sim::Gpio::IODIR, 1u << 22, 4);
  gpio0(sim::Gpio::IODIR, 1u << 16);
  gpio0(sim::Gpio::IOSET, 1u << 16);  // select bit 1: channel 2
  board.uart1.write(sim::Uart::THR, 'B', 1);
  board.uart0.write(sim::Uart::THR, 'C', 1);
  // Lets 'B' leave the UART before the select line moves, since a byte goes to the channel
  // selected while it is sent.
  board.clock.advance_to(board.clock.now() + 10 * kMs);
  // Select bit 0 joins bit 1, giving 2 + 1 = channel 3, so the next UART1 byte lands in aux and
  // not in bt.
  board.gpio.write(sim::Gpio::kPortStride + sim::Gpio::IOSET, 1u << 22, 4);  // channel 3
  board.uart1.write(sim::Uart::THR, 'A', 1);
  board.clock.advance_to(board.clock.now() + 10 * kMs);
  const web::Update& u = flush();
  EXPECT_EQ(u.console, "C");
  EXPECT_EQ(u.bt, "B");
  EXPECT_EQ(u.aux, "A");
  EXPECT_EQ(u.state.mux_channel, 3u);
}

}  // namespace
