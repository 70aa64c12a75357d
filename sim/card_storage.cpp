/*
 * Moves whole blocks to and from memory or an image file, and tracks changes on top of either. A
 * tracked read looks in the overlay before the image. A tracked write first empties the overlay
 * into the image, then saves the old contents if a journal is kept. Marks are absolute positions,
 * journal_base_ plus an index into journal_, so they keep their meaning when forget_before() drops
 * older entries.
 */
#include "sim/card_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

// Rounds down to whole blocks: with 512-byte blocks, 1300 bytes become 1024.
MemoryCardStorage::MemoryCardStorage(uint64_t size_bytes)
    : size_(size_bytes / kBlockSize * kBlockSize) {}

bool MemoryCardStorage::read_block(uint64_t block, uint8_t* out) {
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    std::memset(out, 0, kBlockSize);
  } else {
    std::memcpy(out, it->second.data(), kBlockSize);
  }
  return true;
}

bool MemoryCardStorage::write_block(uint64_t block, const uint8_t* in) {
  std::memcpy(blocks_[block].data(), in, kBlockSize);
  return true;
}

FileCardStorage::FileCardStorage(const std::string& path, uint64_t create_size) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0 && errno == ENOENT) {
    // O_EXCL makes this fail if the file has appeared since the first open, so only a file made
    // here is resized, or unlinked on failure.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      created_ = true;
      if (::ftruncate(fd_, static_cast<off_t>(create_size)) != 0) {
        // The message is built before close() and unlink(), which may change errno.
        error_ = path + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        ::unlink(path.c_str());
        return;
      }
    }
  }
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
    return;
  }
  struct stat st {};
  // st_size gives the image size only for a regular file; a device node could be opened but not
  // measured this way.
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    error_ = path + ": not a regular file";
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<uint64_t>(st.st_size) / kBlockSize * kBlockSize;
}

FileCardStorage::~FileCardStorage() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileCardStorage::read_block(uint64_t block, uint8_t* out) {
  std::memset(out, 0, kBlockSize);
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < kBlockSize) {
    const ssize_t n =
        ::pread(fd_, out + done, kBlockSize - done, static_cast<off_t>(block * kBlockSize + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = std::string("read: ") + std::strerror(errno);
      // Earlier passes of the loop may have stored part of the block, so it is cleared again.
      std::memset(out, 0, kBlockSize);
      return false;
    }
    if (n == 0) break;  // past the end of a file that shrank: zeros
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FileCardStorage::write_block(uint64_t block, const uint8_t* in) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < kBlockSize) {
    const ssize_t n =
        ::pwrite(fd_, in + done, kBlockSize - done, static_cast<off_t>(block * kBlockSize + done));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as an error, since retrying it could loop for ever.
    if (n <= 0) {
      error_ = std::string("write: ") + (n < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TrackedCardStorage::read_block(uint64_t block, uint8_t* out) {
  const auto it = overlay_.find(block);
  if (it == overlay_.end()) return image_->read_block(block, out);
  std::memcpy(out, it->second.data(), kBlockSize);
  return true;
}

// Needs no journal entries, because reads already returned these contents. If a write fails the
// whole overlay stays, so reads are unaffected and the next write tries again.
bool TrackedCardStorage::flush_overlay() {
  for (const auto& [block, data] : overlay_)
    if (!image_->write_block(block, data.data())) return false;
  overlay_.clear();
  return true;
}

bool TrackedCardStorage::write_block(uint64_t block, const uint8_t* in) {
  if (!overlay_.empty() && !flush_overlay()) return false;
  if (journal_kept_) {
    Undo undo{block, written_.count(block) != 0, {}};
    if (!image_->read_block(block, undo.old.data())) return image_->write_block(block, in);
    if (!image_->write_block(block, in)) return false;
    // Added only once the write has succeeded, so a failed write does not move mark().
    journal_.push_back(undo);
  } else if (!image_->write_block(block, in)) {
    return false;
  }
  written_.insert(block);
  return true;
}

// With journal_base_ 10 and three entries, marks 10 to 13 are valid, and rewind(11) undoes two
// writes. For a block that went from A to B to C, the newest entry restores B and the older one A;
// the other order would leave B.
bool TrackedCardStorage::rewind(uint64_t to) {
  if (to < journal_base_ || to > mark()) return false;
  // A rewind to before a loaded overlay cannot happen: loading a file starts a new journal.
  while (mark() > to) {
    const Undo& undo = journal_.back();
    image_->write_block(undo.block, undo.old.data());
    if (!undo.was_written) written_.erase(undo.block);
    journal_.pop_back();
  }
  return true;
}

void TrackedCardStorage::keep_journal(bool on) {
  journal_kept_ = on;
  if (on) return;
  // Must come before the clear, as mark() counts the entries. Moving the base here keeps mark()
  // from going back and makes rewind() refuse older marks.
  journal_base_ = mark();
  journal_.clear();
}

void TrackedCardStorage::forget_before(uint64_t to) {
  if (to <= journal_base_) return;
  // A mark past the end drops every entry, but the base moves only by the number dropped, so
  // mark() stays the same.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(to - journal_base_, journal_.size()));
  journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(n));
  journal_base_ += n;
}

std::map<uint64_t, TrackedCardStorage::Block> TrackedCardStorage::written_blocks() {
  std::map<uint64_t, Block> out;
  for (uint64_t block : written_) read_block(block, out[block].data());
  for (const auto& [block, data] : overlay_) out[block] = data;
  return out;
}

void TrackedCardStorage::set_overlay(std::map<uint64_t, Block> blocks) {
  overlay_ = std::move(blocks);
  written_.clear();
  for (const auto& [block, data] : overlay_) written_.insert(block);
  // Numbering restarts at 0, so marks taken before this call must not be used afterwards.
  journal_.clear();
  journal_base_ = 0;
}

}  // namespace sim
