// Test image for the core's fast paths: the counted wait loops the compiler emits for
// the firmware (a counter on the stack or in a register, in Thumb and ARM code, tested at
// the top or at the bottom), loops that look like them but do more (a store elsewhere,
// a call, a peripheral read, a second register), and at the end an undefined
// instruction, whose exception stub then branches to itself for ever.
//
// Every loop leaves what it computed in `loop_results`, so that a run with the fast
// paths and one without can be compared word for word (RAM, registers, instruction
// count, time). `stage` counts the loops done.
#include <cstdint>

#include "platform/lpc214x.h"

extern "C" {
volatile uint32_t loop_results[24];
volatile uint32_t stage;
volatile uint32_t elsewhere;
}

namespace {

constexpr int kPasses = 40000;

void record(uint32_t value) {
  const uint32_t n = stage;
  loop_results[n] = value;
  stage = n + 1;
}

// What the firmware's own waits compile to: the counter lives on the stack, so every
// pass loads, adds and stores it (top-tested in Thumb at -Os).
__attribute__((noinline)) uint32_t stack_counter_top(int passes) {
  volatile int m = 0;
  while (m < passes) {
    m = m + 1;
  }
  return static_cast<uint32_t>(m);
}

// The same counter tested at the bottom.
__attribute__((noinline)) uint32_t stack_counter_bottom(int passes) {
  volatile int m = 0;
  do {
    m = m + 1;
  } while (m < passes);
  return static_cast<uint32_t>(m);
}

// Counting down in ARM code with the counter on the stack.
__attribute__((target("arm"), noinline)) uint32_t arm_stack_counter(int passes) {
  volatile int m = passes;
  while (m > 0) {
    m = m - 1;
  }
  return static_cast<uint32_t>(m);
}

// Register counters, the way a hand-written delay is coded (Thumb inline assembly is in
// the divided syntax, where ADD and SUB of a low register set the flags).
__attribute__((noinline)) uint32_t thumb_register_down(uint32_t passes) {
  asm volatile(
      "1: sub %0, #1\n\t"
      "bne 1b"
      : "+l"(passes)
      :
      : "cc");
  return passes;
}

__attribute__((target("arm"), noinline)) uint32_t arm_register_down(uint32_t passes) {
  asm volatile(
      "1: subs %0, %0, #1\n\t"
      "bne 1b"
      : "+r"(passes)
      :
      : "cc");
  return passes;
}

// Counting up across zero to an unsigned limit: the carry flag changes on the way.
__attribute__((noinline)) uint32_t thumb_register_up_across_zero(uint32_t from, uint32_t to) {
  asm volatile(
      "1: add %0, #1\n\t"
      "cmp %0, %1\n\t"
      "bne 1b"
      : "+l"(from)
      : "l"(to)
      : "cc");
  return from;
}

// Tested at the top, leaving through a forward branch.
__attribute__((target("arm"), noinline)) uint32_t arm_register_top(int from, int to) {
  asm volatile(
      "1: cmp %0, %1\n\t"
      "bge 2f\n\t"
      "add %0, %0, #3\n\t"
      "b 1b\n\t"
      "2:"
      : "+r"(from)
      : "r"(to)
      : "cc");
  return static_cast<uint32_t>(from);
}

// Near misses: each does one thing more than count.
__attribute__((noinline)) uint32_t also_stores_elsewhere(int passes) {
  volatile int m = 0;
  while (m < passes) {
    m = m + 1;
    elsewhere = static_cast<uint32_t>(m);
  }
  return elsewhere;
}

__attribute__((noinline)) void called_each_pass() { elsewhere = elsewhere + 2; }

__attribute__((noinline)) uint32_t calls_each_pass(int passes) {
  volatile int m = 0;
  while (m < passes) {
    m = m + 1;
    called_each_pass();
  }
  return elsewhere;
}

__attribute__((noinline)) uint32_t reads_a_peripheral(int passes) {
  volatile int m = 0;
  uint32_t pins = 0;
  while (m < passes) {
    m = m + 1;
    pins += IO0PIN;
  }
  return pins;
}

__attribute__((noinline)) uint32_t changes_another_register(uint32_t passes) {
  uint32_t other = 0;
  asm volatile(
      "1: add %1, #2\n\t"
      "sub %0, #1\n\t"
      "bne 1b"
      : "+l"(passes), "+l"(other)
      :
      : "cc");
  return other;
}

// An undefined instruction in Thumb code: the core takes the exception and the stub
// branches to itself.
__attribute__((noinline)) void undefined_instruction() { asm volatile(".short 0xde00"); }

}  // namespace

int main() {
  record(stack_counter_top(kPasses));
  record(stack_counter_bottom(kPasses));
  record(arm_stack_counter(kPasses));
  record(thumb_register_down(kPasses));
  record(arm_register_down(kPasses));
  record(thumb_register_up_across_zero(0xFFFF0000u, 0x00010000u));
  record(arm_register_top(-kPasses, kPasses));
  record(also_stores_elsewhere(kPasses / 8));
  record(calls_each_pass(kPasses / 8));
  record(reads_a_peripheral(kPasses / 8));
  record(changes_another_register(kPasses));
  undefined_instruction();
  return 0;
}
