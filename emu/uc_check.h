// Calls into libunicorn that cannot fail while the core is used as intended (a hook on
// a valid range, a register the ARM model has, memory the core mapped itself): their
// result is checked in one place. A failure is a fault of the core, not of the image:
// the program stops with the call's name and unicorn's reason.
#pragma once

#include <unicorn/unicorn.h>

namespace emu {

// Aborts with "emu: CALL failed: REASON" unless `result` is UC_ERR_OK.
void uc_check(uc_err result, const char* call);

}  // namespace emu
