// An ARM ELF image as the core loads it: the bytes of its loadable segments at their
// load (physical) addresses, its entry point, and its symbol table for tests and traces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct Segment {
  uint32_t address;            // load address (p_paddr): flash for the data load image
  std::vector<uint8_t> bytes;  // file contents; memory size beyond it is left alone
};

struct Symbol {
  std::string name;       // as in the ELF (mangled for C++)
  std::string demangled;  // readable name ("board::temp_baud"), equal to name for C
  uint32_t address;       // without the Thumb bit
  uint32_t size;
  bool is_function;
  bool is_thumb;  // a Thumb function (bit 0 of its ELF value)
};

class ElfImage {
 public:
  // Loads `path`; on failure returns nullopt and puts the reason in `error`.
  static std::optional<ElfImage> load(const std::string& path, std::string& error);

  uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // The ELF's mapping symbols: where ARM code ($a), Thumb code ($t) and data ($d) start.
  enum class Content : uint8_t { kArm, kThumb, kData };
  const std::vector<std::pair<uint32_t, Content>>& mapping() const { return mapping_; }

  // By ELF name, by readable name (with or without a function's parameter list), or
  // by the last component of a qualified name when that is unique ("temp_baud" finds
  // board::temp_baud, "Initialize" finds board::Initialize()).
  const Symbol* find(const std::string& name) const;
  // The symbol whose extent holds `address` (functions and objects), or the nearest one
  // below it; nullptr when none.
  const Symbol* symbol_at(uint32_t address) const;
  // "name+0x12" or "0x00012345".
  std::string describe(uint32_t address) const;

 private:
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;                        // sorted by address
  std::vector<std::pair<uint32_t, Content>> mapping_;  // sorted by address
};

}  // namespace emu
