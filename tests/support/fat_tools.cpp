/*
 * Makes card images with mkfs.fat, changes and lists them with mtools, and judges them by the text
 * and exit status of fsck.fat. A ToolImage keeps its image in one file of the scratch directory
 * and passes that path, with the volume's byte offset, to each tool. For a check the volume is
 * first copied to a file of its own, and the report is then filtered line by line. The scratch
 * directory is held by reference, so it must outlive the image, and its fixed file names are
 * reused from call to call.
 */
#include "support/fat_tools.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace test_support {

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kSector = 512;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // getline leaves the carriage return of a CRLF line in place, which would defeat the
    // comparisons of line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The lines of an fsck.fat report that may say something about the volume: without the
// banner, the steps it announces, and the geometry that -v prints.
std::vector<std::string> report_lines(const std::string& text) {
  std::vector<std::string> out;
  bool in_geometry = false;
  for (const std::string& line : lines_of(text)) {
    // The geometry block runs from this line through the one ending in " sectors total". Both are
    // dropped with what lies between, and filtering resumes on the line after.
    if (starts_with(line, "Boot sector contents:")) in_geometry = true;
    if (in_geometry) {
      const std::string end = " sectors total";
      in_geometry = !(line.size() >= end.size() &&
                      line.compare(line.size() - end.size(), end.size(), end) == 0);
      continue;
    }
    if (line.empty() || starts_with(line, "fsck.fat ") || starts_with(line, "Checking") ||
        starts_with(line, "Leaving filesystem unchanged") || starts_with(line, "Starting check"))
      continue;
    out.push_back(line);
  }
  return out;
}
}  // namespace

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

std::vector<uint8_t> pattern(size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  // The generator has no zero state and replaces a seed of 0 by 1. Without the + 1, seeds 0 and 1
  // would give the same bytes.
  std::minstd_rand rng(seed + 1);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FsckReport::findings() const {
  std::vector<std::string> out;
  for (const std::string& line : report_lines(text)) {
    if (line.find(" clusters") != std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

// Starts from the filtered report and skips the harmless kinds one at a time, so a line of an
// unknown kind is kept and fails the test.
std::vector<std::string> FsckReport::worse_than_lost_clusters() const {
  std::vector<std::string> out;
  const std::vector<std::string> lines = report_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos)
      continue;
    // Clusters that no file holds.
    if (starts_with(line, "Reclaimed ") || starts_with(line, "Free cluster summary") ||
        line.find("lost cluster") != std::string::npos)
      continue;
    // FAT copies that differ: fsck.fat then takes the first, which the library reads.
    if (starts_with(line, "FATs differ") || starts_with(line, "  Using first FAT")) continue;
    // A chain longer than its file's recorded size: cut back to that size, no byte of the
    // file lost. Two lines: the path, then the sizes.
    if (i + 1 < lines.size() && starts_with(lines[i + 1], "  File size is ") &&
        lines[i + 1].find("cluster chain length is >") != std::string::npos) {
      const std::string& sizes = lines[i + 1];
      // 13 is the length of "File size is ", so this is the index of the first digit. The 19 below
      // does the same for "Truncating file to ".
      const size_t recorded = sizes.find("File size is ") + 13;
      // When the report ends before a third line, this stays npos and the path line is listed as a
      // finding.
      const size_t truncating =
          i + 2 < lines.size() ? lines[i + 2].find("Truncating file to ") : std::string::npos;
      // The cut is harmless only if it ends at the recorded size. A recorded size of 700 with
      // "Truncating file to 700" is skipped; with 512 the file would lose bytes, so it is listed.
      // stoull stops at the first character after the digits.
      if (truncating != std::string::npos &&
          std::stoull(sizes.substr(recorded)) ==
              std::stoull(lines[i + 2].substr(truncating + 19))) {
        // Together with the loop's own increment this passes the path, the sizes and the
        // truncation line.
        i += 2;
        continue;
      }
    }
    out.push_back(line);
  }
  // fsck.fat exits with 1 when it finds errors it can correct, and the lines above have already
  // judged those. Other values, including the -1 of a run that did not exit normally, count as a
  // finding.
  if (status != 0 && status != 1) out.push_back("fsck.fat exit status " + std::to_string(status));
  return out;
}

ToolImage::ToolImage(const ScratchDir& dir, const Layout& layout, const std::string& mkfs_extra)
    : dir_(dir), path_(dir / "card.img"), layout_(layout) {
  const uint64_t offset = uint64_t{layout.partition_start} * kSector;
  // For a whole device mkfs.fat creates the file itself (-C). Behind a partition the file must be
  // larger than the volume, so it is created and sized first.
  if (layout.partition_start == 0) {
    run_checked("mkfs.fat -C -F 16 -S 512 -s " + std::to_string(layout.sectors_per_cluster) + " " +
                mkfs_extra + " " + shell_quote(path_) + " " + std::to_string(layout.kib));
  } else {
    { std::ofstream created(path_, std::ios::binary | std::ios::trunc); }
    // Space in front of the volume plus the volume, the new bytes reading as zero. For
    // kPartitioned that is 1048576 + 8601600 = 9650176 bytes.
    fs::resize_file(path_, offset + uint64_t{layout.kib} * 1024);
    run_checked("mkfs.fat -F 16 -S 512 -s " + std::to_string(layout.sectors_per_cluster) +
                " --offset " + std::to_string(layout.partition_start) + " " + mkfs_extra + " " +
                shell_quote(path_) + " " + std::to_string(layout.kib));
    // A KiB is two sectors of 512 bytes, so 8400 KiB are entered as 16800 sectors.
    write_partition_entry(layout.partition_start, layout.kib * 2);
  }
}

std::string ToolImage::target() const {
  return shell_quote(path_.string() + "@@" + std::to_string(volume_offset()));
}

void ToolImage::mmd(const std::string& dir) {
  run_checked("mmd -i " + target() + " " + shell_quote("::" + dir));
}

void ToolImage::put(const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path local = dir_ / "in.bin";
  write_file(local, bytes);
  run_checked("mcopy -i " + target() + " " + shell_quote(local) + " " + shell_quote("::" + name));
}

void ToolImage::del(const std::string& name) {
  run_checked("mdel -i " + target() + " " + shell_quote("::" + name));
}

std::vector<uint8_t> ToolImage::get(const std::string& name) const {
  const fs::path local = dir_ / "out.bin";
  // A failed run_checked does not stop this method. With the old file gone, load then throws
  // instead of returning the bytes of an earlier get.
  fs::remove(local);
  run_checked("mcopy -n -i " + target() + " " + shell_quote("::" + name) + " " +
              shell_quote(local));
  return ImageDevice::load(local);
}

std::string ToolImage::mtools(const std::string& command, const std::string& arguments) const {
  std::string out;
  EXPECT_EQ(run_command(command + " -i " + target() + " " + arguments, &out), 0) << out;
  return out;
}

std::set<std::string> ToolImage::mdir_paths() const {
  std::string out;
  EXPECT_EQ(run_command("mdir -/ -b -a -i " + target() + " ::/", &out), 0) << out;
  std::set<std::string> paths;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the lines that are paths and drops the drive prefix: "::/DIR/A.TXT" becomes
    // "/DIR/A.TXT". Error text is captured in the same output and is passed over.
    if (line.rfind("::", 0) == 0) paths.insert(line.substr(2));
  }
  return paths;
}

int ToolImage::fsck(std::string* report) const {
  const fs::path copy = dir_ / "volume.img";
  if (layout_.partition_start == 0) {
    fs::copy_file(path_, copy, fs::copy_options::overwrite_existing);
  } else {
    // fsck.fat expects the volume at the start of its file, so it is cut out here. The two flags
    // make skip and count bytes rather than blocks of 1M; kPartitioned skips 1048576 and copies
    // 8601600.
    run_checked("dd status=none if=" + shell_quote(path_) + " of=" + shell_quote(copy) +
                " bs=1M iflag=skip_bytes,count_bytes skip=" +
                std::to_string(uint64_t{layout_.partition_start} * kSector) +
                " count=" + std::to_string(uint64_t{layout_.kib} * 1024));
  }
  return run_command("fsck.fat -n -v " + shell_quote(copy), report);
}

FsckReport ToolImage::fsck() const {
  FsckReport report;
  report.status = fsck(&report.text);
  return report;
}

// The image must reach at least to the end of the volume, since the range is taken from the layout
// and not from the size of the vector.
FsckReport ToolImage::fsck(const std::vector<uint8_t>& image) const {
  const fs::path copy = dir_ / "volume.img";
  const auto first = image.begin() + static_cast<long>(volume_offset());
  write_file(copy, std::vector<uint8_t>(first, first + static_cast<long>(layout_.kib) * 1024));
  FsckReport report;
  report.status = run_command("fsck.fat -n -v " + shell_quote(copy), &report.text);
  return report;
}

void ToolImage::write_partition_entry(uint32_t first, uint32_t count) {
  std::vector<uint8_t> image = ImageDevice::load(path_);
  // The first entry of the partition table. Byte 4 is the type, bytes 8 to 11 the first sector and
  // 12 to 15 the sector count, both low byte first: 2048 is stored as 00 08 00 00.
  uint8_t* entry = image.data() + 446;
  entry[4] = 0x06;
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<uint8_t>(first >> (8 * i));
    entry[12 + i] = static_cast<uint8_t>(count >> (8 * i));
  }
  image[510] = 0x55;
  image[511] = 0xAA;
  write_file(path_, image);
}

void ToolImage::run_checked(const std::string& command) {
  std::string out;
  // A fatal assertion returns from this function alone, which is why it is void. The caller
  // carries on after the failure is recorded.
  ASSERT_EQ(run_command(command, &out), 0) << command << "\n" << out;
}

void expect_clean_fsck(const ToolImage& image) {
  std::string report;
  EXPECT_EQ(image.fsck(&report), 0) << report;
  // Searched as case-sensitive substrings of the whole report, even when the status is 0. Unlike
  // worse_than_lost_clusters, this also rejects reclaimed clusters and differing FATs.
  for (const char* finding : {"differ", "Wrong checksum", "Checksum", "chain", "Reclaimed", "share",
                              "beyond", "Bad short", "Duplicate", "corrupt"}) {
    EXPECT_EQ(report.find(finding), std::string::npos) << "fsck.fat: " << finding << "\n" << report;
  }
}

}  // namespace test_support
