/*
 * The boot loader's vectors at 0x0 and its reset entry (ARM state).
 *
 * The chip's boot block starts the code at 0x0 when the eight vector words sum to 0:
 * the word at 0x14 is left 0 here and written by the build so that they do. Reset goes
 * to the boot loader; every other exception is handed on to the same vector of the
 * application image's table at 0x10000, so the image's handlers (its IRQ wrapper and
 * software-interrupt services among them) run as if its table were the processor's.
 */

        .equ    Image_Base,     0x00010000
        .equ    Mode_SVC,       0x13
        .equ    I_Bit,          0x80
        .equ    F_Bit,          0x40

        .section .vectors, "ax"
        .arm
        .global Boot_Vectors
Boot_Vectors:
        b       Boot_Reset
        b       Image_Base + 0x04       /* undefined instruction */
        b       Image_Base + 0x08       /* software interrupt */
        b       Image_Base + 0x0C       /* prefetch abort */
        b       Image_Base + 0x10       /* data abort */
        .word   0                       /* valid-user-code checksum, written by the build */
        b       Image_Base + 0x18       /* IRQ */
        b       Image_Base + 0x1C       /* FIQ */

        .section .text.boot_reset, "ax"
        .arm
        .global Boot_Reset
        .type   Boot_Reset, %function
Boot_Reset:
        /* Supervisor mode, interrupts masked, one stack. */
        msr     CPSR_c, #(Mode_SVC | I_Bit | F_Bit)
        ldr     sp, =__stack_top

        /* Initialised data from flash, then zero-initialised data. */
        ldr     r1, =_etext
        ldr     r2, =_data
        ldr     r3, =__bss_start__
1:      cmp     r2, r3
        ldrlo   r0, [r1], #4
        strlo   r0, [r2], #4
        blo     1b
        mov     r0, #0
        ldr     r2, =__bss_end__
2:      cmp     r3, r2
        strlo   r0, [r3], #4
        blo     2b

        /* boot_main (Thumb) returns only when the image may start. */
        ldr     r0, =boot_main
        mov     lr, pc
        bx      r0

        /* Into the image's reset vector as the chip's reset would enter it: ARM state,
         * supervisor mode, IRQ and FIQ masked. */
        msr     CPSR_c, #(Mode_SVC | I_Bit | F_Bit)
        ldr     pc, =Image_Base

        .ltorg
        .end
