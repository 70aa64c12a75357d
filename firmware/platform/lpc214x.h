// LPC213x/LPC214x registers used by this firmware, by their names and addresses in the
// maker's user manual (UM10139), with the access width the manual gives them.
#pragma once

#include "platform/mmio.h"

// ---- System control block: memory accelerator, PLL, VPB divider --------------------
inline constexpr platform::Reg8<0xE01FC000> MAMCR{};
inline constexpr platform::Reg8<0xE01FC004> MAMTIM{};
inline constexpr platform::Reg8<0xE01FC040> MEMMAP{};
inline constexpr platform::Reg8<0xE01FC080> PLLCON{};
inline constexpr platform::Reg8<0xE01FC084> PLLCFG{};
// Sixteen bits wide because the lock flag that bring-up polls is 0x0400, bit 10, which a byte read
// would miss.
inline constexpr platform::Reg16<0xE01FC088> PLLSTAT{};
// New PLLCON and PLLCFG values wait until 0xAA and then 0x55 are written here, with no other
// access between.
inline constexpr platform::Reg8<0xE01FC08C> PLLFEED{};
inline constexpr platform::Reg8<0xE01FC100> VPBDIV{};

// ---- Pin connect block ----------------------------------------------------------
inline constexpr platform::Reg32<0xE002C000> PINSEL0{};
// Two bits per pin, starting with P0.16 in bits 1:0. P0.28 therefore sits at bit (28 - 16) * 2 =
// 24, and bring-up's 0x15000000 puts 01 in the fields of P0.28, P0.29 and P0.30.
inline constexpr platform::Reg32<0xE002C004> PINSEL1{};
inline constexpr platform::Reg32<0xE002C014> PINSEL2{};

// ---- GPIO (legacy, APB-attached port registers) ---------------------------------
inline constexpr platform::Reg32<0xE0028000> IO0PIN{};
inline constexpr platform::Reg32<0xE0028004> IO0SET{};
inline constexpr platform::Reg32<0xE0028008> IO0DIR{};
// Ones clear their lines' output latches and zeros change nothing, so a plain assignment is
// enough: 0x00040000 here lights status LED 0 on P0.18.
inline constexpr platform::Reg32<0xE002800C> IO0CLR{};
inline constexpr platform::Reg32<0xE0028010> IO1PIN{};
inline constexpr platform::Reg32<0xE0028014> IO1SET{};
inline constexpr platform::Reg32<0xE0028018> IO1DIR{};
inline constexpr platform::Reg32<0xE002801C> IO1CLR{};

// ---- UART0 ------------------------------------------------------------------------
inline constexpr platform::Reg8<0xE000C000> U0RBR{};  // read, DLAB = 0
inline constexpr platform::Reg8<0xE000C000> U0THR{};  // write, DLAB = 0
// Shares its address with U0RBR and U0THR; DLAB, bit 7 of U0LCR, decides which one an access
// reaches, so it must be cleared again before data is moved.
inline constexpr platform::Reg8<0xE000C000> U0DLL{};  // DLAB = 1
inline constexpr platform::Reg8<0xE000C004> U0DLM{};  // DLAB = 1
inline constexpr platform::Reg8<0xE000C004> U0IER{};  // DLAB = 0
inline constexpr platform::Reg8<0xE000C008> U0IIR{};  // read
inline constexpr platform::Reg8<0xE000C008> U0FCR{};  // write
inline constexpr platform::Reg8<0xE000C00C> U0LCR{};
inline constexpr platform::Reg8<0xE000C014> U0LSR{};
inline constexpr platform::Reg8<0xE000C01C> U0SCR{};

// ---- UART1 ------------------------------------------------------------------------
inline constexpr platform::Reg8<0xE0010000> U1RBR{};
inline constexpr platform::Reg8<0xE0010000> U1THR{};
inline constexpr platform::Reg8<0xE0010000> U1DLL{};
inline constexpr platform::Reg8<0xE0010004> U1DLM{};
inline constexpr platform::Reg8<0xE0010004> U1IER{};
inline constexpr platform::Reg8<0xE0010008> U1IIR{};
inline constexpr platform::Reg8<0xE0010008> U1FCR{};
inline constexpr platform::Reg8<0xE001000C> U1LCR{};
inline constexpr platform::Reg8<0xE0010010> U1MCR{};
inline constexpr platform::Reg8<0xE0010014> U1LSR{};
inline constexpr platform::Reg8<0xE0010018> U1MSR{};
inline constexpr platform::Reg8<0xE001001C> U1SCR{};

// ---- SPI0 -------------------------------------------------------------------------
inline constexpr platform::Reg16<0xE0020000> S0SPCR{};
// The transfer-complete flag, 0x80, clears when this is read and S0SPDR is accessed afterwards, so
// poll here first.
inline constexpr platform::Reg8<0xE0020004> S0SPSR{};
inline constexpr platform::Reg16<0xE0020008> S0SPDR{};
inline constexpr platform::Reg8<0xE002000C> S0SPCCR{};
inline constexpr platform::Reg8<0xE002001C> S0SPINT{};

// ---- ADC0 -------------------------------------------------------------------------
inline constexpr platform::Reg32<0xE0034000> AD0CR{};
// The 10-bit result lies in bits 15:6, so a reading of 512 appears as 0x8000 and needs a right
// shift by 6.
inline constexpr platform::Reg32<0xE0034004> AD0GDR{};
inline constexpr platform::Reg32<0xE0034030> AD0STAT{};

// ---- Vectored interrupt controller ------------------------------------------------
inline constexpr platform::Reg32<0xFFFFF000> VICIRQStatus{};
inline constexpr platform::Reg32<0xFFFFF004> VICFIQStatus{};
inline constexpr platform::Reg32<0xFFFFF008> VICRawIntr{};
inline constexpr platform::Reg32<0xFFFFF00C> VICIntSelect{};
inline constexpr platform::Reg32<0xFFFFF010> VICIntEnable{};
// Ones disable their interrupt sources; writing zeros to VICIntEnable disables none.
inline constexpr platform::Reg32<0xFFFFF014> VICIntEnClr{};
inline constexpr platform::Reg32<0xFFFFF018> VICSoftInt{};
inline constexpr platform::Reg32<0xFFFFF01C> VICSoftIntClear{};
inline constexpr platform::Reg32<0xFFFFF020> VICProtection{};
// Read on IRQ entry for the handler's address and written once at its end; without that write,
// interrupts of the same or lower priority stay blocked.
inline constexpr platform::Reg32<0xFFFFF030> VICVectAddr{};
inline constexpr platform::Reg32<0xFFFFF034> VICDefVectAddr{};
