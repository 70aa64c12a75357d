/*
 * Replays a FAT16 scenario on a simulated SD card with the power cut after chosen block writes,
 * and checks the card image each run leaves. run_power_cuts builds one starting image and gives
 * every CutRun its own copy. The first run is uncut, and its recorded writes supply both the range
 * of cut points and the FAT entries each operation changed. CutRun sends file operations through
 * the library and the SD driver to RecordingStorage, noting the versions each file may
 * legitimately hold. After finish(), check_image mounts the resulting image separately and
 * compares it with those versions.
 */
#include "support/power_cut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "card_slot.h"
#include "console/rprintf.h"
#include "storage/sd_raw.h"
#include "support/image_device.h"

namespace test_support {

namespace {

constexpr size_t kBlock = sim::CardStorage::kBlockSize;
// The clock plan the board's start-up leaves: the SD driver's SPI divisors assume it.
constexpr uint32_t kBoardCclkHz = 48'000'000;

// Cut points tried per scenario unless POWER_CUT_LIMIT says otherwise, and the seed of
// the sample unless POWER_CUT_SEED does.
constexpr size_t kDefaultLimit = 32;
constexpr unsigned kDefaultSeed = 1;

// Installed as the console output so that text printed during the many runs goes nowhere.
int ignore_console(int c) { return c; }

// Paths start with "/". "/a.txt" has its slash at 0 and gives "/", since an empty prefix would
// name no directory; "/Sub/a.txt" gives "/Sub".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An unset or empty variable gives the fallback, while an explicit "0" is passed on, which
// choose_cuts takes as no limit. Text that does not begin with a number makes std::stoul throw.
unsigned long env_number(const char* name, unsigned long fallback) {
  const char* given = std::getenv(name);
  return given != nullptr && *given != '\0' ? std::stoul(given) : fallback;
}

// The library's view of a card image after the run: every file's bytes and every
// directory, by path ("/Sub/a.txt", "/Sub").
struct Tree {
  std::map<std::string, std::vector<uint8_t>> files;
  std::set<std::string> dirs;
  // Problems are collected here instead of ending the walk, so one failure message can show all
  // that were met.
  std::vector<std::string> errors;
};

// Reads to the end of the file and returns what it got even after an error, which goes into
// `errors`.
std::vector<uint8_t> read_file(fat16_fs_struct* fs, const fat16_dir_entry_struct& entry,
                               std::vector<std::string>& errors, const std::string& path) {
  std::vector<uint8_t> out;
  fat16_file_struct* fd = fat16_open_file(fs, &entry);
  if (fd == nullptr) {
    errors.push_back(path + ": cannot open");
    return out;
  }
  // A full buffer of 4096 bytes fits the int16_t result, where a negative value means failure and
  // 0 the end.
  uint8_t buffer[4096];
  for (;;) {
    const int16_t n = fat16_read_file(fd, buffer, sizeof buffer);
    if (n < 0) errors.push_back(path + ": read fails at byte " + std::to_string(out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  fat16_close_file(fd);
  // A cluster chain shorter than the size in the directory entry shows up here, even if no single
  // read failed.
  if (out.size() != entry.file_size)
    errors.push_back(path + ": read " + std::to_string(out.size()) + " of " +
                     std::to_string(entry.file_size) + " bytes");
  return out;
}

// Lists one directory, then goes into its subdirectories until `depth` runs out. Names are joined
// with "/" to an empty prefix for the root, so the paths have the same form as the scenario's own.
void walk(fat16_fs_struct* fs, const fat16_dir_entry_struct& dir, const std::string& prefix,
          Tree& tree, int depth) {
  fat16_dir_struct* dd = fat16_open_dir(fs, &dir);
  if (dd == nullptr) {
    tree.errors.push_back((prefix.empty() ? "/" : prefix) + ": cannot open the directory");
    return;
  }
  // Subdirectories are kept for later, so this directory is closed before the next one is opened
  // and only one directory handle is in use at a time.
  std::vector<fat16_dir_entry_struct> subdirs;
  fat16_dir_entry_struct entry;
  // The bound ends the loop even if a damaged directory never reports its end.
  for (int n = 0; n < 5000 && fat16_read_dir(dd, &entry); ++n) {
    const std::string name = entry.long_name;
    if (name == "." || name == ".." || (entry.attributes & FAT16_ATTRIB_VOLUME)) continue;
    std::string path = prefix;
    path += "/";
    path += name;
    if (entry.attributes & FAT16_ATTRIB_DIR) {
      tree.dirs.insert(path);
      subdirs.push_back(entry);
    } else {
      tree.files[path] = read_file(fs, entry, tree.errors, path);
    }
  }
  fat16_close_dir(dd);
  if (depth == 0) return;
  for (const auto& sub : subdirs) walk(fs, sub, prefix + "/" + sub.long_name, tree, depth - 1);
}

Tree read_tree(fat16_fs_struct* fs) {
  Tree tree;
  fat16_dir_entry_struct root;
  if (fat16_get_dir_entry_of_path(fs, "/", &root) != 1) {
    tree.errors.emplace_back("no root directory");
    return tree;
  }
  // The depth of 8 also ends the recursion if a damaged directory leads back to itself.
  walk(fs, root, "", tree, 8);
  return tree;
}

// Whether `content` (nullopt: no such file) is what a cut may leave of a file whose
// versions are `versions`, the one at `synced` last synced: a prefix of a version from
// the synced one on, at least as long as the shortest version between.
bool acceptable(const std::vector<FileVersion>& versions, size_t synced,
                const std::optional<std::vector<uint8_t>>& content) {
  // Running minimum over the versions from the synced one up to j; a version without a file counts
  // as 0. With a synced version of 100 bytes, a cut back to 40 and an append to 70, a content of
  // 60 bytes fails against the first (60 < 100) and the second (60 > 40), but passes the third if
  // its 60 bytes match.
  size_t shortest = SIZE_MAX;
  for (size_t j = synced; j < versions.size(); ++j) {
    const FileVersion& v = versions[j];
    shortest = std::min(shortest, v.exists ? v.bytes.size() : size_t{0});
    if (!content) {
      if (!v.exists) return true;
      continue;
    }
    if (!v.exists || content->size() > v.bytes.size() || content->size() < shortest) continue;
    // Bytes past `known` come from a resize that grew the file and may hold anything, so only
    // their number is checked.
    const size_t compared = std::min(content->size(), v.known);
    if (std::equal(content->begin(), content->begin() + static_cast<long>(compared),
                   v.bytes.begin()))
      return true;
  }
  return false;
}

// Text for a failure of acceptable(): the size found, then each version's size with the synced one
// starred, and the first offset at which the known bytes differ.
std::string describe(const std::vector<FileVersion>& versions, size_t synced,
                     const std::optional<std::vector<uint8_t>>& content) {
  std::ostringstream s;
  s << "on the card: "
    << (content ? std::to_string(content->size()) + " bytes" : std::string("no file"))
    << "; versions (bytes, * synced):";
  for (size_t j = 0; j < versions.size(); ++j) {
    s << " " << (versions[j].exists ? std::to_string(versions[j].bytes.size()) : "none")
      << (j == synced ? "*" : "");
    if (content && versions[j].exists) {
      const size_t n = std::min({content->size(), versions[j].bytes.size(), versions[j].known});
      const auto diff = std::mismatch(content->begin(), content->begin() + static_cast<long>(n),
                                      versions[j].bytes.begin());
      if (diff.first != content->begin() + static_cast<long>(n))
        s << "(differs at " << (diff.first - content->begin()) << ")";
    }
  }
  return s.str();
}

// FAT entries whose value differs between copy 0 and another copy.
std::set<uint32_t> differing_fat_entries(const std::vector<uint8_t>& image,
                                         const fat16_header_struct& h) {
  std::set<uint32_t> out;
  for (uint32_t copy = 1; copy < h.fat_copies; ++copy) {
    // FAT16 entries are two bytes wide, so a difference at byte 10 of a copy is entry 5. The set
    // holds an entry once however many copies disagree on it.
    for (uint32_t at = 0; at + 1 < h.fat_size; at += 2) {
      const uint32_t first = h.fat_offset + at;
      const uint32_t other = first + copy * h.fat_copy_size;
      if (image[first] != image[other] || image[first + 1] != image[other + 1]) out.insert(at / 2);
    }
  }
  return out;
}

// For each operation of the clean run, the FAT entries (of any copy) its block writes
// changed.
std::map<size_t, std::set<uint32_t>> fat_entries_touched(
    const std::vector<RecordingStorage::Write>& writes, const fat16_header_struct& h) {
  std::map<size_t, std::set<uint32_t>> out;
  for (const auto& w : writes) {
    const uint64_t start = w.block * kBlock;
    for (uint32_t copy = 0; copy < h.fat_copies; ++copy) {
      const uint64_t fat = h.fat_offset + uint64_t{copy} * h.fat_copy_size;
      for (size_t i = 0; i + 1 < kBlock; i += 2) {
        const uint64_t at = start + i;
        // Blocks outside the FAT, such as file data or directories, fall out here. With a copy
        // starting at byte 512, a change at byte 518 is entry (518 - 512) / 2 = 3.
        if (at < fat || at >= fat + h.fat_size) continue;
        // Only changed entries count: a block rewritten with the same bytes touches none, and an
        // operation that changed no entry gets no key in the map.
        if (w.before[i] != w.after[i] || w.before[i + 1] != w.after[i + 1])
          out[w.op].insert(static_cast<uint32_t>((at - fat) / 2));
      }
    }
  }
  return out;
}

std::string list(const std::set<uint32_t>& entries) {
  std::string s;
  for (uint32_t e : entries) s += (s.empty() ? "" : " ") + std::to_string(e);
  return s;
}

// The checks after one run, on the card image it left. `clean` is the clean run, whose
// writes say what each operation touched; null for the clean run itself.
void check_image(const PowerCutScenario& scenario, ToolImage& tools, CutRun& run,
                 const CutRun* clean, uint64_t cut) {
  const std::vector<uint8_t>& image = run.storage().image();
  // The device holds its own copy of the image, so nothing done through this mount reaches the
  // image fsck gets below. It must be declared before the volume, which opens on the attached
  // device and has to be closed first.
  ImageDevice device(image);
  MountedVolume volume(tools.partition_index());
  ASSERT_NE(volume.fs, nullptr) << "the volume no longer mounts";
  const fat16_header_struct& h = volume.fs->header;

  const std::set<uint32_t> differing = differing_fat_entries(image, h);
  if (clean == nullptr) {
    EXPECT_EQ(list(differing), "") << "FAT copies differ after a clean run";
  } else {
    // The cut run repeats the clean run up to the cut, so the clean run's list also names the
    // write that never landed. Cut points count from 1 and the list from 0: for cut 5, writes[4]
    // is the last one on the card and writes[5] the one held back. They can belong to two
    // operations, and then the entries of both are allowed. After the final write there is no next
    // one, and the loop skips it.
    const auto& writes = clean->storage().writes();
    const auto touched = fat_entries_touched(writes, h);
    std::set<uint32_t> allowed;
    for (uint64_t w : {cut - 1, cut}) {  // the write cut after, and the one it held back
      if (w >= writes.size()) continue;
      auto it = touched.find(writes[w].op);
      if (it != touched.end()) allowed.insert(it->second.begin(), it->second.end());
    }
    std::set<uint32_t> stray;
    std::set_difference(differing.begin(), differing.end(), allowed.begin(), allowed.end(),
                        std::inserter(stray, stray.begin()));
    EXPECT_EQ(list(stray), "") << "FAT copies differ in entries the change under way (operation "
                               << writes[cut - 1].op
                               << ") did not touch; allowed: " << list(allowed);
  }

  const Tree tree = read_tree(volume.fs);
  EXPECT_EQ(tree.errors, std::vector<std::string>{});
  const std::set<std::string> dirs(scenario.dirs.begin(), scenario.dirs.end());
  EXPECT_EQ(tree.dirs, dirs);
  for (const auto& [path, versions] : run.versions()) {
    auto found = tree.files.find(path);
    std::optional<std::vector<uint8_t>> content;
    if (found != tree.files.end()) content = found->second;
    // On the clean run the last version counts as synced, which leaves acceptable() one candidate:
    // the file must have exactly that length, or be absent if it was deleted last.
    const size_t synced = clean == nullptr ? versions.size() - 1 : run.synced().at(path);
    EXPECT_TRUE(acceptable(versions, synced, content))
        << path << ": " << describe(versions, synced, content);
  }
  // The loop above looks only at recorded paths; this one catches files on the card that no
  // operation made.
  for (const auto& [path, _] : tree.files)
    EXPECT_EQ(run.versions().count(path), 1u) << path << " appeared on the card";

  const FsckReport fsck = tools.fsck(image);
  if (clean == nullptr) {
    EXPECT_EQ(fsck.status, 0) << fsck.text;
    EXPECT_EQ(fsck.findings(), std::vector<std::string>{}) << fsck.text;
  } else {
    // A cut can leave clusters allocated that no file refers to, so lost clusters pass here,
    // though not on the clean run.
    EXPECT_EQ(fsck.worse_than_lost_clusters(), std::vector<std::string>{}) << fsck.text;
  }
}

}  // namespace

// ---- RecordingStorage ------------------------------------------------------------------

bool RecordingStorage::read_block(uint64_t block, uint8_t* out) {
  // A partial block at the end of the image is refused too, in line with size_bytes(), which
  // rounds down to whole blocks.
  if ((block + 1) * kBlock > image_.size()) {
    std::memset(out, 0, kBlock);
    return false;
  }
  std::memcpy(out, image_.data() + block * kBlock, kBlock);
  return true;
}

bool RecordingStorage::write_block(uint64_t block, const uint8_t* in) {
  if ((block + 1) * kBlock > image_.size()) return false;
  Write w{block, op, {}, {}};
  // The old content has to be saved before the image is overwritten. A refused write returns
  // earlier and is not recorded, so the length of writes_ is the number of blocks that landed.
  std::memcpy(w.before.data(), image_.data() + block * kBlock, kBlock);
  std::memcpy(w.after.data(), in, kBlock);
  std::memcpy(image_.data() + block * kBlock, in, kBlock);
  writes_.push_back(w);
  return true;
}

// ---- CutRun ----------------------------------------------------------------------------

CutRun::CutRun(std::vector<uint8_t> image, int8_t partition_index,
               std::optional<uint64_t> cut_after_writes,
               const std::map<std::string, std::vector<uint8_t>>& prepared)
    : board_(std::make_unique<sim::Board>()), expect_cut_(cut_after_writes.has_value()) {
  board_->clock.set_cclk_hz(kBoardCclkHz);
  board_->clock.set_vpb_divider(1);
  seam_ = std::make_unique<cardtool::CardSeam>(*board_);
  rprintf_devopen(ignore_console);
  auto storage = std::make_unique<RecordingStorage>(std::move(image));
  // The card takes ownership of the storage, and this plain pointer keeps the recorded writes and
  // the image within reach.
  storage_ = storage.get();
  board_->card.set_storage(std::move(storage));
  // Files put on the image beforehand start as version 0, fully known and already synced, so a cut
  // must not lose them.
  for (const auto& [path, bytes] : prepared) versions_[path] = {{true, bytes, bytes.size()}};
  for (const auto& [path, _] : versions_) synced_[path] = 0;
  // Set before the card is started, so the count covers block writes from the very first one.
  if (cut_after_writes) board_->card.set_faults({.power_cut_after_writes = *cut_after_writes});

  if (sd_raw_init() != 1) {
    ADD_FAILURE() << "the card does not start";
    return;
  }
  partition_ = partition_open(sd_raw_read, sd_raw_read_interval, sd_raw_write, partition_index);
  if (partition_ != nullptr) fs_ = fat16_open(partition_);
  if (fs_ == nullptr) {
    ADD_FAILURE() << "the volume does not mount";
    return;
  }
  // Reached only with a mounted volume. After either early return alive_ stays false, and each
  // operation then returns false without touching fs_.
  alive_ = true;
}

CutRun::~CutRun() {
  fat16_close(fs_);
  partition_close(partition_);
}

bool CutRun::begin_operation() {
  if (!alive_) return false;
  // Numbering starts at 1, so writes made before the first operation keep the storage's initial 0.
  storage_->op = ++operation_;
  return true;
}

bool CutRun::end_operation(bool ok, const char* what, const std::string& path) {
  if (ok) return true;
  // From here on no operation runs or adds a version, so a file's list ends with the change that
  // was under way. The failure is excused only if a cut was planned and the card has really lost
  // power.
  alive_ = false;
  if (!expect_cut_ || board_->card.powered())
    ADD_FAILURE() << what << " " << path << " failed on a card that has power (operation "
                  << operation_ << ")";
  return false;
}

// A path seen for the first time gets a "no file" version at index 0, marked synced. After
// create() its list is {none, 0 bytes}, and until the next sync a cut may leave either.
void CutRun::add_version(const std::string& path, FileVersion version) {
  auto& list = versions_[path];
  if (list.empty()) {
    list.push_back({});  // no file before the scenario made it
    synced_[path] = 0;
  }
  list.push_back(std::move(version));
}

std::optional<fat16_dir_entry_struct> CutRun::entry_of(const std::string& path) {
  fat16_dir_entry_struct entry;
  if (fat16_get_dir_entry_of_path(fs_, path.c_str(), &entry) != 1) return std::nullopt;
  return entry;
}

bool CutRun::create(const std::string& path) {
  if (!begin_operation()) return false;
  // The version is recorded before the library is called, because the cut can come in the middle
  // of the call and leave the new state. The other file operations keep the same order.
  add_version(path, {true, {}, 0});
  bool ok = false;
  if (const auto folder = entry_of(parent_of(path))) {
    fat16_dir_struct* dd = fat16_open_dir(fs_, &*folder);
    fat16_dir_entry_struct entry;
    ok = dd != nullptr && fat16_create_file(dd, leaf_of(path).c_str(), &entry) == 1;
    fat16_close_dir(dd);
  }
  return end_operation(ok, "create", path);
}

bool CutRun::append(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (!begin_operation()) return false;
  // A copy of the last version, so the path must already have one: a prepared file or one created
  // earlier in the run.
  FileVersion next = latest(path);
  // Bytes appended behind an unknown stretch cannot be counted in `known`, which describes a
  // prefix. A file of 10 bytes grown to 20 and then extended by 5 has 25 bytes with `known` still
  // 10.
  const bool known_to_end = next.known == next.bytes.size();
  next.bytes.insert(next.bytes.end(), bytes.begin(), bytes.end());
  if (known_to_end) next.known = next.bytes.size();
  add_version(path, next);
  bool ok = false;
  if (const auto entry = entry_of(path)) {
    fat16_file_struct* fd = fat16_open_file(fs_, &*entry);
    int32_t end = 0;
    ok = fd != nullptr && fat16_seek_file(fd, &end, FAT16_SEEK_END) == 1;
    for (size_t done = 0; ok && done < bytes.size();) {
      // 10000 bytes go out as 4096, 4096 and 1808. A short write counts as failure and ends the
      // loop.
      const uint16_t piece = static_cast<uint16_t>(std::min<size_t>(bytes.size() - done, 4096));
      ok = fat16_write_file(fd, bytes.data() + done, piece) == piece;
      done += piece;
    }
    fat16_close_file(fd);
  }
  return end_operation(ok, "append to", path);
}

bool CutRun::resize(const std::string& path, uint32_t size) {
  if (!begin_operation()) return false;
  FileVersion next = latest(path);
  next.bytes.resize(size);
  // Cutting 100 known bytes back to 40 leaves 40 known; growing 10 to 20 leaves 10, and the zeros
  // that resize() put in the record are never compared.
  next.known = std::min<size_t>(next.known, size);
  add_version(path, next);
  bool ok = false;
  if (const auto entry = entry_of(path)) {
    fat16_file_struct* fd = fat16_open_file(fs_, &*entry);
    ok = fd != nullptr && fat16_resize_file(fd, size) == 1;
    fat16_close_file(fd);
  }
  return end_operation(ok, "resize", path);
}

bool CutRun::remove(const std::string& path) {
  if (!begin_operation()) return false;
  add_version(path, {});
  auto entry = entry_of(path);
  const bool ok = entry && fat16_delete_file(fs_, &*entry) == 1;
  return end_operation(ok, "delete", path);
}

bool CutRun::sync() {
  if (!begin_operation()) return false;
  // The marks move only after a successful sync. If it fails, the older synced versions still
  // bound what the card may hold.
  if (!end_operation(sd_raw_sync() == 1, "sync", "")) return false;
  for (const auto& [path, list] : versions_) synced_[path] = list.size() - 1;
  return true;
}

// Must be the last call on a run, since fs_ is gone afterwards. The handles are cleared so that
// the destructor does not close them again, and the sync comes last so that it also covers writes
// caused by closing.
void CutRun::finish() {
  fat16_close(fs_);
  fs_ = nullptr;
  partition_close(partition_);
  partition_ = nullptr;
  sync();
}

// ---- The runner ------------------------------------------------------------------------

void PrintTo(const PowerCutScenario& scenario, std::ostream* os) { *os << scenario.name; }

std::vector<uint64_t> choose_cuts(uint64_t writes, size_t limit, unsigned seed) {
  std::vector<uint64_t> cuts;
  if (limit == 0 || writes <= limit) {
    for (uint64_t k = 1; k <= writes; ++k) cuts.push_back(k);
    return cuts;
  }
  // With 100 writes and a limit of 32, 30 points are drawn from 2..99 and joined by 1 and 100. The
  // fixed seed makes the same sample come up again with the same standard library.
  std::vector<uint64_t> inner;
  for (uint64_t k = 2; k < writes; ++k) inner.push_back(k);
  std::mt19937 rng(seed);
  std::shuffle(inner.begin(), inner.end(), rng);
  inner.resize(limit - 2);
  cuts = {1, writes};
  cuts.insert(cuts.end(), inner.begin(), inner.end());
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

PowerCutCoverage run_power_cuts(const PowerCutScenario& scenario) {
  PowerCutCoverage coverage;
  ScratchDir dir;
  ToolImage tools(dir, scenario.layout, scenario.mkfs_extra);
  for (const auto& d : scenario.dirs) tools.mmd(d);
  for (const auto& [path, bytes] : scenario.files) tools.put(path, bytes);
  const std::vector<uint8_t> pristine = ImageDevice::load(tools.path());

  CutRun clean(pristine, tools.partition_index(), std::nullopt, scenario.files);
  if (!clean.alive()) return coverage;
  scenario.run(clean);
  clean.finish();
  {
    SCOPED_TRACE("clean run");
    check_image(scenario, tools, clean, nullptr, 0);
  }
  coverage.block_writes = clean.storage().writes().size();
  // A scenario that already fails without a cut gives the cut runs no sound reference, so none are
  // tried.
  if (::testing::Test::HasFailure()) return coverage;

  const size_t limit = env_number("POWER_CUT_LIMIT", kDefaultLimit);
  coverage.seed = static_cast<unsigned>(env_number("POWER_CUT_SEED", kDefaultSeed));
  coverage.cuts = choose_cuts(coverage.block_writes, limit, coverage.seed);
  coverage.sampled = coverage.cuts.size() < coverage.block_writes;
  if (coverage.sampled) {
    std::printf(
        "power cuts %s: %zu of block writes 1..%llu (seed %u; POWER_CUT_SEED, "
        "POWER_CUT_LIMIT=0 for all)\n",
        scenario.name, coverage.cuts.size(), static_cast<unsigned long long>(coverage.block_writes),
        coverage.seed);
  } else {
    std::printf("power cuts %s: after every block write 1..%llu\n", scenario.name,
                static_cast<unsigned long long>(coverage.block_writes));
  }
  std::fflush(stdout);

  for (const uint64_t k : coverage.cuts) {
    SCOPED_TRACE("power cut after block write " + std::to_string(k) + " of " +
                 std::to_string(coverage.block_writes));
    CutRun cut(pristine, tools.partition_index(), k, scenario.files);
    if (!cut.alive()) break;
    scenario.run(cut);
    cut.finish();

    EXPECT_FALSE(cut.board().card.powered()) << "the power cut never came";
    // Exactly k blocks must have landed; any other number means the run did not follow the clean
    // one, whose write list check_image relies on.
    EXPECT_EQ(cut.storage().writes().size(), k);
    check_image(scenario, tools, cut, &clean, k);
    if (::testing::Test::HasFailure()) break;  // one failing cut tells the story
  }
  return coverage;
}

}  // namespace test_support
