// LPC213x/LPC214x registers used by this firmware, by their names and addresses in the
// maker's user manual (UM10139), with the access width the manual gives them.
#pragma once

#include "platform/mmio.h"

// ---- System control block: memory accelerator, PLL, VPB divider --------------------
inline constexpr platform::Reg8<0xE01FC000> MAMCR{};
// Wait states for the flash accelerator. They are changed while MAMCR is 0 and before the core
// clock rises, because flash fetches that are too short for the clock return wrong instructions.
inline constexpr platform::Reg8<0xE01FC004> MAMTIM{};
inline constexpr platform::Reg8<0xE01FC040> MEMMAP{};
inline constexpr platform::Reg8<0xE01FC080> PLLCON{};
inline constexpr platform::Reg8<0xE01FC084> PLLCFG{};
// Sixteen bits wide because the lock flag is bit 10: an 8-bit load at this address would never
// show it, and a loop waiting for lock would not end.
inline constexpr platform::Reg16<0xE01FC088> PLLSTAT{};
// Values stored in PLLCON and PLLCFG take effect only after 0xAA and then 0x55 are written here
// back to back. An interrupt whose handler touches a peripheral register between the two writes
// spoils the sequence.
inline constexpr platform::Reg8<0xE01FC08C> PLLFEED{};
inline constexpr platform::Reg8<0xE01FC100> VPBDIV{};

// ---- Pin connect block ----------------------------------------------------------
inline constexpr platform::Reg32<0xE002C000> PINSEL0{};
inline constexpr platform::Reg32<0xE002C004> PINSEL1{};
// Also decides whether port 1 pins serve the debug port, so change it by read-modify-write; a
// plain store of unrelated bits can cut off a debugger.
inline constexpr platform::Reg32<0xE002C014> PINSEL2{};

// ---- GPIO (legacy, APB-attached port registers) ---------------------------------
inline constexpr platform::Reg32<0xE0028000> IO0PIN{};
// Acts only on the bits written as one, so a plain `=` with a mask from pins.h leaves the other
// lines alone and needs no read first.
inline constexpr platform::Reg32<0xE0028004> IO0SET{};
inline constexpr platform::Reg32<0xE0028008> IO0DIR{};
// The counterpart of IO0SET: ones drive lines low and zeros do nothing. release_card stores
// kCardSelect, 1 << 7 = 0x80, which affects P0.7 alone.
inline constexpr platform::Reg32<0xE002800C> IO0CLR{};
inline constexpr platform::Reg32<0xE0028010> IO1PIN{};
inline constexpr platform::Reg32<0xE0028014> IO1SET{};
inline constexpr platform::Reg32<0xE0028018> IO1DIR{};
inline constexpr platform::Reg32<0xE002801C> IO1CLR{};

// ---- UART0 ------------------------------------------------------------------------
inline constexpr platform::Reg8<0xE000C000> U0RBR{};  // read, DLAB = 0
// Shares its address with U0RBR and U0DLL, so use plain `=` here. A `|=` would first load from
// 0xE000C000, taking a received byte out of the receiver, and then send the combined value.
inline constexpr platform::Reg8<0xE000C000> U0THR{};  // write, DLAB = 0
inline constexpr platform::Reg8<0xE000C000> U0DLL{};  // DLAB = 1
inline constexpr platform::Reg8<0xE000C004> U0DLM{};  // DLAB = 1
inline constexpr platform::Reg8<0xE000C004> U0IER{};  // DLAB = 0
inline constexpr platform::Reg8<0xE000C008> U0IIR{};  // read
inline constexpr platform::Reg8<0xE000C008> U0FCR{};  // write
// Bit 7 (0x80) is DLAB, which switches the first two UART addresses to the divisor latches. It has
// to be cleared again after the divisor is set, or bytes meant for U0THR land in U0DLL.
inline constexpr platform::Reg8<0xE000C00C> U0LCR{};
// A load clears the error flags it returns, so code that tests several bits needs to keep one
// loaded value instead of naming the register again.
inline constexpr platform::Reg8<0xE000C014> U0LSR{};
inline constexpr platform::Reg8<0xE000C01C> U0SCR{};
inline constexpr platform::Reg8<0xE000C028> U0FDR{};

// ---- UART1 ------------------------------------------------------------------------
inline constexpr platform::Reg8<0xE0010000> U1RBR{};
// UART1 repeats UART0's layout 0x4000 higher, with the same sharing of addresses: U0LSR at
// 0xE000C014 becomes U1LSR at 0xE0010014.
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
// The transfer-complete flag clears when this register is read with the flag set and S0SPDR is
// accessed afterwards, so the status read belongs before the data read.
inline constexpr platform::Reg8<0xE0020004> S0SPSR{};
inline constexpr platform::Reg16<0xE0020008> S0SPDR{};
inline constexpr platform::Reg8<0xE002000C> S0SPCCR{};
inline constexpr platform::Reg8<0xE002001C> S0SPINT{};

// ---- ADC0 -------------------------------------------------------------------------
inline constexpr platform::Reg32<0xE0034000> AD0CR{};
// Reading the result also clears its DONE bit. Each use of the name is a new load, so keep the
// value in a variable and take both the flag and the sample from it.
inline constexpr platform::Reg32<0xE0034004> AD0GDR{};
inline constexpr platform::Reg32<0xE0034030> AD0STAT{};

// ---- Vectored interrupt controller ------------------------------------------------
inline constexpr platform::Reg32<0xFFFFF000> VICIRQStatus{};
inline constexpr platform::Reg32<0xFFFFF004> VICFIQStatus{};
inline constexpr platform::Reg32<0xFFFFF008> VICRawIntr{};
inline constexpr platform::Reg32<0xFFFFF00C> VICIntSelect{};
inline constexpr platform::Reg32<0xFFFFF010> VICIntEnable{};
// Interrupts are disabled by writing ones here. Storing zeros in VICIntEnable has no effect, so
// `VICIntEnable &= ~mask` would leave the source enabled.
inline constexpr platform::Reg32<0xFFFFF014> VICIntEnClr{};
inline constexpr platform::Reg32<0xFFFFF018> VICSoftInt{};
inline constexpr platform::Reg32<0xFFFFF01C> VICSoftIntClear{};
inline constexpr platform::Reg32<0xFFFFF020> VICProtection{};
// Reading gives the address of the handler to run; a write of any value at the handler's end tells
// the controller that the interrupt is finished. Without that write, interrupts of the same or
// lower priority stay blocked.
inline constexpr platform::Reg32<0xFFFFF030> VICVectAddr{};
// The handler address supplied for an enabled IRQ that has no vectored slot.
inline constexpr platform::Reg32<0xFFFFF034> VICDefVectAddr{};

// ---- Vectored interrupt controller: the 16 vectored slots ----------------------------
inline constexpr platform::Reg32<0xFFFFF100> VICVectAddr0{};
// Slot n has its handler address at 0xFFFFF100 + 4n and its control word at 0xFFFFF200 + 4n. For
// slot 5 that gives 0xFFFFF114 and 0xFFFFF214. Lower slots have higher priority.
inline constexpr platform::Reg32<0xFFFFF104> VICVectAddr1{};
inline constexpr platform::Reg32<0xFFFFF108> VICVectAddr2{};
inline constexpr platform::Reg32<0xFFFFF10C> VICVectAddr3{};
inline constexpr platform::Reg32<0xFFFFF110> VICVectAddr4{};
inline constexpr platform::Reg32<0xFFFFF114> VICVectAddr5{};
inline constexpr platform::Reg32<0xFFFFF118> VICVectAddr6{};
inline constexpr platform::Reg32<0xFFFFF11C> VICVectAddr7{};
inline constexpr platform::Reg32<0xFFFFF120> VICVectAddr8{};
inline constexpr platform::Reg32<0xFFFFF124> VICVectAddr9{};
inline constexpr platform::Reg32<0xFFFFF128> VICVectAddr10{};
inline constexpr platform::Reg32<0xFFFFF12C> VICVectAddr11{};
inline constexpr platform::Reg32<0xFFFFF130> VICVectAddr12{};
inline constexpr platform::Reg32<0xFFFFF134> VICVectAddr13{};
inline constexpr platform::Reg32<0xFFFFF138> VICVectAddr14{};
inline constexpr platform::Reg32<0xFFFFF13C> VICVectAddr15{};
// Bits 0 to 4 hold the interrupt source number and bit 5 (0x20) enables the slot, so source 4 is
// written as 0x24. The source must also be enabled in VICIntEnable.
inline constexpr platform::Reg32<0xFFFFF200> VICVectCntl0{};
inline constexpr platform::Reg32<0xFFFFF204> VICVectCntl1{};
inline constexpr platform::Reg32<0xFFFFF208> VICVectCntl2{};
inline constexpr platform::Reg32<0xFFFFF20C> VICVectCntl3{};
inline constexpr platform::Reg32<0xFFFFF210> VICVectCntl4{};
inline constexpr platform::Reg32<0xFFFFF214> VICVectCntl5{};
inline constexpr platform::Reg32<0xFFFFF218> VICVectCntl6{};
inline constexpr platform::Reg32<0xFFFFF21C> VICVectCntl7{};
inline constexpr platform::Reg32<0xFFFFF220> VICVectCntl8{};
inline constexpr platform::Reg32<0xFFFFF224> VICVectCntl9{};
inline constexpr platform::Reg32<0xFFFFF228> VICVectCntl10{};
inline constexpr platform::Reg32<0xFFFFF22C> VICVectCntl11{};
inline constexpr platform::Reg32<0xFFFFF230> VICVectCntl12{};
inline constexpr platform::Reg32<0xFFFFF234> VICVectCntl13{};
inline constexpr platform::Reg32<0xFFFFF238> VICVectCntl14{};
inline constexpr platform::Reg32<0xFFFFF23C> VICVectCntl15{};

// ---- Timer0 ------------------------------------------------------------------------
inline constexpr platform::Reg32<0xE0004000> T0IR{};
inline constexpr platform::Reg32<0xE0004004> T0TCR{};
inline constexpr platform::Reg32<0xE0004008> T0TC{};
// The counter advances once every T0PR + 1 peripheral clocks: a value of 59 gives one step per 60
// clocks, and 0 gives one per clock.
inline constexpr platform::Reg32<0xE000400C> T0PR{};
inline constexpr platform::Reg32<0xE0004010> T0PC{};
// Match interrupts chosen here raise flags in T0IR that are cleared by writing ones. Use `=` with
// the single flag there, since `|=` writes back every pending flag and clears them all.
inline constexpr platform::Reg32<0xE0004014> T0MCR{};
inline constexpr platform::Reg32<0xE0004018> T0MR0{};
inline constexpr platform::Reg32<0xE000401C> T0MR1{};
inline constexpr platform::Reg32<0xE0004020> T0MR2{};
inline constexpr platform::Reg32<0xE0004024> T0MR3{};
inline constexpr platform::Reg32<0xE0004028> T0CCR{};
inline constexpr platform::Reg32<0xE000402C> T0CR0{};
inline constexpr platform::Reg32<0xE0004030> T0CR1{};
inline constexpr platform::Reg32<0xE0004034> T0CR2{};
inline constexpr platform::Reg32<0xE0004038> T0CR3{};
inline constexpr platform::Reg32<0xE000403C> T0EMR{};
inline constexpr platform::Reg32<0xE0004070> T0CTCR{};

// ---- Timer1 ------------------------------------------------------------------------
inline constexpr platform::Reg32<0xE0008000> T1IR{};
// Timer1 has the same offsets as Timer0 with the base 0x4000 higher, for example T0MR0 at
// 0xE0004018 and T1MR0 at 0xE0008018.
inline constexpr platform::Reg32<0xE0008004> T1TCR{};
inline constexpr platform::Reg32<0xE0008008> T1TC{};
inline constexpr platform::Reg32<0xE000800C> T1PR{};
inline constexpr platform::Reg32<0xE0008010> T1PC{};
inline constexpr platform::Reg32<0xE0008014> T1MCR{};
inline constexpr platform::Reg32<0xE0008018> T1MR0{};
inline constexpr platform::Reg32<0xE000801C> T1MR1{};
inline constexpr platform::Reg32<0xE0008020> T1MR2{};
inline constexpr platform::Reg32<0xE0008024> T1MR3{};
inline constexpr platform::Reg32<0xE0008028> T1CCR{};
inline constexpr platform::Reg32<0xE000802C> T1CR0{};
inline constexpr platform::Reg32<0xE0008030> T1CR1{};
inline constexpr platform::Reg32<0xE0008034> T1CR2{};
inline constexpr platform::Reg32<0xE0008038> T1CR3{};
inline constexpr platform::Reg32<0xE000803C> T1EMR{};
inline constexpr platform::Reg32<0xE0008070> T1CTCR{};

// ---- Watchdog ---------------------------------------------------------------------
inline constexpr platform::Reg8<0xE0000000> WDMOD{};
inline constexpr platform::Reg32<0xE0000004> WDTC{};
// Takes 0xAA followed by 0x55 to reload the watchdog from WDTC. The first feed after enabling also
// starts it, and interrupts should be held off so that no other watchdog access falls between the
// two writes.
inline constexpr platform::Reg8<0xE0000008> WDFEED{};
inline constexpr platform::Reg32<0xE000000C> WDTV{};

// ---- External interrupts (system control block) -----------------------------------
inline constexpr platform::Reg8<0xE01FC140> EXTINT{};
inline constexpr platform::Reg16<0xE01FC144> INTWAKE{};
// Changing the mode or polarity can itself latch a flag in EXTINT. Do it with the interrupt
// disabled in the VIC, then write a one to that flag before enabling it again.
inline constexpr platform::Reg8<0xE01FC148> EXTMODE{};
inline constexpr platform::Reg8<0xE01FC14C> EXTPOLAR{};
