// The limit for compute-bound code: the CPU library alone, with no hook of any kind, on
// the very code the board runs. Loads an image's segments into flash and RAM as the core
// maps them, calls one of its functions with one argument and prints the result and the
// wall time of the call: what scripts/bench.sh sets beside boardsim's own figures.
//
//   raw_unicorn IMAGE.elf FUNCTION ARGUMENT
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emu/core.h"
#include "emu/elf_image.h"

namespace {

// Where the call returns to: a word in flash below the image, never run.
constexpr uint32_t kReturn = 0x00000100;

bool check(uc_err err, const char* what) {
  if (err == UC_ERR_OK) return true;
  std::fprintf(stderr, "raw_unicorn: %s: %s\n", what, uc_strerror(err));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: raw_unicorn IMAGE.elf FUNCTION ARGUMENT\n");
    return 2;
  }
  std::string error;
  const auto image = emu::ElfImage::load(argv[1], error);
  if (!image) {
    std::fprintf(stderr, "raw_unicorn: %s\n", error.c_str());
    return 1;
  }
  const emu::Symbol* function = image->find(argv[2]);
  if (!function || !function->is_function) {
    std::fprintf(stderr, "raw_unicorn: no function %s in %s\n", argv[2], argv[1]);
    return 1;
  }
  uc_engine* uc = nullptr;
  // The CPU model the core uses.
  if (!check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "uc_open") ||
      !check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_926), "cpu model") ||
      !check(uc_mem_map(uc, emu::kFlashBase, emu::kFlashSize, UC_PROT_READ | UC_PROT_EXEC),
             "map flash") ||
      !check(uc_mem_map(uc, emu::kRamBase, emu::kRamSize, UC_PROT_ALL), "map RAM"))
    return 1;
  for (const emu::Segment& s : image->segments())
    if (!check(uc_mem_write(uc, s.address, s.bytes.data(), s.bytes.size()), "load")) return 1;
  uint32_t argument = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0));
  uint32_t sp = emu::kRamBase + emu::kRamSize;
  uint32_t lr = kReturn | (function->is_thumb ? 1u : 0u);
  uint32_t cpsr = 0xD3;  // supervisor mode, interrupts masked, ARM: the entry sets the state
  uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
  uc_reg_write(uc, UC_ARM_REG_R0, &argument);
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc, UC_ARM_REG_LR, &lr);
  const uint64_t begin = function->address | (function->is_thumb ? 1u : 0u);
  const auto start = std::chrono::steady_clock::now();
  const uc_err err = uc_emu_start(uc, begin, kReturn, 0, 0);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!check(err, "run")) return 1;
  uint32_t result = 0;
  uc_reg_read(uc, UC_ARM_REG_R0, &result);
  uc_close(uc);
  std::printf("result %x wall %.6f\n", result, wall);
  return 0;
}
