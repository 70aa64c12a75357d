#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace cardtool {
namespace {

// Pieces one pwritev takes (IOV_MAX on Linux).
constexpr size_t kRunsPerCall = 1024;

// Checks that `fd` is a regular file; closes it and gives -1 with the reason otherwise.
int regular(int fd, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not an image file";
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens `path` and checks that it is a regular file; -1 with the reason otherwise.
int open_regular(const std::string& path, int flags, std::string& error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::string("cannot open image: ") + std::strerror(errno);
    return -1;
  }
  return regular(fd, error);
}

uint64_t whole_blocks_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size) / ImageFile::kBlockSize * ImageFile::kBlockSize;
}

}  // namespace

std::unique_ptr<ImageFile> ImageFile::open(const std::string& path, Access access,
                                           std::string& error, unsigned lock_wait_seconds) {
  const int fd = open_regular(path, access == Access::kReadOnly ? O_RDONLY : O_RDWR, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<ImageFile> image(new ImageFile(fd, 0, access));
  if (!image->lock(path, lock_wait_seconds, error)) return nullptr;
  image->size_ = whole_blocks_of(fd);  // as the last holder of the lock left it
  return image;
}

std::unique_ptr<ImageFile> ImageFile::open_or_create(const std::string& path, uint64_t create_size,
                                                     std::string& error,
                                                     unsigned lock_wait_seconds) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const bool created = fd >= 0;
  if (!created && errno != EEXIST) {
    error = std::string("cannot create image: ") + std::strerror(errno);
    return nullptr;
  }
  fd = created ? regular(fd, error) : open_regular(path, O_RDWR, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<ImageFile> image(new ImageFile(fd, 0, Access::kReadWrite));
  // A new file gets its size under the lock. (When another program has locked it in
  // between, the file is theirs to use: it stays.)
  if (!image->lock(path, lock_wait_seconds, error)) return nullptr;
  if (created && ::ftruncate(fd, static_cast<off_t>(create_size)) != 0) {
    error = std::string("cannot create image: ") + std::strerror(errno);
    ::unlink(path.c_str());
    return nullptr;
  }
  image->size_ = whole_blocks_of(fd);
  return image;
}

bool ImageFile::lock(const std::string& path, unsigned wait_seconds, std::string& error) {
  const auto mode =
      access_ == Access::kReadOnly ? cardlock::Mode::kShared : cardlock::Mode::kExclusive;
  return lock_.take(path, mode, std::chrono::seconds(wait_seconds), error);
}

ImageFile::ImageFile(int fd, uint64_t size, Access access)
    : fd_(fd), size_(size), access_(access), windows_(kWindowCount) {}

ImageFile::~ImageFile() {
  flush();
  ::close(fd_);
}

bool ImageFile::pread_all(uint64_t offset, uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    ++counters_.file_reads;
    const ssize_t n = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      // The file was cut shorter under us: what is gone reads as zeros, as on the card.
      std::memset(out + done, 0, length - done);
      return true;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ImageFile::pwrite_all(uint64_t offset, const uint8_t* in, size_t length) {
  size_t done = 0;
  while (done < length) {
    ++counters_.file_writes;
    const ssize_t n = ::pwrite(fd_, in + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise a write without progress would loop forever.
    if (n <= 0) {
      write_error_ =
          std::string("cannot write the image: ") + (n < 0 ? std::strerror(errno) : "no progress");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

ImageFile::Window* ImageFile::load(uint64_t index) {
  // The file must hold every write before a window comes from it.
  if (!flush()) return nullptr;
  // The slot used longest ago makes room (reads of the window read last do not stamp it).
  if (last_ != nullptr) last_->last_use = ++clock_;
  // Unfilled and forgotten slots have last_use 0 and go first. The window read last was just
  // stamped highest, so it is not evicted and last_ stays valid.
  Window* victim = &windows_.front();
  for (Window& w : windows_) {
    if (w.last_use < victim->last_use) victim = &w;
  }
  if (victim->index != UINT64_MAX) cached_.erase(victim->index);
  // The slot has no index until its bytes have arrived, so a failed read leaves nothing that could
  // pass for cached data.
  victim->index = UINT64_MAX;
  const uint64_t start = index * kWindowBytes;
  // The last window may be short: on a card of 102400 bytes, window 1 starts at 65536 and gets
  // 36864 bytes.
  const size_t length = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, size_ - start));
  victim->bytes.resize(length);
  if (!pread_all(start, victim->bytes.data(), length)) return nullptr;
  victim->index = index;
  cached_[index] = static_cast<size_t>(victim - windows_.data());
  return victim;
}

ImageFile::Window* ImageFile::window_for(uint64_t index) {
  Window* w = nullptr;
  if (last_ != nullptr && last_->index == index) {
    w = last_;
  } else if (const auto it = cached_.find(index); it != cached_.end()) {
    w = &windows_[it->second];
  } else {
    w = load(index);
    if (w == nullptr) return nullptr;
  }
  w->last_use = ++clock_;
  last_ = w;
  return w;
}

const uint8_t* ImageFile::view_loading(uint64_t offset, size_t length) {
  if (offset > size_ || length > size_ - offset) return nullptr;
  const size_t at = static_cast<size_t>(offset % kWindowBytes);
  if (length > kWindowBytes - at) return nullptr;
  Window* w = window_for(offset / kWindowBytes);
  if (w == nullptr) return nullptr;
  count_read(length);
  return w->bytes.data() + at;
}

bool ImageFile::read(uint64_t offset, uint8_t* out, size_t length) {
  if (length == 0) return true;
  // view() counts the read when it succeeds, so the count further down applies only to ranges
  // copied piece by piece.
  if (const uint8_t* bytes = view(offset, length); bytes != nullptr) {
    std::memcpy(out, bytes, length);
    return true;
  }
  if (offset > size_ || length > size_ - offset) return false;
  count_read(length);
  while (length > 0) {
    Window* w = window_for(offset / kWindowBytes);
    if (w == nullptr) return false;
    const size_t at = static_cast<size_t>(offset % kWindowBytes);
    const size_t piece = std::min(length, w->bytes.size() - at);
    std::memcpy(out, w->bytes.data() + at, piece);
    out += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

void ImageFile::update_cache(uint64_t offset, const uint8_t* in, size_t length) {
  while (length > 0) {
    const uint64_t index = offset / kWindowBytes;
    const size_t at = static_cast<size_t>(offset % kWindowBytes);
    const size_t piece = std::min(length, kWindowBytes - at);
    // Windows not cached are skipped: a later load flushes first and so picks these bytes up from
    // the file.
    if (const auto it = cached_.find(index); it != cached_.end()) {
      std::memcpy(windows_[it->second].bytes.data() + at, in, piece);
    }
    in += piece;
    offset += piece;
    length -= piece;
  }
}

void ImageFile::forget(uint64_t offset, size_t length) {
  const uint64_t last = (offset + length - 1) / kWindowBytes;
  for (uint64_t index = offset / kWindowBytes; index <= last; ++index) {
    const auto it = cached_.find(index);
    if (it == cached_.end()) continue;
    windows_[it->second] = Window{};
    cached_.erase(it);
  }
  // It may point at a slot just emptied; clearing it sends the next lookup through cached_.
  last_ = nullptr;
}

bool ImageFile::write(uint64_t offset, const uint8_t* in, size_t length) {
  if (length == 0) return true;
  if (access_ == Access::kReadOnly) {
    write_error_ = "the image is open for reading only";
    return false;
  }
  ++counters_.writes;
  // The card stores the blocks before its end and refuses the rest.
  const size_t inside =
      offset >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size_ - offset));
  if (inside > 0) {
    update_cache(offset, in, inside);
    counters_.bytes_written += inside;
    if (!hold(offset, in, inside)) return false;
  }
  return inside == length;
}

bool ImageFile::hold(uint64_t offset, const uint8_t* in, size_t length) {
  const uint64_t end = offset + length;
  // A run that holds the start of this write, or the run before it.
  auto next = pending_.upper_bound(offset);
  const auto before = next == pending_.begin() ? pending_.end() : std::prev(next);
  const uint64_t before_end = before == pending_.end() ? 0 : before->first + before->second.length;
  if (before != pending_.end() && before_end >= end) {
    // Written over bytes still held: they change in place.
    std::memcpy(held_.data() + before->second.at + (offset - before->first), in, length);
    return true;
  }
  // Held runs never overlap, so if neither neighbour reaches into the new range, no run further
  // away can.
  const bool overlaps = (before != pending_.end() && before_end > offset) ||
                        (next != pending_.end() && next->first < end);
  if (overlaps || held_used_ + length > kHeldBytes || pending_.size() >= kRunCountMax) {
    // What is held goes first, so the file sees the later bytes last.
    if (!flush()) return false;
    // Bytes that exceed the whole buffer cannot be held; the queue is empty now, so no older bytes
    // can land on top of them later.
    if (length > kHeldBytes) return pwrite_all(offset, in, length);
    return hold(offset, in, length);
  }
  if (held_.empty()) held_.resize(kHeldBytes);
  std::memcpy(held_.data() + held_used_, in, length);
  // Joining needs the bytes to touch in the file and in held_. With 512 bytes held for offset 0
  // and then 512 for 4096, a write at 512 touches the first run in the file, but held_used_ is
  // 1024, not 512, so it becomes a run of its own.
  if (before != pending_.end() && before_end == offset &&
      before->second.at + before->second.length == held_used_) {
    before->second.length += length;  // continues the run held last
  } else {
    pending_.emplace_hint(next, offset, Run{held_used_, length});
  }
  held_used_ += length;
  return true;
}

// The runs must be adjacent in the file, since pwritev takes one offset and lays the pieces end to
// end from there.
bool ImageFile::write_runs(Runs::const_iterator first, Runs::const_iterator last) {
  std::vector<iovec> pieces;
  size_t total = 0;
  for (auto it = first; it != last; ++it) {
    pieces.push_back({held_.data() + it->second.at, it->second.length});
    total += it->second.length;
  }
  ++counters_.file_writes;
  const ssize_t n = ::pwritev(fd_, pieces.data(), static_cast<int>(pieces.size()),
                              static_cast<off_t>(first->first));
  if (n >= 0 && static_cast<size_t>(n) == total) return true;
  // A short or interrupted write: the rest piece by piece.
  size_t done = n > 0 ? static_cast<size_t>(n) : 0;
  for (auto it = first; it != last; ++it) {
    // done counts the bytes already written: with two runs of 512 and n = 700, the first is
    // skipped, leaving 188, and the second is written from byte 188 on, 324 bytes. After an error
    // done is 0 and everything is tried again through pwrite_all, which records the reason.
    const size_t size = it->second.length;
    if (done >= size) {
      done -= size;
      continue;
    }
    if (!pwrite_all(it->first + done, held_.data() + it->second.at + done, size - done))
      return false;
    done = 0;
  }
  return true;
}

bool ImageFile::flush() {
  bool ok = true;
  // Neighbouring runs go to the file in one call.
  for (auto first = pending_.cbegin(); first != pending_.cend();) {
    auto last = std::next(first);
    uint64_t end = first->first + first->second.length;
    size_t count = 1;
    // Runs at 0, 512 and 4096, each 512 long, make two calls: the first two join because the
    // second starts at end = 512, the third stands alone.
    while (last != pending_.cend() && last->first == end && count < kRunsPerCall) {
      end += last->second.length;
      ++last;
      ++count;
    }
    // After one failure the later groups are not written at all, yet the loop goes on so that
    // their windows are dropped too.
    if (ok && !write_runs(first, last)) ok = false;
    // Part of a failed write may have reached the file: its windows are read again.
    if (!ok) forget(first->first, static_cast<size_t>(end - first->first));
    first = last;
  }
  // Emptied even after a failure: the bytes that did not arrive are given up, not tried again at
  // the next flush.
  pending_.clear();
  held_used_ = 0;
  return ok;
}

}  // namespace cardtool
