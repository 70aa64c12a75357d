// Interrupt-driven example image: a timer tick, a serial console on interrupts, and the
// watchdog.
//
// - Timer0 interrupts kTickHz times a second (match 0 with reset; "rate N" on the console
//   sets N ticks a second, 1 to 10000); the handler toggles STAT0 (P0.18) every quarter
//   of a second's ticks, so the LED blinks with a period of 500 ms at any rate that four
//   divides.
// - UART0 runs on interrupts with two ring buffers: the handler moves received bytes
//   into the receive ring and feeds the transmitter from the transmit ring while there is
//   something to send. The main loop reads lines with a small editor (echo, backspace,
//   Ctrl-U) and answers each line: "ticks" prints the tick count, "rate N" sets the tick
//   rate, "stop" stops feeding the watchdog, anything else is echoed back.
// - The watchdog resets the chip after kWatchdogMs without a feed; the main loop feeds it
//   each time it wakes. After a watchdog reset the image says so (WDMOD.WDTOF).
//
// Between events the main loop waits on a word in RAM that only the handlers change.
#include <cstdint>

#include "board/board.h"
#include "board/serial.h"
#include "platform/lpc214x.h"

extern "C" unsigned IntDisable();
extern "C" void IntRestore(unsigned cpsr);

namespace {

constexpr uint32_t kPclkHz = 48'000'000;
constexpr uint32_t kTickHz = 1000;
constexpr uint32_t kMaxTickHz = 10000;
constexpr uint32_t kBlinksPerSecond = 4;  // LED toggles every 250 ms: a 500 ms period
constexpr uint32_t kWatchdogMs = 500;
constexpr int kConsoleBaud = 115200;

// VIC sources and slots.
constexpr unsigned kSourceTimer0 = 4;
constexpr unsigned kSourceUart0 = 6;
constexpr uint32_t kSlotEnable = 0x20;

// Timer0.
constexpr uint32_t kTcrEnable = 0x01;
constexpr uint32_t kTcrReset = 0x02;
constexpr uint32_t kMcrMatch0InterruptReset = 0x03;
constexpr uint32_t kIrMatch0 = 0x01;

// UART0.
constexpr uint8_t kIerReceive = 0x01;
constexpr uint8_t kIerTransmit = 0x02;
constexpr uint8_t kIerLineStatus = 0x04;
constexpr uint8_t kIirNonePending = 0x01;
constexpr uint8_t kIirId = 0x0E;
constexpr uint8_t kIirLineStatus = 0x06;
constexpr uint8_t kIirReceive = 0x04;
constexpr uint8_t kIirTimeout = 0x0C;
constexpr uint8_t kIirTransmit = 0x02;
constexpr uint8_t kLsrReceiveReady = 0x01;
constexpr uint8_t kFcrFifosTrigger8 = 0x87;  // FIFOs on and reset, trigger at 8 bytes
constexpr unsigned kTransmitFifo = 16;

// Watchdog.
constexpr uint8_t kWdEnable = 0x01;
constexpr uint8_t kWdReset = 0x02;
constexpr uint8_t kWdTimedOut = 0x04;

// A ring of bytes between one handler and the main loop: each side moves only its own
// index, so neither needs a lock.
template <unsigned Size>
struct Ring {
  static_assert((Size & (Size - 1)) == 0, "a power of two");
  volatile uint8_t bytes[Size];
  volatile uint32_t head;  // written by the producer
  volatile uint32_t tail;  // written by the consumer
  bool empty() const { return head == tail; }
  bool full() const { return head - tail == Size; }
  void put(uint8_t b) {
    bytes[head % Size] = b;
    head = head + 1;
  }
  uint8_t take() {
    const uint8_t b = bytes[tail % Size];
    tail = tail + 1;
    return b;
  }
};

Ring<64> rx;
Ring<256> tx;
volatile uint32_t ticks;
volatile uint32_t wakeups;  // bumped by every handler: the main loop waits on it
uint32_t blink_ticks = kTickHz / kBlinksPerSecond;
uint32_t blink_countdown = kTickHz / kBlinksPerSecond;
bool led_lit = false;
bool feeding = true;

// The handlers run on the supervisor stack, 128 bytes of which the IRQ wrapper takes
// 52 per level. The timer's (slot 0) may nest inside the UART's (slot 1), so the UART's
// is entered through uart0_entry, which masks IRQ before the handler pushes anything:
// two levels then take at most 52 + 52 + the timer handler's own frame.
void timer0_handler() {
  T0IR = kIrMatch0;
  ticks = ticks + 1;
  if (--blink_countdown == 0) {
    blink_countdown = blink_ticks;
    led_lit = !led_lit;
    if (led_lit)
      board::stat0_on();
    else
      board::stat0_off();
  }
  wakeups = wakeups + 1;
  VICVectAddr = 0;
}

// Fills the transmit FIFO from the ring; with nothing left, the THRE interrupt goes off.
void transmit_from_ring() {
  for (unsigned n = 0; n < kTransmitFifo && !tx.empty(); ++n) U0THR = tx.take();
  if (tx.empty()) U0IER = kIerReceive | kIerLineStatus;
}

}  // namespace

// ARM state: the entry below branches to it without a change of state.
extern "C" __attribute__((target("arm"), noinline)) void ticker_uart0_handler() {
  for (;;) {
    const uint8_t iir = U0IIR;
    if (iir & kIirNonePending) break;
    switch (iir & kIirId) {
      case kIirLineStatus:
        (void)U0LSR;  // reading LSR clears the error; the character is read below
        break;
      case kIirReceive:
      case kIirTimeout:
        while (U0LSR & kLsrReceiveReady) {
          const uint8_t b = U0RBR;
          if (!rx.full()) rx.put(b);
        }
        break;
      case kIirTransmit:
        transmit_from_ring();
        break;
      default:
        break;
    }
  }
  wakeups = wakeups + 1;
  VICVectAddr = 0;
}

// The wrapper calls a handler in supervisor mode with IRQ enabled; this entry masks IRQ
// again and goes on to the handler, which returns to the wrapper. The wrapper's return
// restores the interrupted CPSR. (ARM state: MSR has no Thumb form on this core.)
extern "C" __attribute__((target("arm"), naked)) void ticker_uart0_entry() {
  asm("mrs r0, cpsr\n"
      "orr r0, r0, #0x80\n"
      "msr cpsr_c, r0\n"
      "b ticker_uart0_handler\n");
}

namespace {

// Queues a byte for the transmitter (waits while the ring is full) and makes sure the
// THRE interrupt is on; enabling it with the holding register empty starts the sending.
void put(char c) {
  while (tx.full()) {
  }
  tx.put(static_cast<uint8_t>(c));
  const unsigned cpsr = IntDisable();
  U0IER = kIerReceive | kIerTransmit | kIerLineStatus;
  IntRestore(cpsr);
}

void put(const char* s) {
  while (*s) put(*s++);
}

void put_number(uint32_t n) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (count) put(digits[--count]);
}

void feed_watchdog() {
  const unsigned cpsr = IntDisable();  // the two writes must follow each other
  WDFEED = 0xAA;
  WDFEED = 0x55;
  IntRestore(cpsr);
}

// (Re)starts the tick at `hz` a second, the blink counted from there.
void start_timer(uint32_t hz) {
  T0TCR = kTcrReset;
  const unsigned cpsr = IntDisable();
  blink_ticks = hz / kBlinksPerSecond ? hz / kBlinksPerSecond : 1;
  blink_countdown = blink_ticks;
  IntRestore(cpsr);
  T0PR = 0;
  T0MR0 = kPclkHz / hz - 1;
  T0MCR = kMcrMatch0InterruptReset;
  T0TCR = kTcrEnable;
}

void start_interrupts() {
  VICVectAddr0 = reinterpret_cast<uint32_t>(&timer0_handler);
  VICVectCntl0 = kSlotEnable | kSourceTimer0;
  VICVectAddr1 = reinterpret_cast<uint32_t>(&ticker_uart0_entry);
  VICVectCntl1 = kSlotEnable | kSourceUart0;
  U0FCR = kFcrFifosTrigger8;
  U0IER = kIerReceive | kIerLineStatus;
  VICIntEnable = (1u << kSourceTimer0) | (1u << kSourceUart0);
}

void start_watchdog() {
  WDTC = kPclkHz / 4 / 1000 * kWatchdogMs;
  WDMOD = kWdEnable | kWdReset;
  feed_watchdog();
}

// Waits until a handler has run since `seen` was read. A loop of its own, so that it
// tests one word against a register: the bench then skips the wait up to the next event.
[[gnu::noinline]] void wait_for_wakeup(uint32_t seen) {
  while (wakeups == seen) {
  }
}

// The line being edited.
struct Line {
  static constexpr unsigned kMax = 60;
  char text[kMax + 1];
  unsigned length;
};

bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Whether `text` starts with `prefix`; `rest` is what follows it.
bool starts_with(const char* text, const char* prefix, const char*& rest) {
  while (*prefix && *prefix == *text) ++prefix, ++text;
  rest = text;
  return *prefix == '\0';
}

// A tick rate from 1 to kMaxTickHz in decimal, or 0 for anything else.
uint32_t tick_rate(const char* text) {
  uint32_t n = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return 0;
    n = n * 10 + static_cast<uint32_t>(*text - '0');
    if (n > kMaxTickHz) return 0;
  }
  return n;
}

void answer(const Line& line) {
  if (same(line.text, "ticks")) {
    put("ticks: ");
    put_number(ticks);
    put("\r\n");
  } else if (const char* rest; starts_with(line.text, "rate ", rest)) {
    if (const uint32_t hz = tick_rate(rest)) {
      start_timer(hz);
      put("rate: ");
      put_number(hz);
      put(" Hz\r\n");
    } else {
      put("rate: 1 to 10000 ticks a second\r\n");
    }
  } else if (same(line.text, "stop")) {
    feeding = false;
    put("watchdog: no longer fed\r\n");
  } else if (line.length) {
    put("echo: ");
    put(line.text);
    put("\r\n");
  }
  put("> ");
}

// One received byte through the editor: printable bytes are echoed and kept, backspace
// and DEL take the last one back, Ctrl-U the whole line, Enter ends it.
void edit(Line& line, char c) {
  if (c == '\r') {
    put("\r\n");
    line.text[line.length] = '\0';
    answer(line);
    line.length = 0;
  } else if (c == '\b' || c == 0x7F) {
    if (line.length) {
      --line.length;
      put("\b \b");
    }
  } else if (c == 0x15) {
    for (; line.length; --line.length) put("\b \b");
  } else if (c >= ' ' && c < 0x7F && line.length < Line::kMax) {
    line.text[line.length++] = c;
    put(c);
  }
}

}  // namespace

int main() {
  board::Initialize();
  board::setup_uart0(kConsoleBaud);
  const bool by_watchdog = WDMOD & kWdTimedOut;
  WDMOD = 0;  // WDTOF cleared for the next time
  start_interrupts();
  start_timer(kTickHz);
  start_watchdog();
  put(by_watchdog ? "ticker: restarted by the watchdog\r\n" : "ticker: started\r\n");
  put("> ");

  Line line{};
  uint32_t seen = wakeups;
  for (;;) {
    wait_for_wakeup(seen);
    seen = wakeups;
    if (feeding) feed_watchdog();
    while (!rx.empty()) edit(line, static_cast<char>(rx.take()));
  }
}
