// What the storage library costs on the card: a new file written and then read back
// sequentially through the firmware's SD driver and the card model, at a few sizes per
// call of the file layer. Prints, for each, the SPI bytes clocked per payload byte and
// the block reads and writes per MiB of payload, from the card model's counters.
//
// Usage: storage_traffic [MIB] [CALL_BYTES...]
// Default: 16 MiB in calls of 512, 8192 (one cluster), 24576 and 32256 (63 blocks, the
// most whole blocks one call can move).
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "card_slot.h"
#include "image_file.h"
#include "storage/fat16.h"
#include "storage/partition.h"
#include "storage/sd_raw.h"

namespace {

constexpr uint64_t kImageBytes = 512ull << 20;

struct Traffic {
  uint64_t spi_bytes;
  uint64_t blocks_read;
  uint64_t blocks_written;
};

Traffic counters(cardtool::CardSlot& slot) {
  const auto& c = slot.board().card.counters();
  return {c.spi_bytes, c.blocks_read, c.blocks_written};
}

void report(const char* what, uint32_t call, uint64_t payload, const Traffic& before,
            const Traffic& after) {
  const double mib = static_cast<double>(payload) / (1 << 20);
  auto per = [](uint64_t count, double unit) { return static_cast<double>(count) / unit; };
  std::printf("%-6s %6" PRIu32 " B/call  %.4f SPI B/B  %8.1f reads/MiB  %8.1f writes/MiB\n", what,
              call, per(after.spi_bytes - before.spi_bytes, static_cast<double>(payload)),
              per(after.blocks_read - before.blocks_read, mib),
              per(after.blocks_written - before.blocks_written, mib));
}

bool fail(const std::string& why) {
  std::fprintf(stderr, "storage_traffic: %s\n", why.c_str());
  return false;
}

// Writes a new file of `payload` bytes in calls of `call` bytes, syncs, and reads it
// back in calls of the same size, reporting the traffic of each.
bool run(cardtool::CardSlot& slot, fat16_fs_struct* fs, uint64_t payload, uint32_t call) {
  std::vector<uint8_t> buffer(call);
  for (uint32_t i = 0; i < call; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + 1);

  fat16_dir_entry_struct root;
  fat16_dir_entry_struct entry;
  if (fat16_get_dir_entry_of_path(fs, "/", &root) != 1) return fail("no root directory");
  const Traffic before_write = counters(slot);
  fat16_dir_struct* dd = fat16_open_dir(fs, &root);
  const bool created = fat16_create_file(dd, "traffic.bin", &entry) == 1;
  fat16_close_dir(dd);
  fat16_file_struct* file = created ? fat16_open_file(fs, &entry) : nullptr;
  uint64_t done = 0;
  while (file != nullptr && done < payload) {
    const uint16_t n = static_cast<uint16_t>(payload - done < call ? payload - done : call);
    if (fat16_write_file(file, buffer.data(), n) != n) break;
    done += n;
  }
  fat16_close_file(file);
  if (done != payload || sd_raw_sync() != 1) return fail("the file could not be written");
  report("write", call, payload, before_write, counters(slot));

  if (fat16_get_dir_entry_of_path(fs, "/traffic.bin", &entry) != 1)
    return fail("the file is not found again");
  const Traffic before_read = counters(slot);
  file = fat16_open_file(fs, &entry);
  done = 0;
  int16_t n = 0;
  while (file != nullptr &&
         (n = fat16_read_file(file, buffer.data(), static_cast<uint16_t>(call))) > 0)
    done += static_cast<uint64_t>(n);
  fat16_close_file(file);
  if (done != payload) return fail("the file did not read back whole");
  report("read", call, payload, before_read, counters(slot));
  return true;
}

// Formats a fresh image in a card slot and runs the file through it.
bool measure(uint64_t payload, uint32_t call) {
  std::string path = (std::filesystem::temp_directory_path() / "storage-traffic-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return fail("cannot create a scratch image");
  close(fd);
  unlink(path.c_str());
  std::string error;
  auto image = cardtool::ImageFile::open_or_create(path, kImageBytes, error);
  unlink(path.c_str());  // the open file stays usable; nothing is left behind
  if (image == nullptr) return fail(error);
  cardtool::CardSlot slot;
  slot.insert(*image);
  if (!slot.start(error)) return fail(error);
  if (format_card(FORMAT_CARD_CONFIRM) != 0x55) return fail("format_card failed");
  partition_struct* partition = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, 0);
  fat16_fs_struct* fs = partition != nullptr ? fat16_open(partition) : nullptr;
  const bool ok =
      fs != nullptr ? run(slot, fs, payload, call) : fail("the formatted card does not mount");
  fat16_close(fs);
  partition_close(partition);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  std::vector<uint32_t> calls;
  for (int i = 2; i < argc; ++i)
    calls.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (calls.empty()) calls = {512, 8192, 24576, 32256};
  std::printf("%" PRIu64 " MiB file on the layout format_card writes (8 KiB clusters)\n", mib);
  for (uint32_t call : calls) {
    if (call == 0 || call > FAT16_COUNT_MAX) {
      std::fprintf(stderr, "storage_traffic: a call moves 1 to %u bytes\n", FAT16_COUNT_MAX);
      return 2;
    }
    if (!measure(mib << 20, call)) return 1;
  }
  return 0;
}
