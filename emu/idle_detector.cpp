#include "emu/idle_detector.h"

namespace emu {

namespace {

bool same_access(const IdleDetector::Read& a, const IdleDetector::Read& b) {
  return a.pc == b.pc && a.address == b.address && a.size == b.size;
}

}  // namespace

void IdleDetector::on_block(uint32_t address, uint32_t bytes, bool thumb, uint64_t at) {
  Block& b = blocks_[block_count_++ % kBlockRing];
  b = Block{address, bytes, thumb, at};
  if (armed_ && !harmless(b)) disarm();
}

bool IdleDetector::on_read(const Read& read) {
  if (read.changes_device) {
    disturb();
    return false;
  }
  candidate_ = false;
  wants_state_ = false;
  reads_[read_count_++ % kReadRing] = read;
  if (armed_) {
    const Read& expected = pattern_[next_read_];
    if (same_access(expected, read) && expected.value == read.value &&
        read.at == pass_start_ + expected.at && expected.faults == read.faults) {
      if (++next_read_ == pattern_.size()) {
        next_read_ = 0;
        pass_start_ += period_;
      }
      return false;
    }
    disarm();
  }
  // The pass: from the previous read by this instruction of this register.
  size_t m = 0;
  for (size_t n = 1; n <= kMaxPollReads && n < read_count_; ++n) {
    if (same_access(read_back(n), read)) {
      m = n;
      break;
    }
  }
  if (m == 0 || read_count_ - 1 - m < reads_before_disturbance_) return false;
  // Both passes and the read before the first must be in view, after any disturbance.
  if (read_count_ < 2 * m + 1 || read_count_ - 1 - 2 * m < reads_before_disturbance_) {
    // Only one pass so far: its end is the start of the pass to compare with, so the
    // registers there are wanted (the fixed point is then armed one pass earlier).
    wants_state_ = read.at - read_back(m).at <= kMaxPollPass;
    return false;
  }
  const Read& start = read_back(m);
  const Read& previous_start = read_back(2 * m);
  const uint64_t period = read.at - start.at;
  if (period == 0 || period > kMaxPollPass || start.faults != read.faults) return false;
  for (size_t k = 0; k < m; ++k) {
    const Read& now = read_back(k);
    const Read& before = read_back(k + m);
    if (!same_access(now, before) || now.value != before.value ||
        now.at - start.at != before.at - previous_start.at)
      return false;
  }
  if (!blocks_harmless_since(start.at, candidate_blocks_)) return false;
  candidate_ = true;
  candidate_reads_ = m;
  candidate_start_ = start.at;
  return true;
}

bool IdleDetector::blocks_harmless_since(uint64_t at,
                                         std::vector<std::pair<uint32_t, uint32_t>>& blocks) {
  // Every block entered after `at`, and the one that was running at `at`.
  blocks.clear();
  for (size_t n = 0; n < kBlockRing && n < block_count_; ++n) {
    const Block& b = blocks_[(block_count_ - 1 - n) % kBlockRing];
    if (!harmless(b)) return false;
    blocks.emplace_back(b.address, b.bytes);
    if (b.at < at) return true;
  }
  return false;
}

bool IdleDetector::harmless(const Block& b) {
  const uint32_t key = b.address | (b.thumb ? 1u : 0u);
  // A few recent blocks first: a polling loop runs the same two or three over and over.
  Recent& recent = recent_[(key >> 1) % kRecent];
  if (recent.key == key && recent.bytes == b.bytes) return recent.harmless;
  const auto it = harmless_cache_.find(key);
  bool ok = false;
  if (it != harmless_cache_.end() && it->second.first == b.bytes) {
    ok = it->second.second;
  } else {
    ok = harmless_(b.address, b.bytes, b.thumb);
    harmless_cache_[key] = {b.bytes, ok};
  }
  recent = Recent{key, b.bytes, ok};
  return ok;
}

void IdleDetector::forget_code() {
  harmless_cache_.clear();
  for (Recent& r : recent_) r = Recent{};
}

void IdleDetector::offer_state(const Registers& registers) {
  const Read& last = read_back(0);
  if (wants_state_) {
    wants_state_ = false;
    snapshot_ = registers;
    snapshot_at_ = last.at;
    snapshot_valid_ = true;
    return;
  }
  if (!candidate_) return;
  candidate_ = false;
  // With several reads in a pass, a pass ends at each of them: compare at the read where
  // the state was taken, one pass later.
  if (snapshot_valid_ && snapshot_at_ > candidate_start_) return;
  if (!snapshot_valid_ || snapshot_at_ != candidate_start_ || snapshot_ != registers) {
    snapshot_ = registers;
    snapshot_at_ = last.at;
    snapshot_valid_ = true;
    return;
  }
  pattern_.clear();
  for (size_t k = candidate_reads_; k-- > 0;) {
    Read r = read_back(k);
    r.at -= candidate_start_;
    pattern_.push_back(r);
  }
  period_ = static_cast<unsigned>(last.at - candidate_start_);
  pass_start_ = last.at;
  next_read_ = 0;
  pass_blocks_ = candidate_blocks_;
  armed_ = true;
}

void IdleDetector::disarm() {
  armed_ = false;
  snapshot_valid_ = false;
}

void IdleDetector::disturb() {
  reads_before_disturbance_ = read_count_;
  candidate_ = false;
  wants_state_ = false;
  disarm();
}

unsigned IdleDetector::period_at(uint64_t at) const {
  if (!armed_) return 0;
  // The reads up to here must all have come.
  return pass_start_ + pattern_[next_read_].at > at ? period_ : 0;
}

void IdleDetector::skipped(uint64_t passes) { pass_start_ += passes * period_; }

void IdleDetector::for_each_skipped_read(uint64_t at, uint64_t passes,
                                         const std::function<void(const Read&)>& f) const {
  const uint64_t end = at + passes * period_;
  uint64_t start = pass_start_;
  for (size_t i = next_read_;;) {
    Read r = pattern_[i];
    r.at += start;
    if (r.at > end) return;
    f(r);
    if (++i == pattern_.size()) {
      i = 0;
      start += period_;
    }
  }
}

}  // namespace emu
