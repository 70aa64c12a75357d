// Polling loops at a fixed point: the code reads peripheral registers in a loop and
// nothing can change until the next device event.
//
// The core reports every block it enters and every peripheral read (with the exact PC
// of the reading instruction and the instruction count that includes it). A pass is the
// stretch between two reads by the same instruction of the same register. The loop is
// at a fixed point when
//   - the pass is at most kMaxPollPass instructions long and reads at most
//     kMaxPollReads registers (of one device or several);
//   - it read the same registers, by the same instructions, at the same distances, with
//     the same values, as the pass before it, and no bus fault came in between;
//   - every block it ran changes nothing but registers and flags, decided from the
//     decoded instructions (a store, an exception, a mode change anywhere and it is not);
//   - nothing else happened during it (a peripheral write, a read that changes its
//     device, an exception, a debugger access: disturb());
//   - and the registers and flags at its end equal those at its start.
// Then the next pass starts in the same state with the same memory and, as long as the
// devices answer the same, runs the same way: the core may leave out whole passes up to
// the next event. The registers are compared only when everything else matched (the
// core reads them for offer_state()), since reading them costs.
//
// Once armed, every later read must continue the pattern and every later block must be
// harmless, or the fixed point is given up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace emu {

inline constexpr unsigned kMaxPollPass = 64;
inline constexpr unsigned kMaxPollReads = 8;

class IdleDetector {
 public:
  struct Read {
    uint32_t pc = 0;
    uint32_t address = 0;
    uint32_t value = 0;
    uint8_t size = 0;
    uint64_t at = 0;      // instruction count including the reading instruction
    uint64_t faults = 0;  // the bus's fault count after the read
    // The read changed its device (sim::Device::read_changes): a byte taken from a
    // FIFO, an interrupt acknowledged. Equal values then prove nothing, and leaving the
    // read out would change what the firmware sees, so it ends any fixed point.
    bool changes_device = false;
  };
  // Registers r0-r15 and CPSR.
  using Registers = std::array<uint32_t, 17>;
  // Whether the code of a block changes only registers and flags.
  using BlockCheck = std::function<bool(uint32_t address, uint32_t bytes, bool thumb)>;

  explicit IdleDetector(BlockCheck harmless) : harmless_(std::move(harmless)) {}

  // A block entered after `at` instructions.
  void on_block(uint32_t address, uint32_t bytes, bool thumb, uint64_t at);
  // A peripheral read. True when the pass it ends matches the pass before it: the
  // caller then passes the registers to offer_state().
  bool on_read(const Read& read);
  // True after on_read() when the registers at this read may start a fixed point: the
  // caller passes them to offer_state() too.
  bool wants_state() const { return wants_state_; }
  void offer_state(const Registers& registers);
  // Anything that may change what the loop sees, outside its passes.
  void disturb();
  // Blocks may have been translated anew (breakpoints, code written): drop what is known.
  void forget_code();

  // At a block boundary after `at` instructions: the number of instructions of a pass
  // when the code from here on repeats passes at the fixed point, else 0.
  unsigned period_at(uint64_t at) const;
  // The core left out `passes` passes from `at` on.
  void skipped(uint64_t passes);
  // Calls `f(read)` for each read of the passes left out from `at` on, in order, with
  // the instruction count it would have had.
  void for_each_skipped_read(uint64_t at, uint64_t passes,
                             const std::function<void(const Read&)>& f) const;
  // Start addresses of the blocks of a pass, for breakpoint checks.
  const std::vector<std::pair<uint32_t, uint32_t>>& pass_blocks() const { return pass_blocks_; }

 private:
  static constexpr size_t kReadRing = 4 * kMaxPollReads;  // two passes and their start
  static constexpr size_t kBlockRing = 128;
  struct Block {
    uint32_t address;
    uint32_t bytes;
    bool thumb;
    uint64_t at;
  };

  const Read& read_back(size_t n) const { return reads_[(read_count_ - 1 - n) % kReadRing]; }
  bool blocks_harmless_since(uint64_t at, std::vector<std::pair<uint32_t, uint32_t>>& blocks);
  bool harmless(const Block& b);
  void disarm();

  BlockCheck harmless_;
  std::unordered_map<uint32_t, std::pair<uint32_t, bool>> harmless_cache_;
  struct Recent {
    uint32_t key = 0xFFFFFFFF;  // address | 1 for Thumb
    uint32_t bytes = 0;
    bool harmless = false;
  };
  static constexpr size_t kRecent = 16;
  Recent recent_[kRecent];

  Read reads_[kReadRing];
  uint64_t read_count_ = 0;
  Block blocks_[kBlockRing] = {};
  uint64_t block_count_ = 0;
  uint64_t reads_before_disturbance_ = 0;  // a pass must start after the last disturbance

  // The pass found by the last on_read(), waiting for offer_state().
  bool candidate_ = false;
  bool wants_state_ = false;      // the last read ended a first pass
  size_t candidate_reads_ = 0;    // reads in the pass
  uint64_t candidate_start_ = 0;  // count of the read before the pass
  std::vector<std::pair<uint32_t, uint32_t>> candidate_blocks_;
  bool snapshot_valid_ = false;
  uint64_t snapshot_at_ = 0;
  Registers snapshot_{};

  // The fixed point: the reads of one pass with their distance from its start.
  bool armed_ = false;
  unsigned period_ = 0;
  std::vector<Read> pattern_;  // `at` holds the distance, 1 to period_
  uint64_t pass_start_ = 0;    // count where the current pass started
  size_t next_read_ = 0;       // index in pattern_ of the next read expected
  std::vector<std::pair<uint32_t, uint32_t>> pass_blocks_;
};

}  // namespace emu
