// The register seam: the one place where the firmware touches a peripheral register.
//
// A register is a constexpr object that carries its address and width, so code reads
// like the maker's manual (`IO0SET = 0x00040000;`, `while (!(U0LSR & 0x20)) {}`).
// On the ARM target every access is a volatile load or store at the address. On the
// host the same accesses are calls into whatever bus a test or tool has attached
// (host_seam.h), so the firmware modules run unchanged against the board model.
#pragma once

#include <cstdint>

namespace platform {

#if defined(__arm__)

template <typename T>
inline T load(uint32_t address) {
  return *reinterpret_cast<volatile T*>(address);
}

template <typename T>
inline void store(uint32_t address, T value) {
  *reinterpret_cast<volatile T*>(address) = value;
}

#else

uint32_t host_load(uint32_t address, unsigned size);
void host_store(uint32_t address, uint32_t value, unsigned size);

template <typename T>
inline T load(uint32_t address) {
  return static_cast<T>(host_load(address, sizeof(T)));
}

template <typename T>
inline void store(uint32_t address, T value) {
  host_store(address, value, sizeof(T));
}

#endif

// A memory-mapped register of width T at a fixed address. Every operator performs real
// accesses: `|=` is one read followed by one write, as on the chip.
template <uint32_t Address, typename T = uint32_t>
struct Register {
  using value_type = T;
  static constexpr uint32_t address = Address;

  T read() const { return load<T>(Address); }
  void write(T value) const { store<T>(Address, value); }

  operator T() const { return read(); }
  const Register& operator=(T value) const {
    write(value);
    return *this;
  }
  const Register& operator|=(T bits) const {
    write(static_cast<T>(read() | bits));
    return *this;
  }
  const Register& operator&=(T bits) const {
    write(static_cast<T>(read() & bits));
    return *this;
  }
  const Register& operator^=(T bits) const {
    write(static_cast<T>(read() ^ bits));
    return *this;
  }
};

template <uint32_t Address>
using Reg8 = Register<Address, uint8_t>;
template <uint32_t Address>
using Reg16 = Register<Address, uint16_t>;
template <uint32_t Address>
using Reg32 = Register<Address, uint32_t>;

}  // namespace platform
