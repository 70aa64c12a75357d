// A card image file, reached by byte address: the one place where cardtool touches the
// image, whichever way the storage code reaches it.
//
// Reads go through a cache of aligned windows of the file, so the many small reads of
// directory slots and FAT entries cost a copy, not a system call. Writes update the
// cached windows they touch and are held back (up to 256 KiB) as runs of bytes; they go
// to the file, neighbouring runs in one system call, before a window is read from the
// file, when the holding space is full and at flush(). A read always sees every write. A write
// the file refuses shows in write_error() from then on.
//
// The file is locked while it is open (card_lock.h): shared when it is opened for
// reading only, exclusive for writing. Opening waits up to `lock_wait_seconds` for
// another program's lock to end and fails after that.
//
// Only whole 512-byte blocks belong to the card, as on the card model: a read that runs
// past the last whole block fails; a write that does stores the part before the end and
// then fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "card_lock.h"

namespace cardtool {

class ImageFile {
 public:
  static constexpr uint32_t kBlockSize = 512;
  // How long opening waits for another program's lock, unless told otherwise.
  static constexpr unsigned kLockWaitSeconds = 10;

  enum class Access { kReadOnly, kReadWrite };

  // Opens an existing image file; null with the reason in `error`.
  static std::unique_ptr<ImageFile> open(const std::string& path, Access access, std::string& error,
                                         unsigned lock_wait_seconds = kLockWaitSeconds);
  // Opens an image for writing, creating it sparse with `create_size` bytes when missing.
  static std::unique_ptr<ImageFile> open_or_create(const std::string& path, uint64_t create_size,
                                                   std::string& error,
                                                   unsigned lock_wait_seconds = kLockWaitSeconds);

  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Bytes of the card: the file's whole blocks.
  uint64_t size() const { return size_; }
  bool writable() const { return access_ == Access::kReadWrite; }

  // False when the range runs past the card's end or the file fails; a length of 0
  // always succeeds.
  bool read(uint64_t offset, uint8_t* out, size_t length);
  bool write(uint64_t offset, const uint8_t* in, size_t length);
  // The card's bytes [offset, offset + length) where they lie in one cached window,
  // counted as a read: valid until the next call of any other member. Null when the
  // range crosses a window border, runs past the card's end or cannot be read; read()
  // takes any range.
  const uint8_t* view(uint64_t offset, size_t length) {
    // Most reads are a few bytes of the window read last (directory slots, FAT entries).
    if (last_ != nullptr && offset / kWindowBytes == last_->index) {
      const size_t at = static_cast<size_t>(offset % kWindowBytes);
      if (length <= last_->bytes.size() - at) {
        count_read(length);
        return last_->bytes.data() + at;
      }
    }
    return view_loading(offset, length);
  }
  // Every write so far reaches the file; false when one of them did not.
  bool flush();

  // Why a write failed: the system's reason, or that the image is read-only. Empty while
  // every write succeeded.
  const std::string& write_error() const { return write_error_; }

  struct Counters {
    uint64_t reads = 0;  // calls of read and write, and the bytes they moved
    uint64_t writes = 0;
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    uint64_t file_reads = 0;  // system calls on the file
    uint64_t file_writes = 0;
  };
  const Counters& counters() const { return counters_; }

 private:
  // A cached piece of the file: kWindowBytes from a multiple of kWindowBytes (shorter at
  // the end of the card).
  struct Window {
    uint64_t index = UINT64_MAX;
    uint64_t last_use = 0;
    std::vector<uint8_t> bytes;
  };
  static constexpr size_t kWindowBytes = 64 * 1024;
  static constexpr size_t kWindowCount = 64;
  // Written bytes not yet in the file: runs by offset, which never overlap, each
  // `length` bytes of held_ from `at`.
  struct Run {
    size_t at;
    size_t length;
  };
  using Runs = std::map<uint64_t, Run>;
  static constexpr size_t kHeldBytes = 256 * 1024;  // reused: its pages stay mapped
  static constexpr size_t kRunCountMax = 4096;

  ImageFile(int fd, uint64_t size, Access access);
  bool lock(const std::string& path, unsigned wait_seconds, std::string& error);
  void count_read(size_t length) {
    ++counters_.reads;
    counters_.bytes_read += length;
  }
  const uint8_t* view_loading(uint64_t offset, size_t length);
  Window* window_for(uint64_t index);
  Window* load(uint64_t index);
  bool pread_all(uint64_t offset, uint8_t* out, size_t length);
  bool pwrite_all(uint64_t offset, const uint8_t* in, size_t length);
  void update_cache(uint64_t offset, const uint8_t* in, size_t length);
  void forget(uint64_t offset, size_t length);
  bool hold(uint64_t offset, const uint8_t* in, size_t length);
  bool write_runs(Runs::const_iterator first, Runs::const_iterator last);

  int fd_;
  cardlock::ImageLock lock_;  // let go after fd_ is closed, every write in the file
  uint64_t size_;
  Access access_;
  std::string write_error_;
  std::vector<Window> windows_;
  std::unordered_map<uint64_t, size_t> cached_;  // window index -> slot in windows_
  Window* last_ = nullptr;
  Runs pending_;
  std::vector<uint8_t> held_;
  size_t held_used_ = 0;
  uint64_t clock_ = 0;
  Counters counters_;
};

}  // namespace cardtool
