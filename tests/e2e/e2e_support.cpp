/*
 * Builds shell command lines, runs them with their output captured, and turns the text of mtools
 * and fsck.fat into values a test can compare. Commands go through run, which hands back the exit
 * status and both streams; the parsers split that text with lines_of and judge it line by line.
 * Text that may hold spaces or shell characters must pass through quote before it is joined into a
 * command.
 */
#include "e2e_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>

namespace e2e {

std::string quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote
      // added and the string reopened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

RunResult run(const std::string& command, int timeout_seconds) {
  const test_support::ScratchDir dir;
  const std::string out_name = dir.file("out"), err_name = dir.file("err");
  // Quoting the command whole keeps its pipes and redirections in the inner shell, under the
  // timeout. With stdin at /dev/null, a tool that prompts meets end of file instead of hanging.
  const std::string full = "timeout -k 5 " + std::to_string(timeout_seconds) + " /bin/sh -c " +
                           quote(command) + " >" + quote(out_name) + " 2>" + quote(err_name) +
                           " </dev/null";
  const int raw = std::system(full.c_str());
  RunResult result;
  // A command that ends at the time limit normally gives 124, timeout's own status, not -1.
  result.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
  result.out = read_file(out_name);
  result.err = read_file(err_name);
  return result;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string bytes(n, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
  return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but blank lines inside are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string mtools(const std::string& tool, const std::string& image, uint64_t offset_bytes) {
  // The variable assignments must stay in front of the tool name, so the result has to begin a
  // shell command.
  return "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 " + tool + " -i " +
         quote(image + "@@" + std::to_string(offset_bytes));
}

RunResult fsck_volume(const std::string& image, uint64_t sector, uint64_t sectors,
                      const std::string& scratch) {
  const std::string copy = scratch + "/fsck-volume.img";
  // Large blocks with the offsets in bytes: the same bytes as sector by sector, some 25
  // times faster.
  RunResult dd = run("dd if=" + quote(image) + " of=" + quote(copy) +
                     " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(sector * 512) +
                     " count=" + std::to_string(sectors * 512) + " conv=sparse status=none");
  // The caller gets dd's status and error text in place of a check result.
  if (dd.status != 0) return dd;
  RunResult fsck = run("fsck.fat -n " + quote(copy));
  std::remove(copy.c_str());
  return fsck;
}

RunResult fsck_partition(const std::string& image, const std::string& scratch) {
  return fsck_volume(image, kPartitionSector, kPartitionSectors, scratch);
}

std::vector<std::string> fsck_findings(const RunResult& fsck,
                                       const std::vector<std::string>& allowed) {
  static const std::vector<std::string> always = {
      "fsck.fat ",                      // banner
      "Leaving filesystem unchanged.",  // -n after a finding
  };
  // The last line: "IMAGE: N files, USED/TOTAL clusters".
  auto is_summary = [](const std::string& line) {
    const std::string tail = " clusters";
    return line.size() > tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
           line.find(" file") != std::string::npos;
  };
  std::vector<std::string> findings;
  // fsck.fat exits 1 when it finds errors; with an allowed list that status passes, and the lines
  // below decide.
  if (fsck.status != 0 && (allowed.empty() || fsck.status != 1))
    findings.push_back("fsck.fat exit status " + std::to_string(fsck.status));
  for (const std::string& line : lines_of(fsck.out + fsck.err)) {
    if (line.empty() || is_summary(line)) continue;
    bool known = false;
    for (const auto* list : {&always, &allowed}) {
      for (const std::string& prefix : *list) known = known || line.rfind(prefix, 0) == 0;
    }
    if (!known) findings.push_back(line);
  }
  return findings;
}

std::map<std::string, int64_t> mdir_listing(const std::string& mdir_output) {
  // An entry line: base name (8 columns), extension (3), then size or <DIR>, date
  // (YYYY-MM-DD), time (H:MM) and the long name, if any.
  auto trim = [](std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    return s;
  };
  std::map<std::string, int64_t> listing;
  for (const std::string& line : lines_of(mdir_output)) {
    // Shorter lines have nothing after the name columns, and substr(12) would throw on those under
    // 12 characters.
    if (line.size() < 13 || line[0] == ' ') continue;
    std::istringstream rest(line.substr(12));
    std::string size, date, time;
    if (!(rest >> size >> date >> time)) continue;
    const bool is_size =
        size == "<DIR>" || size.find_first_not_of("0123456789") == std::string::npos;
    if (!is_size || date.size() != 10 || date[4] != '-' || time.find(':') == std::string::npos)
      continue;
    std::string long_name;
    std::getline(rest, long_name);
    const std::string base = trim(line.substr(0, 8));
    const std::string ext = trim(line.substr(9, 3));
    std::string name = trim(long_name);
    // Without a long name the padded columns are joined: "README   TXT" gives README.TXT.
    if (name.empty()) {
      name = base;
      if (!ext.empty()) (name += ".") += ext;
    }
    listing[name] = size == "<DIR>" ? -1 : std::stoll(size);
  }
  return listing;
}

}  // namespace e2e
