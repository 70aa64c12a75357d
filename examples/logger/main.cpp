// Accelerometer logger: a second image for the board, built from the firmware's modules.
//
// After the board start-up it brings up the SD card, opens partition 0 and its FAT16
// volume, opens accel.log in the root directory (creating it when missing) and appends
// to its end. Every kReadingsPerLine readings of the three axes (converted the way the
// test menu's item 1 converts them) it appends one text line and syncs the card, so a
// line that the console has reported as logged is on the card. A space on the console
// stops logging cleanly: the file and volume are closed and the card synced.
//
// The partition, volume, directory and file records come from the heap (malloc, which
// the runtime's _sbrk_r backs).
#include <cstdint>

#include "board/board.h"
#include "board/sensors.h"
#include "board/serial.h"
#include "console/rprintf.h"
#include "platform/lpc214x.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "storage/sd_raw.h"

namespace {

constexpr char kLogName[] = "accel.log";
constexpr unsigned kReadingsPerLine = 4;
constexpr int kConsoleBaud = 115200;
constexpr uint8_t kLsrReceiveDataReady = 0x01;  // U0LSR bit 0: a byte waits in U0RBR
constexpr char kStopKey = ' ';

int console_putc(int c) {
  board::put_char(static_cast<char>(c));
  return c;
}

// Everything opened on the card, closed in the reverse order.
struct Log {
  partition_struct* partition;
  fat16_fs_struct* fs;
  fat16_dir_struct* root;
  fat16_file_struct* file;
};

void close_log(Log& log) {
  if (log.file != nullptr) fat16_close_file(log.file);
  if (log.root != nullptr) fat16_close_dir(log.root);
  if (log.fs != nullptr) fat16_close(log.fs);
  if (log.partition != nullptr) partition_close(log.partition);
  log = Log{};
}

// Opens accel.log for appending, creating it when missing. Reports each failure.
bool open_log(Log& log) {
  if (sd_raw_init() == 0) {
    rprintf("logger: no card\n\r");
    return false;
  }
  log.partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
  if (log.partition == nullptr) {
    rprintf("logger: no partition 0\n\r");
    return false;
  }
  log.fs = fat16_open(log.partition);
  if (log.fs == nullptr) {
    rprintf("logger: no FAT16 volume\n\r");
    return false;
  }
  fat16_dir_entry_struct entry{};
  if (fat16_get_dir_entry_of_path(log.fs, "/", &entry) == 0 ||
      (log.root = fat16_open_dir(log.fs, &entry)) == nullptr) {
    rprintf("logger: cannot open the root directory\n\r");
    return false;
  }
  log.file = open_file_in_dir(log.fs, log.root, kLogName);
  if (log.file == nullptr) {
    if (fat16_create_file(log.root, kLogName, &entry) == 0 ||
        (log.file = fat16_open_file(log.fs, &entry)) == nullptr) {
      rprintf("logger: cannot create %s\n\r", kLogName);
      return false;
    }
    rprintf("logger: created %s\n\r", kLogName);
  }
  int32_t end = 0;
  if (fat16_seek_file(log.file, &end, FAT16_SEEK_END) == 0) {
    rprintf("logger: cannot seek to the end of %s\n\r", kLogName);
    return false;
  }
  rprintf("logger: appending to %s at byte %d\n\r", kLogName, static_cast<int>(end));
  return true;
}

// Writes the decimal digits of `value` (0 to 99999) at `out`; returns the count.
unsigned put_decimal(char* out, int value) {
  char digits[6];
  unsigned n = 0;
  unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < sizeof digits);
  for (unsigned i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

unsigned put_text(char* out, const char* text) {
  unsigned n = 0;
  while (text[n] != '\0') {
    out[n] = text[n];
    ++n;
  }
  return n;
}

// One line of the log: "x = X\ty = Y\tz = Z\r\n", the menu's readout in file form.
unsigned format_line(char* out) {
  unsigned n = put_text(out, "x = ");
  n += put_decimal(out + n, board::x_sense);
  n += put_text(out + n, "\ty = ");
  n += put_decimal(out + n, board::y_sense);
  n += put_text(out + n, "\tz = ");
  n += put_decimal(out + n, board::z_sense);
  n += put_text(out + n, "\r\n");
  return n;
}

bool append_line(Log& log, unsigned line_number) {
  char line[48];
  const unsigned length = format_line(line);
  line[length] = '\0';
  const int16_t written = fat16_write_file(log.file, reinterpret_cast<const uint8_t*>(line),
                                           static_cast<uint16_t>(length));
  if (written != static_cast<int16_t>(length)) {
    rprintf("logger: write to %s failed\n\r", kLogName);
    return false;
  }
  if (sd_raw_sync() == 0) {
    rprintf("logger: card sync failed\n\r");
    return false;
  }
  rprintf("logged %d: %s", static_cast<int>(line_number), line);
  return true;
}

bool stop_key_typed() {
  if ((U0LSR & kLsrReceiveDataReady) == 0) return false;
  return static_cast<char>(U0RBR.read()) == kStopKey;
}

// Reads the axes until a space arrives or a line cannot be written.
void run_logging(Log& log) {
  unsigned readings = 0;
  unsigned lines = 0;
  bool stopped_by_key = false;
  board::stat1_on();
  for (;;) {
    board::get_adc();
    if (++readings == kReadingsPerLine) {
      readings = 0;
      if (!append_line(log, lines + 1)) break;
      ++lines;
    }
    if (stop_key_typed()) {
      stopped_by_key = true;
      break;
    }
  }
  board::stat1_off();
  close_log(log);
  const bool synced = sd_raw_sync() != 0;
  if (stopped_by_key && synced) {
    rprintf("logger: stopped after %d lines, card synced\n\r", static_cast<int>(lines));
  } else {
    rprintf("logger: stopped after %d lines on an error\n\r", static_cast<int>(lines));
  }
}

}  // namespace

int main() {
  board::Initialize();
  rprintf_devopen(console_putc);
  board::setup_uart0(kConsoleBaud);
  rprintf("UART0 setup...\r\n");
  board::setup_uart1(kConsoleBaud);
  rprintf("logger: %s, one line every %d readings, space stops\n\r", kLogName,
          static_cast<int>(kReadingsPerLine));

  Log log{};
  if (open_log(log)) {
    run_logging(log);
  } else {
    close_log(log);
    rprintf("logger: not logging\n\r");
  }
  // Nothing more to do: keep taking console bytes so the board stays responsive.
  for (;;) board::getc();
}
