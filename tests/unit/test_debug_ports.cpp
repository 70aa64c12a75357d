// The register-access trace format and filter, and a serial port on a TCP socket: bytes
// from the client reach the UART side one frame time apart in emulated time, and what
// the UART sends reaches the client unchanged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "mmio_trace.h"
#include "sim/serial_port.h"
#include "sim/serial_source.h"
#include "support/scratch_dir.h"
#include "tcp_serial.h"

namespace {

using debug::MmioRecord;
using debug::MmioTrace;

// One row per property of the line. Time and access size are decimal; addresses and the value are
// padded to eight hex digits whatever the size, so the one-byte read of 0x60 prints 0x00000060.
// The row with time 18446744073709551615, the largest 64-bit value, fails if the time is ever
// printed as signed. An empty register name prints as a question mark, which keeps the number of
// fields per line constant.
TEST(MmioTrace, LineFormatTable) {
  struct Case {
    MmioRecord record;
    const char* line;
  };
  const Case cases[] = {
      {{4180250, 0x10234, true, 4, 0xE01FC08C, 0xAA, "PLLFEED"},
       "4180250 0x00010234 W 4 0xE01FC08C 0x000000AA PLLFEED"},
      {{0, 0x0001ABCD, false, 1, 0xE000C014, 0x60, "U0LSR"},
       "0 0x0001ABCD R 1 0xE000C014 0x00000060 U0LSR"},
      {{18446744073709551615ull, 0xFFFFFFFF, false, 2, 0xFFFFF030, 0xFFFFFFFF, "VICVectAddr"},
       "18446744073709551615 0xFFFFFFFF R 2 0xFFFFF030 0xFFFFFFFF VICVectAddr"},
      {{12, 0x10000, true, 4, 0xE0001234, 0, ""}, "12 0x00010000 W 4 0xE0001234 0x00000000 ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug::format_mmio_line(c.record), c.line);
}

class MmioTraceFile : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test records into a trace that
  // never opened.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(trace.open(path, error)) << error;
  }
  // Flushes first, because the file is read through a second stream while the trace still holds it
  // open; unflushed records would be missing from the result.
  std::vector<std::string> lines() {
    trace.flush();
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Times restart at 0 on each call and go up by one per name, filtered or not. With no filter
  // set, line i of a fresh file therefore carries time i.
  void record_names(std::initializer_list<const char*> names) {
    uint64_t t = 0;
    for (const char* n : names) trace.record({t++, 0x10000, true, 4, 0xE0000000, 0, n});
  }
  test_support::ScratchDir dir;
  // Built from `dir`, so it has to be declared after it. `trace` comes last and is destroyed
  // first, before the scratch directory goes.
  const std::string path = dir.file("trace.txt");
  MmioTrace trace;
};

TEST_F(MmioTraceFile, WritesEveryAccessInOrderWithoutAFilter) {
  record_names({"PLLCFG", "PLLFEED", "PLLFEED", "U0LSR"});
  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "1 0x00010000 W 4 0xE0000000 0x00000000 PLLFEED");
  // The name is the last field, so whatever follows the last space is the name.
  EXPECT_EQ(got[3].substr(got[3].rfind(' ') + 1), "U0LSR");
  EXPECT_EQ(trace.lines_written(), 4u);
}

TEST_F(MmioTraceFile, FilterKeepsMatchingNamesOnly) {
  std::string error;
  ASSERT_TRUE(trace.set_filter("^PLL(CON|FEED)$", error)) << error;
  // PLLCFG fails the alternation, PLLFEEDX fails the end anchor, and U0LSR and the empty name fail
  // at the start. Two of the six records remain.
  record_names({"PLLCFG", "PLLCON", "PLLFEED", "PLLFEEDX", "U0LSR", ""});
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" PLLCON"), std::string::npos);
  EXPECT_NE(got[1].find(" PLLFEED"), std::string::npos);

  // Unanchored patterns match anywhere in the name.
  ASSERT_TRUE(trace.set_filter("LSR", error));
  // U1LSR would fail the earlier anchored pattern, so this also shows that a new filter replaces
  // the old one instead of adding to it.
  EXPECT_TRUE(trace.keeps("U1LSR"));
  EXPECT_FALSE(trace.keeps("U1THR"));
}

TEST_F(MmioTraceFile, BadFilterAndUnwritableFileAreReported) {
  std::string error;
  // The group is never closed, so the pattern cannot compile. The message has to quote the
  // pattern, so that a user can see which one was refused.
  EXPECT_FALSE(trace.set_filter("PLL(", error));
  EXPECT_NE(error.find("PLL("), std::string::npos) << error;
  MmioTrace other;
  EXPECT_FALSE(other.open(dir.file("no/such/dir/trace.txt"), error));
  EXPECT_FALSE(other.is_open());
}

// ---- serial port on a socket ---------------------------------------------------------

struct CapturedFrame {
  uint8_t data;
  sim::Picos at;
  sim::Picos bit_time;
};

class CaptureSink : public sim::SerialSink {
 public:
  explicit CaptureSink(sim::Clock& clock) : clock_(clock) {}
  // `at` is the emulated time of delivery, read from the clock, not something the frame carries.
  // The pacing checks rest on it.
  void receive_frame(const sim::SerialFrame& f) override {
    frames.push_back({f.data, clock_.now(), f.bit_time});
  }
  std::vector<CapturedFrame> frames;

 private:
  sim::Clock& clock_;
};

class TcpSerialPort : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free TCP port, so parallel test runs do not collide;
  // connect_client asks the port which one it got. Client bytes go to `keys`, which passes them on
  // to `uart`.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(port.listen(0, error)) << error;
    port.feed(keys);
  }
  // Closes what is still listed. A test that closes a client itself must also erase it from
  // `clients`, or the descriptor is closed twice and may by then belong to something else.
  void TearDown() override {
    for (int fd : clients) ::close(fd);
  }
  // The kernel completes a loopback connect as soon as the listener has room in its queue, before
  // the port accepts. Callers therefore pump until connected() holds. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  int connect_client() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    clients.push_back(fd);
    return fd;
  }
  // Polls the port until `pred` holds, at most 2 s of wall time.
  template <typename Pred>
  bool pump_until(Pred pred) {
    // Wall time, because socket data arrives at the host's pace. The emulated clock is not
    // advanced here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      port.poll(10);
    }
    return true;
  }
  // Does not poll the port, so what the UART sent must already be on its way to the socket.
  // Returns early with "<EOF>" appended when the peer has closed or recv fails, and returns a
  // short string after two seconds, which then fails the caller's comparison.
  std::string read_client(int fd, size_t want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      char buf[256];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got + "<EOF>";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Order matters: `uart` and `keys` refer to `clock`, and `keys` also points at `uart`, so each
  // is declared after what it uses.
  sim::Clock clock;
  CaptureSink uart{clock};
  sim::SerialSource keys{clock, &uart};
  debug::TcpSerial port{"console"};
  std::vector<int> clients;
};

TEST_F(TcpSerialPort, ClientBytesArriveAtTheLineRate) {
  const int fd = connect_client();
  ASSERT_TRUE(pump_until([&] { return port.connected(); }));
  ASSERT_EQ(::send(fd, "1 \x13", 3, MSG_NOSIGNAL), 3);
  // All three bytes have to be queued before emulated time moves; otherwise a late one would start
  // its frame later than the times expected below.
  ASSERT_TRUE(pump_until([&] { return keys.pending() == 3; }));

  // Ten bit times per frame: a start bit, eight data bits and a stop bit.
  const sim::Picos bit = sim::bit_time_for_baud(115200), frame = 10 * bit;
  const sim::Picos start = clock.now();
  clock.advance_to(start + frame - 1);
  EXPECT_TRUE(uart.frames.empty());  // the first stop bit is not out yet
  clock.advance_to(start + 3 * frame);
  ASSERT_EQ(uart.frames.size(), 3u);
  const uint8_t expected[] = {'1', ' ', 0x13};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(uart.frames[i].data, expected[i]);
    // Frames follow each other without a gap: the first is delivered at start + frame, the third
    // at start + 3 * frame.
    EXPECT_EQ(uart.frames[i].at, start + (i + 1) * frame);
    EXPECT_EQ(uart.frames[i].bit_time, bit);
  }
  EXPECT_TRUE(keys.idle());
}

TEST_F(TcpSerialPort, UartOutputReachesTheClientRaw) {
  const int fd = connect_client();
  ASSERT_TRUE(pump_until([&] { return port.connected(); }));
  // Each byte exposes one kind of meddling: the carriage returns and line feed a newline
  // translation, 0xFF the escaping used by Telnet, and 0x00 handling as a C string.
  for (uint8_t b : {uint8_t('\r'), uint8_t('\r'), uint8_t('\n'), uint8_t(0xFF), uint8_t(0x00)}) {
    sim::SerialFrame f;
    f.data = b;
    port.receive_frame(f);
  }
  // The length is given because the literal ends in a zero byte that the plain constructor would
  // drop.
  EXPECT_EQ(read_client(fd, 5), std::string("\r\r\n\xff\x00", 5));
}

TEST_F(TcpSerialPort, OneClientAtATimeAndReconnectAfterADrop) {
  const int first = connect_client();
  ASSERT_TRUE(pump_until([&] { return port.connected(); }));
  const int second = connect_client();
  port.poll(50);
  // The kernel lets the second client connect; the refusal shows as the port closing it without
  // sending a byte.
  EXPECT_EQ(read_client(second, 1), "<EOF>");
  ::close(first);
  clients.erase(clients.begin());
  ASSERT_TRUE(pump_until([&] { return !port.connected(); }));

  // Output without a client is dropped, not queued.
  sim::SerialFrame f;
  // A different letter from the one sent later: had this one been queued, the third client would
  // read "x" first.
  f.data = 'x';
  port.receive_frame(f);

  const int third = connect_client();
  ASSERT_TRUE(pump_until([&] { return port.connected(); }));
  f.data = 'y';
  port.receive_frame(f);
  EXPECT_EQ(read_client(third, 1), "y");
}

// A probe connects and hangs up, then the real client connects, both before the port
// looks: the probe's hang-up must not get the real client refused.
TEST_F(TcpSerialPort, AHungUpClientNotYetNoticedMakesRoomForTheNext) {
  const int probe = connect_client();
  ::close(probe);
  clients.erase(clients.begin());
  const int real = connect_client();
  ASSERT_TRUE(pump_until([&] { return port.connected(); }));
  // connected() alone does not tell which client is held, as it may hold for the probe. The extra
  // poll gives the port time to notice the hang-up and take the real client.
  port.poll(50);
  sim::SerialFrame f;
  f.data = 'y';
  port.receive_frame(f);
  EXPECT_EQ(read_client(real, 1), "y");
}

TEST_F(TcpSerialPort, BridgesABoardPortThatPacesItself) {
  sim::SerialPort bt(clock, "bt", 9600);
  CaptureSink line(clock);
  bt.set_line(&line);
  // SetUp has already fed the port into `keys`; from here on client bytes go to `bt` instead,
  // which paces them at its own 9600 baud.
  port.attach_port(bt);
  const int fd = connect_client();
  ASSERT_TRUE(pump_until([&] { return port.connected(); }));
  ASSERT_EQ(::send(fd, "AT", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(pump_until([&] { return !bt.idle(); }));
  // Two frames of ten bits at 9600 baud, about 2.08 ms of emulated time, just enough for both
  // bytes.
  clock.advance_to(clock.now() + 2 * 10 * sim::bit_time_for_baud(9600));
  ASSERT_EQ(line.frames.size(), 2u);
  EXPECT_EQ(line.frames[0].data, 'A');
  EXPECT_EQ(line.frames[1].data, 'T');
  EXPECT_EQ(line.frames[1].bit_time, sim::bit_time_for_baud(9600));
  EXPECT_TRUE(uart.frames.empty());  // nothing went the plain-receiver way

  sim::SerialFrame from_board;
  from_board.data = 'k';
  // The other direction: a frame handed to `bt` comes out at the client, so attach_port joins both
  // ways.
  bt.receive_frame(from_board);
  EXPECT_EQ(read_client(fd, 1), "k");
}

TEST_F(TcpSerialPort, TeeSeesWhatTheClientSees) {
  CaptureSink history(clock);
  port.set_tee(&history);
  const int fd = connect_client();
  ASSERT_TRUE(pump_until([&] { return port.connected(); }));
  sim::SerialFrame f;
  f.data = 'M';
  port.receive_frame(f);
  EXPECT_EQ(read_client(fd, 1), "M");
  // Exactly one frame: the tee gets its copy once, besides the client's.
  ASSERT_EQ(history.frames.size(), 1u);
  EXPECT_EQ(history.frames[0].data, 'M');
}

}  // namespace
