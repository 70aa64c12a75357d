// The chip's in-application programming entry (the boot block's code at 0x7FFFFFF1,
// Thumb): flash sectors are prepared, erased and written from RAM while no interrupt
// can run. Each call returns the chip's status code (kIapSuccess or one of the ISP
// return codes).
#pragma once

#include <cstdint>

namespace boot {

inline constexpr uint32_t kIapSuccess = 0;
// Bytes one copy may write; the RAM buffer must be word aligned, the flash address a
// multiple of 256.
inline constexpr uint32_t kIapCopyBytes = 4096;
// Processor clock in kHz, which the chip's programming timing needs.
inline constexpr uint32_t kIapClockKhz = 48000;

uint32_t iap_prepare(unsigned first_sector, unsigned last_sector);
uint32_t iap_erase(unsigned first_sector, unsigned last_sector);
uint32_t iap_copy(uint32_t flash_address, const void* ram, uint32_t bytes);
uint32_t iap_compare(uint32_t flash_address, const void* ram, uint32_t bytes);

}  // namespace boot
