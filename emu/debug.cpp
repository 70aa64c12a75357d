// Debugging aids of the core that cost speed and are off by default.
#include <unicorn/unicorn.h>

#include "emu/core.h"
#include "emu/uc_check.h"

namespace emu {

void Core::set_exact_pcs(bool on) {
  if (on == (exact_pcs_hook_ != 0)) return;
  if (on) {
    uc_hook h;
    uc_check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Core::hook_code_trace),
                         this, kFlashBase, uint64_t(kRamBase) + kRamSize - 1),
             "uc_hook_add");
    exact_pcs_hook_ = h;
  } else {
    uc_check(uc_hook_del(uc_, exact_pcs_hook_), "uc_hook_del");
    exact_pcs_hook_ = 0;
  }
  // Hooks are compiled into translated code: translate again with or without it.
  uc_check(uc_ctl_remove_cache(uc_, kFlashBase, uint64_t(kFlashBase) + kFlashSize),
           "uc_ctl_remove_cache");
  uc_check(uc_ctl_remove_cache(uc_, kRamBase, uint64_t(kRamBase) + kRamSize),
           "uc_ctl_remove_cache");
}

}  // namespace emu
