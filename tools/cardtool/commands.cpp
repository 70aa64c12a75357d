#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "block_device.h"
#include "card_slot.h"
#include "firmware_console.h"
#include "image_file.h"
#include "mount.h"
#include "storage/disk_codec.h"
#include "storage/fat16.h"
#include "storage/sd_raw.h"
#include "volume_check.h"

namespace cardtool {
namespace {

// Bytes moved per call of the file layer: one cluster of the volumes format_card makes,
// and below the 32,767 that the signed counts of the file layer can report.
constexpr uint16_t kChunk = 8192;
constexpr size_t kLocalBuffer = 1 << 15;
// Smallest image that holds the layout format_card writes.
constexpr uint64_t kFormatMinimumBytes = uint64_t{FORMAT_CARD_MIN_SECTORS} * 512;
// Longest name a file can be created with: the directory layer compares whole names,
// so a file of a longer name is found and replaced again by that name.
constexpr size_t kMaxNameLength = FAT16_LONG_NAME_MAX;
// Copies at least this long show progress when stderr is a terminal.
constexpr uint64_t kProgressThreshold = 256 * 1024;

int fail(const char* op, const std::string& path, const std::string& what) {
  std::fprintf(stderr, "cardtool: %s: %s: %s\n", op, path.c_str(), what.c_str());
  return 1;
}

bool is_directory(const fat16_dir_entry_struct& entry) {
  return (entry.attributes & FAT16_ATTRIB_DIR) != 0;
}

bool is_label(const fat16_dir_entry_struct& entry) {
  return (entry.attributes & FAT16_ATTRIB_VOLUME) != 0 && !is_directory(entry);
}

// A path as the directory layer resolves it and messages show it: from the root, one
// slash between names (as mtools reads "//SUB//"), no trailing slash.
std::string normalise(const std::string& path) {
  std::string p = "/";
  for (const char c : path) {
    if (c != '/' || p.back() != '/') p += c;
  }
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool lookup(fat16_fs_struct* fs, const std::string& path, fat16_dir_entry_struct& entry) {
  entry = fat16_dir_entry_struct{};
  return fat16_get_dir_entry_of_path(fs, path.c_str(), &entry) != 0;
}

struct DirHandle {
  fat16_dir_struct* dd = nullptr;
  ~DirHandle() {
    if (dd != nullptr) fat16_close_dir(dd);
  }
};

struct FileHandle {
  fat16_file_struct* fd = nullptr;
  ~FileHandle() {
    if (fd != nullptr) fat16_close_file(fd);
  }
};

// A file of the host, with a buffer large enough that a copy takes few system calls.
struct LocalFile {
  LocalFile(const std::string& path, const char* mode) : f(std::fopen(path.c_str(), mode)) {
    if (f != nullptr) std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  }
  ~LocalFile() {
    if (f != nullptr) std::fclose(f);
  }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  std::vector<char> buffer = std::vector<char>(kLocalBuffer);
  FILE* f;
};

// "45%" on one terminal line of stderr while a long copy runs.
class Progress {
 public:
  Progress(const char* op, const std::string& path, uint64_t total)
      : op_(op),
        path_(path),
        total_(total),
        shown_(total >= kProgressThreshold && isatty(STDERR_FILENO)) {}
  ~Progress() {
    if (shown_ && drawn_) std::fprintf(stderr, "\r\033[K");
  }
  void update(uint64_t done) {
    if (!shown_) return;
    const unsigned percent = static_cast<unsigned>(done * 100 / total_);
    if (drawn_ && percent == last_percent_) return;
    std::fprintf(stderr, "\r%s %s: %3u%% (%" PRIu64 " of %" PRIu64 " bytes)", op_, path_.c_str(),
                 percent, done, total_);
    std::fflush(stderr);
    drawn_ = true;
    last_percent_ = percent;
  }

 private:
  const char* op_;
  std::string path_;
  uint64_t total_;
  bool shown_;
  bool drawn_ = false;
  unsigned last_percent_ = 0;
};

// The image of one command, the devices it is reached through and the volume mounted on
// it. With --stats each device's counters follow the command, once everything is
// written back.
class Volume {
 public:
  explicit Volume(const Options& options) : options_(options) {}
  ~Volume() {
    std::string ignored;
    mount_.close(ignored);
    if (!options_.stats) return;
    if (card_ != nullptr) card_->print_stats(stderr);
    if (file_ != nullptr) file_->print_stats(stderr);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  // Opens the image and mounts the volume of the chosen partition through the chosen
  // path; false with the reason in `error`.
  bool open(ImageFile::Access access) { return open_image(access) && mount(); }
  bool open_image(ImageFile::Access access) {
    image_ = ImageFile::open(options_.image, access, error, options_.lock_wait);
    return image_ != nullptr;
  }
  // Opens the image for writing, creating it (sparse) with `size` bytes when missing.
  bool create(uint64_t size) {
    image_ = ImageFile::open_or_create(options_.image, size, error, options_.lock_wait);
    return image_ != nullptr;
  }
  bool mount() {
    if (!mount_.open(device(), options_.partition, error)) return false;
    for (const std::string& m : mount_.mismatches(image_->size())) {
      std::fprintf(stderr, "cardtool: warning: %s: %s\n", options_.image.c_str(), m.c_str());
    }
    return true;
  }
  // The image in the board's card slot, whichever path the options pick.
  CardSlot& card() {
    if (card_ == nullptr) {
      card_ = std::make_unique<CardSlot>();
      card_->insert(*image_);
    }
    return *card_;
  }
  BlockDevice& device() {
    if (options_.through_card) return card();
    if (file_ == nullptr) file_ = std::make_unique<FileDevice>(*image_);
    return *file_;
  }

  const Mount& mounted() const { return mount_; }
  fat16_fs_struct* fs() const { return mount_.fs(); }
  uint32_t cluster_size() const { return fs()->header.cluster_size; }
  // Writes everything back; false with the reason when the device refused.
  bool finish(std::string& why) { return mount_.close(why); }

  std::string error;

 private:
  const Options& options_;
  std::unique_ptr<ImageFile> image_;
  std::unique_ptr<CardSlot> card_;
  std::unique_ptr<FileDevice> file_;
  Mount mount_;
};

uint64_t clusters_for(uint64_t bytes, uint32_t cluster_size) {
  return (bytes + cluster_size - 1) / cluster_size;
}

// Where a new file of `size` bytes (replacing `old_size` bytes of its own) has no room.
bool room_for(Volume& volume, uint64_t size, uint64_t old_size, std::string& why) {
  const uint32_t cluster = volume.cluster_size();
  const uint64_t free_bytes = fat16_get_fs_free(volume.fs());
  const uint64_t needed = clusters_for(size, cluster);
  const uint64_t own = clusters_for(old_size, cluster);
  if (needed <= own || needed - own <= free_bytes / cluster) return true;
  why = "not enough space (needs " + std::to_string((needed - own) * cluster) + " bytes, " +
        std::to_string(free_bytes) + " free)";
  return false;
}

std::string check_name(const std::string& name) {
  if (name.empty()) return "no file name";
  if (name == "." || name == "..") return "not a file name";
  // Names are UTF-8; on the card they take a UTF-16 unit per character, two for one
  // beyond the Basic Multilingual Plane (a 4-byte sequence). The library checks the rest.
  size_t units = 0;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    if (c < 0x20 || c == 0x7F || std::strchr("\\:*?\"<>|", c) != nullptr) {
      return "name holds a character a FAT name cannot hold";
    }
  }
  if (units > kMaxNameLength)
    return "name longer than " + std::to_string(kMaxNameLength) + " characters";
  if (name.back() == '.' || name.back() == ' ') return "name ends in a dot or a space";
  return "";
}

// Why fat16_create_file failed, from the volume's error.
std::string creation_failure(uint8_t error) {
  switch (error) {
    case FAT16_ERROR_DEVICE:
      return "reading or writing the card failed";
    case FAT16_ERROR_NAME:
      return "no FAT entry can have this name";
    case FAT16_ERROR_DIR_FULL:
      return "the directory is full";
    case FAT16_ERROR_VOLUME_FULL:
      return "no free cluster to grow the directory";
    case FAT16_ERROR_DAMAGED:
      return "the directory's cluster chain is damaged";
    default:
      return "the storage code gave no reason";
  }
}

// Writes `length` zero bytes at the handle's position.
bool write_zeros(fat16_file_struct* fd, uint64_t length) {
  static const uint8_t zeros[kChunk] = {};
  while (length > 0) {
    const uint16_t n = static_cast<uint16_t>(length < kChunk ? length : kChunk);
    if (fat16_write_file(fd, zeros, n) != static_cast<int16_t>(n)) return false;
    length -= n;
  }
  return true;
}

// Copies the file behind `fd` to `out`; false with the reason when the card fails.
bool copy_out(fat16_file_struct* fd, FILE* out, Progress& progress, std::string& why) {
  const uint64_t size = fd->dir_entry.file_size;
  std::vector<uint8_t> buffer(kChunk);
  uint64_t done = 0;
  while (done < size) {
    const int16_t n = fat16_read_file(fd, buffer.data(), kChunk);
    if (n <= 0) {
      why = "read failed at byte " + std::to_string(done) + " of " + std::to_string(size);
      return false;
    }
    if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      why = std::string("cannot write the copy: ") + std::strerror(errno);
      return false;
    }
    done += static_cast<uint64_t>(n);
    progress.update(done);
  }
  return true;
}

// Looks up a regular file; the reason in `why` when it is missing or a directory.
bool find_file(Volume& volume, const std::string& path, fat16_dir_entry_struct& entry,
               std::string& why) {
  if (!lookup(volume.fs(), path, entry)) {
    why = "no such file";
    return false;
  }
  if (is_directory(entry)) {
    why = "is a directory";
    return false;
  }
  if (is_label(entry)) {
    why = "is the volume label";
    return false;
  }
  return true;
}

// Finds the file at `path` and opens it for reading.
bool open_existing_file(Volume& volume, const std::string& path, fat16_dir_entry_struct& entry,
                        FileHandle& file, std::string& why) {
  if (!find_file(volume, path, entry, why)) return false;
  file.fd = fat16_open_file(volume.fs(), &entry);
  if (file.fd == nullptr) why = "cannot open the file";
  return file.fd != nullptr;
}

// A label as it is stored: the eleven name bytes of its slot without trailing spaces
// (the decoded name would put a dot after the eighth, as in a file's short name).
std::string label_text(const fat16_fs_struct* fs, const fat16_dir_entry_struct& entry) {
  uint8_t slot[disk::dir::kSlotSize];
  if (entry.entry_offset == 0 ||
      partition_device_read(fs->partition, entry.entry_offset, slot, sizeof slot) == 0 ||
      (slot[disk::dir::kAttributes] & FAT16_ATTRIB_VOLUME) == 0 ||
      slot[disk::dir::kAttributes] == FAT16_ATTRIB_LFN)
    return entry.long_name;
  // The name fills the bytes before the attributes.
  std::string label(reinterpret_cast<const char*>(slot), disk::dir::kAttributes);
  while (!label.empty() && label.back() == ' ') label.pop_back();
  return label;
}

// One line: d (directory), v (the volume label) or -, the size, the name.
void print_entry(const fat16_fs_struct* fs, const fat16_dir_entry_struct& entry) {
  const char flag = is_directory(entry) ? 'd' : is_label(entry) ? 'v' : '-';
  const std::string name = is_label(entry) ? label_text(fs, entry) : entry.long_name;
  std::printf("%c %10" PRIu32 " %s\n", flag, static_cast<uint32_t>(entry.file_size), name.c_str());
}

}  // namespace

bool parse_size(const std::string& text, uint64_t& bytes) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0) return false;
  unsigned shift = 0;
  if (i < text.size()) {
    if (i + 1 != text.size()) return false;
    switch (text[i]) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        return false;
    }
  }
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  bytes = value << shift;
  return true;
}

int cmd_format(const Options& options, const std::string& size_text) {
  const char* op = "format";
  uint64_t size = kDefaultImageBytes;
  if (!size_text.empty() && !parse_size(size_text, size))
    return fail(op, options.image, "bad size " + size_text);
  if (size % ImageFile::kBlockSize != 0)
    return fail(op, options.image, "size is not a multiple of 512");
  struct stat st {};
  const bool exists = stat(options.image.c_str(), &st) == 0;
  if (exists && !size_text.empty() && static_cast<uint64_t>(st.st_size) != size) {
    return fail(op, options.image,
                "image exists with another size (" + std::to_string(st.st_size) + " bytes)");
  }
  const uint64_t card_size = exists ? static_cast<uint64_t>(st.st_size) : size;
  if (card_size < kFormatMinimumBytes) {
    return fail(op, options.image,
                "image of " + std::to_string(card_size) + " bytes is smaller than the " +
                    std::to_string(kFormatMinimumBytes) + " bytes the layout needs");
  }
  Volume volume(options);
  if (!volume.create(size)) return fail(op, options.image, volume.error);
  // format_card brings the card up itself and leaves it synced.
  volume.card();
  const char result = format_card(FORMAT_CARD_CONFIRM);
  const std::string said = take_firmware_console();
  if (result != 0x55) {
    return fail(op, options.image,
                "formatting failed" + (said.empty() ? std::string() : " (" + said + ")"));
  }
  // The layout is read back through the same layers the board would use.
  if (!volume.mount())
    return fail(op, options.image, "formatted card does not mount: " + volume.error);
  const fat16_header_struct& h = volume.fs()->header;
  std::printf("formatted %s: partition 0 from sector %" PRIu32 ", %" PRIu32
              " clusters of %u bytes\n",
              options.image.c_str(), volume.mounted().partition()->offset, h.fat_size / 2 - 2,
              unsigned{h.cluster_size});
  std::string why;
  return volume.finish(why) ? 0 : fail(op, options.image, why);
}

int cmd_info(const Options& options) {
  const char* op = "info";
  Volume volume(options);
  std::string why;
  // The card's identity lives in the card model: it is read through the driver on either
  // path, as the board would read it.
  if (!volume.open_image(ImageFile::Access::kReadOnly) || !volume.card().start(volume.error))
    return fail(op, options.image, volume.error);
  sd_raw_info info{};
  if (sd_raw_get_info(&info) == 0)
    return fail(op, options.image, "cannot read the card's CID and CSD");
  std::printf(
      "card: manufacturer 0x%02X, OEM \"%s\", product \"%s\", revision %u.%u, serial 0x%08" PRIX32
      "\n",
      info.manufacturer, reinterpret_cast<const char*>(info.oem),
      reinterpret_cast<const char*>(info.product), info.revision >> 4, info.revision & 0x0F,
      info.serial);
  std::printf("card: manufactured %u-%02u, capacity %" PRIu32 " bytes\n",
              2000u + info.manufacturing_year, unsigned{info.manufacturing_month}, info.capacity);
  std::printf("card: copy %u, write protect %u, temporary write protect %u, format %u\n",
              info.flag_copy, info.flag_write_protect, info.flag_write_protect_temp, info.format);
  if (!volume.mount()) return fail(op, options.image, volume.error);
  const Mount& m = volume.mounted();
  const partition_struct* p = m.partition();
  if (options.partition < 0) {
    std::printf("partition: the whole card\n");
  } else {
    std::printf("partition %d: type 0x%02X, first sector %" PRIu32 ", %" PRIu32 " sectors (%" PRIu64
                " bytes)\n",
                options.partition, m.partition_type(), p->offset, p->length,
                uint64_t{p->length} * ImageFile::kBlockSize);
  }
  const fat16_header_struct& h = volume.fs()->header;
  std::printf("volume: FAT16, %" PRIu32 " bytes, %" PRIu32 " clusters of %u bytes\n", h.size,
              h.fat_size / 2 - 2, unsigned{h.cluster_size});
  std::printf("volume: FAT at 0x%" PRIX32 " (%" PRIu32
              " bytes in use), root directory at 0x%" PRIX32 ", data at 0x%" PRIX32 "\n",
              h.fat_offset, h.fat_size, h.root_dir_offset, h.cluster_zero_offset);
  return volume.finish(why) ? 0 : fail(op, options.image, why);
}

int cmd_ls(const Options& options, const std::string& raw_path) {
  const char* op = "ls";
  const std::string path = normalise(raw_path);
  Volume volume(options);
  if (!volume.open(ImageFile::Access::kReadOnly)) return fail(op, options.image, volume.error);
  fat16_dir_entry_struct entry{};
  if (!lookup(volume.fs(), path, entry)) return fail(op, path, "no such file or directory");
  std::string why;
  if (!is_directory(entry)) {
    print_entry(volume.fs(), entry);
    return volume.finish(why) ? 0 : fail(op, path, why);
  }
  DirHandle dir{fat16_open_dir(volume.fs(), &entry)};
  if (dir.dd == nullptr) return fail(op, path, "cannot open the directory");
  fat16_dir_entry_struct child{};
  while (fat16_read_dir(dir.dd, &child) != 0) print_entry(volume.fs(), child);
  return volume.finish(why) ? 0 : fail(op, path, why);
}

int cmd_cat(const Options& options, const std::string& raw_path) {
  const char* op = "cat";
  const std::string path = normalise(raw_path);
  Volume volume(options);
  if (!volume.open(ImageFile::Access::kReadOnly)) return fail(op, options.image, volume.error);
  fat16_dir_entry_struct entry{};
  std::string why;
  FileHandle file;
  if (!open_existing_file(volume, path, entry, file, why)) return fail(op, path, why);
  Progress progress(op, path, entry.file_size);
  const bool copied = copy_out(file.fd, stdout, progress, why);
  std::fflush(stdout);
  if (!copied) return fail(op, path, why);
  return volume.finish(why) ? 0 : fail(op, path, why);
}

int cmd_get(const Options& options, const std::string& raw_path, const std::string& local) {
  const char* op = "get";
  const std::string path = normalise(raw_path);
  Volume volume(options);
  if (!volume.open(ImageFile::Access::kReadOnly)) return fail(op, options.image, volume.error);
  fat16_dir_entry_struct entry{};
  std::string why;
  FileHandle file;
  if (!open_existing_file(volume, path, entry, file, why)) return fail(op, path, why);
  // The copy appears under its name only once it is complete.
  const std::string partial = local + ".cardtool-partial";
  bool copied = false;
  {
    LocalFile out(partial, "wb");
    if (out.f == nullptr)
      return fail(op, local, std::string("cannot create: ") + std::strerror(errno));
    Progress progress(op, path, entry.file_size);
    copied = copy_out(file.fd, out.f, progress, why);
    if (std::fclose(out.f) != 0 && copied) {
      copied = false;
      why = std::string("cannot write the copy: ") + std::strerror(errno);
    }
    out.f = nullptr;
  }
  if (copied && std::rename(partial.c_str(), local.c_str()) != 0) {
    copied = false;
    why = std::string("cannot create: ") + std::strerror(errno);
  }
  if (!copied) {
    std::remove(partial.c_str());
    return fail(op, path, why);
  }
  return volume.finish(why) ? 0 : fail(op, path, why);
}

int cmd_put(const Options& options, const std::string& local, const std::string& raw_path) {
  const char* op = "put";
  const std::string path = normalise(raw_path);
  const size_t slash = path.find_last_of('/');
  const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  if (const std::string bad = check_name(name); !bad.empty()) return fail(op, path, bad);

  LocalFile in(local, "rb");
  struct stat st {};
  if (in.f == nullptr || fstat(fileno(in.f), &st) != 0) {
    return fail(op, local, std::string("cannot open: ") + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail(op, local, "not a regular file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > UINT32_MAX) return fail(op, local, "larger than a FAT16 file can be");

  Volume volume(options);
  if (!volume.open(ImageFile::Access::kReadWrite)) return fail(op, options.image, volume.error);
  fat16_dir_entry_struct parent{};
  if (!lookup(volume.fs(), parent_path, parent))
    return fail(op, path, "no such directory " + parent_path);
  if (!is_directory(parent)) return fail(op, path, parent_path + " is not a directory");

  fat16_dir_entry_struct entry{};
  const bool exists = lookup(volume.fs(), path, entry);
  if (exists && is_directory(entry)) return fail(op, path, "is a directory");
  if (exists && is_label(entry)) return fail(op, path, "is the volume label");
  const uint64_t old_size = exists ? entry.file_size : 0;
  std::string why;
  if (!room_for(volume, size, old_size, why)) return fail(op, path, why);

  if (!exists) {
    DirHandle dir{fat16_open_dir(volume.fs(), &parent)};
    if (dir.dd == nullptr) return fail(op, path, "cannot open the directory " + parent_path);
    entry = fat16_dir_entry_struct{};
    if (fat16_create_file(dir.dd, name.c_str(), &entry) == 0) {
      return fail(op, path, "cannot create the entry: " + creation_failure(volume.fs()->error));
    }
  }
  FileHandle file{fat16_open_file(volume.fs(), &entry)};
  if (file.fd == nullptr) return fail(op, path, "cannot open the file");

  // A new entry that cannot be filled is taken away again with whatever it claimed.
  auto undo = [&](const std::string& what) {
    if (!exists) {
      fat16_dir_entry_struct claimed = file.fd->dir_entry;
      fat16_close_file(file.fd);
      file.fd = nullptr;
      fat16_delete_file(volume.fs(), &claimed);
    }
    std::string ignored;
    volume.finish(ignored);
    return fail(op, path, what);
  };

  // All clusters are claimed in one step before any data moves, so a shortage shows
  // before the file's content changes.
  if (size > old_size && fat16_resize_file(file.fd, static_cast<uint32_t>(size)) == 0) {
    return undo("cannot claim " + std::to_string(size) + " bytes");
  }
  std::vector<uint8_t> buffer(kChunk);
  Progress progress(op, path, size);
  uint64_t done = 0;
  while (done < size) {
    const size_t want = static_cast<size_t>(size - done < kChunk ? size - done : kChunk);
    if (std::fread(buffer.data(), 1, want, in.f) != want) {
      return undo("cannot read " + local + ": " +
                  (std::ferror(in.f) ? std::strerror(errno) : "file shrank"));
    }
    const int16_t n = fat16_write_file(file.fd, buffer.data(), static_cast<uint16_t>(want));
    if (n != static_cast<int16_t>(want))
      return undo("write failed at byte " + std::to_string(done));
    done += want;
    progress.update(done);
  }
  if (size < old_size && fat16_resize_file(file.fd, static_cast<uint32_t>(size)) == 0) {
    return fail(op, path, "cannot cut the file to " + std::to_string(size) + " bytes");
  }
  fat16_close_file(file.fd);
  file.fd = nullptr;
  return volume.finish(why) ? 0 : fail(op, path, why);
}

int cmd_rm(const Options& options, const std::string& raw_path) {
  const char* op = "rm";
  const std::string path = normalise(raw_path);
  if (path == "/") return fail(op, path, "cannot remove the root directory");
  Volume volume(options);
  if (!volume.open(ImageFile::Access::kReadWrite)) return fail(op, options.image, volume.error);
  fat16_dir_entry_struct entry{};
  std::string why;
  if (!find_file(volume, path, entry, why)) return fail(op, path, why);
  if (fat16_delete_file(volume.fs(), &entry) == 0) {
    volume.finish(why);
    return fail(op, path, "deleting failed");
  }
  return volume.finish(why) ? 0 : fail(op, path, why);
}

int cmd_truncate(const Options& options, const std::string& raw_path,
                 const std::string& size_text) {
  const char* op = "truncate";
  const std::string path = normalise(raw_path);
  uint64_t size = 0;
  if (!parse_size(size_text, size)) return fail(op, path, "bad size " + size_text);
  if (size > UINT32_MAX) return fail(op, path, "larger than a FAT16 file can be");
  Volume volume(options);
  if (!volume.open(ImageFile::Access::kReadWrite)) return fail(op, options.image, volume.error);
  fat16_dir_entry_struct entry{};
  std::string why;
  if (!find_file(volume, path, entry, why)) return fail(op, path, why);
  const uint64_t old_size = entry.file_size;
  if (!room_for(volume, size, old_size, why)) return fail(op, path, why);
  FileHandle file{fat16_open_file(volume.fs(), &entry)};
  if (file.fd == nullptr) return fail(op, path, "cannot open the file");
  if (fat16_resize_file(file.fd, static_cast<uint32_t>(size)) == 0) {
    volume.finish(why);
    return fail(op, path, "resizing failed");
  }
  // Clusters claimed for the new part hold whatever they held before: the file reads
  // zeros there, as a truncate that extends a file should.
  if (size > old_size) {
    int32_t position = static_cast<int32_t>(old_size);
    if (fat16_seek_file(file.fd, &position, FAT16_SEEK_SET) == 0 ||
        !write_zeros(file.fd, size - old_size)) {
      volume.finish(why);
      return fail(op, path, "clearing the new part failed");
    }
  }
  fat16_close_file(file.fd);
  file.fd = nullptr;
  return volume.finish(why) ? 0 : fail(op, path, why);
}

int cmd_df(const Options& options) {
  const char* op = "df";
  Volume volume(options);
  if (!volume.open(ImageFile::Access::kReadOnly)) return fail(op, options.image, volume.error);
  const uint64_t size = fat16_get_fs_size(volume.fs());
  const uint64_t free_bytes = fat16_get_fs_free(volume.fs());
  const uint64_t used = free_bytes <= size ? size - free_bytes : 0;
  std::printf("%12s %12s %12s %5s\n", "size", "used", "free", "use%");
  std::printf("%12" PRIu64 " %12" PRIu64 " %12" PRIu64 " %4" PRIu64 "%%\n", size, used, free_bytes,
              size == 0 ? 0 : (used * 100 + size - 1) / size);
  std::string why;
  return volume.finish(why) ? 0 : fail(op, options.image, why);
}

namespace {

// The findings of a scan, one per line on stdout.
void print_findings(const VolumeCheck& check) {
  for (const std::string& finding : check.findings()) std::printf("%s\n", finding.c_str());
  std::fflush(stdout);
}

void print_clean(const std::string& image, const VolumeCheck& check) {
  std::printf("%s: clean: %s\n", image.c_str(), check.summary().c_str());
}

std::string problems(size_t count) { return plural(count, "problem"); }

// check, and with `mend` repair: the scan, then the mends written and the volume scanned
// again.
int check_volume(const Options& options, bool mend) {
  const char* op = mend ? "repair" : "check";
  Volume volume(options);
  if (!volume.open(mend ? ImageFile::Access::kReadWrite : ImageFile::Access::kReadOnly))
    return fail(op, options.image, volume.error);
  VolumeCheck check(*volume.fs());
  std::string why;
  if (!check.scan(why)) return fail(op, options.image, why);
  const size_t found = check.findings().size();
  print_findings(check);
  if (mend && found != 0) {
    if (!check.repair(why) || !check.scan(why)) return fail(op, options.image, why);
    // A repair that leaves a problem is no repair.
    if (!check.findings().empty()) {
      return fail(op, options.image,
                  "still " + problems(check.findings().size()) +
                      " after the repair, first: " + check.findings().front());
    }
  }
  if (!volume.finish(why)) return fail(op, options.image, why);
  if (found != 0) {
    if (!mend) return fail(op, options.image, problems(found) + " found");
    std::printf("%s: %s mended\n", options.image.c_str(), problems(found).c_str());
  }
  print_clean(options.image, check);
  return 0;
}

}  // namespace

int cmd_check(const Options& options) { return check_volume(options, false); }

int cmd_repair(const Options& options) { return check_volume(options, true); }

}  // namespace cardtool
