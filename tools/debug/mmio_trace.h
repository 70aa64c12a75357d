// The register-access trace: one line per peripheral access, in the order the accesses
// happen, fields separated by single spaces:
//
//   <time ns> <pc 0x...> <R|W> <size> <address 0x%08X> <value 0x%08X> <register>
//   4180250 0x00010234 W 4 0xE01FC08C 0x000000AA PLLFEED
//
// The register is named as the maker's manual names it (the bus knows the names); an
// address without a name shows "?". A filter (a regular expression searched in the
// name) keeps only the accesses whose name matches.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

namespace debug {

struct MmioRecord {
  uint64_t time_ns;
  uint32_t pc;
  bool is_write;
  unsigned size;
  uint32_t address;
  uint32_t value;
  std::string name;
};

// The line for one access, without the line end.
std::string format_mmio_line(const MmioRecord& record);

class MmioTrace {
 public:
  MmioTrace() = default;
  ~MmioTrace();
  MmioTrace(const MmioTrace&) = delete;
  MmioTrace& operator=(const MmioTrace&) = delete;

  // Opens (truncates) `path`. False, with `error` set, on failure.
  bool open(const std::string& path, std::string& error);
  // Keeps only names that match `pattern` (ECMAScript syntax, searched anywhere in
  // the name: anchor it with ^...$ for an exact match). False on a bad pattern.
  bool set_filter(const std::string& pattern, std::string& error);

  bool is_open() const { return file_ != nullptr; }
  bool keeps(const std::string& name) const;
  void record(const MmioRecord& record);
  void flush();

  uint64_t lines_written() const { return lines_; }

 private:
  std::FILE* file_ = nullptr;
  std::function<bool(const std::string&)> filter_;         // empty: every name is kept
  mutable std::unordered_map<std::string, bool> matches_;  // names seen, by the filter
  uint64_t lines_ = 0;
};

}  // namespace debug
