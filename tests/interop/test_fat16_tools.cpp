// The FAT16 library against mkfs.fat, mtools and fsck.fat, both ways: what the tools
// write, the library lists and reads exactly as mdir and mcopy see it; what the library
// writes, mcopy reads back byte for byte and fsck.fat finds clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "storage/fat16.h"
#include "support/fat_tools.h"
#include "support/image_device.h"

namespace {

using test_support::expect_clean_fsck;
using test_support::ImageDevice;
using test_support::Layout;
using test_support::MountedVolume;
using test_support::pattern;
using test_support::ScratchDir;
using test_support::ToolImage;
namespace fs = std::filesystem;

const Layout kLayouts[] = {test_support::kSmall, test_support::kPartitioned, test_support::kLarge};

struct Listed {
  fat16_dir_entry_struct entry;
  bool has_long_name;
};

bool has_long_name_slot(const ImageDevice& device, const fat16_dir_entry_struct& entry) {
  return device.bytes()[entry.entry_offset + 11] == 0x0F;
}

// The library's listing of the whole tree, keyed like mdir's paths.
void list_tree(fat16_fs_struct* fs, const ImageDevice& device, const fat16_dir_entry_struct& dir,
               const std::string& prefix, std::map<std::string, Listed>* out) {
  fat16_dir_struct* dd = fat16_open_dir(fs, &dir);
  ASSERT_NE(dd, nullptr);
  std::vector<fat16_dir_entry_struct> subdirs;
  fat16_dir_entry_struct entry;
  while (fat16_read_dir(dd, &entry)) {
    const std::string name = entry.long_name;
    if (name == "." || name == ".." || (entry.attributes & 0x08)) continue;
    const bool is_dir = entry.attributes & 0x10;
    (*out)[prefix + name + (is_dir ? "/" : "")] = {entry, has_long_name_slot(device, entry)};
    if (is_dir) subdirs.push_back(entry);
  }
  fat16_close_dir(dd);
  for (const auto& sub : subdirs) list_tree(fs, device, sub, prefix + sub.long_name + "/", out);
}

std::map<std::string, Listed> list_volume(fat16_fs_struct* fs, const ImageDevice& device) {
  fat16_dir_entry_struct root;
  EXPECT_EQ(fat16_get_dir_entry_of_path(fs, "/", &root), 1);
  std::map<std::string, Listed> out;
  list_tree(fs, device, root, "/", &out);
  return out;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// mtools shows a short name with its case flags applied; the library shows it as stored
// (upper case). Maps an mdir path to the library's form, component by component.
std::string library_form(const std::string& path, const std::map<std::string, Listed>& listed) {
  std::string done = "/";
  size_t at = 1;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    const bool is_dir = end != std::string::npos;
    if (!is_dir) end = path.size();
    const std::string component = path.substr(at, end - at);
    const std::string suffix = is_dir ? "/" : "";
    std::string candidate = done;
    candidate += component;
    candidate += suffix;
    done += listed.count(candidate) ? component : upper(component);
    done += suffix;
    at = end + 1;
  }
  return done;
}

std::set<std::string> as_library_names(const std::set<std::string>& mdir_paths,
                                       const std::map<std::string, Listed>& listed) {
  std::set<std::string> out;
  for (const auto& path : mdir_paths) out.insert(library_form(path, listed));
  return out;
}

std::set<std::string> keys(const std::map<std::string, Listed>& listed) {
  std::set<std::string> out;
  for (const auto& [path, _] : listed) out.insert(path);
  return out;
}

std::vector<uint8_t> read_whole(fat16_fs_struct* fs, const fat16_dir_entry_struct& entry,
                                unsigned seed) {
  fat16_file_struct* fd = fat16_open_file(fs, &entry);
  EXPECT_NE(fd, nullptr);
  if (fd == nullptr) return {};
  std::vector<uint8_t> out;
  std::minstd_rand rng(seed);
  uint8_t buffer[5000];
  for (;;) {
    const uint16_t want = static_cast<uint16_t>(1 + rng() % sizeof buffer);
    const int16_t got = fat16_read_file(fd, buffer, want);
    if (got <= 0) {
      EXPECT_EQ(got, 0);
      break;
    }
    out.insert(out.end(), buffer, buffer + got);
  }
  fat16_close_file(fd);
  return out;
}

// Names of the lengths that matter to long-name pieces, and short names.
const std::vector<std::string> kToolNames = {
    "README.TXT",
    "MAKEFILE",
    "lower.txt",
    "Thirteen.char",                    // 13: one whole piece
    "Twenty-six characters.abcd",       // 26: two whole pieces
    "Twenty-seven characters.txt",      // 27: a third piece of one character
    "Thirty-one characters long.text",  // 31: what a long name keeps
    "Name With Spaces.dat",
};

class ToolsToLibrary : public ::testing::TestWithParam<Layout> {};

TEST_P(ToolsToLibrary, ListingLookupAndReadingMatchMtools) {
  ScratchDir dir;
  ToolImage image(dir, GetParam(), "-n MYCARD");
  image.mmd("/docs");
  image.mmd("/docs/deep");
  unsigned seed = 0;
  std::map<std::string, std::vector<uint8_t>> contents;
  for (const auto& name : kToolNames) {
    for (const std::string folder : {"/", "/docs/"}) {
      auto bytes = pattern((seed * 977) % 9000, seed);
      ++seed;
      image.put(folder + name, bytes);
      contents[folder + name] = bytes;
    }
  }
  // A sub-directory larger than one cluster, with entries deleted here and there.
  for (int i = 0; i < 40; ++i) {
    const std::string name = "/docs/deep/entry number " + std::to_string(i) + ".bin";
    auto bytes = pattern(static_cast<size_t>(i) * 37, static_cast<unsigned>(100 + i));
    image.put(name, bytes);
    contents[name] = bytes;
  }
  for (int i = 0; i < 40; i += 7) {
    const std::string name = "/docs/deep/entry number " + std::to_string(i) + ".bin";
    image.del(name);
    contents.erase(name);
  }

  ImageDevice device(ImageDevice::load(image.path()));
  MountedVolume volume(image.partition_index());
  ASSERT_NE(volume.fs, nullptr);

  const auto listed = list_volume(volume.fs, device);
  EXPECT_EQ(keys(listed), as_library_names(image.mdir_paths(), listed));

  // The label is an entry of the root directory.
  fat16_dir_entry_struct label;
  ASSERT_EQ(fat16_get_dir_entry_of_path(volume.fs, "MYCARD", &label), 1);
  EXPECT_EQ(label.attributes & 0x08, 0x08);

  for (const auto& [path, bytes] : contents) {
    const std::string library_path = library_form(path, listed);
    fat16_dir_entry_struct entry;
    ASSERT_EQ(fat16_get_dir_entry_of_path(volume.fs, library_path.c_str(), &entry), 1)
        << library_path;
    EXPECT_EQ(entry.file_size, bytes.size()) << path;
    EXPECT_EQ(read_whole(volume.fs, entry, static_cast<unsigned>(bytes.size())), image.get(path))
        << path;
    EXPECT_EQ(read_whole(volume.fs, entry, 7), bytes) << path;
  }
  // A long-named file answers to the alias mtools gave it too.
  fat16_dir_entry_struct entry;
  ASSERT_EQ(fat16_get_dir_entry_of_path(volume.fs, "/DOCS/NAMEWI~1.DAT", &entry), 1);
  EXPECT_STREQ(entry.long_name, "Name With Spaces.dat");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ToolsToLibrary, ::testing::ValuesIn(kLayouts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A file of the library's volume, written through a handle.
class LibraryVolume {
 public:
  explicit LibraryVolume(fat16_fs_struct* fs) : fs_(fs) {}

  fat16_dir_entry_struct entry_of(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();  // "dir/" names nothing
    fat16_dir_entry_struct entry;
    EXPECT_EQ(fat16_get_dir_entry_of_path(fs_, path.c_str(), &entry), 1) << path;
    return entry;
  }
  fat16_dir_entry_struct create(const std::string& folder, const std::string& name) {
    fat16_dir_entry_struct dir = entry_of(folder);
    fat16_dir_struct* dd = fat16_open_dir(fs_, &dir);
    EXPECT_NE(dd, nullptr);
    fat16_dir_entry_struct entry;
    EXPECT_EQ(fat16_create_file(dd, name.c_str(), &entry), 1) << name;
    fat16_close_dir(dd);
    return entry;
  }
  fat16_file_struct* open(const std::string& path) {
    fat16_dir_entry_struct entry = entry_of(path);
    return fat16_open_file(fs_, &entry);
  }

 private:
  fat16_fs_struct* fs_;
};

void write_at(fat16_file_struct* fd, uint32_t pos, const std::vector<uint8_t>& bytes) {
  int32_t offset = static_cast<int32_t>(pos);
  ASSERT_EQ(fat16_seek_file(fd, &offset, 0), 1);
  size_t done = 0;
  while (done < bytes.size()) {
    const uint16_t piece = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, 20000));
    const int16_t n = fat16_write_file(fd, bytes.data() + done, piece);
    ASSERT_EQ(n, piece);
    done += piece;
  }
}

void place(std::vector<uint8_t>& model, uint32_t pos, const std::vector<uint8_t>& bytes) {
  if (model.size() < pos + bytes.size()) model.resize(pos + bytes.size());
  std::copy(bytes.begin(), bytes.end(), model.begin() + pos);
}

void expect_tools_see(ToolImage& image, const ImageDevice& device,
                      const std::map<std::string, std::vector<uint8_t>>& model,
                      const std::set<std::string>& dirs) {
  device.save(image.path());
  std::set<std::string> expected(dirs);
  for (const auto& [path, _] : model) expected.insert(path);
  EXPECT_EQ(image.mdir_paths(), expected);
  for (const auto& [path, bytes] : model) EXPECT_EQ(image.get(path), bytes) << path;
  expect_clean_fsck(image);
}

class LibraryToTools : public ::testing::TestWithParam<Layout> {};

TEST_P(LibraryToTools, CreatedWrittenResizedAndDeletedFilesReadBackByMtools) {
  ScratchDir dir;
  ToolImage image(dir, GetParam());
  image.mmd("/Logs");
  image.put("/Logs/Existing long name.txt", pattern(3000, 1));
  image.put("/KEEP.BIN", pattern(2500, 2));

  ImageDevice device(ImageDevice::load(image.path()));
  MountedVolume volume(image.partition_index());
  ASSERT_NE(volume.fs, nullptr);
  const uint32_t cluster = volume.fs->header.cluster_size;
  LibraryVolume lib(volume.fs);
  std::map<std::string, std::vector<uint8_t>> model = {
      {"/Logs/Existing long name.txt", pattern(3000, 1)}, {"/KEEP.BIN", pattern(2500, 2)}};

  // New files with names of every piece count, in the root and in a sub-directory.
  const std::vector<std::string> names = {"a.txt", "Thirteen.char", "Twenty-seven characters.txt",
                                          "Thirty-one characters long.text"};
  for (const auto& folder : {std::string("/"), std::string("/Logs/")}) {
    for (size_t i = 0; i < names.size(); ++i) {
      lib.create(folder, names[i]);
      fat16_file_struct* fd = lib.open(folder + names[i]);
      ASSERT_NE(fd, nullptr);
      auto bytes = pattern(cluster * (i + 1) + 17 * i, static_cast<unsigned>(i + 10));
      write_at(fd, 0, bytes);
      model[folder + names[i]] = bytes;
      // Overwrite inside, append at the end, grow by a seek and fill the gap.
      auto middle = pattern(100, 20);
      write_at(fd, cluster - 50, middle);
      place(model[folder + names[i]], cluster - 50, middle);
      fat16_close_file(fd);
    }
  }
  // Grown by a seek past the end: the gap is then written so its content is known.
  fat16_file_struct* fd = lib.open("/a.txt");
  int32_t far = static_cast<int32_t>(5 * cluster + 3);
  ASSERT_EQ(fat16_seek_file(fd, &far, 0), 1);
  EXPECT_EQ(fat16_file_size(fd), static_cast<int>(5 * cluster + 3));
  auto gap = pattern(5 * cluster + 3, 30);
  write_at(fd, 0, gap);
  model["/a.txt"] = gap;
  // Shrunk to a cluster and a bit, then to nothing.
  ASSERT_EQ(fat16_resize_file(fd, cluster + 1), 1);
  model["/a.txt"].resize(cluster + 1);
  fat16_close_file(fd);
  fd = lib.open("/Logs/Thirteen.char");
  ASSERT_EQ(fat16_resize_file(fd, 0), 1);
  model["/Logs/Thirteen.char"].clear();
  fat16_close_file(fd);
  // The file the tools made is grown by the library.
  fd = lib.open("/Logs/Existing long name.txt");
  auto tail = pattern(4000, 40);
  write_at(fd, 3000, tail);
  place(model["/Logs/Existing long name.txt"], 3000, tail);
  fat16_close_file(fd);
  fd = lib.open("/KEEP.BIN");  // a short entry only: updated in place
  write_at(fd, 2500, tail);
  place(model["/KEEP.BIN"], 2500, tail);
  fat16_close_file(fd);
  // Deleted.
  fat16_dir_entry_struct gone = lib.entry_of("/Thirteen.char");
  EXPECT_EQ(fat16_delete_file(volume.fs, &gone), 1);
  model.erase("/Thirteen.char");
  // A sub-directory grown past its first cluster by many creations.
  for (int i = 0; i < 3 * static_cast<int>(cluster / 64); ++i) {
    const std::string name = "log-" + std::to_string(1000 + i) + ".txt";
    lib.create("/Logs/", name);
    model["/Logs/" + name] = {};
  }

  expect_tools_see(image, device, model, {"/Logs/"});
  // Free space agrees with fsck.fat's count of used clusters ("N files, USED/TOTAL clusters").
  std::string report;
  image.fsck(&report);
  const size_t slash = report.rfind(" clusters");
  ASSERT_NE(slash, std::string::npos) << report;
  const size_t start = report.rfind(' ', report.rfind('/', slash)) + 1;
  const unsigned used = static_cast<unsigned>(std::stoul(report.substr(start)));
  const unsigned total =
      static_cast<unsigned>(std::stoul(report.substr(report.rfind('/', slash) + 1)));
  EXPECT_EQ(fat16_get_fs_size(volume.fs), total * cluster);
  EXPECT_EQ(fat16_get_fs_free(volume.fs), (total - used) * cluster);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LibraryToTools, ::testing::ValuesIn(kLayouts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The seed of a random test: a fixed one unless FAT16_TEST_SEED gives another; printed
// with the replay command.
unsigned test_seed(const char* test, unsigned fixed) {
  unsigned seed = fixed;
  if (const char* given = std::getenv("FAT16_TEST_SEED"))
    seed = static_cast<unsigned>(std::stoul(given));
  std::printf("%s seed %u (replay with FAT16_TEST_SEED=%u)\n", test, seed, seed);
  std::fflush(stdout);
  return seed;
}

// Writes `bytes` at `pos` as far as the volume has room; the count written. Only a
// full volume may cut a write short.
size_t write_as_room_allows(fat16_fs_struct* fs, fat16_file_struct* fd, uint32_t pos,
                            const std::vector<uint8_t>& bytes) {
  int32_t offset = static_cast<int32_t>(pos);
  EXPECT_EQ(fat16_seek_file(fd, &offset, 0), 1);
  size_t done = 0;
  while (done < bytes.size()) {
    const uint16_t piece = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, 20000));
    // -1: not a byte written, as when the first cluster the write needs cannot be had.
    const int16_t n = fat16_write_file(fd, bytes.data() + done, piece);
    if (n > 0) done += static_cast<size_t>(n);
    if (n != piece) {
      EXPECT_EQ(fat16_get_fs_free(fs), 0u) << "a write cut short on a volume with room";
      break;
    }
  }
  return done;
}

// Long sequences of random operations checked against a model of every file's bytes, on
// every layout: half the names agree in their first six characters (their aliases need
// numeric tails), the volume is remounted halfway, and a stretch runs on a full volume,
// where writes come back short, growth is refused and sub-directories cannot grow. Every
// file is then read back through the library and through the tools, and fsck.fat finds
// the volume clean.
class RandomOperations : public ::testing::TestWithParam<Layout> {};

TEST_P(RandomOperations, MatchModelAndTools) {
  const unsigned seed = test_seed("RandomOperations", 20261222);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  ScratchDir dir;
  ToolImage image(dir, GetParam());
  const std::vector<std::string> folders = {"/", "/Sub/", "/Sub/Inner/", "/Other/"};
  image.mmd("/Sub");
  image.mmd("/Sub/Inner");
  image.mmd("/Other");
  ImageDevice device(ImageDevice::load(image.path()));
  MountedVolume volume(image.partition_index());
  ASSERT_NE(volume.fs, nullptr);
  const uint32_t cluster = volume.fs->header.cluster_size;
  std::map<std::string, std::vector<uint8_t>> model;
  auto lib = [&] { return LibraryVolume(volume.fs); };
  auto expect_model = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [path, bytes] : model)
      EXPECT_EQ(read_whole(volume.fs, lib().entry_of(path), 3), bytes) << path;
  };

  // Names unique without regard to case; every other one starts with "Collid" in some
  // case, the others with "f" and four digits.
  int next_name = 0;
  auto new_name = [&] {
    const int n = next_name++;
    static const char* const kColliding[] = {"collide", "Collider", "COLLIDING "};
    std::string name = n % 2 ? std::string(kColliding[rng() % 3]) + std::to_string(n)
                             : "f" + std::to_string(10000 + n).substr(1);
    const int extra = static_cast<int>(rng() % 24);
    for (int i = 0; i < extra; ++i) name += static_cast<char>('a' + rng() % 26);
    return name + (rng() % 2 ? ".dat" : ".t");
  };
  auto pick = [&]() -> std::string {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    return it->first;
  };

  constexpr int kSteps = 1600;
  constexpr int kFill = kSteps / 3;         // the volume is filled here,
  constexpr int kRemount = kSteps / 2;      // remounted here,
  constexpr int kRelease = 2 * kSteps / 3;  // and given room again here
  const std::string filler = "/filler.bin";
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " seed " + std::to_string(seed));
    if (step == kFill) {
      lib().create("/", filler.substr(1));
      fat16_file_struct* fd = lib().open(filler);
      ASSERT_NE(fd, nullptr);
      auto& bytes = model[filler];
      const auto chunk = pattern(30000, seed);
      for (;;) {
        const size_t n =
            write_as_room_allows(volume.fs, fd, static_cast<uint32_t>(bytes.size()), chunk);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
        if (n < chunk.size()) break;
      }
      ASSERT_EQ(fat16_get_fs_free(volume.fs), 0u);
      // Growth by a cluster is refused, with nothing claimed and the file as it was.
      EXPECT_EQ(fat16_resize_file(fd, static_cast<uint32_t>(bytes.size()) + cluster), 0);
      EXPECT_EQ(fat16_file_size(fd), static_cast<int>(bytes.size()));
      fat16_close_file(fd);
      ASSERT_EQ(fat16_get_fs_free(volume.fs), 0u);
      expect_model("the volume just filled");
    }
    if (step == kRemount) {
      volume.close();
      ASSERT_TRUE(volume.open(image.partition_index()));
      expect_model("after the remount");
    }
    if (step == kRelease) {
      // Cut back to five clusters and a byte, unless a step before cut it shorter.
      auto& bytes = model[filler];
      bytes.resize(std::min<size_t>(bytes.size(), 5 * cluster + 1));
      fat16_file_struct* fd = lib().open(filler);
      ASSERT_EQ(fat16_resize_file(fd, static_cast<uint32_t>(bytes.size())), 1);
      fat16_close_file(fd);
      EXPECT_GT(fat16_get_fs_free(volume.fs), 0u);
    }
    const bool full = fat16_get_fs_free(volume.fs) == 0;
    const auto op = static_cast<unsigned>(model.empty() ? 0 : rng() % 10);
    if (op == 0 || (op == 1 && model.size() < 30)) {
      const std::string& folder = folders[rng() % folders.size()];
      const std::string name = new_name();  // may be longer than the 31 characters kept
      fat16_dir_entry_struct folder_entry = lib().entry_of(folder);
      fat16_dir_struct* dd = fat16_open_dir(volume.fs, &folder_entry);
      ASSERT_NE(dd, nullptr);
      fat16_dir_entry_struct entry;
      const uint8_t made = fat16_create_file(dd, name.c_str(), &entry);
      fat16_close_dir(dd);
      if (made == 1) {
        model[folder + name] = {};  // found again by its whole name
      } else {
        // Only a sub-directory that must grow on a full volume refuses a new entry.
        EXPECT_TRUE(full && folder != "/") << name;
        EXPECT_EQ(volume.fs->error, FAT16_ERROR_VOLUME_FULL) << name;
      }
    } else if (op <= 4) {
      const std::string path = pick();
      auto& bytes = model[path];
      const uint32_t pos = static_cast<uint32_t>(rng() % (bytes.size() + 1));
      auto data = pattern(1 + rng() % 3000, static_cast<unsigned>(rng()));
      fat16_file_struct* fd = lib().open(path);
      ASSERT_NE(fd, nullptr) << path;
      const size_t written = write_as_room_allows(volume.fs, fd, pos, data);
      data.resize(written);
      place(bytes, pos, data);
      EXPECT_EQ(fat16_file_size(fd), static_cast<int>(bytes.size()));
      fat16_close_file(fd);
    } else if (op <= 6) {
      const std::string path = pick();
      auto& bytes = model[path];
      fat16_file_struct* fd = lib().open(path);
      ASSERT_NE(fd, nullptr) << path;
      const uint32_t size = static_cast<uint32_t>(rng() % 12000);
      const uint32_t free_before = fat16_get_fs_free(volume.fs);
      if (fat16_resize_file(fd, size) != 1) {
        // Refused for want of room, with nothing claimed and the file as it was.
        EXPECT_GT(size, bytes.size());
        EXPECT_LT(free_before, size - bytes.size());
        EXPECT_EQ(fat16_get_fs_free(volume.fs), free_before);
        EXPECT_EQ(fat16_file_size(fd), static_cast<int>(bytes.size()));
      } else {
        if (size > bytes.size()) {  // the new bytes are not cleared: fill them to know them
          const uint32_t old = static_cast<uint32_t>(bytes.size());
          auto fill = pattern(size - old, static_cast<unsigned>(rng()));
          ASSERT_EQ(write_as_room_allows(volume.fs, fd, old, fill), fill.size());
          place(bytes, old, fill);
        }
        bytes.resize(size);
      }
      fat16_close_file(fd);
    } else if (op <= 8) {
      const std::string path = pick();
      const auto& bytes = model[path];
      fat16_file_struct* fd = lib().open(path);
      ASSERT_NE(fd, nullptr) << path;
      const uint32_t pos = static_cast<uint32_t>(rng() % (bytes.size() + 1));
      int32_t offset = static_cast<int32_t>(pos) - static_cast<int32_t>(bytes.size());
      ASSERT_EQ(fat16_seek_file(fd, &offset, 2), 1);
      ASSERT_EQ(offset, static_cast<int32_t>(pos));
      std::vector<uint8_t> got(bytes.size() - pos + 10);
      const int16_t n = fat16_read_file(fd, got.data(),
                                        static_cast<uint16_t>(std::min<size_t>(got.size(), 32767)));
      const size_t expect_n = std::min<size_t>(bytes.size() - pos, 32767);
      ASSERT_EQ(n, static_cast<int16_t>(expect_n));
      const auto diff = std::mismatch(got.begin(), got.begin() + n, bytes.begin() + pos);
      EXPECT_EQ(diff.first, got.begin() + n)
          << path << " read from " << pos << " differs at " << pos + (diff.first - got.begin())
          << " of " << bytes.size();
      fat16_close_file(fd);
    } else {
      const std::string path = pick();
      if (path == filler) continue;
      fat16_dir_entry_struct entry = lib().entry_of(path);
      ASSERT_EQ(fat16_delete_file(volume.fs, &entry), 1) << path;
      model.erase(path);
    }
    if (HasFatalFailure()) return;
  }
  // Every file through the library, then through the tools.
  expect_model("at the end");
  expect_tools_see(image, device, model, {"/Sub/", "/Sub/Inner/", "/Other/"});
}

INSTANTIATE_TEST_SUITE_P(Layouts, RandomOperations, ::testing::ValuesIn(kLayouts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
