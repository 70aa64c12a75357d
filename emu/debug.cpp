// Debugging aids of the core that cost speed and are off by default.
#include "emu/core.h"

namespace emu {

void Core::set_exact_pcs(bool on) {
  if (on == static_cast<bool>(exact_pcs_hook_)) return;
  if (on)
    exact_pcs_hook_ = CodeHook(uc_, &Core::hook_code_trace, this,
                               {kFlashBase, uint64_t(kRamBase) + kRamSize}, {kFlashCode, kRamCode});
  else
    exact_pcs_hook_.reset();
}

}  // namespace emu
