// Test image for the start-up runtime: the interrupt-mask services from Thumb and ARM
// callers in user mode, nested vectored IRQs through the IRQ wrapper, and the C
// library hooks with the heap. The emulator test selects a scenario by writing
// `scenario` when main is entered and reads `results` when main has returned (the
// reset sequence then spins in __exit_THUMB).
#include <reent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/lpc214x.h"
#include "runtime_scenarios.h"

extern "C" {
uint32_t IntDisable();
uint32_t IntEnable();
uint32_t FiqDisable();
uint32_t FiqEnable();
uint32_t IntGetCPSR();
uint32_t IntRestore(uint32_t);
uint32_t FiqRestore(uint32_t);
void* _sbrk_r(struct _reent*, ptrdiff_t);
extern char end[];
extern char __ram_end__[];

volatile uint32_t scenario = 0xFFFFFFFF;  // written by the test at main
volatile uint32_t results[64];
volatile uint32_t result_count;
volatile uint32_t reached_after_swi7;
}

namespace {

void record(uint32_t value) {
  const uint32_t n = result_count;
  results[n] = value;
  result_count = n + 1;
}

// ---- Interrupt-mask services -----------------------------------------------------

__attribute__((noinline)) uint32_t thumb_swi(void) {
  register uint32_t r0 asm("r0");
  asm volatile("swi 4" : "=r"(r0) : : "memory");
  return r0;
}

__attribute__((target("arm"), noinline)) uint32_t arm_swi4(void) {
  register uint32_t r0 asm("r0");
  asm volatile("swi 4" : "=r"(r0) : : "memory");
  return r0;
}

// Sets the N, Z, C and V flags, issues service 0 and returns the flags afterwards:
// the services change only the control byte.
__attribute__((target("arm"), noinline)) uint32_t arm_flags_across_swi(void) {
  uint32_t flags;
  asm volatile(
      "msr cpsr_f, #0xF0000000\n\t"
      "swi 0\n\t"
      "mrs %0, cpsr\n\t"
      "swi 1\n\t"
      : "=r"(flags)
      :
      : "r0", "cc", "memory");
  return flags & 0xF0000000u;
}

// A user-mode write of the mask bits has no effect.
__attribute__((target("arm"), noinline)) void arm_try_mask_directly(void) {
  asm volatile("msr cpsr_c, #0xD0" ::: "memory");
}

// The same sequence from either instruction set; the entry points are ARM code, so a
// Thumb caller reaches them through interworking calls.
#define SERVICE_SEQUENCE()                  \
  do {                                      \
    record(IntGetCPSR() & 0xFF); /* 0x10 */ \
    const uint32_t before = IntDisable();   \
    record(before & 0xFF);       /* 0x10 */ \
    record(IntGetCPSR() & 0xFF); /* 0x90 */ \
    const uint32_t again = IntDisable();    \
    record(again & 0xFF);        /* 0x90 */ \
    record(IntRestore(again));   /* 0x80 */ \
    record(IntGetCPSR() & 0xFF); /* 0x90 */ \
    record(IntRestore(before));  /* 0x00 */ \
    record(IntGetCPSR() & 0xFF); /* 0x10 */ \
    IntDisable();                           \
    record(IntEnable() & 0xFF);  /* 0x90 */ \
    record(IntGetCPSR() & 0xFF); /* 0x10 */ \
    const uint32_t f0 = FiqDisable();       \
    record(f0); /* 0x00 */                  \
    const uint32_t f1 = FiqDisable();       \
    record(f1);                  /* 0x40 */ \
    record(FiqRestore(f1));      /* 0x40 */ \
    record(IntGetCPSR() & 0xFF); /* 0x50 */ \
    record(FiqRestore(f0));      /* 0x00 */ \
    record(IntGetCPSR() & 0xFF); /* 0x10 */ \
    FiqDisable();                           \
    record(FiqEnable());         /* 0x40 */ \
    record(FiqEnable());         /* 0x00 */ \
    record(IntGetCPSR() & 0xFF); /* 0x10 */ \
  } while (0)

void services_thumb() {
  SERVICE_SEQUENCE();
  record(thumb_swi() & 0xFF);  // 0x30: user mode, T set
}

__attribute__((target("arm"), noinline)) void services_arm() {
  SERVICE_SEQUENCE();
  record(arm_swi4() & 0xFF);  // 0x10: user mode, ARM
  record(arm_flags_across_swi());
  arm_try_mask_directly();
  record(IntGetCPSR() & 0xFF);  // still 0x10
}

__attribute__((noinline)) void out_of_range_thumb() {
  asm volatile("swi 7" ::: "memory");
  reached_after_swi7 = 1;
}

__attribute__((target("arm"), noinline)) void out_of_range_arm() {
  asm volatile("swi 7" ::: "memory");
  reached_after_swi7 = 1;
}

// ---- Nested vectored IRQs ----------------------------------------------------------

constexpr uint32_t kLowSource = 1u;  // request numbers driven through VICSoftInt
constexpr uint32_t kHighSource = 2u;
constexpr uint32_t kVectEnable = 0x20;

volatile uint32_t irq_log[8];
volatile uint32_t irq_log_count;
volatile uint32_t irqs_done;

// The handlers run on the supervisor stack, which holds only 0x80 bytes: the wrapper
// alone takes 13 words of it per level, so the handlers are ARM leaf functions.
__attribute__((target("arm"), always_inline)) inline void log_irq(uint32_t tag) {
  uint32_t cpsr;
  asm volatile("mrs %0, cpsr" : "=r"(cpsr));
  const uint32_t n = irq_log_count;
  irq_log[n] = tag;
  irq_log[n + 1] = cpsr & 0xFF;
  irq_log_count = n + 2;
}

volatile uint32_t high_done;

__attribute__((target("arm"), noinline)) void high_priority_handler() {
  log_irq('H');
  high_done = 1;
  VICSoftIntClear = 1u << kHighSource;
  VICVectAddr = 0;  // acknowledge
}

__attribute__((target("arm"), noinline)) void low_priority_handler() {
  log_irq('L');
  VICSoftInt = 1u << kHighSource;  // a more urgent request arrives meanwhile
  // It is served at once, inside this handler; without nesting this would wait for
  // ever (the test bounds it in emulated time).
  while (high_done == 0) {
  }
  log_irq('l');
  VICSoftIntClear = 1u << kLowSource;
  VICVectAddr = 0;
  irqs_done = irqs_done + 1;
}

void nested_irq() {
  platform::store<uint32_t>(0xFFFFF100,
                            reinterpret_cast<uint32_t>(&high_priority_handler));  // VICVectAddr0
  platform::store<uint32_t>(0xFFFFF200, kVectEnable | kHighSource);               // VICVectCntl0
  platform::store<uint32_t>(0xFFFFF104,
                            reinterpret_cast<uint32_t>(&low_priority_handler));  // VICVectAddr1
  platform::store<uint32_t>(0xFFFFF204, kVectEnable | kLowSource);               // VICVectCntl1
  VICIntEnable = (1u << kLowSource) | (1u << kHighSource);
  VICSoftInt = 1u << kLowSource;
  while (irqs_done == 0) {
  }
  for (uint32_t i = 0; i < irq_log_count; ++i) record(irq_log[i]);
}

// ---- Library hooks and heap ------------------------------------------------------

uint32_t addr(const void* p) { return reinterpret_cast<uint32_t>(p); }

void sbrk_sequence() {
  struct _reent* r = _REENT;
  record(addr(end));
  record(addr(_sbrk_r(r, 0)));    // end
  record(addr(_sbrk_r(r, 16)));   // end
  record(addr(_sbrk_r(r, 32)));   // end + 16
  record(addr(_sbrk_r(r, -32)));  // end + 48
  record(addr(_sbrk_r(r, 0)));    // end + 16
  // The refusal at the end of RAM: the last 32 bytes stay free.
  const uint32_t brk = addr(_sbrk_r(r, 0));
  const ptrdiff_t room = static_cast<ptrdiff_t>(addr(__ram_end__) - 32 - brk);
  errno = 0;
  record(addr(_sbrk_r(r, room + 1)));  // refused: -1
  record(static_cast<uint32_t>(errno));
  record(addr(_sbrk_r(r, 0)));     // unchanged
  record(addr(_sbrk_r(r, room)));  // granted exactly: brk
  record(addr(_sbrk_r(r, 0)));     // ram end - 32
  errno = 0;
  record(addr(_sbrk_r(r, 1)));  // refused
  record(static_cast<uint32_t>(errno));
  record(addr(_sbrk_r(r, -room - 16)));  // back to end
  errno = 0;
  record(addr(_sbrk_r(r, -1)));  // below the start of the heap: refused
  record(static_cast<uint32_t>(errno));
  record(addr(_sbrk_r(r, 0)));  // end
}

void malloc_sequence() {
  char* a = static_cast<char*>(std::malloc(100));
  record(addr(a));
  for (int i = 0; i < 100; ++i) a[i] = static_cast<char>(i);
  std::free(a);
  char* b = static_cast<char*>(std::malloc(100));
  record(addr(b));  // the freed block again
  errno = 0;
  record(addr(std::malloc(40000)));  // more than the RAM: null
  record(static_cast<uint32_t>(errno));
  // Fill the heap with 1 KiB blocks until the allocator is refused.
  static char* blocks[40];
  uint32_t n = 0;
  uint32_t highest = 0;
  while (n < 40) {
    char* p = static_cast<char*>(std::malloc(1024));
    if (!p) break;
    p[0] = 1;
    p[1023] = 2;
    if (addr(p) + 1024 > highest) highest = addr(p) + 1024;
    blocks[n++] = p;
  }
  record(n);
  record(highest);
  for (uint32_t i = 0; i < n; ++i) std::free(blocks[i]);
  std::free(b);
  record(addr(std::malloc(1024)));  // works again
}

void stubs() {
  struct _reent* r = _REENT;
  char buf[8] = {'h', 'e', 'l', 'l', 'o', 0, 0, 0};
  record(static_cast<uint32_t>(_write_r(r, 1, buf, 5)));
  record(static_cast<uint32_t>(_read_r(r, 0, buf, 8)));
  record(static_cast<uint32_t>(_close_r(r, 3)));
  record(static_cast<uint32_t>(_lseek_r(r, 3, 100, SEEK_SET)));
  struct stat st {};
  record(static_cast<uint32_t>(_fstat_r(r, 1, &st)));
  record(static_cast<uint32_t>(st.st_mode));
  record(static_cast<uint32_t>(isatty(0)));
  record(static_cast<uint32_t>(isatty(7)));
}

// ---- Exceptions the firmware does not handle ------------------------------------------

__attribute__((noinline)) void data_abort() {
  (void)platform::load<uint32_t>(0x80000000);  // nothing is mapped there
}

__attribute__((target("arm"), noinline)) void undefined_instruction() {
  asm volatile(".word 0xE7F000F0" ::: "memory");  // permanently undefined
}

__attribute__((noinline)) void flash_write() {
  platform::store<uint32_t>(0x00010000, 0);  // flash is read-only on the bus
}

void fiq() {
  constexpr uint32_t kFiqSource = 3u;
  VICIntSelect = 1u << kFiqSource;
  VICIntEnable = 1u << kFiqSource;
  VICSoftInt = 1u << kFiqSource;
  while (true) {
  }
}

void prefetch_abort() {
  using Code = void (*)();
  reinterpret_cast<Code>(0x80000000u)();  // nothing is mapped there
}

// ---- Interrupts the firmware gets wrong ---------------------------------------------

// A vectored slot whose handler lies where nothing is mapped: the wrapper's branch to it
// is a prefetch abort.
void unmapped_handler() {
  VICVectAddr0 = 0x80000000u;
  VICVectCntl0 = kVectEnable | kLowSource;
  VICIntEnable = 1u << kLowSource;
  VICSoftInt = 1u << kLowSource;
  for (;;) {
  }
}

constexpr uint32_t kTimer0Source = 4;
volatile uint32_t storm_entries;

// IRQ masked first: the acknowledge below lets the request in again at once, and with
// IRQ enabled it would nest inside this handler until the stack ran out.
__attribute__((target("arm"), noinline)) void storm_handler() {
  asm volatile("mrs r0, cpsr\n orr r0, r0, #0x80\n msr cpsr_c, r0" ::: "r0", "memory");
  storm_entries = storm_entries + 1;
  VICVectAddr = 0;  // acknowledged at the VIC, but T0IR is never cleared
}

// Timer0 with MR0 = 0 and reset on match sets its flag at every count, and the handler
// never clears it: the request never drops.
void interrupt_storm() {
  VICVectAddr0 = reinterpret_cast<uint32_t>(&storm_handler);
  VICVectCntl0 = kVectEnable | kTimer0Source;
  VICIntEnable = 1u << kTimer0Source;
  T0MR0 = 0;
  T0MCR = 3;  // interrupt and reset on MR0
  T0TCR = 1;
  for (;;) {
  }
}

// A busy wait on a counter that moves with time alone (no event marks its steps): TC
// counts once every 1000 PCLK periods, and the wait ends at 5.
void poll_timer_count() {
  T0PR = 999;
  T0TCR = 1;
  while (T0TC < 5) {
  }
  record(T0TC);
  record(T0PC);
}

}  // namespace

int main() {
  switch (scenario) {
    case kServicesThumb:
      services_thumb();
      break;
    case kServicesArm:
      services_arm();
      break;
    case kOutOfRangeThumb:
      out_of_range_thumb();
      break;
    case kOutOfRangeArm:
      out_of_range_arm();
      break;
    case kNestedIrq:
      nested_irq();
      break;
    case kSbrk:
      sbrk_sequence();
      break;
    case kMalloc:
      malloc_sequence();
      break;
    case kStubs:
      stubs();
      break;
    case kDataAbort:
      data_abort();
      break;
    case kUndefined:
      undefined_instruction();
      break;
    case kFiq:
      fiq();
      break;
    case kPrefetchAbort:
      prefetch_abort();
      break;
    case kFlashWrite:
      flash_write();
      break;
    case kUnmappedHandler:
      unmapped_handler();
      break;
    case kInterruptStorm:
      interrupt_storm();
      break;
    case kPollTimerCount:
      poll_timer_count();
      break;
    default:
      break;
  }
  return 0;
}
