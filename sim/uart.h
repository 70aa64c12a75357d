// UART0 and UART1 of the LPC214x (16C550-style), one model for both blocks.
//
// Modelled:
//   - RBR/THR/DLL (0x00), IER/DLM (0x04), IIR/FCR (0x08), LCR (0x0C), LSR (0x14),
//     SCR (0x1C); on UART1 also MCR (0x10) and MSR (0x18). DLAB (LCR bit 7) selects
//     the divisor latch at 0x00 and 0x04. Registers are 8 bits wide; accesses of any
//     size use the low byte and read back zero-extended.
//   - 16-byte receive and transmit FIFOs; FCR bits 1 and 2 reset them (self-clearing).
//   - Transmit timing: a frame takes (1 + data bits + parity + stop bits) bit times at
//     the divisor programmed when the frame starts; bit time = 16 x divisor / PCLK,
//     a divisor of 0 counting as 1 (as the manual says). The shift register is a
//     SerialSource (the transmitter every sender on a line uses) that reads LCR and the
//     divisor as each frame starts; when a frame's stop bit is out it goes to the
//     attached SerialSink (with none attached it is lost, as on an open line) and to the
//     transmit listeners.
//     THRE: the holding register (FIFO) is empty; TEMT: FIFO and shift register empty.
//   - Receive: the UART is a SerialSink. A frame whose bit time does not match the
//     receiver's (sim::rates_match) is sampled at the receiver's rate, which gives a
//     deterministic garbage byte, and is flagged with a framing error; a frame whose
//     parity setting differs from LCR's is flagged with a parity error. A frame that
//     arrives while the receive FIFO holds 16 characters is lost and sets OE; the FIFO
//     keeps its contents, as on the chip.
//   - LSR: RDR, OE, PE, FE, BI, THRE, TEMT, RXFE. PE, FE and BI belong to the character
//     at the top of the receive FIFO; OE, PE, FE and BI clear when LSR is read; RXFE is
//     set while any character in the FIFO carries an error.
//   - Interrupts: IIR names the pending interrupt of highest priority among receive line
//     status (OE, PE, FE or BI latched), receive data available (the FIFO at its FCR
//     trigger level of 1, 4, 8 or 14 characters), character time-out (at least one
//     character waiting and nothing received or read for 4 character times) and THRE, as
//     enabled in IER. Reading LSR clears line status, reading RBR clears data available
//     below the trigger level and the time-out, reading IIR clears THRE when it names it,
//     and writing THR clears THRE. IIR bits 7:6 show FIFO enable. The request line (any of
//     them pending) goes to the VIC, level-sensitive. UART1's IER bit 3 (modem status) is
//     stored; with no modem inputs it never requests.
//   - The fractional divider U0FDR/U1FDR (0x28; DIVADDVAL bits 3:0, MULVAL bits 7:4,
//     reset 0x10): bit time = 16 x divisor x (1 + DIVADDVAL / MULVAL) / PCLK, the divider
//     off while DIVADDVAL or MULVAL is 0.
//   - Reset values of the manual: DLL 0x01, DLM 0, IER 0, IIR 0x01, FCR 0, LCR 0,
//     MCR 0, LSR 0x60, MSR 0, SCR 0, FDR 0x10.
// Not modelled: break transmission (LCR bit 6) and break reception (BI is never set),
// stick parity and the parity type (only parity on/off is compared), modem inputs
// (MSR reads 0) and modem loopback, auto-baud (ACR) and its IER bits, and the transmit
// enable register (U0TER): those offsets are unimplemented and the bus reports them.
// FCR bit 0 is stored, but the FIFOs work either way (the manual requires it set for
// proper operation).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/serial.h"
#include "sim/serial_source.h"
#include "sim/state.h"

namespace sim {

class Uart : public Device, public SerialSink {
 public:
  // Register offsets.
  static constexpr uint32_t RBR = 0x00;  // read, DLAB = 0
  static constexpr uint32_t THR = 0x00;  // write, DLAB = 0
  static constexpr uint32_t DLL = 0x00;  // DLAB = 1
  static constexpr uint32_t IER = 0x04;  // DLAB = 0
  static constexpr uint32_t DLM = 0x04;  // DLAB = 1
  static constexpr uint32_t IIR = 0x08;  // read
  static constexpr uint32_t FCR = 0x08;  // write
  static constexpr uint32_t LCR = 0x0C;
  static constexpr uint32_t MCR = 0x10;  // UART1 only
  static constexpr uint32_t LSR = 0x14;
  static constexpr uint32_t MSR = 0x18;  // UART1 only
  static constexpr uint32_t SCR = 0x1C;
  static constexpr uint32_t FDR = 0x28;

  // LCR bits.
  static constexpr uint8_t LCR_WORD_LENGTH = 0x03;  // 0: 5 bits ... 3: 8 bits
  static constexpr uint8_t LCR_STOP_BITS = 0x04;    // 2 stop bits (1.5 at 5 bits)
  static constexpr uint8_t LCR_PARITY_ENABLE = 0x08;
  static constexpr uint8_t LCR_BREAK = 0x40;
  static constexpr uint8_t LCR_DLAB = 0x80;

  // LSR bits.
  static constexpr uint8_t LSR_RDR = 0x01;
  static constexpr uint8_t LSR_OE = 0x02;
  static constexpr uint8_t LSR_PE = 0x04;
  static constexpr uint8_t LSR_FE = 0x08;
  static constexpr uint8_t LSR_BI = 0x10;
  static constexpr uint8_t LSR_THRE = 0x20;
  static constexpr uint8_t LSR_TEMT = 0x40;
  static constexpr uint8_t LSR_RXFE = 0x80;

  // FCR bits.
  static constexpr uint8_t FCR_FIFO_ENABLE = 0x01;
  static constexpr uint8_t FCR_RX_RESET = 0x02;
  static constexpr uint8_t FCR_TX_RESET = 0x04;
  static constexpr uint8_t FCR_TRIGGER = 0xC0;  // 1, 4, 8 or 14 characters

  // IER bits.
  static constexpr uint8_t IER_RBR = 0x01;
  static constexpr uint8_t IER_THRE = 0x02;
  static constexpr uint8_t IER_RLS = 0x04;
  static constexpr uint8_t IER_MSI = 0x08;  // UART1 only

  // FDR fields.
  static constexpr uint8_t FDR_DIVADDVAL = 0x0F;
  static constexpr uint8_t FDR_MULVAL = 0xF0;
  static constexpr uint8_t FDR_RESET = 0x10;

  // IIR values.
  static constexpr uint8_t IIR_NONE = 0x01;
  static constexpr uint8_t IIR_RLS = 0x06;
  static constexpr uint8_t IIR_RDA = 0x04;
  static constexpr uint8_t IIR_CTI = 0x0C;
  static constexpr uint8_t IIR_THRE = 0x02;
  static constexpr uint8_t IIR_ID = 0x0F;
  static constexpr uint8_t IIR_FIFOS_ON = 0xC0;

  static constexpr size_t kFifoDepth = 16;
  // Character times without receive activity before the character time-out.
  static constexpr unsigned kTimeoutCharacters = 4;

  using TransmitListener = std::function<void(uint8_t data, Picos time)>;
  using RequestLine = std::function<void(bool level)>;

  // `number` is 0 for UART0 (console) or 1 for UART1 (with modem registers).
  Uart(Clock& clock, unsigned number);
  ~Uart() override;
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  const char* name() const override { return name_.c_str(); }
  bool read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool write(uint32_t offset, uint32_t value, unsigned size) override;
  void reset() override;
  // Saves or loads the model's state (sim/state.h), its pending event included.
  void visit_state(StateVisitor& v);
  const char* register_name(uint32_t offset, bool is_write) const override;
  // RBR takes the byte at the top of the receive FIFO; IIR acknowledges THRE.
  bool read_changes(uint32_t offset) const override;

  // The line: transmitted frames go to `sink` (nullptr: an open line).
  void set_output(SerialSink* sink) { output_ = sink; }
  SerialSink* output() const { return output_; }
  // Every transmitted byte, when its stop bit is out (tests, traces, tools).
  void on_transmit(TransmitListener listener) {
    transmit_listeners_.push_back(std::move(listener));
  }

  // The interrupt request to the VIC (called on every change).
  void connect_request(RequestLine line);
  bool request() const { return pending_interrupt() != IIR_NONE; }

  // Receive side: a frame that has just arrived on RXD.
  void receive_frame(const SerialFrame& frame) override;

  // The programmed rate: divisor latch (0 reads as 0 here; timing uses 1) and the
  // resulting bit time at the current PCLK.
  uint16_t divisor() const { return static_cast<uint16_t>(dlm_ << 8 | dll_); }
  Picos bit_time() const;
  // A frame as the transmitter would send it now (format from LCR, data 0).
  SerialFrame frame_format() const;

  uint8_t line_control() const { return lcr_; }
  uint8_t fractional_divider() const { return fdr_; }
  uint8_t fifo_control() const { return fcr_; }
  // LSR as a read would see it, without the read's side effects.
  uint8_t line_status() const;
  size_t rx_count() const { return rx_fifo_.size(); }
  size_t tx_count() const { return tx_.queued(); }
  bool transmitting() const { return tx_.sending(); }
  // Time at which the transmitter will be idle with what it holds now.
  Picos transmit_done_time() const { return tx_.done_time(); }

 private:
  struct RxChar {
    uint8_t data;
    uint8_t errors;  // LSR_PE | LSR_FE | LSR_BI
  };
  // TXD: each frame the shift register completes, to the line and the listeners.
  class TransmitLine : public SerialSink {
   public:
    explicit TransmitLine(Uart& uart) : uart_(uart) {}
    void receive_frame(const SerialFrame& frame) override { uart_.transmitted(frame); }

   private:
    Uart& uart_;
  };

  uint8_t read_register(uint32_t offset);
  bool write_register(uint32_t offset, uint8_t value);
  void write_fcr(uint8_t value);
  void write_thr(uint8_t value);
  uint8_t read_rbr();
  uint8_t read_iir();
  // The IIR identification of the pending interrupt (IIR_NONE when none), no side effect.
  uint8_t pending_interrupt() const;
  void update_request();
  // The receiver saw activity (a character in or out): the time-out starts again.
  void restart_timeout();
  void time_out();
  void transmitted(const SerialFrame& frame);
  void latch_top_errors();
  uint8_t sample_mismatched(const SerialFrame& frame) const;
  size_t trigger_level() const;
  bool dlab() const { return (lcr_ & LCR_DLAB) != 0; }

  Clock& clock_;
  const unsigned number_;
  const std::string name_;
  std::array<std::string, 8> read_names_;
  std::array<std::string, 8> write_names_;
  std::array<std::string, 2> dlab_names_;  // DLL, DLM
  std::string fdr_name_;

  SerialSink* output_ = nullptr;
  std::vector<TransmitListener> transmit_listeners_;

  uint8_t dll_ = 0x01;
  uint8_t dlm_ = 0x00;
  uint8_t ier_ = 0x00;
  uint8_t fcr_ = 0x00;
  uint8_t lcr_ = 0x00;
  uint8_t mcr_ = 0x00;
  uint8_t scr_ = 0x00;
  uint8_t lsr_errors_ = 0;  // OE, and PE/FE/BI of the top character, until LSR is read
  uint8_t rbr_ = 0;         // last character read (what an empty RBR shows)
  bool thre_interrupt_ = false;
  uint8_t fdr_ = FDR_RESET;
  bool timed_out_ = false;  // character time-out pending
  Clock::EventId timeout_event_ = 0;
  RequestLine request_;
  bool request_shown_ = false;

  std::deque<RxChar> rx_fifo_;
  TransmitLine tx_line_{*this};
  SerialSource tx_;  // the transmit FIFO and the shift register
};

}  // namespace sim
