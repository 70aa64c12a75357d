// The scenarios of the runtime test image, shared by the image (which runs the one the
// test writes into `scenario` at main) and the emulator test that selects them.
#pragma once

#include <cstdint>

enum Scenario : uint32_t {
  kServicesThumb = 0,
  kServicesArm = 1,
  kOutOfRangeThumb = 2,
  kOutOfRangeArm = 3,
  kNestedIrq = 4,
  kSbrk = 5,
  kMalloc = 6,
  kStubs = 7,
  kDataAbort = 8,
  kUndefined = 9,
  kFiq = 10,
  kPrefetchAbort = 11,
  kFlashWrite = 12,
  kUnmappedHandler = 13,
  kInterruptStorm = 14,
  kPollTimerCount = 15,
};
