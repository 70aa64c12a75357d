/*
 * Turns a failed unicorn call into a message on stderr and an abort.
 */
#include "emu/uc_check.h"

#include <cstdio>
#include <cstdlib>

namespace emu {

void uc_check(uc_err result, const char* call) {
  if (result == UC_ERR_OK) return;
  std::fprintf(stderr, "emu: %s failed: %s\n", call, uc_strerror(result));
  std::abort();
}

}  // namespace emu
