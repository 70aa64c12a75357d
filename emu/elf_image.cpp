/*
 * Reads an ELF file through libelf into a self-contained ElfImage and answers symbol lookups on
 * it. load() checks the format, copies the file bytes of the loadable segments, then walks the
 * symbol tables, sending mapping symbols to one list and functions, objects and labels to another.
 * Both lists are sorted by address at the end; symbol_at() depends on that order, and describe()
 * builds on symbol_at(). An image is returned only if it has at least one segment, while a file
 * without symbols still loads.
 */
#include "emu/elf_image.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace emu {

namespace {

std::string demangle(const std::string& name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free. When it reports an error the
  // ELF name is used as it is.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return (status == 0 && out) ? std::string(out.get()) : name;
}

// Mapping symbols ($a, $t, $d) and assembler constants are not names of code or data.
bool is_useful(const std::string& name, const GElf_Sym& sym) {
  if (name.empty() || name[0] == '$') return false;
  if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS) return false;
  const int type = GELF_ST_TYPE(sym.st_info);
  // STT_NOTYPE lets assembler labels through; section and file symbols are dropped.
  return type == STT_FUNC || type == STT_OBJECT || type == STT_NOTYPE;
}

// Cleans up on every return path of load(). The ELF handle goes before the descriptor it reads
// from, and a member that was never opened is skipped.
struct ElfCloser {
  Elf* elf;
  int fd;
  ~ElfCloser() {
    if (elf) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, std::string& error) {
  // libelf requires this call before elf_begin.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    error = "libelf initialisation failed";
    return std::nullopt;
  }
  ElfCloser h{nullptr, open(path.c_str(), O_RDONLY)};
  if (h.fd < 0) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
  GElf_Ehdr ehdr;
  if (!h.elf || elf_kind(h.elf) != ELF_K_ELF || !gelf_getehdr(h.elf, &ehdr)) {
    error = path + " is not an ELF file";
    return std::nullopt;
  }
  // The 32-bit class also makes the narrowing casts below lossless, as gelf only widens the file's
  // 32-bit fields.
  if (gelf_getclass(h.elf) != ELFCLASS32 || ehdr.e_machine != EM_ARM ||
      ehdr.e_ident[EI_DATA] != ELFDATA2LSB) {
    error = path + " is not a 32-bit little-endian ARM ELF image";
    return std::nullopt;
  }

  ElfImage image;
  // Kept as the header has it, bit 0 included, unlike the function addresses below.
  image.entry_ = static_cast<uint32_t>(ehdr.e_entry);

  size_t phnum = 0;
  elf_getphdrnum(h.elf, &phnum);
  size_t file_size = 0;
  char* raw = elf_rawfile(h.elf, &file_size);
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    // A segment without file bytes, such as one of zero-initialised data only, is skipped and does
    // not count for the empty check below.
    if (!gelf_getphdr(h.elf, static_cast<int>(i), &ph) || ph.p_type != PT_LOAD || ph.p_filesz == 0)
      continue;
    // Both terms come from 32-bit fields, so their 64-bit sum cannot wrap past the check.
    if (!raw || ph.p_offset + ph.p_filesz > file_size) {
      error = path + ": a program header points outside the file";
      return std::nullopt;
    }
    Segment seg;
    seg.address = static_cast<uint32_t>(ph.p_paddr);
    // Copied, because `raw` belongs to libelf and is gone once `h` is destroyed.
    seg.bytes.assign(raw + ph.p_offset, raw + ph.p_offset + ph.p_filesz);
    image.segments_.push_back(std::move(seg));
  }
  if (image.segments_.empty()) {
    error = path + " has no loadable segment";
    return std::nullopt;
  }

  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(h.elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    // An entry size of 0 would divide by zero below.
    if (!data || sh.sh_entsize == 0) continue;
    const size_t count = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
      // For a symbol table, sh_link is the index of the section that holds its names.
      const char* n = elf_strptr(h.elf, sh.sh_link, sym.st_name);
      const std::string name = n ? n : "";
      // Accepts "$t" as well as "$t.5"; for a two-character name, name[2] is the string's
      // terminating null. This must come before is_useful(), which drops all names starting with
      // '$'.
      if (name.size() >= 2 && name[0] == '$' && (name[2] == '\0' || name[2] == '.') &&
          sym.st_shndx != SHN_UNDEF) {
        const char kind = name[1];
        const uint32_t at = static_cast<uint32_t>(sym.st_value);
        if (kind == 'a') image.mapping_.emplace_back(at, Content::kArm);
        if (kind == 't') image.mapping_.emplace_back(at, Content::kThumb);
        if (kind == 'd') image.mapping_.emplace_back(at, Content::kData);
        continue;
      }
      if (!is_useful(name, sym)) continue;
      const bool func = GELF_ST_TYPE(sym.st_info) == STT_FUNC;
      const uint32_t value = static_cast<uint32_t>(sym.st_value);
      // A function value of 0x08000101 is stored as address 0x08000100 with is_thumb set. Other
      // symbols keep bit 0, since there it is part of the address.
      image.symbols_.push_back(Symbol{name, demangle(name), func ? (value & ~1u) : value,
                                      static_cast<uint32_t>(sym.st_size), func,
                                      func && (value & 1u)});
    }
  }
  std::stable_sort(image.mapping_.begin(), image.mapping_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Stable, so symbols at the same address stay in table order, which decides between them in the
  // lookups.
  std::stable_sort(image.symbols_.begin(), image.symbols_.end(),
                   [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  return image;
}

namespace {
// "board::Initialize()" -> "board::Initialize": function names without their parameters.
std::string without_parameters(const std::string& demangled) {
  if (demangled.empty() || demangled.back() != ')') return demangled;
  // The parameter list is the parenthesis group that ends the name (a name may hold
  // other groups, as in "(anonymous namespace)::f(int)").
  int depth = 0;
  // Read from the end, "f(void (*)(int))" goes to depth 2 and back twice before the first '('
  // brings it to 0, leaving "f".
  for (size_t i = demangled.size(); i-- > 0;) {
    if (demangled[i] == ')') ++depth;
    if (demangled[i] == '(' && --depth == 0) return demangled.substr(0, i);
  }
  return demangled;
}
bool ends_with_component(const std::string& qualified, const std::string& name) {
  // The length test keeps the subtractions below from wrapping and asks for at least one character
  // before the "::".
  return qualified.size() > name.size() + 2 &&
         qualified.compare(qualified.size() - name.size(), name.size(), name) == 0 &&
         qualified.compare(qualified.size() - name.size() - 2, 2, "::") == 0;
}
}  // namespace

// Tries the strictest match first: a looser one counts only when no symbol passed the tests before
// it. The pointer refers into symbols_, so it must not outlive the image.
const Symbol* ElfImage::find(const std::string& name) const {
  for (const Symbol& s : symbols_)
    if (s.name == name) return &s;
  for (const Symbol& s : symbols_)
    if (s.demangled == name || without_parameters(s.demangled) == name) return &s;
  const Symbol* found = nullptr;
  for (const Symbol& s : symbols_) {
    if (!ends_with_component(without_parameters(s.demangled), name)) continue;
    // Several names for one address are no conflict; the last of them is returned.
    if (found && found->address != s.address) return nullptr;  // ambiguous
    found = &s;
  }
  return found;
}

const Symbol* ElfImage::symbol_at(uint32_t address) const {
  const Symbol* best = nullptr;
  for (const Symbol& s : symbols_) {
    // The list is sorted, so no later symbol can start at or below `address`.
    if (s.address > address) break;
    // A sized symbol must contain the address. With a function at 0x100 of size 0x20, 0x11F
    // matches and 0x120 does not. Labels of size 0 have no end and match any address above them.
    if (s.size != 0 && address >= s.address + s.size) continue;
    // Prefer sized symbols (functions, objects) over labels at the same address.
    if (!best || s.address > best->address || (s.size != 0 && best->size == 0)) best = &s;
  }
  return best;
}

std::string ElfImage::describe(uint32_t address) const {
  char buf[32];
  const Symbol* s = symbol_at(address);
  if (!s) {
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(address));
    return buf;
  }
  if (address == s->address) return s->demangled;
  // The offset is in bytes from the symbol's start, and the longest text, "+0x" with eight digits,
  // fits the buffer.
  std::snprintf(buf, sizeof buf, "+0x%X", static_cast<unsigned>(address - s->address));
  return s->demangled + buf;
}

}  // namespace emu
