/*
 * Writes the register accesses that pass the filter to a text file, one line each. record() does
 * nothing until open() has succeeded, then asks keeps() about the name before it formats anything.
 * Lines go through stdio's buffer, so a reader can count on seeing them only after flush() or
 * destruction.
 */
#include "mmio_trace.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace debug {

std::string format_mmio_line(const MmioRecord& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf,
                "%" PRIu64 " 0x%08" PRIX32 " %c %u 0x%08" PRIX32 " 0x%08" PRIX32 " ", r.time_ns,
                r.pc, r.is_write ? 'W' : 'R', r.size, r.address, r.value);
  // The name is joined outside buf, so a long one cannot be cut off.
  return buf + (r.name.empty() ? std::string("?") : r.name);
}

MmioTrace::~MmioTrace() {
  if (file_) std::fclose(file_);
}

bool MmioTrace::open(const std::string& path, std::string& error) {
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) {
    error = "cannot write the trace " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool MmioTrace::keeps(const std::string& name) const {
  if (!filter_) return true;
  // A polling loop reads the same few registers millions of times: match each name once.
  const auto known = matches_.find(name);
  // set_filter() clears this cache, since its answers hold for one pattern only.
  if (known != matches_.end()) return known->second;
  const bool match = filter_(name);
  matches_.emplace(name, match);
  return match;
}

void MmioTrace::record(const MmioRecord& record) {
  if (!file_ || !keeps(record.name)) return;
  const std::string line = format_mmio_line(record);
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  ++lines_;
}

void MmioTrace::flush() {
  if (file_) std::fflush(file_);
}

}  // namespace debug
